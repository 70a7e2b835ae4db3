// Our VBScript engine: expressions and statements against the language's
// documented results, the rule scripts the filters generate run against a
// recording message object, errors with their positions and texts, the
// sandbox and its limits.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "automation/Binding.h"
#include "script/Script.h"
#include "script/Value.h"
#include "support/TempStore.h"
#include "support/TestHelpers.h"

namespace qv::script {
namespace {

// ---- Helpers --------------------------------------------------------------------

// "Type:text" of a value computed by the script, "Null", "Array(a,b)" or "error N".
const char* kDescribe =
    "Function Describe(v)\r\n"
    "  If IsNull(v) Then\r\n"
    "    Describe = \"Null\"\r\n"
    "  ElseIf IsArray(v) Then\r\n"
    "    Describe = \"Array(\" & Join(v, \",\") & \")\"\r\n"
    "  ElseIf IsObject(v) Then\r\n"
    "    Describe = \"Object:\" & TypeName(v)\r\n"
    "  Else\r\n"
    "    Describe = TypeName(v) & \":\" & CStr(v)\r\n"
    "  End If\r\n"
    "End Function\r\n";

std::string RunFunction(const std::string& script, const std::string& fn = "F") {
  TScriptEngine engine;
  engine.SetScript(script);
  try {
    TVariant v = engine.CallFunction(fn);
    return v.IsNull() ? "Null" : v.AsString();
  } catch (const EScriptError& e) {
    return "error " + std::to_string(e.number() & 0xFFFF);
  }
}

std::string EvalExpr(const std::string& expr) {
  return RunFunction(std::string(kDescribe) + "Function F()\r\nF = Describe(" + expr + ")\r\nEnd Function\r\n");
}

// Runs statements that leave their result in r.
std::string RunStatements(const std::string& body) {
  return RunFunction(std::string(kDescribe) + "Function F()\r\nDim r\r\n" + body +
                     "\r\nF = Describe(r)\r\nEnd Function\r\n");
}

struct TRow {
  const char* code;
  const char* expected;
};

void CheckRows(const std::vector<TRow>& rows, std::string (*run)(const std::string&)) {
  for (const TRow& row : rows) EXPECT_EQ(run(row.code), row.expected) << row.code;
}

// ---- Expressions ------------------------------------------------------------------

TEST(ScriptExpressions, Arithmetic) {
  CheckRows(
      {
          {"1 + 2", "Integer:3"},
          {"32767 + 1", "Long:32768"},
          {"2147483647 + 1", "Double:2147483648"},
          {"-32768", "Integer:-32768"},
          {"7 / 2", "Double:3.5"},
          {"7 \\ 2", "Integer:3"},
          {"-7 \\ 2", "Integer:-3"},
          {"7 Mod 3", "Integer:1"},
          {"-7 Mod 3", "Integer:-1"},
          {"7.5 Mod 2", "Long:0"},  // 7.5 rounds to 8 first
          {"2 ^ 10", "Double:1024"},
          {"-2 ^ 2", "Double:-4"},
          {"2 ^ 3 ^ 2", "Double:64"},
          {"2 + 3 * 4", "Integer:14"},
          {"(2 + 3) * 4", "Integer:20"},
          {"10 - 2 - 3", "Integer:5"},
          {"1 / 3", "Double:0.333333333333333"},
          {"0.1 + 0.2", "Double:0.3"},
          {"1E+300 * 10", "Double:1E+301"},
          {"\"3\" + 4", "Double:7"},
          {"\"3\" + \"4\"", "String:34"},
          {"\"3\" & 4", "String:34"},
          {"True + True", "Integer:-2"},
          {"Empty + 1", "Integer:1"},
          {"Null + 1", "Null"},
          {"Null & \"a\"", "String:a"},
          {"1 / 0", "error 11"},
          {"0 / 0", "error 6"},
          {"5 \\ 0", "error 11"},
          {"5 Mod 0", "error 11"},
          {"\"abc\" + 1", "error 13"},
          {"CCur(1.5) + 1", "Currency:2.5"},
          {"CSng(1.5) * 2", "Single:3"},
          {"CByte(200) + CByte(100)", "Integer:300"},
          {"1E+308 * 10", "error 6"},
      },
      EvalExpr);
}

TEST(ScriptExpressions, ComparisonsAndLogic) {
  CheckRows(
      {
          {"\"abc\" = \"abc\"", "Boolean:True"},
          {"\"abc\" = \"ABC\"", "Boolean:False"},  // binary comparison
          {"\"a\" < \"b\"", "Boolean:True"},
          {"\"B\" < \"a\"", "Boolean:True"},
          {"1 = 1.0", "Boolean:True"},
          {"1 < 2", "Boolean:True"},
          {"1 <> 1", "Boolean:False"},
          {"Null = Null", "Null"},
          {"Empty = 0", "Boolean:True"},
          {"Empty = \"\"", "Boolean:True"},
          {"1 = \"1\"", "Boolean:True"},  // a literal text is read as a number
          {"True = -1", "Boolean:True"},
          {"Not True", "Boolean:False"},
          {"Not 0", "Integer:-1"},
          {"True And False", "Boolean:False"},
          {"True Or False", "Boolean:True"},
          {"True Xor True", "Boolean:False"},
          {"False Eqv False", "Boolean:True"},
          {"True Imp False", "Boolean:False"},
          {"12 And 10", "Integer:8"},
          {"12 Or 3", "Integer:15"},
          {"Null And False", "Boolean:False"},
          {"Null And True", "Null"},
          {"Null Or True", "Boolean:True"},
          {"Not Null", "Null"},
          {"1 < 2 And 2 < 3", "Boolean:True"},
          {"Nothing Is Nothing", "Boolean:True"},
          {"1 Is Nothing", "error 424"},
      },
      EvalExpr);
  // Numbers held in variables are less than any text.
  EXPECT_EQ(RunStatements("Dim a, b : a = 1 : b = \"1\" : r = (a = b)"), "Boolean:False");
  EXPECT_EQ(RunStatements("Dim a : a = 5 : r = (a < \"10\")"), "Boolean:True");
}

TEST(ScriptExpressions, Conversions) {
  CheckRows(
      {
          {"CInt(2.5)", "Integer:2"},
          {"CInt(3.5)", "Integer:4"},
          {"CInt(-2.5)", "Integer:-2"},
          {"CInt(\"12\")", "Integer:12"},
          {"CInt(40000)", "error 6"},
          {"CLng(\"&HFF\")", "Long:255"},
          {"CLng(&HFFFF)", "Long:-1"},
          {"CLng(&HFFFF&)", "Long:65535"},
          {"CByte(256)", "error 6"},
          {"CBool(\"true\")", "Boolean:True"},
          {"CBool(\"0\")", "Boolean:False"},
          {"CBool(\"x\")", "error 13"},
          {"CBool(Null)", "error 94"},
          {"CDbl(\" 1.5e2 \")", "Double:150"},
          {"CStr(1.5)", "String:1.5"},
          {"CStr(1E+20)", "String:1E+20"},
          {"CStr(True)", "String:True"},
          {"CStr(Null)", "error 94"},
          {"CCur(\"1.23456\")", "Currency:1.2346"},
          {"Int(-2.5)", "Double:-3"},
          {"Fix(-2.5)", "Double:-2"},
          {"Round(2.5)", "Double:2"},
          {"Round(3.5)", "Double:4"},
          {"Round(2.675, 2)", "Double:2.68"},
          {"Round(1.005, 2)", "Double:1"},
          {"Abs(-3)", "Integer:3"},
          {"Sgn(-0.5)", "Integer:-1"},
          {"Sqr(16)", "Double:4"},
          {"Sqr(-1)", "error 5"},
          {"Hex(255)", "String:FF"},
          {"Hex(-1)", "String:FFFF"},
          {"Hex(CLng(-1))", "String:FFFFFFFF"},
          {"Oct(8)", "String:10"},
          {"IsNumeric(\"12.5\")", "Boolean:True"},
          {"IsNumeric(\"12a\")", "Boolean:False"},
          {"IsNumeric(Empty)", "Boolean:True"},
          {"VarType(1)", "Integer:2"},
          {"VarType(\"\")", "Integer:8"},
          {"VarType(Array())", "Integer:8204"},
          {"TypeName(1.5)", "String:Double"},
          {"TypeName(Nothing)", "String:Nothing"},
          {"TypeName(Empty)", "String:Empty"},
          {"TypeName(Null)", "String:Null"},
          {"TypeName(CreateObject(\"Scripting.Dictionary\"))", "String:Dictionary"},
          {"&H10 + &O10", "Integer:24"},
          {"Len(vbCrLf) & vbTextCompare & vbString", "String:218"},
      },
      EvalExpr);
}

TEST(ScriptExpressions, Strings) {
  CheckRows(
      {
          {"Len(\"abc\")", "Long:3"},
          {"Len(Null)", "Null"},
          {"Len(123)", "Long:3"},
          {"Left(\"abcdef\", 2)", "String:ab"},
          {"Left(\"ab\", 5)", "String:ab"},
          {"Left(\"ab\", -1)", "error 5"},
          {"Right(\"abcdef\", 2)", "String:ef"},
          {"Mid(\"abcdef\", 2, 3)", "String:bcd"},
          {"Mid(\"abcdef\", 4)", "String:def"},
          {"Mid(\"abc\", 10)", "String:"},
          {"Mid(\"abc\", 0)", "error 5"},
          {"InStr(\"hello\", \"l\")", "Long:3"},
          {"InStr(4, \"hello\", \"l\")", "Long:4"},
          {"InStr(\"hello\", \"L\")", "Long:0"},
          {"InStr(1, \"hello\", \"L\", 1)", "Long:3"},
          {"InStr(\"hello\", \"\")", "Long:1"},
          {"InStr(Null, \"a\")", "Null"},
          {"InStrRev(\"hello\", \"l\")", "Long:4"},
          {"LCase(\"AbC\")", "String:abc"},
          {"UCase(\"AbC\")", "String:ABC"},
          {"Trim(\"  a b  \")", "String:a b"},
          {"LTrim(\"  a \")", "String:a "},
          {"RTrim(\"  a \")", "String:  a"},
          {"Space(3) & \"x\"", "String:   x"},
          {"String(3, \"ab\")", "String:aaa"},
          {"String(2, 65)", "String:AA"},
          {"Replace(\"aXbXc\", \"X\", \"-\")", "String:a-b-c"},
          {"Replace(\"aXbXc\", \"x\", \"-\", 1, -1, 1)", "String:a-b-c"},
          {"Replace(\"aXbXc\", \"X\", \"-\", 3)", "String:b-c"},
          {"Replace(\"aXbXc\", \"X\", \"-\", 1, 1)", "String:a-bXc"},
          {"StrReverse(\"abc\")", "String:cba"},
          {"StrComp(\"a\", \"B\")", "Integer:1"},
          {"StrComp(\"a\", \"A\", 1)", "Integer:0"},
          {"Asc(\"A\")", "Integer:65"},
          {"Asc(\"\")", "error 5"},
          {"AscW(ChrW(20013))", "Integer:20013"},
          {"Chr(65) & Chr(66)", "String:AB"},
          {"Len(Chr(13) & Chr(10))", "Long:2"},
          {"Split(\"a,b,,c\", \",\")", "Array(a,b,,c)"},
          {"Split(\"a b\")", "Array(a,b)"},
          {"Split(\"a,b,c\", \",\", 2)", "Array(a,b,c)"},
          {"UBound(Split(\"\", \",\"))", "Long:-1"},
          {"Join(Array(1, 2, 3), \"-\")", "String:1-2-3"},
          {"Filter(Array(\"ab\", \"cd\", \"ax\"), \"a\")", "Array(ab,ax)"},
          {"Escape(\"a b&\")", "String:a%20b%26"},
          {"Unescape(\"a%20b%u4E2D\")", "String:a b\xE4\xB8\xAD"},
          {"FormatNumber(1234.567)", "String:1,234.57"},
          {"FormatNumber(0.5, 0)", "String:1"},
          {"FormatPercent(0.256, 1)", "String:25.6%"},
          // Strings are UTF-16: a character outside the BMP counts twice.
          {"Len(\"\xF0\x9F\x98\x80\")", "Long:2"},
          {"Len(\"\xE4\xB8\xAD\xE6\x96\x87\")", "Long:2"},
          {"Left(\"\xE4\xB8\xAD\xE6\x96\x87" "abc\", 2)", "String:\xE4\xB8\xAD\xE6\x96\x87"},
      },
      EvalExpr);
}

TEST(ScriptExpressions, DatesAndArrays) {
  CheckRows(
      {
          {"DateSerial(2024, 2, 30)", "Date:2024-03-01"},
          {"DateSerial(2024, 13, 1)", "Date:2025-01-01"},
          {"Year(#2021-07-04#)", "Integer:2021"},
          {"Month(\"2021-07-04 10:20:30\")", "Integer:7"},
          {"Hour(\"2021-07-04 10:20:30\")", "Integer:10"},
          {"Weekday(#2024-01-07#)", "Integer:1"},  // a Sunday
          {"TimeSerial(1, 30, 0)", "Date:01:30:00"},
          {"CDate(\"2020-01-31 12:00:00\") + 1", "Date:2020-02-01 12:00:00"},
          {"DateAdd(\"m\", 1, #2020-01-31#)", "Date:2020-02-29"},
          {"DateAdd(\"d\", -1, #2020-03-01#)", "Date:2020-02-29"},
          {"DateDiff(\"d\", #2020-01-01#, #2020-03-01#)", "Long:60"},
          {"DateDiff(\"m\", #2020-01-31#, #2020-02-01#)", "Long:1"},
          {"DateDiff(\"yyyy\", #2019-12-31#, #2020-01-01#)", "Long:1"},
          {"DatePart(\"q\", #2020-08-01#)", "Long:3"},
          {"IsDate(\"2020-02-30\")", "Boolean:False"},
          {"IsDate(\"2020-02-29\")", "Boolean:True"},
          {"#2020-01-02# - #2020-01-01#", "Double:1"},
          {"MonthName(2)", "String:February"},
          {"Array(1, \"a\", True)", "Array(1,a,True)"},
          {"UBound(Array(1, 2, 3))", "Long:2"},
          {"LBound(Array(1))", "Long:0"},
          {"UBound(1)", "error 13"},
          {"Array(1, 2)(1)", "Integer:2"},
      },
      EvalExpr);
}

// ---- Statements ----------------------------------------------------------------------

TEST(ScriptStatements, ControlFlow) {
  CheckRows(
      {
          {"For i = 1 To 10 Step 3 : r = r & i : Next", "String:14710"},
          {"For i = 3 To 1 Step -1 : r = r & i : Next", "String:321"},
          {"For i = 1 To 0 : r = \"ran\" : Next : r = i", "Integer:1"},
          {"For i = 0 To 1 Step 0.5 : r = r & i & \";\" : Next", "String:0;0.5;1;"},
          {"For i = 1 To 5 : If i = 3 Then Exit For\r\n r = i : Next", "Integer:2"},
          {"For i = 1 To 3 : i = i + 1 : r = r & i : Next", "String:24"},
          {"i = 0 : Do While i < 3 : i = i + 1 : Loop : r = i", "Integer:3"},
          {"i = 0 : Do Until i >= 3 : i = i + 1 : Loop : r = i", "Integer:3"},
          {"i = 10 : Do : i = i + 1 : Loop While i < 3 : r = i", "Integer:11"},
          {"i = 10 : Do : i = i + 1 : Loop Until True : r = i", "Integer:11"},
          {"i = 0 : Do : i = i + 1 : If i = 4 Then Exit Do\r\n Loop : r = i", "Integer:4"},
          {"i = 0 : While i < 5 : i = i + 2 : Wend : r = i", "Integer:6"},
          {"x = 2\r\nSelect Case x\r\nCase 1\r\nr = \"one\"\r\nCase 2, 3\r\nr = \"two or three\"\r\nCase Else\r\nr = \"other\"\r\nEnd Select",
           "String:two or three"},
          {"x = \"q\"\r\nSelect Case x\r\nCase \"a\"\r\nr = 1\r\nCase Else\r\nr = 2\r\nEnd Select", "Integer:2"},
          {"If 1 > 2 Then r = \"a\" Else r = \"b\"", "String:b"},
          {"If False Then\r\nr = 1\r\nElseIf True Then\r\nr = 2\r\nElse\r\nr = 3\r\nEnd If", "Integer:2"},
          {"If Null Then r = 1 Else r = 2", "Integer:2"},
          {"For Each x In Array(1, 2, 3) : r = r + x : Next", "Integer:6"},
          {"a = Array(1, 2) : For Each x In a : a(1) = 5 : r = r & x : Next", "String:12"},
          {"r = 1 : r = r + 1 ' a comment\r\nRem another one", "Integer:2"},
          {"r = \"a\" & _\r\n   \"b\"", "String:ab"},
          {"Dim [my var] : [my var] = 5 : r = [my var]", "Integer:5"},
      },
      RunStatements);
}

TEST(ScriptStatements, ArraysAndProcedures) {
  CheckRows(
      {
          {"Dim a(2) : a(0) = 1 : a(2) = 3 : r = Join(a, \",\")", "String:1,,3"},
          {"Dim a(1, 2) : a(1, 2) = 9 : r = a(1, 2) & UBound(a, 2)", "String:92"},
          {"Dim a(1) : a(2) = 1", "error 9"},
          {"Dim a(1) : ReDim a(3)", "error 10"},
          {"Dim a() : ReDim a(1) : a(1) = \"x\" : ReDim Preserve a(3) : r = a(1) & UBound(a)", "String:x3"},
          {"Dim a() : ReDim a(1) : a(1) = \"x\" : ReDim a(2) : r = IsEmpty(a(1))", "Boolean:True"},
          {"a = Array(1, 2) : b = a : b(0) = 9 : r = a(0) & b(0)", "String:19"},
          {"Dim a(2) : a(1) = 5 : Erase a : r = IsEmpty(a(1))", "Boolean:True"},
          {"r = Twice(4)", "Integer:8"},
          {"x = 1 : Bump x : r = x", "Integer:2"},
          {"x = 1 : Bump (x) : r = x", "Integer:1"},
          {"x = 1 : Call Bump(x) : r = x", "Integer:2"},
          {"x = 1 : KeepByVal x : r = x", "Integer:1"},
          {"r = Fact(10)", "Long:3628800"},
          {"r = Early()", "String:early"},
          {"r = Twice(1, 2)", "error 450"},
          {"Const k = 5 : r = k * 2", "Integer:10"},
          {"Const k = 5 : k = 6", "error 501"},
          {"r = g_count : AddOne : AddOne : r = g_count", "Integer:2"},
          // Operators do not short-circuit: both sides are evaluated.
          {"x = False And Counted() : r = g_count", "Integer:1"},
          {"x = True Or Counted() : r = g_count", "Integer:1"},
          {"r = Later()", "String:defined below"},
          // ByRef through a call on an assignment's right side, through
          // frames of many slots, and down a chain of recursive calls.
          {"x = 1 : b = BumpRet(x) : r = x & b", "String:22"},
          {"x = 1 : x = BumpRet(x) : r = x", "Integer:2"},
          {"x = 1 : b = BumpRet((x)) : r = x & b", "String:12"},
          {"x = 1 : b = Wide(x) : r = x & b", "String:2w"},
          {"x = 5 : CountDown x : r = x", "Integer:0"},
          {"b = 1 : r = Fact(b + 2) & b", "String:61"},
          // An array element given to a ByRef parameter is the element
          // itself; its array is locked against ReDim and Erase until the
          // call ends, also when it ends with an error.
          {"a = Array(1, 2, 3) : Swap a(0), a(2) : r = Join(a, \",\")", "String:3,2,1"},
          {"a = Array(1, 2) : Call Swap(a(0), a(1)) : r = Join(a, \",\")", "String:2,1"},
          {"Dim m(2, 3) : m(1, 2) = 5 : Bump m(1, 2) : r = m(1, 2) & IsEmpty(m(2, 1))", "String:6True"},
          {"a = Array(1, 2) : Swap (a(0)), a(1) : r = Join(a, \",\")", "String:1,1"},
          {"a = Array(1, 2) : b = a : Bump a(0) : r = a(0) & b(0)", "String:21"},
          {"a = Array(1, 2) : x = BumpRet(a(1)) : r = a(1) & x", "String:33"},
          {"a = Array(1, 2) : PassOn a(1) : r = Join(a, \",\")", "String:1,3"},
          {"a = Array(1) : Bump a(5)", "error 9"},
          {"g_arr = Array(1, 2) : GrowArr g_arr(0)", "error 10"},
          {"g_arr = Array(1, 2) : EraseArr g_arr(1)", "error 10"},
          {"g_arr = Array(1, 2) : On Error Resume Next : GrowArr g_arr(0) : r = Err.Number & g_arr(0) : "
           "ReDim g_arr(3) : r = r & UBound(g_arr)",
           "String:1053"},
          {"g_arr = Array(1, 2) : On Error Resume Next : EraseArr g_arr(1) : r = Err.Number : "
           "On Error GoTo 0 : Erase g_arr : r = r & IsArray(g_arr)",
           "String:10True"},
          {"g_arr = Array(1, 2) : TryGrow g_arr(1) : ReDim Preserve g_arr(3) : r = g_arr(1) & UBound(g_arr)",
           "String:103"},
          {"g_arr = Array(\"a\", \"b\") : SwapInside g_arr(0) : r = Join(g_arr, \",\")", "String:b!,a"},
          {"g_arr = Array(1, 2) : SetOther g_arr(0) : r = Join(g_arr, \",\")", "String:v,o"},
          // The variable given a new value during the call: the element
          // still points into the old array, which lives until the call ends.
          {"g_arr = Array(1, 2) : Replace g_arr(0) : r = Join(g_arr, \",\")", "String:7,8"},
          {"g_arr = Array(1, 2) : Drop g_arr(0) : r = TypeName(g_arr)", "String:Nothing"},
          // A For Each variable holds a copy of the element; a Dictionary's
          // item (a property) is passed as a copy.
          {"a = Array(1, 2) : For Each x In a : Bump x : Next : r = Join(a, \",\") & x", "String:1,23"},
          {"Set d = CreateObject(\"Scripting.Dictionary\") : d(\"k\") = 1 : Bump d(\"k\") : r = d(\"k\")",
           "Integer:1"},
      },
      [](const std::string& body) {
        return RunFunction(std::string(kDescribe) +
                           "Dim g_count\r\n"
                           "Function Twice(n)\r\nTwice = n * 2\r\nEnd Function\r\n"
                           "Sub Bump(ByRef v)\r\nv = v + 1\r\nEnd Sub\r\n"
                           "Sub KeepByVal(ByVal v)\r\nv = v + 1\r\nEnd Sub\r\n"
                           "Function Fact(n)\r\nIf n <= 1 Then\r\nFact = 1\r\nElse\r\nFact = n * Fact(n - 1)\r\nEnd If\r\nEnd Function\r\n"
                           "Function Early()\r\nEarly = \"early\"\r\nExit Function\r\nEarly = \"late\"\r\nEnd Function\r\n"
                           "Sub AddOne()\r\ng_count = g_count + 1\r\nEnd Sub\r\n"
                           "Function Counted()\r\ng_count = g_count + 1\r\nCounted = True\r\nEnd Function\r\n"
                           "Function F()\r\nDim r, b, x, i\r\n" +
                           body + "\r\nF = Describe(r)\r\nEnd Function\r\n" +
                           "Function Later()\r\nLater = \"defined below\"\r\nEnd Function\r\n" +
                           "Function BumpRet(v)\r\nv = v + 1\r\nBumpRet = v\r\nEnd Function\r\n"
                           "Function Wide(v)\r\nDim a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12\r\n"
                           "a12 = \"w\" : v = v + 1 : Wide = a12\r\nEnd Function\r\n"
                           "Sub CountDown(n)\r\nIf n > 0 Then\r\nn = n - 1\r\nCountDown n\r\nEnd If\r\nEnd Sub\r\n"
                           "Dim g_arr\r\n"
                           "Sub Swap(p, q)\r\nDim t : t = p : p = q : q = t\r\nEnd Sub\r\n"
                           "Sub PassOn(v)\r\nBump v\r\nEnd Sub\r\n"
                           "Sub GrowArr(v)\r\nv = 5 : ReDim g_arr(5)\r\nEnd Sub\r\n"
                           "Sub EraseArr(v)\r\nErase g_arr\r\nEnd Sub\r\n"
                           "Sub TryGrow(v)\r\nOn Error Resume Next\r\nReDim g_arr(5)\r\nv = Err.Number\r\nEnd Sub\r\n"
                           "Sub SwapInside(v)\r\nSwap g_arr(0), g_arr(1)\r\nv = v & \"!\"\r\nEnd Sub\r\n"
                           "Sub SetOther(v)\r\ng_arr(1) = \"o\"\r\nv = \"v\"\r\nEnd Sub\r\n"
                           "Sub Replace(v)\r\ng_arr = Array(7, 8)\r\nv = 5\r\nEnd Sub\r\n"
                           "Sub Drop(v)\r\nSet g_arr = Nothing\r\nv = 5\r\nEnd Sub\r\n");
      });
}

TEST(ScriptStatements, ErrorHandling) {
  CheckRows(
      {
          {"On Error Resume Next : x = 1 / 0 : r = Err.Number & \" \" & Err.Description",
           "String:11 Division by zero"},
          {"On Error Resume Next : x = 1 / 0 : Err.Clear : r = Err.Number", "Long:0"},
          {"On Error Resume Next : x = 1 / 0 : r = \"went on\"", "String:went on"},
          {"On Error Resume Next : If 1 / 0 Then r = \"then\" Else r = \"else\"", "String:then"},
          {"On Error Resume Next : Err.Raise 1000, \"src\", \"mine\" : r = Err.Number & Err.Source & Err.Description",
           "String:1000srcmine"},
          {"On Error Resume Next : x = 1 / 0 : On Error GoTo 0 : r = Err.Number", "Long:0"},
          {"On Error Resume Next : On Error GoTo 0 : x = 1 / 0", "error 11"},
          {"Err.Raise 13", "error 13"},
          {"On Error Resume Next : Fails : r = Err.Number", "Long:9"},
          {"On Error Resume Next : x = y.z : r = Err.Number", "Long:424"},
      },
      [](const std::string& body) {
        return RunFunction(std::string(kDescribe) + "Sub Fails()\r\nDim a(1)\r\na(5) = 1\r\nEnd Sub\r\n" +
                           "Function F()\r\nDim r, x, y\r\n" + body + "\r\nF = Describe(r)\r\nEnd Function\r\n");
      });
}

TEST(ScriptStatements, OptionExplicitAndDictionaryAndRegExp) {
  EXPECT_EQ(RunFunction("Option Explicit\r\nFunction F()\r\nx = 1\r\nEnd Function\r\n"), "error 500");
  EXPECT_EQ(RunFunction("Option Explicit\r\nDim x\r\nFunction F()\r\nx = 1 : F = x\r\nEnd Function\r\n"), "1");
  CheckRows(
      {
          {"Set d = CreateObject(\"Scripting.Dictionary\") : d.Add \"a\", 1 : d(\"b\") = 2 : r = d.Count & d(\"a\") & d.Item(\"b\")",
           "String:212"},
          {"Set d = CreateObject(\"Scripting.Dictionary\") : d.Add \"a\", 1 : d.Add \"a\", 2", "error 457"},
          {"Set d = CreateObject(\"Scripting.Dictionary\") : d.Add \"a\", 1 : r = d.Exists(\"A\")", "Boolean:False"},
          {"Set d = CreateObject(\"Scripting.Dictionary\") : d.CompareMode = 1 : d.Add \"a\", 1 : r = d.Exists(\"A\")",
           "Boolean:True"},
          {"Set d = CreateObject(\"Scripting.Dictionary\") : d.Add 1, \"x\" : d.Add \"1\", \"y\" : r = d.Count", "Long:2"},
          {"Set d = CreateObject(\"Scripting.Dictionary\") : d.Add \"k1\", 1 : d.Add \"k2\", 2 : d.Remove \"k1\" : r = Join(d.Keys, \",\")",
           "String:k2"},
          {"Set d = CreateObject(\"Scripting.Dictionary\") : d.Add \"k1\", 1 : d.Add \"k2\", 2 : For Each k In d : r = r & k : Next",
           "String:k1k2"},
          {"Set d = CreateObject(\"Scripting.Dictionary\") : d.Remove \"zz\"", "error 32811"},
          {"Set d = CreateObject(\"Scripting.Dictionary\") : x = d(\"new\") : r = d.Count", "Long:1"},
          {"Set re = New RegExp : re.Pattern = \"b+\" : r = re.Replace(\"abbc\", \"-\")", "String:a-c"},
          {"Set x = New Thing", "error 506"},
          {"Set re = CreateObject(\"VBScript.RegExp\") : re.Pattern = \"(\\d+)-(\\d+)\" : Set m = re.Execute(\"a 12-34 b\") : r = m.Count & m(0).Value & m(0).FirstIndex & m(0).SubMatches(1)",
           "String:112-34234"},
          {"Set re = CreateObject(\"VBScript.RegExp\") : re.Pattern = \"o\" : re.Global = True : r = re.Replace(\"foo boo\", \"0\")",
           "String:f00 b00"},
          {"Set re = CreateObject(\"VBScript.RegExp\") : re.Pattern = \"(\\w+)@(\\w+)\" : r = re.Replace(\"x a@b y\", \"$2 at $1\")",
           "String:x b at a y"},
          {"Set re = CreateObject(\"VBScript.RegExp\") : re.Pattern = \"ABC\" : re.IgnoreCase = True : r = re.Test(\"xabcx\")",
           "Boolean:True"},
          {"Set re = CreateObject(\"VBScript.RegExp\") : re.Pattern = \"(\" : r = re.Test(\"x\")", "error 5017"},
          {"Set re = CreateObject(\"VBScript.RegExp\") : re.Pattern = \"^b\" : re.Multiline = True : re.Global = True : r = re.Execute(\"a\" & vbLf & \"b\").Count",
           "Long:1"},
          {"Set re = CreateObject(\"VBScript.RegExp\") : re.Pattern = \"\\u4E2D\" : r = re.Test(\"\xE4\xB8\xAD\")", "Boolean:True"},
          {"Set d = CreateObject(\"Scripting.Dictionary\") : With d : .Add \"w\", 7 : r = .Item(\"w\") : End With", "Integer:7"},
      },
      RunStatements);
}

// ---- The message object the rule scripts see ------------------------------------------

// A recording fake of the message: properties answer from a table, calls and
// puts are recorded in order.
class TFakeAttachment : public TAutoObject {
 public:
  TFakeAttachment(std::string name, std::string type) : name_(std::move(name)), type_(std::move(type)) {}
  const TInterfaceInfo& Interface() const override {
    static const TInterfaceInfo info =
        TInterfaceBuilder<TFakeAttachment>("IAttachment", "")
            .Get<&TFakeAttachment::get_Name>("Name")
            .Get<&TFakeAttachment::get_ContentType>("ContentType")
            .Build();
    return info;
  }
  std::string get_Name() const { return name_; }
  std::string get_ContentType() const { return type_; }

