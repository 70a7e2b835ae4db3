// The script engine: one generated rule condition from text to result (the
// cost per condition of every filtered message), parsing a long user script,
// and the interpreter on micro-programs that bench/script_vs_python.py sets
// against CPython.
#include <benchmark/benchmark.h>

#include <string>

#include "automation/Automation.h"
#include "automation/Binding.h"
#include "script/Script.h"

namespace {

using qv::script::TScriptEngine;
using qv::script::TScriptLimits;

// A message object for scripts, reached through Msg, with Subject, Header(Name) and a read-write
// Deleted.
class TBenchMsg : public qv::TAutoObject {
 public:
  const qv::TInterfaceInfo& Interface() const override {
    // The interface table is built once, on first use, and shared by every instance.
    static const qv::TInterfaceInfo info = qv::TInterfaceBuilder<TBenchMsg>("IMessage", "")
                                               .Get<&TBenchMsg::get_Subject>("Subject")
                                               .Get<&TBenchMsg::get_Header>("Header", {qv::P("Name")})
                                               .Property<&TBenchMsg::get_Deleted, &TBenchMsg::put_Deleted>("Deleted")
                                               .Build();
    return info;
  }
  // The subject starts with "[list]", so the generated condition takes its True branch.
  std::string get_Subject() const { return "[list] weekly report"; }
  // Returns the same value for any header name.
  std::string get_Header(const std::string&) const { return "Mailer 1.0"; }
  bool get_Deleted() const { return deleted_; }
  void put_Deleted(bool v) { deleted_ = v; }

 private:
  bool deleted_ = false;
};

// A log object whose Write discards its arguments, so a script's logging costs only the call.
class TBenchLog : public qv::TAutoObject {
 public:
  const qv::TInterfaceInfo& Interface() const override {
    static const qv::TInterfaceInfo info =
        qv::TInterfaceBuilder<TBenchLog>("ILog", "").Method<&TBenchLog::Write>("Write", {qv::P("id"), qv::P("Info")}).Build();
    return info;
  }
  void Write(const std::string&, const std::string&) {}
};

// A subject condition exactly as the rule runner generates it, run in a fresh
// engine as every condition is.
void BM_ScriptGeneratedCondition(benchmark::State& state) {
  qv::TRef<TBenchMsg> msg = qv::MakeRef<TBenchMsg>();
  qv::TRef<TBenchLog> log = qv::MakeRef<TBenchLog>();
  const std::string text =
      "Function Condition()\r\nif left(Msg.Subject, 6)=\"[list]\" then\r\n  Condition=True\r\nelse\r\n"
      "  Condition=False\r\nend if\r\n\r\nEnd Function\r\n";
  for (auto _ : state) {
    // A new engine each iteration, as each condition gets one, so the figure includes engine
    // setup, binding Msg and Log, loading the text and the call.
    TScriptEngine engine;
    engine.AddNamedItem("Msg", msg.get(), true);
    engine.AddNamedItem("Log", log.get(), true);
    engine.SetScript(text);
    // DoNotOptimize keeps the result alive so the call is not dropped.
    benchmark::DoNotOptimize(engine.CallFunction("Condition"));
  }
}
BENCHMARK(BM_ScriptGeneratedCondition);

// Two header lines, then functions of 17 lines each until there are at least lines lines. For
// 1000, n runs 2, 19, …, 988, 1005, which gives 59 functions (Step0 to Step58) and 1005 lines.
std::string LongScript(int lines) {
  std::string s = "Option Explicit\r\nDim total, names(10)\r\n";
  int n = 2;
  for (int f = 0; n < lines; ++f) {
    std::string name = "Step" + std::to_string(f);
    // Each function mixes a stepped For, If/ElseIf/Else, Select Case with a value list and Case
    // Else, built-in calls and a trailing comment, so the parser meets several statement forms.
    s += "Function " + name + "(a, ByVal b)\r\n"
         "  Dim i, t\r\n"
         "  t = \"\"\r\n"
         "  For i = 1 To b Step 2\r\n"
         "    If i Mod 3 = 0 Then\r\n"
         "      t = t & Left(\"abcdef\", i Mod 6) & \",\"\r\n"
         "    ElseIf InStr(a, \"x\") > 0 Then\r\n"
         "      t = t & UCase(a)\r\n"
         "    Else\r\n"
         "      Select Case i\r\n"
         "        Case 1, 5: t = t & \"one or five\"\r\n"
         "        Case Else: t = t & CStr(i * 2 + 1)\r\n"
         "      End Select\r\n"
         "    End If\r\n"
         "  Next\r\n"
         "  " + name + " = t ' the result\r\n"
         "End Function\r\n";
    n += 17;
  }
  return s;
}

void BM_ScriptParse1000Lines(benchmark::State& state) {
  const std::string text = LongScript(1000);
  for (auto _ : state) {
    TScriptEngine engine;
    engine.SetScript(text);
    // Only parsing is timed; no function is called.
    engine.Parse();
  }
}
BENCHMARK(BM_ScriptParse1000Lines)->Unit(benchmark::kMillisecond);

// ---- Micro-programs (bench/script_vs_python.py has the CPython twins) ----------

void RunProgram(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    TScriptEngine engine;
    // Lifts the engine's limits for these long loops; every iteration builds and runs a fresh
    // engine.
    engine.SetLimits(TScriptLimits::Unlimited());
    engine.SetScript(text);
    benchmark::DoNotOptimize(engine.CallFunction("F"));
  }
}

void BM_ScriptMicro_CountingLoop(benchmark::State& state) {
  // F returns 10,000,000.
  RunProgram(state,
             "Function F()\r\n  Dim i, n\r\n  n = 0\r\n  For i = 1 To 10000000\r\n    n = n + 1\r\n  Next\r\n"
             "  F = n\r\nEnd Function\r\n");
}
BENCHMARK(BM_ScriptMicro_CountingLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScriptMicro_StringBuilding(benchmark::State& state) {
  // 100,000 appends of a 5-character piece, so F returns 500,000.
  RunProgram(state,
             "Function F()\r\n  Dim i, s\r\n  s = \"\"\r\n  For i = 1 To 100000\r\n    s = s & \"piece\"\r\n  Next\r\n"
             "  F = Len(s)\r\nEnd Function\r\n");
}
BENCHMARK(BM_ScriptMicro_StringBuilding)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScriptMicro_FunctionCalls(benchmark::State& state) {
  // One script call per step; F returns 1,000,000.
  RunProgram(state,
             "Function Inc(x)\r\n  Inc = x + 1\r\nEnd Function\r\n"
             "Function F()\r\n  Dim i, n\r\n  n = 0\r\n  For i = 1 To 1000000\r\n    n = Inc(n)\r\n  Next\r\n"
             "  F = n\r\nEnd Function\r\n");
}
BENCHMARK(BM_ScriptMicro_FunctionCalls)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScriptMicro_Dictionary(benchmark::State& state) {
  // 100,000 adds with keys "k1" to "k100000", then as many lookups; F returns 1 + … + 100000 =
  // 5,000,050,000.
  RunProgram(state,
             "Function F()\r\n  Dim d, i, n\r\n  Set d = CreateObject(\"Scripting.Dictionary\")\r\n"
             "  For i = 1 To 100000\r\n    d.Add \"k\" & i, i\r\n  Next\r\n"
             "  n = 0\r\n  For i = 1 To 100000\r\n    n = n + d(\"k\" & i)\r\n  Next\r\n"
             "  F = n\r\nEnd Function\r\n");
}
BENCHMARK(BM_ScriptMicro_Dictionary)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