 private:
  std::string name_, type_;
};

class TFakeAttachments : public TAutoObject {
 public:
  std::vector<TRef<TFakeAttachment>> items;
  const TInterfaceInfo& Interface() const override {
    static const TInterfaceInfo info = TInterfaceBuilder<TFakeAttachments>("IAttachments", "")
                                           .Get<&TFakeAttachments::get_Count>("Count")
                                           .Get<&TFakeAttachments::get_Item>("Item", {P("Index")})
                                           .NewEnum<&TFakeAttachments::NewEnum>()
                                           .Build();
    return info;
  }
  std::int32_t get_Count() const { return static_cast<std::int32_t>(items.size()); }
  TRef<TFakeAttachment> get_Item(std::int32_t i) const { return items.at(static_cast<std::size_t>(i)); }
  TRef<TEnumVariant> NewEnum() { return TEnumVariant::OverCollection(TRef<TAutoObject>(this)); }
};

class TFakeMsg : public TAutoObject {
 public:
  std::map<std::string, std::string> props;  // SMTP_SenderIP, Subject, ...
  std::map<std::string, std::string> headers;
  std::int32_t importance = 3, size = 0;
  bool deleted = false;
  TRef<TFakeAttachments> attachments = MakeRef<TFakeAttachments>();
  std::vector<std::string> calls;

  const TInterfaceInfo& Interface() const override {
    static const TInterfaceInfo info =
        TInterfaceBuilder<TFakeMsg>("IMessage", "")
            .Get<&TFakeMsg::get_SMTP_SenderIP>("SMTP_SenderIP")
            .Get<&TFakeMsg::get_SMTP_From>("SMTP_From")
            .Get<&TFakeMsg::get_Header>("Header", {P("Name")})
            .Get<&TFakeMsg::get_ReplyTo>("ReplyTo")
            .Get<&TFakeMsg::get_From>("From")
            .Property<&TFakeMsg::get_Subject, &TFakeMsg::put_Subject>("Subject")
            .Get<&TFakeMsg::get_Recipients>("Recipients")
            .Get<&TFakeMsg::get_CC>("CC")
            .Get<&TFakeMsg::get_Text>("Text")
            .Get<&TFakeMsg::get_Importance>("Importance")
            .Get<&TFakeMsg::get_Size>("Size")
            .Get<&TFakeMsg::get_Attachments>("Attachments")
            .Property<&TFakeMsg::get_Deleted, &TFakeMsg::put_Deleted>("Deleted")
            .Method<&TFakeMsg::SaveToPath>("SaveToPath", {P("Path")})
            .Method<&TFakeMsg::SaveToBox>("SaveToBox", {P("Box")})
            .Method<&TFakeMsg::ForwardMessage>("ForwardMessage", {P("Address")})
            .Method<&TFakeMsg::ReplyMessage>("ReplyMessage", {P("Text")})
            .Method<&TFakeMsg::StripAllAttachment>("StripAllAttachment")
            .Method<&TFakeMsg::DeleteHeader>("DeleteHeader", {P("Name")})
            .Build();
    return info;
  }
  std::string Prop(const std::string& n) const {
    auto it = props.find(n);
    return it == props.end() ? "" : it->second;
  }
  std::string get_SMTP_SenderIP() const { return Prop("SMTP_SenderIP"); }
  std::string get_SMTP_From() const { return Prop("SMTP_From"); }
  std::string get_Header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? "" : it->second;
  }
  std::string get_ReplyTo() const { return Prop("ReplyTo"); }
  std::string get_From() const { return Prop("From"); }
  std::string get_Subject() const { return Prop("Subject"); }
  void put_Subject(const std::string& v) {
    calls.push_back("Subject=" + v);
    props["Subject"] = v;
  }
  std::string get_Recipients() const { return Prop("Recipients"); }
  std::string get_CC() const { return Prop("CC"); }
  std::string get_Text() const { return Prop("Text"); }
  std::int32_t get_Importance() const { return importance; }
  std::int32_t get_Size() const { return size; }
  TRef<TFakeAttachments> get_Attachments() const { return attachments; }
  bool get_Deleted() const { return deleted; }
  void put_Deleted(bool v) {
    calls.push_back(std::string("Deleted=") + (v ? "True" : "False"));
    deleted = v;
  }
  void SaveToPath(const std::string& p) { calls.push_back("SaveToPath(" + p + ")"); }
  void SaveToBox(const std::string& p) { calls.push_back("SaveToBox(" + p + ")"); }
  void ForwardMessage(const std::string& a) { calls.push_back("ForwardMessage(" + a + ")"); }
  void ReplyMessage(const std::string& t) { calls.push_back("ReplyMessage(" + t + ")"); }
  void StripAllAttachment() { calls.push_back("StripAllAttachment"); }
  void DeleteHeader(const std::string& h) { calls.push_back("DeleteHeader(" + h + ")"); }
};

// The texts the rule runner generates (written out as the runner builds them).
std::string Quote(const std::string& v) {
  std::string out;
  for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out;
}

std::string TestText(const std::string& e, const std::string& w, const std::string& v) {
  std::string lw;
  for (char c : w) lw += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string t;
  std::string len = std::to_string(FromUtf8(v).size());
  if (lw == "contains") t = "InStr(" + e + ", \"" + Quote(v) + "\")>0";
  else if (lw == "doesnotcontains") t = "InStr(" + e + ", \"" + Quote(v) + "\")<=0";
  else if (lw == "isequalto") t = e + "=\"" + Quote(v) + "\"";
  else if (lw == "isnotequalto") t = e + "<>\"" + Quote(v) + "\"";
  else if (lw == "startswith") t = "left(" + e + ", " + len + ")=\"" + Quote(v) + "\"";
  else if (lw == "endswith") t = "right(" + e + ", " + len + ")=\"" + Quote(v) + "\"";
  else t = "False";
  return "if " + t + " then\r\n  Condition=True\r\nelse\r\n  Condition=False\r\nend if\r\n";
}

std::string ConditionScript(const std::string& body) {
  return "Function Condition()\r\n" + body + "\r\nEnd Function\r\n";
}
std::string ActionScript(const std::string& body) { return "Function Action()\r\n" + body + "\r\nEnd Function\r\n"; }

std::string AttachmentNameBody(const std::string& w, const std::string& v) {
  return "dim ConditionRR, i, imAttachments, imAttachment\r\nset imAttachments = Msg.Attachments\r\n"
         "ConditionRR=False\r\nfor i=0 to imAttachments.count-1\r\n  set imAttachment = imAttachments.Item(i)\r\n" +
         TestText("imAttachment.Name", w, v) +
         "  if Condition then\r\n    ConditionRR=True\r\n  end if\r\n  set imAttachment = nothing\r\nnext\r\n"
         "Condition = ConditionRR\r\nset imAttachments=nothing\r\n";
}

std::string AttachmentTypeBody(const std::string& p1) {
  return "dim ConditionRR, i, imAttachments, imAttachment\r\nset imAttachments = Msg.Attachments\r\n"
         "Condition=False\r\nfor i=0 to imAttachments.count-1\r\n  set imAttachment = imAttachments.Item(i)\r\n"
         "  if imAttachment.ContentType=\"" + Quote(p1) + "\" then\r\n    Condition=True\r\n  end if\r\n"
         "  set imAttachment = nothing\r\nnext\r\nset imAttachments=nothing\r\n";
}

class RuleScriptTest : public ::testing::Test {
 protected:
  TRef<TFakeMsg> msg = MakeRef<TFakeMsg>();
  TRef<TAutoObject> log = CreateObject("Quorvex.Log");

  TVariant Run(const std::string& script, const std::string& fn) {
    TScriptEngine engine;
    engine.AddNamedItem("Msg", msg.get(), true);
    engine.AddNamedItem("Log", log.get(), true);
    engine.SetScript(script);
    return engine.CallFunction(fn);
  }
  bool Condition(const std::string& body) {
    TVariant v = Run(ConditionScript(body), "Condition");
    return !v.IsEmpty() && v.AsBool();
  }
};

TEST_F(RuleScriptTest, ComparisonConditionsOnMessageFields) {
  msg->props = {{"SMTP_SenderIP", "10.1.2.3"}, {"SMTP_From", "a@x.com"}, {"Subject", "\xE4\xB8\xAD\xE6\x96\x87 Hello"},
                {"From", "Bob <b@y.org>"}, {"ReplyTo", "r@y.org"}, {"Recipients", "t1@z.com\r\nt2@z.com"},
                {"CC", ""}, {"Text", "body \"quoted\" text"}};
  msg->headers = {{"X-Mailer", "Mailer 1.0"}, {"X-Spam", "yes"}};
  struct TCase {
    std::string expr, word, value;
    bool expected;
  } cases[] = {
      {"Msg.SMTP_SenderIP", "StartsWith", "10.1.", true},
      {"Msg.SMTP_SenderIP", "startswith", "10.2.", false},
      {"Msg.SMTP_From", "EndsWith", "@x.com", true},
      {"Msg.Header(\"X-Mailer\")", "Contains", "Mailer", true},
      {"Msg.Header(\"X-Mailer\")", "Contains", "mailer", false},  // case-sensitive
      {"Msg.ReplyTo", "IsEqualTo", "r@y.org", true},
      {"Msg.From", "IsNotEqualTo", "Bob <b@y.org>", false},
      {"Msg.Subject", "StartsWith", "\xE4\xB8\xAD\xE6\x96\x87", true},  // two Chinese characters
      {"Msg.Recipients", "Contains", "t2@z.com", true},
      {"Msg.CC", "DoesNotContains", "q", true},
      {"Msg.Text", "Contains", "\"quoted\"", true},  // a double quote matched literally
      {"Msg.Text", "Contains", "\"quote\"d", false},
      {"Msg.Header(\"" + Quote("X-Spam") + "\")", "IsEqualTo", "yes", true},
      {"Msg.Subject", "Matches", "x", false},  // unknown word: False
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Condition(TestText(c.expr, c.word, c.value)), c.expected) << c.expr << " " << c.word << " " << c.value;
}

TEST_F(RuleScriptTest, FixedConditions) {
  EXPECT_TRUE(Condition("Condition = True\r\n"));
  EXPECT_FALSE(Condition("Condition=False\r\n"));
  const std::string priority = "if Msg.Importance>3 then\r\n  Condition=True\r\nelse\r\n  Condition=False\r\nend if\r\n";
  msg->importance = 4;
  EXPECT_TRUE(Condition(priority));
  msg->importance = 3;
  EXPECT_FALSE(Condition(priority));
  const std::string size = "if Msg.Size>10240 then\r\n  Condition=True\r\nelse\r\n  Condition=False\r\nend if\r\n";
  msg->size = 10240;
  EXPECT_FALSE(Condition(size));
  msg->size = 10241;
  EXPECT_TRUE(Condition(size));
  // P1 not a number: 1073741824 * 1024 does not fit a Long; the script still runs.
  msg->size = 2147483647;
  EXPECT_FALSE(Condition("if Msg.Size>1099511627776 then\r\n  Condition=True\r\nelse\r\n  Condition=False\r\nend if\r\n"));
}

TEST_F(RuleScriptTest, AttachmentConditions) {
  const std::string has = "dim imAttachments\r\nset imAttachments = Msg.Attachments\r\nif imAttachments.count>0 then\r\n"
                          "  Condition=True\r\nelse\r\n  Condition=False\r\nend if\r\nset imAttachments=nothing\r\n";
  EXPECT_FALSE(Condition(has));
  EXPECT_FALSE(Condition(AttachmentNameBody("EndsWith", ".exe")));
  msg->attachments->items.push_back(MakeRef<TFakeAttachment>("report.pdf", "application"));
  msg->attachments->items.push_back(MakeRef<TFakeAttachment>("run.exe", "application"));
  EXPECT_TRUE(Condition(has));
  EXPECT_TRUE(Condition(AttachmentNameBody("EndsWith", ".exe")));
  EXPECT_FALSE(Condition(AttachmentNameBody("StartsWith", "x")));
  EXPECT_TRUE(Condition(AttachmentTypeBody("application")));
  EXPECT_FALSE(Condition(AttachmentTypeBody("image")));
}

TEST_F(RuleScriptTest, ActionsChangeTheMessage) {
  Run(ActionScript("Msg.Subject= \"" + Quote("[\"spam\"] ") + "\" & Msg.Subject\r\n"), "Action");
  Run(ActionScript("Msg.SaveToPath(\"" + Quote("C:\\archive") + "\")\r\nMsg.Deleted=True\r\n"), "Action");
  Run(ActionScript("Msg.ForwardMessage(\"boss@x.com\")\r\nif \"Delete\"=\"Leave\" then\r\n  Msg.Deleted=True\r\nend if\r\n"),
      "Action");
  Run(ActionScript("Msg.StripAllAttachment\r\n"), "Action");
  Run(ActionScript("Msg.DeleteHeader(\"X-Spam\")\r\n"), "Action");
  Run(ActionScript("\r\n"), "Action");  // a note: does nothing
  Run(ActionScript(""), "Action");      // an action without behaviour
  // Reply text with CR LF becomes a concatenation over continued lines.
  Run(ActionScript("Msg.ReplyMessage(\"Thanks\" & Chr(13) & Chr(10) & _\r\n\"Bye \"\"now\"\"\")\r\n"), "Action");
  EXPECT_EQ(msg->calls, (std::vector<std::string>{"Subject=[\"spam\"] ", "SaveToPath(C:\\archive)", "Deleted=True",
                                                  "ForwardMessage(boss@x.com)", "StripAllAttachment",
                                                  "DeleteHeader(X-Spam)", "ReplyMessage(Thanks\r\nBye \"now\")"}));
}

TEST_F(RuleScriptTest, UserScriptsUseMembersWithoutTheItemName) {
  msg->props["Subject"] = "hello";
  Run("Function Action()\r\n  Subject = \"[x] \" & Subject\r\n  If InStr(Subject, \"[x]\") = 1 Then Deleted = True\r\n"
      "  Log.Write \"rule\", \"done\"\r\nEnd Function\r\n",
      "Action");
  EXPECT_EQ(msg->props["Subject"], "[x] hello");
  EXPECT_TRUE(msg->deleted);
  // A script variable or function of the same name comes first.
  TVariant v = Run("Dim Subject\r\nFunction Action()\r\nSubject = \"mine\"\r\nAction = Subject\r\nEnd Function\r\n", "Action");
  EXPECT_EQ(v.AsString(), "mine");
  EXPECT_EQ(msg->props["Subject"], "[x] hello");
  // For Each over a collection of the object model.
  msg->attachments->items.push_back(MakeRef<TFakeAttachment>("a.txt", "text"));
  msg->attachments->items.push_back(MakeRef<TFakeAttachment>("b.txt", "text"));
  v = Run("Function Action()\r\nFor Each a In Msg.Attachments\r\nAction = Action & a.Name & \";\"\r\nNext\r\nEnd Function\r\n",
          "Action");
  EXPECT_EQ(v.AsString(), "a.txt;b.txt;");
}

// ---- Host texts and error positions ----------------------------------------------------

TEST(ScriptHost, NamedItemsAndFunctionTexts) {
  EXPECT_NE(TScriptEngine::Create("vbscript"), nullptr);
  EXPECT_STREQ(test::CatchError([] { TScriptEngine::Create("JScript"); }).what(),
               "This computer doesn't support the scripting language JScript\r\n"
               "For VBScript and JScript visit the Microsoft WWW site");
  TScriptEngine engine;
  TRef<TAutoObject> log = CreateObject("Quorvex.Log");
  engine.AddNamedItem("Log", log.get(), false);
  EXPECT_STREQ(test::CatchError([&] { engine.AddNamedItem("log", log.get(), false); }).what(),
               "A Dispatch object with the same name  : log is already installed.");
  EXPECT_EQ(engine.GetNamedItem("LOG"), log.get());
  EXPECT_STREQ(test::CatchError([&] { engine.GetNamedItem("Msg"); }).what(),
               "The requested object is not found : Msg");
  engine.SetScript("Function Condition()\r\nCondition = True\r\nEnd Function\r\n");
  try {
    engine.CallFunction("Action");
    ADD_FAILURE();
  } catch (const EScriptError&) {
    ADD_FAILURE() << "not a script error";
  } catch (const EQuorvexError& e) {
    EXPECT_STREQ(e.what(), "Requested function : Action isn't defined");
  }
  EXPECT_TRUE(engine.CallFunction("Condition").AsBool());
  EXPECT_TRUE(engine.CallFunction("condition").AsBool());  // names without regard to case
}

TEST(ScriptHost, SyntaxErrorsCarryPositionAndLineText) {
  struct TCase {
    const char* script;
    std::int32_t number, line, column;
  } cases[] = {
      {"Function Action()\r\n  x = (1 + \r\nEnd Function\r\n", 1023, 2, 12},
      {"Function Action()\r\n  If x Then\r\nEnd Function\r\n", 1012, 3, 5},
      {"x = \"abc\r\n", 1033, 1, 5},
      {"x = 1 +* 2\r\n", 1023, 1, 8},
      {"Function A()\r\nEnd Sub\r\n", 1015, 2, 5},
      {"Exit For\r\n", 1039, 1, 1},
      {"Foo(1, 2)\r\n", 1044, 1, 1},
      {"x = 5 y\r\n", 1025, 1, 7},
      {"Dim a, a\r\n", 1041, 1, 8},
      {"x = 1 $ 2\r\n", 1032, 1, 7},
  };
  for (const TCase& c : cases) {
    TScriptEngine engine;
    engine.SetScript(c.script);
    try {
      engine.Run();
      ADD_FAILURE() << "no error for " << c.script;
    } catch (const EScriptError& e) {
      EXPECT_EQ(e.number(), static_cast<std::int32_t>(0x800A0000u | static_cast<std::uint32_t>(c.number))) << c.script;
      EXPECT_EQ(e.line(), c.line) << c.script;
      EXPECT_EQ(e.column(), c.column) << c.script;
    }
  }
  TScriptEngine engine;
  engine.SetScript("Function Action()\r\n  Msg.Subject = (\r\nEnd Function\r\n");
  EScriptError e = [&] {
    try {
      engine.CallFunction("Action");
    } catch (const EScriptError& x) {
      return x;
    }
    return EScriptError(0, "", 0, 0, "");
  }();
  EXPECT_STREQ(e.what(), "Script Error\r\nExpected expression\r\nAt line 2\r\n  Msg.Subject = (");
  EXPECT_EQ(e.description(), "Expected expression");
}

TEST(ScriptHost, RuntimeErrorsCarryTheStatementAndObjectTexts) {
  TRef<TFakeMsg> msg = MakeRef<TFakeMsg>();
  TScriptEngine engine;
  engine.AddNamedItem("Msg", msg.get(), true);
  engine.SetScript("Function Action()\r\n  Dim x\r\n  x = 1\r\n    x = x / 0\r\nEnd Function\r\n");
  try {
    engine.CallFunction("Action");
    FAIL();
  } catch (const EScriptError& e) {
    EXPECT_EQ(e.number(), static_cast<std::int32_t>(0x800A000B));
    EXPECT_EQ(e.line(), 4);
    EXPECT_EQ(e.column(), 5);
    EXPECT_STREQ(e.what(), "Script Error\r\nDivision by zero\r\nAt line 4\r\n    x = x / 0");
  }
  // A member the object does not have, and an error the object raises.
  engine.SetScript("Function Action()\r\nMsg.NoSuchThing = 1\r\nEnd Function\r\n");
  try {
    engine.CallFunction("Action");
    FAIL();
  } catch (const EScriptError& e) {
    EXPECT_EQ(e.number(), static_cast<std::int32_t>(0x800A01B6));
    EXPECT_EQ(e.line(), 2);
  }
  TRef<TAutoObject> log = CreateObject("Quorvex.Log");
  TScriptEngine withLog;
  withLog.AddNamedItem("Log", log.get(), false);
  withLog.SetScript("Function Action()\r\nLog.LogName = \"../x\"\r\nEnd Function\r\n");
  try {
    withLog.CallFunction("Action");
    FAIL();
  } catch (const EScriptError& e) {
    EXPECT_EQ(e.number(), errc::kUnexpected);
    EXPECT_EQ(e.description(), "\xE6\x97\xA5\xE5\xBF\x97\xE5\x90\x8D\xE7\xA7\xB0 [../x] \xE6\x97\xA0\xE6\x95\x88");
  }
  // Err.Number inside the script is the object's code.
  withLog.SetScript("Function Action()\r\nOn Error Resume Next\r\nLog.LogName = \"../x\"\r\nAction = Err.Number\r\nEnd Function\r\n");
  EXPECT_EQ(withLog.CallFunction("Action").AsInt(), errc::kUnexpected);
}

TEST(ScriptHost, GlobalCodeRunsOnceBeforeTheFirstCall) {
  TScriptEngine engine;
  engine.SetScript("Dim n\r\nn = n + 10\r\nFunction F()\r\nn = n + 1\r\nF = n\r\nEnd Function\r\n");
  EXPECT_EQ(engine.CallFunction("F").AsInt(), 11);
  EXPECT_EQ(engine.CallFunction("F").AsInt(), 12);
  engine.SetScript("Dim n\r\nn = n + 10\r\nFunction F()\r\nn = n + 1\r\nF = n\r\nEnd Function\r\n");
  EXPECT_EQ(engine.CallFunction("F").AsInt(), 11);  // a new text starts afresh
}

// ---- Sandbox and limits ----------------------------------------------------------------------

TEST(ScriptSandbox, OnlyTheEnginesOwnClassesCanBeCreated) {
  for (const char* progId : {"Quorvex.Server", "Scripting.FileSystemObject", "WScript.Shell", "Quorvex.Log"}) {
    EXPECT_EQ(RunFunction(std::string("Function F()\r\nSet o = CreateObject(\"") + progId + "\")\r\nEnd Function\r\n"),
              "error 429")
        << progId;
  }
  EXPECT_EQ(RunFunction("Function F()\r\nSet o = GetObject(\"winmgmts:\")\r\nEnd Function\r\n"), "error 429");
  // Resume Next lets the script see the refusal, never the object.
  EXPECT_EQ(RunFunction("Function F()\r\nOn Error Resume Next\r\nSet o = CreateObject(\"Quorvex.Server\")\r\n"
                        "F = Err.Number & \" \" & IsEmpty(o)\r\nEnd Function\r\n"),
            "429 True");
  // With a factory (qvscript) the object model's classes are there.
  TScriptEngine engine;
  engine.SetObjectFactory([](std::string_view id) { return CreateObject(id); });
  engine.SetScript("Function F()\r\nSet o = CreateObject(\"Quorvex.Log\")\r\nF = TypeName(o)\r\nEnd Function\r\n");
  EXPECT_EQ(engine.CallFunction("F").AsString(), "Log");
}

std::optional<TLimit> LimitHit(const std::string& script, const TScriptLimits& limits) {
  TScriptEngine engine;
  engine.SetLimits(limits);
  engine.SetScript(script);
  try {
    engine.CallFunction("F");
  } catch (const EScriptError& e) {
    return e.limit();
  }
  return std::nullopt;
}

TEST(ScriptSandbox, LimitsStopScriptsThatResumeNextCannotCatch) {
  TScriptLimits rules = TScriptLimits::ForRules();
  rules.maxSteps = 200'000;
  const std::string loop = "Function F()\r\nOn Error Resume Next\r\nDo\r\nLoop\r\nEnd Function\r\n";
  EXPECT_EQ(LimitHit(loop, rules), TLimit::Steps);
  TScriptLimits timeOnly;
  timeOnly.maxMilliseconds = 50;
  EXPECT_EQ(LimitHit(loop, timeOnly), TLimit::Time);
  EXPECT_EQ(LimitHit("Function F()\r\nOn Error Resume Next\r\nF = F()\r\nEnd Function\r\n", rules), TLimit::CallDepth);
  // Without a depth limit the machine stack still ends the recursion cleanly.
  TScriptLimits stackOnly;
  stackOnly.maxSteps = 50'000'000;
  EXPECT_EQ(LimitHit("Function F()\r\nF = F()\r\nEnd Function\r\n", stackOnly), TLimit::CallDepth);
  // The same through a Sub statement passing a variable ByRef down the chain,
  // and through frames too wide for the machine stack (kept on the heap).
  const std::string down = "Function F()\r\nx = 0\r\nDown x\r\nEnd Function\r\n"
                           "Sub Down(n)\r\nn = n + 1\r\nDown n\r\nEnd Sub\r\n";
  EXPECT_EQ(LimitHit(down, rules), TLimit::CallDepth);
  EXPECT_EQ(LimitHit(down, stackOnly), TLimit::CallDepth);
  const std::string wide = "Function F()\r\nF = W(1)\r\nEnd Function\r\n"
                           "Function W(n)\r\nDim a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12\r\n"
                           "W = W(n)\r\nEnd Function\r\n";
  EXPECT_EQ(LimitHit(wide, rules), TLimit::CallDepth);
  EXPECT_EQ(LimitHit(wide, stackOnly), TLimit::CallDepth);
  EXPECT_EQ(LimitHit("Function F()\r\nOn Error Resume Next\r\ns = \"x\"\r\nDo\r\ns = s & s\r\nLoop\r\nEnd Function\r\n", rules),
            TLimit::StringSize);
  // A short piece appended into room the text already has is checked too.
  TScriptLimits shortTexts = rules;
  shortTexts.maxStringLength = 10;
  EXPECT_EQ(LimitHit("Function F()\r\nOn Error Resume Next\r\ns = \"1234567\" & \"8\"\r\ns = s & \"ab\"\r\n"
                     "s = s & \"c\"\r\nEnd Function\r\n", shortTexts),
            TLimit::StringSize);
  EXPECT_EQ(LimitHit("Function F()\r\nOn Error Resume Next\r\nReDim a(100000000)\r\nEnd Function\r\n", rules),
            TLimit::ArraySize);
  TScriptLimits memory = rules;
  memory.maxMemoryBytes = 1 << 20;
  EXPECT_EQ(LimitHit("Function F()\r\nOn Error Resume Next\r\nDim a()\r\nReDim a(100000)\r\n"
                     "For i = 0 To 100000\r\na(i) = Space(100)\r\nNext\r\nEnd Function\r\n",
                     memory),
            TLimit::Memory);
  // Memory given back is available again: a long loop that keeps little alive passes.
  EXPECT_EQ(LimitHit("Function F()\r\nFor i = 1 To 20000\r\ns = Space(1000)\r\nNext\r\nEnd Function\r\n", memory),
            std::nullopt);
  // A catastrophic pattern stops instead of hanging.
  EXPECT_EQ(LimitHit("Function F()\r\nSet re = CreateObject(\"VBScript.RegExp\")\r\nre.Pattern = \"^(a|aa)+$\"\r\n"
                     "F = re.Test(String(60, \"a\") & \"x\")\r\nEnd Function\r\n",
                     rules),
            TLimit::Steps);
  // The error text names the line that was running.
  TScriptEngine engine;
  engine.SetLimits(rules);
  engine.SetScript("Function F()\r\nDo\r\n  x = x + 1\r\nLoop\r\nEnd Function\r\n");
  try {
    engine.CallFunction("F");
    FAIL();
  } catch (const EScriptError& e) {
    EXPECT_EQ(e.number(), static_cast<std::int32_t>(0x80004004));
    EXPECT_EQ(e.description(), "Script stopped: step limit exceeded");
    EXPECT_TRUE(e.line() == 2 || e.line() == 3) << e.line();
  }
}

TEST(ScriptSandbox, HostileShapesEndInErrorsNotCrashes) {
  EXPECT_EQ(RunFunction("Function F()\r\nDim a()\r\nF = a(0)\r\nEnd Function\r\n"), "error 9");
  EXPECT_EQ(RunFunction("Function F()\r\nReDim a(2147483647)\r\nEnd Function\r\n"), "error 7");
  // Deeply nested parentheses are refused by the parser.
  std::string deep = "Function F()\r\nF = " + std::string(5000, '(') + "1" + std::string(5000, ')') + "\r\nEnd Function\r\n";
  EXPECT_EQ(RunFunction(deep), "error 28");
  // A long generated concatenation (a reply text of many lines) is fine.
  std::string chain = "Function F()\r\nF = \"a\"";
  for (int i = 0; i < 20000; ++i) chain += " & Chr(13) & Chr(10) & _\r\n\"b\"";
  chain += "\r\nEnd Function\r\n";
  TScriptEngine engine;
  engine.SetScript(chain);
  EXPECT_EQ(engine.CallFunction("F").AsString().size(), 1u + 20000u * 3u);
  // Arrays nested a hundred thousand deep are made and freed without recursion.
  TScriptEngine nest;
  nest.SetLimits(TScriptLimits::Unlimited());
  nest.SetScript("Function F()\r\na = Array()\r\nFor i = 1 To 100000\r\na = Array(a)\r\nNext\r\nF = UBound(a)\r\nEnd Function\r\n");
  EXPECT_EQ(nest.CallFunction("F").AsInt(), 0);
  // ... but are not handed to the host that deep.
  nest.SetScript("Function F()\r\na = Array()\r\nFor i = 1 To 100\r\na = Array(a)\r\nNext\r\nF = a\r\nEnd Function\r\n");
  EXPECT_THROW(nest.CallFunction("F"), EScriptError);
}

// ---- Classes, code made at run time, the Mid statement ------------------------------------

// Classes the rows below use, and a global log their events write to.
const char* kClasses =
    "Dim g_log\r\n"
    "Class Account\r\n"
    "  Private m_balance, m_partner, m_slots(3)\r\n"
    "  Public Owner, Tags(2)\r\n"
    "  Private Sub Class_Initialize()\r\n"
    "    m_balance = 0\r\n"
    "    g_log = g_log & \"init;\"\r\n"
    "  End Sub\r\n"
    "  Private Sub Class_Terminate()\r\n"
    "    g_log = g_log & \"term;\"\r\n"
    "  End Sub\r\n"
    "  Public Property Get Balance()\r\n"
    "    Balance = m_balance\r\n"
    "  End Property\r\n"
    "  Public Property Let Balance(v)\r\n"
    "    If v < 0 Then Err.Raise 5\r\n"
    "    m_balance = v\r\n"
    "  End Property\r\n"
    "  Public Property Get Partner()\r\n"
    "    Set Partner = m_partner\r\n"
    "  End Property\r\n"
    "  Public Property Set Partner(o)\r\n"
    "    Set m_partner = o\r\n"
    "  End Property\r\n"
    "  Property Get Slot(i)\r\n"
    "    Slot = m_slots(i)\r\n"
    "  End Property\r\n"
    "  Property Let Slot(i, v)\r\n"
    "    m_slots(i) = v\r\n"
    "  End Property\r\n"
    "  Public Property Get Self()\r\n"
    "    Set Self = Me\r\n"
    "  End Property\r\n"
    "  Public Property Get Checked()\r\n"
    "    Checked = \"a\"\r\n"
    "    Exit Property\r\n"
    "    Checked = \"b\"\r\n"
    "  End Property\r\n"
    "  Public Default Function Deposit(n)\r\n"
    "    m_balance = m_balance + n\r\n"
    "    Deposit = m_balance\r\n"
    "  End Function\r\n"
    "  Public Sub Twice(ByRef x)\r\n"
    "    x = x * 2\r\n"
    "  End Sub\r\n"
    "  Private Function Secret()\r\n"
    "    Secret = \"s\"\r\n"
    "  End Function\r\n"
    "  Public Function Reveal()\r\n"
    "    Reveal = Secret() & Me.Secret & Balance\r\n"
    "  End Function\r\n"
    "End Class\r\n"
    "Class Faulty\r\n"
    "  Sub Class_Terminate()\r\n"
    "    x = 1 / 0\r\n"
    "  End Sub\r\n"
    "End Class\r\n"
    "Class BadInit\r\n"
    "  Sub Class_Initialize()\r\n"
    "    Err.Raise 11\r\n"
    "  End Sub\r\n"
    "End Class\r\n"
    "Class Node\r\n"
    "  Public Value, NextNode\r\n"
    "  Public Function Total()\r\n"
    "    Total = Value\r\n"
    "    If IsObject(NextNode) Then Total = Total + NextNode.Total()\r\n"
    "  End Function\r\n"
    "End Class\r\n"
    "Class Noisy\r\n"
    "  Sub Class_Initialize()\r\n"
    "    g_log = g_log & \"init;\"\r\n"
    "  End Sub\r\n"
    "End Class\r\n"
    "Sub MakeAndDrop()\r\n"
    "  Dim o\r\n"
    "  Set o = New Account\r\n"
    "End Sub\r\n"
    "Function Bumped()\r\n"
    "  g_log = g_log & \"x\"\r\n"
    "  Bumped = \"b\"\r\n"
    "End Function\r\n"
    "Function Half(n)\r\n"
    "  Half = n / 2\r\n"
    "End Function\r\n";

std::string RunWithClasses(const std::string& body) {
  return RunFunction(std::string(kDescribe) + kClasses + "Function F()\r\nDim r, a, b, x, d, fr\r\n" + body +
                     "\r\nF = Describe(r)\r\nEnd Function\r\n");
}

TEST(ScriptStatements, Classes) {
  CheckRows(
      {
          // Properties, methods, the default member, Me.
          {"Set a = New Account : r = a.Balance", "Integer:0"},
          {"Set a = New Account : a.Balance = 5 : a(3) : r = a.Balance", "Integer:8"},
          {"Set a = New Account : a.Deposit 4 : r = a.Deposit(1)", "Integer:5"},
          {"Set a = New Account : a.Balance = -1", "error 5"},
          {"Set a = New Account : a.Slot(2) = \"x\" : r = a.Slot(2) & IsEmpty(a.Slot(1))", "String:xTrue"},
          {"Set a = New Account : Set b = New Account : Set a.Partner = b : b.Owner = \"bo\" : r = a.Partner.Owner",
           "String:bo"},
          {"Set a = New Account : r = a.Self Is a", "Boolean:True"},
          {"Set a = New Account : r = a.Checked", "String:a"},
          {"Set a = New Account : a.Tags(1) = \"t\" : r = a.Tags(1) & UBound(a.Tags)", "String:t2"},
          {"Set a = New Account : r = TypeName(a) & VarType(a) & IsObject(a)", "String:Account9True"},
          {"Set a = New Account : Set b = a : b.Owner = \"shared\" : r = a.Owner", "String:shared"},
          {"Set a = New Node : a.Value = 1 : Set a.NextNode = New Node : a.NextNode.Value = 2 : r = a.Total()",
           "Integer:3"},
          // ByRef reaches the caller's variable through a method too.
          {"Set a = New Account : x = 3 : a.Twice x : r = x", "Integer:6"},
          {"Set a = New Account : x = 3 : a.Twice (x) : r = x", "Integer:3"},
          // Private members: inside the class only (with or without Me).
          {"Set a = New Account : r = a.Reveal()", "String:ss0"},
          {"Set a = New Account : r = a.Secret()", "error 438"},
          {"Set a = New Account : r = a.m_balance", "error 438"},
          {"Set a = New Account : r = a.NoSuchMember", "error 438"},
          // A property without Let, Set without Property Set, unknown class.
          {"Set a = New Account : a.Self = 1", "error 450"},
          {"Set a = New Account : a.Partner = 1", "error 450"},
          {"Set a = New Nowhere", "error 506"},
          // Class_Initialize and Class_Terminate.
          {"g_log = \"\" : Set a = New Account : Set a = Nothing : r = g_log", "String:init;term;"},
          {"g_log = \"\" : MakeAndDrop : r = g_log", "String:init;term;"},
          {"g_log = \"\" : Set a = New Account : Set b = a : Set a = Nothing : r = g_log", "String:init;"},
          {"Set a = New Faulty : Set a = Nothing : r = \"went on\"", "String:went on"},
          {"Set a = New BadInit", "error 11"},
          // Objects live in containers like any other.
          {"Set d = CreateObject(\"Scripting.Dictionary\") : d.Add \"k\", New Account : d(\"k\").Owner = \"o\" : r = d(\"k\").Owner",
           "String:o"},
      },
      RunWithClasses);
}

TEST(ScriptStatements, DynamicCodeAndMidStatement) {
  CheckRows(
      {
          // Execute runs in the caller's scope, ExecuteGlobal in the script's.
          {"x = 2 : Execute \"x = x * 5\" : r = x", "Integer:10"},
          {"Execute \"Dim q : q = 3\" : r = q", "Integer:3"},
          {"ExecuteGlobal \"Dim g_new : g_new = 5\" : r = Eval(\"g_new\")", "Integer:5"},
          {"ExecuteGlobal \"Function Sq(n) : Sq = n * n : End Function\" : r = Sq(7)", "Integer:49"},
          {"ExecuteGlobal \"Sub Mark() : g_log = \"\"m\"\" : End Sub\" : Mark : r = g_log", "String:m"},
          {"ExecuteGlobal \"Class Late : Public V : End Class\" : Set a = New Late : a.V = 1 : r = a.V", "Integer:1"},
          {"ExecuteGlobal \"Dim g_twice\" : ExecuteGlobal \"Dim g_twice\"", "error 1041"},
          // A call site that ran the old definition runs the new one after it.
          {"For x = 1 To 2 : r = r & Half(4) : ExecuteGlobal \"Function Half(n) : Half = n * 10 : End Function\" : Next",
           "String:240"},
          // Eval reads an expression: "=" compares.
          {"r = Eval(\"1 + 2 * 3\")", "Integer:7"},
          {"x = 4 : r = Eval(\"x = 4\")", "Boolean:True"},
          {"Set a = New Account : a.Balance = 9 : r = Eval(\"a.Balance + 1\")", "Integer:10"},
          // Errors of the text are run-time errors of the call.
          {"On Error Resume Next : Execute \"x = \" : r = Err.Number", "Long:1023"},
          {"On Error Resume Next : Execute \"If x Then\" : r = Err.Number", "Long:1014"},
          {"On Error Resume Next : r = Eval(\"1 / 0\") : r = Err.Number", "Long:11"},
          {"r = Eval(\"1 +\")", "error 1023"},
          {"r = Eval(Null)", "error 94"},
          // GetRef: the script's own procedures only.
          {"Set fr = GetRef(\"Half\") : r = fr(21)", "Double:10.5"},
          {"r = TypeName(GetRef(\"Half\"))", "String:Object"},
          {"Set fr = GetRef(\"Half\") : r = fr(1, 2)", "error 450"},
          {"Set fr = GetRef(\"Len\")", "error 5"},
          {"Set fr = GetRef(\"CreateObject\")", "error 5"},
          {"Set fr = GetRef(\"Nowhere\")", "error 5"},
          // Mid as a statement replaces in place, never changing the length.
          {"r = \"abcdef\" : Mid(r, 2, 3) = \"XYZW\"", "String:aXYZef"},
          {"r = \"abcdef\" : Mid(r, 5) = \"12345\"", "String:abcd12"},
          {"r = \"abcdef\" : Mid(r, 2, 1) = \"XYZ\"", "String:aXcdef"},
          {"r = \"abc\" : Mid(r, 2) = \"\"", "String:abc"},
          {"r = 12345 : Mid(r, 1, 1) = \"9\"", "String:92345"},
          {"x = \"abc\" : r = x : Mid(x, 1) = \"Z\" : r = r & x", "String:abcZbc"},
          {"r = \"abc\" : Mid(r, 4) = \"x\"", "error 5"},
          {"r = \"abc\" : Mid(r, 0) = \"x\"", "error 5"},
          {"r = \"abc\" : Mid(r, 1, -1) = \"x\"", "error 5"},
          {"r = Null : Mid(r, 1) = \"x\"", "error 94"},
          // Appending in place keeps value semantics.
          {"x = \"a\" : r = x : x = x & \"b\" : r = r & \"|\" & x", "String:a|ab"},
          {"x = \"ab\" : x = x & x : r = x", "String:abab"},
          // ... and the text read first, whatever the right side does to the variable.
          {"g_log = \"a\" : g_log = g_log & TypeName(New Noisy) : r = g_log", "String:aNoisy"},
          {"g_log = \"a\" : g_log = g_log & Bumped() : r = g_log", "String:ab"},
          {"g_log = \"a\" : g_log = g_log & Bumped() & Bumped() : r = g_log", "String:abb"},
      },
      RunWithClasses);
}

TEST(ScriptHost, ClassSyntaxErrors) {
  const std::string f = "Function F()\r\nEnd Function\r\n";
  CheckRows(
      {
          {"Function F()\r\nF = Me\r\nEnd Function\r\n", "error 1037"},
          {"Property Get P()\r\nEnd Property\r\n", "error 1048"},
          {"Class C\r\nProperty P()\r\nEnd Property\r\nEnd Class\r\n", "error 1049"},
          {"Class C\r\nProperty Get P()\r\nEnd Function\r\nEnd Class\r\n", "error 1050"},
          {"Class C\r\nPublic Default Function A()\r\nEnd Function\r\nPublic Default Property Get B()\r\nEnd Property\r\nEnd Class\r\n",
           "error 1052"},
          {"Class C\r\nSub Class_Initialize(a)\r\nEnd Sub\r\nEnd Class\r\n", "error 1053"},
          {"Class C\r\nProperty Let P()\r\nEnd Property\r\nEnd Class\r\n", "error 1054"},
          {"Class C\r\nPrivate Default Function A()\r\nEnd Function\r\nEnd Class\r\n", "error 1057"},
          {"Class C\r\nPublic Default Sub A()\r\nEnd Sub\r\nEnd Class\r\n", "error 1058"},
          {"Class C\r\nPublic x\r\nDim x\r\nEnd Class\r\n", "error 1041"},
          {"Class C\r\nPublic x\r\nSub x()\r\nEnd Sub\r\nEnd Class\r\n", "error 1041"},
          {"Class F\r\nEnd Class\r\n", "error 1041"},
          {"Class C\r\nx = 1\r\nEnd Class\r\n", "error 1024"},
          {"Sub S()\r\nClass C\r\nEnd Class\r\nEnd Sub\r\n", "error 1024"},
          {"Class C\r\nPublic x\r\n", "error 1014"},
      },
      [](const std::string& text) { return RunFunction(text + (text.find("Function F()") == 0 ? "" : "Function F()\r\nEnd Function\r\n")); });
}

// A recorder the script's objects report to.
class TRecorder : public TAutoObject {
 public:
  const TInterfaceInfo& Interface() const override {
    static const TInterfaceInfo info =
        TInterfaceBuilder<TRecorder>("IRecorder", "").Method<&TRecorder::Write>("Write", {P("Text")}).Build();
    return info;
  }
  void Write(const std::string& text) { lines += text + ";"; }
  std::string lines;
};

TEST(ScriptSandbox, ClassesAndDynamicCodeStayInside) {
  // Texts run by Execute and Eval are under the same limits and sandbox.
  TScriptLimits rules = TScriptLimits::ForRules();
  rules.maxSteps = 100'000;
  EXPECT_EQ(LimitHit("Function F()\r\nOn Error Resume Next\r\nExecute \"Do : Loop\"\r\nEnd Function\r\n", rules),
            TLimit::Steps);
  EXPECT_EQ(LimitHit("Function F()\r\nOn Error Resume Next\r\nExecute \"Sub R() : R : End Sub : R\"\r\nEnd Function\r\n", rules),
            TLimit::CallDepth);
  EXPECT_EQ(RunFunction("Function F()\r\nF = Eval(\"CreateObject(\"\"WScript.Shell\"\")\")\r\nEnd Function\r\n"),
            "error 429");
  // Every text kept for its procedures counts as memory.
  TScriptLimits memory = rules;
  memory.maxMemoryBytes = 1 << 20;
  EXPECT_EQ(LimitHit("Function F()\r\nFor i = 1 To 10000\r\nExecute \"x\" & i & \" = 1\"\r\nNext\r\nEnd Function\r\n", memory),
            TLimit::Memory);
  // So does every object; objects that point at each other are freed with the engine.
  EXPECT_EQ(LimitHit("Class C\r\nPublic P\r\nEnd Class\r\nFunction F()\r\nDim d(100000)\r\n"
                     "For i = 0 To 100000\r\nSet d(i) = New C\r\nSet d(i).P = d(i)\r\nNext\r\nEnd Function\r\n",
                     memory),
            TLimit::Memory);
  {
    TScriptEngine engine;
    engine.SetScript("Class C\r\nPublic P\r\nEnd Class\r\nDim a, b\r\nSet a = New C\r\nSet b = New C\r\n"
                     "Set a.P = b\r\nSet b.P = a\r\nSet a.P.P.P.P = a\r\n");
    engine.Run();
  }
  // Class_Terminate of objects the globals hold runs when the engine ends.
  TRef<TRecorder> rec = MakeRef<TRecorder>();
  {
    TScriptEngine engine;
    engine.AddNamedItem("Rec", rec.get(), false);
    engine.SetScript("Class C\r\nPublic Name\r\nSub Class_Terminate()\r\nRec.Write Name\r\nEnd Sub\r\nEnd Class\r\n"
                     "Dim g\r\nSet g = New C\r\ng.Name = \"global\"\r\n"
                     "Function F()\r\nDim o\r\nSet o = New C\r\no.Name = \"local\"\r\nEnd Function\r\n");
    engine.CallFunction("F");
    EXPECT_EQ(rec->lines, "local;");
  }
  EXPECT_EQ(rec->lines, "local;global;");
  // Objects and procedure references handed to the host outlive the engine
  // as inert objects: calling them is an error, not a crash.
  TVariant obj, ref;
  {
    TScriptEngine engine;
    engine.SetScript("Class C\r\nPublic Function Hello()\r\nHello = \"hi\"\r\nEnd Function\r\nEnd Class\r\n"
                     "Function G()\r\nG = \"g\"\r\nEnd Function\r\n"
                     "Function F()\r\nSet F = New C\r\nEnd Function\r\nFunction R()\r\nSet R = GetRef(\"G\")\r\nEnd Function\r\n");
    obj = engine.CallFunction("F");
    ref = engine.CallFunction("R");
    // While the engine lives, the host may call them.
    EXPECT_EQ(Invoke(*obj.AsObject(), "Hello", TMemberKind::Method).AsString(), "hi");
    EXPECT_EQ(Invoke(*ref.AsObject(), "Call", TMemberKind::Method).AsString(), "g");
  }
  EXPECT_THROW(Invoke(*obj.AsObject(), "Hello", TMemberKind::Method), EQuorvexError);
  EXPECT_THROW(Invoke(*ref.AsObject(), "Call", TMemberKind::Method), EQuorvexError);
}

// An object whose method runs a second engine on the same thread, as a
// delivery started by a rule runs the next filter.
class TNested : public TAutoObject {
 public:
  const TInterfaceInfo& Interface() const override {
    static const TInterfaceInfo info =
        TInterfaceBuilder<TNested>("INested", "").Method<&TNested::Run>("Run", {P("Text")}).Build();
    return info;
  }
  std::string Run(const std::string& text) {
    TScriptEngine inner;
    inner.SetScript("Function F()\r\nF = UCase(\"" + text + "\") & Depth\r\nEnd Function\r\nDim Depth\r\nDepth = 2\r\n");
    return inner.CallFunction("F").AsString();
  }
};

TEST(ScriptHost, EnginesNestOnOneThread) {
  TRef<TNested> nested = MakeRef<TNested>();
  TScriptEngine outer;
  outer.AddNamedItem("Nested", nested.get(), false);
  outer.SetScript("Dim Depth\r\nDepth = 1\r\nFunction F()\r\nF = Nested.Run(\"abc\") & Depth\r\nEnd Function\r\n");
  EXPECT_EQ(outer.CallFunction("F").AsString(), "ABC21");
}

}  // namespace
}  // namespace qv::script

// ---- qvscript ----------------------------------------------------------------------------------

namespace qv::script {
namespace {

namespace fs = std::filesystem;

// qvscript and the library installed into a temporary store, as the programs
// find their store beside themselves.
class QvScriptTest : public test::StoreTest {
 protected:
  void SetUp() override {
    const fs::path bin = QV_TEST_TOOLS_DIR;
    fs::copy_file(bin / "qvscript", fs::path(store.root()) / "qvscript");
    for (const auto& e : fs::directory_iterator(bin)) {
      std::string name = e.path().filename().string();
      if (name.rfind("libquorvex.so", 0) == 0)
        fs::copy(e.path(), fs::path(store.root()) / name, fs::copy_options::copy_symlinks);
    }
  }

  struct TResult {
    int status;
    std::string out, err;
  };

  TResult Run(const std::string& script, const std::vector<std::string>& args = {}) {
    std::string cmd = "'" + store.root() + "/qvscript' '" + script + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " >'" + store.path("out.txt") + "' 2>'" + store.path("err.txt") + "'";
    int rc = std::system(cmd.c_str());
    TResult r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, store.get("out.txt"), store.get("err.txt")};
    fs::remove(store.path("out.txt"));
    fs::remove(store.path("err.txt"));
    return r;
  }

  std::string Example(const std::string& name) { return std::string(QV_TEST_SOURCE_DIR) + "/../examples/" + name; }
};

TEST_F(QvScriptTest, ExamplesCreateListAndShow) {
  TResult r = Run(Example("create_domain.vbs"), {"example.com", "alice", "secret"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Created domain example.com\nCreated account alice@example.com\n");
  EXPECT_TRUE(store.exists("Domains/example.com/Users/alice"));
  r = Run(Example("create_domain.vbs"), {"example.com", "bob", "pw"});
  EXPECT_EQ(r.out, "Domain example.com exists already\nCreated account bob@example.com\n");
  r = Run(Example("list_domains.vbs"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Domains: 1\nexample.com ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  alice@example.com\n  bob@example.com\n"), std::string::npos) << r.out;
  r = Run(Example("show_queue.vbs"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Queue polled every:"), std::string::npos) << r.out;
  // A usage error ends through WScript.Quit with its status.
  r = Run(Example("create_domain.vbs"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage:"), std::string::npos);
}

TEST_F(QvScriptTest, ErrorsNameFileLineColumnAndNumber) {
  store.put("bad.vbs", "WScript.Echo \"before\"\r\nDim x\r\n  x = 1 / 0\r\nWScript.Echo \"after\"\r\n");
  TResult r = Run(store.path("bad.vbs"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "before\n");
  EXPECT_EQ(r.err, store.path("bad.vbs") + "(3, 3) Error 0x800A000B: Division by zero\n      x = 1 / 0\n");
  store.put("syntax.vbs", "If True Then\r\nWScript.Echo 1\r\n");
  r = Run(store.path("syntax.vbs"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(3, 1) Error 0x800A03F6: Expected 'End'"), std::string::npos) << r.err;
  store.put("args.vbs", "For Each a In WScript.Arguments\r\nWScript.StdOut.Write a & \";\"\r\nNext\r\n"
                        "WScript.Echo WScript.Arguments.Count, WScript.ScriptName\r\nWScript.Quit 7\r\nWScript.Echo \"no\"\r\n");
  r = Run(store.path("args.vbs"), {"x y", "\xE4\xB8\xAD"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "x y;\xE4\xB8\xAD;2 args.vbs\n");
}

}  // namespace
}  // namespace qv::script
