// Built-in functions and constants of the language.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "script/Interp.h"
#include "store/uDateTime.h"

namespace qv::script {

namespace {

enum B : std::int32_t {
  // Constants.
  bVbCr, bVbLf, bVbCrLf, bVbNewLine, bVbTab, bVbNullString, bVbNullChar, bVbFormFeed,
  bVbVerticalTab, bVbBack, bVbTrue, bVbFalse, bVbUseDefault, bVbBinaryCompare, bVbTextCompare,
  bVbDatabaseCompare, bVbEmpty, bVbNull, bVbInteger, bVbLong, bVbSingle, bVbDouble, bVbCurrency,
  bVbDate, bVbString, bVbObject, bVbError, bVbBoolean, bVbVariant, bVbDataObject, bVbDecimal,
  bVbByte, bVbArray, bVbSunday, bVbMonday, bVbTuesday, bVbWednesday, bVbThursday, bVbFriday,
  bVbSaturday, bVbUseSystemDayOfWeek, bVbFirstJan1, bVbFirstFourDays, bVbFirstFullWeek,
  bVbGeneralDate, bVbLongDate, bVbShortDate, bVbLongTime, bVbShortTime, bVbObjectError,
  bVbBlack, bVbRed, bVbGreen, bVbYellow, bVbBlue, bVbMagenta, bVbCyan, bVbWhite,
  // Functions.
  bAbs, bArray, bAsc, bAscW, bAtn, bCBool, bCByte, bCCur, bCDate, bCDbl, bChr, bChrW, bCInt,
  bCLng, bCos, bCreateObject, bCSng, bCStr, bDate, bDateAdd, bDateDiff, bDatePart, bDateSerial,
  bDateValue, bDay, bErr, bEscape, bExp, bFilter, bFix, bFormatCurrency, bFormatDateTime,
  bFormatNumber, bFormatPercent, bGetObject, bHex, bHour, bInStr, bInStrRev, bInt, bIsArray,
  bIsDate, bIsEmpty, bIsNull, bIsNumeric, bIsObject, bJoin, bLBound, bLCase, bLeft, bLen, bLog,
  bLTrim, bMid, bMinute, bMonth, bMonthName, bNow, bOct, bRandomize, bReplace, bRGB, bRight,
  bRnd, bRound, bRTrim, bScriptEngine, bScriptEngineBuildVersion, bScriptEngineMajorVersion,
  bScriptEngineMinorVersion, bSecond, bSgn, bSin, bSpace, bSplit, bSqr, bStrComp, bString,
  bStrReverse, bTan, bTime, bTimer, bTimeSerial, bTimeValue, bTrim, bTypeName, bUBound, bUCase,
  bUnescape, bVarType, bWeekday, bWeekdayName, bYear, bEval, bExecute, bExecuteGlobal, bGetRef,
  bCount
};

struct TEntry {
  TBuiltinInfo info;
  std::int32_t id;
};

constexpr TEntry kTable[] = {
    {{"vbCr", 0, 0}, bVbCr}, {{"vbLf", 0, 0}, bVbLf}, {{"vbCrLf", 0, 0}, bVbCrLf},
    {{"vbNewLine", 0, 0}, bVbNewLine}, {{"vbTab", 0, 0}, bVbTab},
    {{"vbNullString", 0, 0}, bVbNullString}, {{"vbNullChar", 0, 0}, bVbNullChar},
    {{"vbFormFeed", 0, 0}, bVbFormFeed}, {{"vbVerticalTab", 0, 0}, bVbVerticalTab},
    {{"vbBack", 0, 0}, bVbBack}, {{"vbTrue", 0, 0}, bVbTrue}, {{"vbFalse", 0, 0}, bVbFalse},
    {{"vbUseDefault", 0, 0}, bVbUseDefault}, {{"vbBinaryCompare", 0, 0}, bVbBinaryCompare},
    {{"vbTextCompare", 0, 0}, bVbTextCompare}, {{"vbDatabaseCompare", 0, 0}, bVbDatabaseCompare},
    {{"vbEmpty", 0, 0}, bVbEmpty}, {{"vbNull", 0, 0}, bVbNull}, {{"vbInteger", 0, 0}, bVbInteger},
    {{"vbLong", 0, 0}, bVbLong}, {{"vbSingle", 0, 0}, bVbSingle}, {{"vbDouble", 0, 0}, bVbDouble},
    {{"vbCurrency", 0, 0}, bVbCurrency}, {{"vbDate", 0, 0}, bVbDate}, {{"vbString", 0, 0}, bVbString},
    {{"vbObject", 0, 0}, bVbObject}, {{"vbError", 0, 0}, bVbError}, {{"vbBoolean", 0, 0}, bVbBoolean},
    {{"vbVariant", 0, 0}, bVbVariant}, {{"vbDataObject", 0, 0}, bVbDataObject},
    {{"vbDecimal", 0, 0}, bVbDecimal}, {{"vbByte", 0, 0}, bVbByte}, {{"vbArray", 0, 0}, bVbArray},
    {{"vbSunday", 0, 0}, bVbSunday}, {{"vbMonday", 0, 0}, bVbMonday}, {{"vbTuesday", 0, 0}, bVbTuesday},
    {{"vbWednesday", 0, 0}, bVbWednesday}, {{"vbThursday", 0, 0}, bVbThursday},
    {{"vbFriday", 0, 0}, bVbFriday}, {{"vbSaturday", 0, 0}, bVbSaturday},
    {{"vbUseSystemDayOfWeek", 0, 0}, bVbUseSystemDayOfWeek}, {{"vbFirstJan1", 0, 0}, bVbFirstJan1},
    {{"vbFirstFourDays", 0, 0}, bVbFirstFourDays}, {{"vbFirstFullWeek", 0, 0}, bVbFirstFullWeek},
    {{"vbGeneralDate", 0, 0}, bVbGeneralDate}, {{"vbLongDate", 0, 0}, bVbLongDate},
    {{"vbShortDate", 0, 0}, bVbShortDate}, {{"vbLongTime", 0, 0}, bVbLongTime},
    {{"vbShortTime", 0, 0}, bVbShortTime}, {{"vbObjectError", 0, 0}, bVbObjectError},
    {{"vbBlack", 0, 0}, bVbBlack}, {{"vbRed", 0, 0}, bVbRed}, {{"vbGreen", 0, 0}, bVbGreen},
    {{"vbYellow", 0, 0}, bVbYellow}, {{"vbBlue", 0, 0}, bVbBlue}, {{"vbMagenta", 0, 0}, bVbMagenta},
    {{"vbCyan", 0, 0}, bVbCyan}, {{"vbWhite", 0, 0}, bVbWhite},
    {{"Abs", 1, 1}, bAbs}, {{"Array", 0, 255}, bArray}, {{"Asc", 1, 1}, bAsc}, {{"AscW", 1, 1}, bAscW},
    {{"Atn", 1, 1}, bAtn}, {{"CBool", 1, 1}, bCBool}, {{"CByte", 1, 1}, bCByte},
    {{"CCur", 1, 1}, bCCur}, {{"CDate", 1, 1}, bCDate}, {{"CDbl", 1, 1}, bCDbl},
    {{"Chr", 1, 1}, bChr}, {{"ChrW", 1, 1}, bChrW}, {{"CInt", 1, 1}, bCInt}, {{"CLng", 1, 1}, bCLng},
    {{"Cos", 1, 1}, bCos}, {{"CreateObject", 1, 2}, bCreateObject}, {{"CSng", 1, 1}, bCSng},
    {{"CStr", 1, 1}, bCStr}, {{"Date", 0, 0}, bDate}, {{"DateAdd", 3, 3}, bDateAdd},
    {{"DateDiff", 3, 5}, bDateDiff}, {{"DatePart", 2, 4}, bDatePart},
    {{"DateSerial", 3, 3}, bDateSerial}, {{"DateValue", 1, 1}, bDateValue}, {{"Day", 1, 1}, bDay},
    {{"Err", 0, 0}, bErr}, {{"Escape", 1, 1}, bEscape}, {{"Exp", 1, 1}, bExp},
    {{"Filter", 2, 4}, bFilter}, {{"Fix", 1, 1}, bFix}, {{"FormatCurrency", 1, 5}, bFormatCurrency},
    {{"FormatDateTime", 1, 2}, bFormatDateTime}, {{"FormatNumber", 1, 5}, bFormatNumber},
    {{"FormatPercent", 1, 5}, bFormatPercent}, {{"GetObject", 0, 2}, bGetObject},
    {{"Hex", 1, 1}, bHex}, {{"Hour", 1, 1}, bHour}, {{"InStr", 2, 4}, bInStr},
    {{"InStrRev", 2, 4}, bInStrRev}, {{"Int", 1, 1}, bInt}, {{"IsArray", 1, 1}, bIsArray},
    {{"IsDate", 1, 1}, bIsDate}, {{"IsEmpty", 1, 1}, bIsEmpty}, {{"IsNull", 1, 1}, bIsNull},
    {{"IsNumeric", 1, 1}, bIsNumeric}, {{"IsObject", 1, 1}, bIsObject}, {{"Join", 1, 2}, bJoin},
    {{"LBound", 1, 2}, bLBound}, {{"LCase", 1, 1}, bLCase}, {{"Left", 2, 2}, bLeft},
    {{"Len", 1, 1}, bLen}, {{"Log", 1, 1}, bLog}, {{"LTrim", 1, 1}, bLTrim}, {{"Mid", 2, 3}, bMid},
    {{"Minute", 1, 1}, bMinute}, {{"Month", 1, 1}, bMonth}, {{"MonthName", 1, 2}, bMonthName},
    {{"Now", 0, 0}, bNow}, {{"Oct", 1, 1}, bOct}, {{"Randomize", 0, 1}, bRandomize},
    {{"Replace", 3, 6}, bReplace}, {{"RGB", 3, 3}, bRGB}, {{"Right", 2, 2}, bRight},
    {{"Rnd", 0, 1}, bRnd}, {{"Round", 1, 2}, bRound}, {{"RTrim", 1, 1}, bRTrim},
    {{"ScriptEngine", 0, 0}, bScriptEngine}, {{"ScriptEngineBuildVersion", 0, 0}, bScriptEngineBuildVersion},
    {{"ScriptEngineMajorVersion", 0, 0}, bScriptEngineMajorVersion},
    {{"ScriptEngineMinorVersion", 0, 0}, bScriptEngineMinorVersion}, {{"Second", 1, 1}, bSecond},
    {{"Sgn", 1, 1}, bSgn}, {{"Sin", 1, 1}, bSin}, {{"Space", 1, 1}, bSpace},
    {{"Split", 1, 4}, bSplit}, {{"Sqr", 1, 1}, bSqr}, {{"StrComp", 2, 3}, bStrComp},
    {{"String", 2, 2}, bString}, {{"StrReverse", 1, 1}, bStrReverse}, {{"Tan", 1, 1}, bTan},
    {{"Time", 0, 0}, bTime}, {{"Timer", 0, 0}, bTimer}, {{"TimeSerial", 3, 3}, bTimeSerial},
    {{"TimeValue", 1, 1}, bTimeValue}, {{"Trim", 1, 1}, bTrim}, {{"TypeName", 1, 1}, bTypeName},
    {{"UBound", 1, 2}, bUBound}, {{"UCase", 1, 1}, bUCase}, {{"Unescape", 1, 1}, bUnescape},
    {{"VarType", 1, 1}, bVarType}, {{"Weekday", 1, 2}, bWeekday},
    {{"WeekdayName", 1, 3}, bWeekdayName}, {{"Year", 1, 1}, bYear},
    {{"Eval", 1, 1}, bEval}, {{"Execute", 1, 1}, bExecute}, {{"ExecuteGlobal", 1, 1}, bExecuteGlobal},
    {{"GetRef", 1, 1}, bGetRef},
};
static_assert(sizeof(kTable) / sizeof(kTable[0]) == bCount, "one entry per built-in");

bool Opt(std::span<TValue> a, std::size_t i) { return i < a.size() && !a[i].IsMissing(); }

TValue S(ustring_view s) { return TValue::Str(s); }
TValue S(const ustring& s) { return TValue::Str(ustring_view(s)); }
TValue S(const char16_t* s) { return TValue::Str(ustring_view(s)); }

// A text argument; Null handled by the caller.
ustring Text(const TValue& v) { return ToStr(v); }

// A text argument read in place (a String is not copied).
class TTextArg {
 public:
  explicit TTextArg(const TValue& v) {
    if (v.IsString()) {
      view_ = v.str();
    } else {
      own_ = ToStr(v);
      view_ = own_;
    }
  }
  TTextArg(const TTextArg&) = delete;
  TTextArg& operator=(const TTextArg&) = delete;
  ustring_view view() const { return view_; }

 private:
  ustring own_;
  ustring_view view_;
};

std::int32_t NonNegative(const TValue& v) {
  std::int32_t n = ToLong(v);
  if (n < 0) ThrowVb(5);
  return n;
}

bool TextCompareArg(std::span<TValue> a, std::size_t i) {
  if (!Opt(a, i)) return false;
  std::int32_t m = ToLong(a[i]);
  if (m < 0) ThrowVb(5);
  return m == 1;
}

std::size_t Find(ustring_view hay, ustring_view needle, std::size_t from, bool text) {
  if (!text) return hay.find(needle, from);
  if (needle.size() > hay.size()) return ustring::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
    if (CompareText(hay.substr(i, needle.size()), needle, true) == 0) return i;
  return ustring::npos;
}

std::size_t FindRev(ustring_view hay, ustring_view needle, std::size_t lastStart, bool text) {
  if (needle.size() > hay.size()) return ustring::npos;
  std::size_t i = std::min(lastStart, hay.size() - needle.size());
  for (;;) {
    if (CompareText(hay.substr(i, needle.size()), needle, text) == 0) return i;
    if (i == 0) return ustring::npos;
    --i;
  }
}

ustring TrimSpaces(const ustring& s, bool left, bool right) {
  std::size_t b = 0, e = s.size();
  if (left)
    while (b < e && s[b] == ' ') ++b;
  if (right)
    while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

TValue NumberSameType(const TValue& v, double r) {
  switch (v.type()) {
    case VT::Byte: case VT::Integer: case VT::Long: case VT::Boolean: return v;
    case VT::Single: return TValue::Single(static_cast<float>(r));
    case VT::Currency: return TValue::Currency(static_cast<std::int64_t>(r * 10000.0));
    case VT::Date: return TValue::Date(r);
    default: return TValue::Double(r);
  }
}

ustring Radix(const TValue& v, int radix) {
  std::uint32_t u;
  if (v.type() == VT::Integer || v.type() == VT::Byte || v.type() == VT::Boolean) {
    u = static_cast<std::uint16_t>(ToInteger(v));
  } else {
    u = static_cast<std::uint32_t>(ToLong(v));
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, radix == 16 ? "%X" : "%o", u);
  return U(buf);
}

ustring Grouped(double v, std::int32_t digits, bool leadingZero, bool parens, bool group) {
  if (digits < 0) digits = 2;
  if (digits > 20) ThrowVb(5);
  bool neg = v < 0;
  double a = std::fabs(v);
  // Round half away from zero at the requested digits.
  double scale = std::pow(10.0, digits);
  double r = std::floor(a * scale + 0.5) / scale;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", digits, r);
  std::string s = buf;
  std::string intPart = s.substr(0, s.find('.'));
  std::string frac = s.find('.') == std::string::npos ? "" : s.substr(s.find('.'));
  if (intPart == "0" && !leadingZero && digits > 0) intPart.clear();
  if (group && intPart.size() > 3) {
    std::string g;
    int count = 0;
    for (std::size_t i = intPart.size(); i-- > 0;) {
      g.insert(g.begin(), intPart[i]);
      if (++count % 3 == 0 && i > 0) g.insert(g.begin(), ',');
    }
    intPart = g;
  }
  std::string out = intPart + frac;
  bool isZero = r == 0;
  if (neg && !isZero) out = parens ? "(" + out + ")" : "-" + out;
  return U(out);
}

ustring FormatNumberArgs(std::span<TValue> a, double value, const char* prefix, const char* suffix) {
  std::int32_t digits = Opt(a, 1) ? ToLong(a[1]) : -1;
  bool lead = Opt(a, 2) ? ToLong(a[2]) != 0 : true;
  bool parens = Opt(a, 3) ? (ToLong(a[3]) != 0 && ToLong(a[3]) != -2) : false;
  bool group = Opt(a, 4) ? ToLong(a[4]) != 0 : true;
  ustring body = Grouped(value, digits, lead, parens, group);
  bool neg = !body.empty() && body[0] == '-';
  if (neg) body.erase(0, 1);
  return (neg ? U("-") : ustring()) + U(prefix) + body + U(suffix);
}

const char* const kMonths[] = {"January", "February", "March", "April", "May", "June", "July",
                               "August", "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

struct TParts {
  int y, m, d, h, mi, s, wd;
};
TParts Parts(double date) {
  TParts p{};
  SplitDate(date, p.y, p.m, p.d, p.h, p.mi, p.s, &p.wd);
  return p;
}

double DayNumber(double date) { return std::trunc(date); }

double TimeOfDay(double date) { return std::fabs(date - std::trunc(date)); }

// Days since 1899-12-30 as a continuous count (negative dates carry their time forward).
double Linear2(double date) {
  double whole = std::trunc(date);
  return date < 0 ? whole + TimeOfDay(date) : date;
}
double FromLinear(double lin) {
  if (lin >= 0) return lin;
  double whole = std::floor(lin);
  double frac = lin - whole;
  if (frac == 0) return whole;
  return whole - frac;  // the language's encoding of negative dates
}

int FirstDayArg(std::span<TValue> a, std::size_t i) {
  if (!Opt(a, i)) return 1;
  int f = ToLong(a[i]);
  if (f < 0 || f > 7) ThrowVb(5);
  return f == 0 ? 1 : f;
}

int WeekdayOf(double date, int firstDay) {
  int wd = Parts(date).wd;  // 1 = Sunday
  return ((wd - firstDay) % 7 + 7) % 7 + 1;
}

std::int64_t Interval(const ustring& iv) {
  ustring k;
  for (char16_t c : iv) k.push_back(FoldLower(c));
  if (k == u"yyyy") return 1;
  if (k == u"q") return 2;
  if (k == u"m") return 3;
  if (k == u"y") return 4;
  if (k == u"d") return 5;
  if (k == u"w") return 6;
  if (k == u"ww") return 7;
  if (k == u"h") return 8;
  if (k == u"n") return 9;
  if (k == u"s") return 10;
  ThrowVb(5);
}

double AddMonths(double date, double months) {
  TParts p = Parts(date);
  double total = static_cast<double>(p.y) * 12 + (p.m - 1) + std::trunc(months);
  double y = std::floor(total / 12);
  if (!(y >= 100 && y <= 9999)) ThrowVb(5);
  int m = static_cast<int>(total - y * 12) + 1;
  static const int kDim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int yi = static_cast<int>(y);
  int dim = kDim[m - 1] + (m == 2 && ((yi % 4 == 0 && yi % 100 != 0) || yi % 400 == 0) ? 1 : 0);
  int d = std::min(p.d, dim);
  if (y < 100 || y > 9999) ThrowVb(5);
  double day = DateFromParts(y, m, d);
  double t = TimeOfDay(date);
  return day >= 0 ? day + t : day - t;
}

TValue DateAdd(const ustring& iv, double n, double date) {
  double r;
  switch (Interval(iv)) {
    case 1: r = AddMonths(date, n * 12); break;
    case 2: r = AddMonths(date, n * 3); break;
    case 3: r = AddMonths(date, n); break;
    case 4: case 5: case 6: r = FromLinear(Linear2(date) + std::trunc(n)); break;
    case 7: r = FromLinear(Linear2(date) + std::trunc(n) * 7); break;
    case 8: r = FromLinear(Linear2(date) + std::trunc(n) / 24.0); break;
    case 9: r = FromLinear(Linear2(date) + std::trunc(n) / 1440.0); break;
    default: r = FromLinear(Linear2(date) + std::trunc(n) / 86400.0); break;
  }
  if (!(r > -657435.0 && r < 2958466.0)) ThrowVb(5);
  return TValue::Date(r);
}

TValue DateDiff(const ustring& iv, double a, double b, int firstDay) {
  TParts p = Parts(a), q = Parts(b);
  double la = Linear2(a), lb = Linear2(b);
  double r;
  switch (Interval(iv)) {
    case 1: r = q.y - p.y; break;
    case 2: r = (q.y * 4 + (q.m - 1) / 3) - (p.y * 4 + (p.m - 1) / 3); break;
    case 3: r = (q.y * 12 + q.m) - (p.y * 12 + p.m); break;
    case 4: case 5: r = std::floor(lb) - std::floor(la); break;
    case 6: r = std::trunc((std::floor(lb) - std::floor(la)) / 7); break;
    case 7: {
      // Calendar weeks: first days of the week between the dates.
      double da = std::floor(la) - (WeekdayOf(a, firstDay) - 1);
      double db = std::floor(lb) - (WeekdayOf(b, firstDay) - 1);
      r = (db - da) / 7;
      break;
    }
    case 8: r = std::floor(std::round(lb * 86400) / 3600) - std::floor(std::round(la * 86400) / 3600); break;
    case 9: r = std::floor(std::round(lb * 86400) / 60) - std::floor(std::round(la * 86400) / 60); break;
    default: r = std::round(lb * 86400) - std::round(la * 86400); break;
  }
  if (std::fabs(r) <= 2147483647.0) return TValue::Long(static_cast<std::int32_t>(r));
  return TValue::Double(r);
}

TValue DatePart(const ustring& iv, double date, int firstDay) {
  TParts p = Parts(date);
  switch (Interval(iv)) {
    case 1: return TValue::Long(p.y);
    case 2: return TValue::Long((p.m - 1) / 3 + 1);
    case 3: return TValue::Long(p.m);
    case 4: return TValue::Long(static_cast<std::int32_t>(DayNumber(date) - DateFromParts(p.y, 1, 1)) + 1);
    case 5: return TValue::Long(p.d);
    case 6: return TValue::Long(WeekdayOf(date, firstDay));
    case 7: {
      double jan1 = DateFromParts(p.y, 1, 1);
      double start = jan1 - (WeekdayOf(jan1, firstDay) - 1);
      return TValue::Long(static_cast<std::int32_t>((DayNumber(date) - start) / 7) + 1);
    }
    case 8: return TValue::Long(p.h);
    case 9: return TValue::Long(p.mi);
    default: return TValue::Long(p.s);
  }
}

ustring Escape(const ustring& s) {
  static const char kSafe[] = "@*_+-./";
  ustring out;
  char buf[8];
  for (char16_t c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        (c < 0x80 && std::strchr(kSafe, static_cast<char>(c)) && c != 0)) {
      out.push_back(c);
    } else if (c < 0x100) {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += U(buf);
    } else {
      std::snprintf(buf, sizeof buf, "%%u%04X", c);
      out += U(buf);
    }
  }
  return out;
}

int HexDigit(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ustring Unescape(const ustring& s) {
  ustring out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 5 < s.size() + 0 && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
        int a = HexDigit(s[i + 2]), b = HexDigit(s[i + 3]), c = HexDigit(s[i + 4]), d = HexDigit(s[i + 5]);
        if (a >= 0 && b >= 0 && c >= 0 && d >= 0) {
          out.push_back(static_cast<char16_t>((a << 12) | (b << 8) | (c << 4) | d));
          i += 5;
          continue;
        }
      }
      if (i + 2 < s.size()) {
        int a = HexDigit(s[i + 1]), b = HexDigit(s[i + 2]);
        if (a >= 0 && b >= 0) {
          out.push_back(static_cast<char16_t>((a << 4) | b));
          i += 2;
          continue;
        }
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

double SecondsSinceMidnight() {
  double now = qv::Now();
  return TimeOfDay(now) * 86400.0;
}

float NextRnd(TInterp& in) {
  in.rndSeed = (in.rndSeed * 0x43FD43FDu + 0xC39EC3u) & 0xFFFFFFu;
  in.rndLast = static_cast<float>(in.rndSeed) / 16777216.0f;
  return in.rndLast;
}

}  // namespace

std::int32_t FindBuiltin(ustring_view name) {
  for (const TEntry& e : kTable) {
    const char* n = e.info.name;
    std::size_t len = std::strlen(n);
    if (len != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < len && same; ++i) {
      char16_t c = name[i];
      char d = n[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + 32);
      if (d >= 'A' && d <= 'Z') d = static_cast<char>(d + 32);
      same = c == static_cast<unsigned char>(d);
    }
    if (same) return e.id;
  }
  return -1;
}

const TBuiltinInfo& BuiltinInfo(std::int32_t id) { return kTable[id].info; }

TValue CallBuiltinImpl(TInterp& in, std::int32_t id, std::span<TValue> a) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].IsObject() && id != bIsObject && id != bTypeName && id != bVarType && id != bIsNull &&
        id != bIsEmpty && id != bIsArray && id != bArray && id != bIsNumeric && id != bIsDate)
      a[i] = DefaultValue(a[i]);
  auto nullArg = [&](std::size_t i) { return i < a.size() && a[i].IsNull(); };
  switch (id) {
    case bVbCr: return S(u"\r");
    case bVbLf: return S(u"\n");
    case bVbCrLf: case bVbNewLine: return S(u"\r\n");
    case bVbTab: return S(u"\t");
    case bVbNullString: return S(u"");
    case bVbNullChar: return S(ustring(1, u'\0'));
    case bVbFormFeed: return S(u"\f");
    case bVbVerticalTab: return S(u"\v");
    case bVbBack: return S(u"\b");
    case bVbTrue: return TValue::Int(-1);
    case bVbFalse: return TValue::Int(0);
    case bVbUseDefault: return TValue::Int(-2);
    case bVbBinaryCompare: return TValue::Int(0);
    case bVbTextCompare: return TValue::Int(1);
    case bVbDatabaseCompare: return TValue::Int(2);
    case bVbEmpty: return TValue::Int(0);
    case bVbNull: return TValue::Int(1);
    case bVbInteger: return TValue::Int(2);
    case bVbLong: return TValue::Int(3);
    case bVbSingle: return TValue::Int(4);
    case bVbDouble: return TValue::Int(5);
    case bVbCurrency: return TValue::Int(6);
    case bVbDate: return TValue::Int(7);
    case bVbString: return TValue::Int(8);
    case bVbObject: return TValue::Int(9);
    case bVbError: return TValue::Int(10);
    case bVbBoolean: return TValue::Int(11);
    case bVbVariant: return TValue::Int(12);
    case bVbDataObject: return TValue::Int(13);
    case bVbDecimal: return TValue::Int(14);
    case bVbByte: return TValue::Int(17);
    case bVbArray: return TValue::Int(8192);
    case bVbSunday: case bVbMonday: case bVbTuesday: case bVbWednesday: case bVbThursday:
    case bVbFriday: case bVbSaturday:
      return TValue::Int(static_cast<std::int16_t>(id - bVbSunday + 1));
    case bVbUseSystemDayOfWeek: return TValue::Int(0);
    case bVbFirstJan1: return TValue::Int(1);
    case bVbFirstFourDays: return TValue::Int(2);
    case bVbFirstFullWeek: return TValue::Int(3);
    case bVbGeneralDate: return TValue::Int(0);
    case bVbLongDate: return TValue::Int(1);
    case bVbShortDate: return TValue::Int(2);
    case bVbLongTime: return TValue::Int(3);
    case bVbShortTime: return TValue::Int(4);
    case bVbObjectError: return TValue::Long(static_cast<std::int32_t>(0x80040000));
    case bVbBlack: return TValue::Long(0);
    case bVbRed: return TValue::Long(0xFF);
    case bVbGreen: return TValue::Long(0xFF00);
    case bVbYellow: return TValue::Long(0xFFFF);
    case bVbBlue: return TValue::Long(0xFF0000);
    case bVbMagenta: return TValue::Long(0xFF00FF);
    case bVbCyan: return TValue::Long(0xFFFF00);
    case bVbWhite: return TValue::Long(0xFFFFFF);

    // ---- Conversion ----
    case bCBool: return TValue::Bool(ToBool(a[0]));
    case bCByte: return TValue::Byte(ToByte(a[0]));
    case bCInt: return TValue::Int(ToInteger(a[0]));
    case bCLng: return TValue::Long(ToLong(a[0]));
    case bCSng: return TValue::Single(ToSingle(a[0]));
    case bCDbl: return TValue::Double(ToDouble(a[0]));
    case bCCur: return TValue::Currency(ToCurrency(a[0]));
    case bCDate: return TValue::Date(ToDate(a[0]));
    case bCStr: return S(ToStr(a[0]));
    case bHex: case bOct:
      if (nullArg(0)) return TValue::Null();
      return S(Radix(a[0].IsString() ? TValue::Long(ToLong(a[0])) : a[0], id == bHex ? 16 : 8));
    case bAsc: case bAscW: {
      if (nullArg(0)) ThrowVb(94);
      ustring s = Text(a[0]);
      if (s.empty()) ThrowVb(5);
      if (id == bAscW) return TValue::Int(static_cast<std::int16_t>(s[0]));
      return s[0] < 0x8000 ? TValue::Int(static_cast<std::int16_t>(s[0])) : TValue::Long(s[0]);
    }
    case bChr: {
      std::int32_t n = ToLong(a[0]);
      if (n < 0 || n > 255) ThrowVb(5);
      return S(ustring(1, static_cast<char16_t>(n)));
    }
    case bChrW: {
      std::int32_t n = ToLong(a[0]);
      if (n < -32768 || n > 65535) ThrowVb(5);
      return S(ustring(1, static_cast<char16_t>(static_cast<std::uint16_t>(n))));
    }

    // ---- Maths ----
    case bAbs: {
      if (nullArg(0)) return TValue::Null();
      TValue v = ToNumeric(a[0]);
      switch (v.type()) {
        case VT::Boolean: return TValue::Int(v.b() ? 1 : 0);
        case VT::Byte: return v;
        case VT::Integer: return v.i2() == -32768 ? TValue::Long(32768) : TValue::Int(static_cast<std::int16_t>(std::abs(v.i2())));
        case VT::Long: return v.i4() == INT32_MIN ? TValue::Double(2147483648.0) : TValue::Long(std::abs(v.i4()));
        case VT::Currency: return TValue::Currency(v.cy() < 0 ? -v.cy() : v.cy());
        case VT::Single: return TValue::Single(std::fabs(v.r4()));
        case VT::Date: return TValue::Date(std::fabs(v.r8()));
        default: return TValue::Double(std::fabs(ToDouble(v)));
      }
    }
    case bSgn: {
      if (nullArg(0)) return TValue::Null();
      double d = ToDouble(a[0]);
      return TValue::Int(static_cast<std::int16_t>(d > 0 ? 1 : (d < 0 ? -1 : 0)));
    }
    case bInt: case bFix: {
      if (nullArg(0)) return TValue::Null();
      TValue v = ToNumeric(a[0]);
      if (v.type() == VT::Boolean) return TValue::Int(v.b() ? -1 : 0);
      double d = ToDouble(v);
      double r = id == bInt ? std::floor(d) : std::trunc(d);
      return NumberSameType(v, r);
    }
    case bRound: {
      if (nullArg(0)) return TValue::Null();
      TValue v = ToNumeric(a[0]);
      std::int32_t n = Opt(a, 1) ? ToLong(a[1]) : 0;
      if (n < 0 || n > 22) ThrowVb(5);
      if (v.type() == VT::Integer || v.type() == VT::Long || v.type() == VT::Byte) return v;
      if (v.type() == VT::Boolean) return TValue::Int(v.b() ? -1 : 0);
      double d = ToDouble(v);
      double scale = std::pow(10.0, n);
      double scaled = d * scale;
      // Correct representation noise before rounding half to even (2.675 is 2.67499999...).
      double nearest = std::round(scaled * 1e6) / 1e6;
      double r = RoundHalfEven(std::fabs(nearest - scaled) < 1e-9 * std::max(1.0, std::fabs(scaled)) ? nearest : scaled) / scale;
      if (v.type() == VT::Single) return TValue::Single(static_cast<float>(r));
      if (v.type() == VT::Currency) return TValue::Currency(static_cast<std::int64_t>(std::llround(r * 10000)));
      return TValue::Double(r);
    }
    case bSqr: {
      double d = ToDouble(a[0]);
      if (d < 0) ThrowVb(5);
      return TValue::Double(std::sqrt(d));
    }
    case bExp: {
      double r = std::exp(ToDouble(a[0]));
      if (std::isinf(r)) ThrowVb(6);
      return TValue::Double(r);
    }
    case bLog: {
      double d = ToDouble(a[0]);
      if (d <= 0) ThrowVb(5);
      return TValue::Double(std::log(d));
    }
    case bSin: return TValue::Double(std::sin(ToDouble(a[0])));
    case bCos: return TValue::Double(std::cos(ToDouble(a[0])));
    case bTan: return TValue::Double(std::tan(ToDouble(a[0])));
    case bAtn: return TValue::Double(std::atan(ToDouble(a[0])));
    case bRnd: {
      if (Opt(a, 0)) {
        double d = ToDouble(a[0]);
        if (d == 0) return TValue::Single(in.rndLast);
        if (d < 0) {
          float f = static_cast<float>(d);
          std::uint32_t bits;
          std::memcpy(&bits, &f, sizeof bits);
          in.rndSeed = (bits + (bits >> 24)) & 0xFFFFFFu;
        }
      }
      return TValue::Single(NextRnd(in));
    }
    case bRandomize: {
      double seed = Opt(a, 0) ? ToDouble(a[0]) : SecondsSinceMidnight();
      std::uint64_t bits;
      std::memcpy(&bits, &seed, sizeof bits);
      std::uint32_t hi = static_cast<std::uint32_t>(bits >> 32);
      in.rndSeed = (in.rndSeed & 0xFF) | (((hi & 0xFFFF) ^ (hi >> 16)) << 8);
      in.rndSeed &= 0xFFFFFF;
      return TValue();
    }
    case bRGB: {
      auto part = [&](std::size_t i) {
        std::int32_t v = ToLong(a[i]);
        if (v < 0) ThrowVb(5);
        return std::min(v, 255);
      };
      return TValue::Long(part(0) + part(1) * 256 + part(2) * 65536);
    }

    // ---- Text ----
    case bLen:
      if (nullArg(0)) return TValue::Null();
      return TValue::Long(static_cast<std::int32_t>(TTextArg(a[0]).view().size()));
    case bLeft: case bRight: {
      std::int32_t n = NonNegative(a[1]);
      if (nullArg(0)) return TValue::Null();
      TTextArg arg(a[0]);
      ustring_view s = arg.view();
      std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), s.size());
      return S(id == bLeft ? s.substr(0, k) : s.substr(s.size() - k));
    }
    case bMid: {
      std::int32_t start = ToLong(a[1]);
      if (start < 1) ThrowVb(5);
      std::int32_t len = Opt(a, 2) ? NonNegative(a[2]) : INT32_MAX;
      if (nullArg(0)) return TValue::Null();
      TTextArg arg(a[0]);
      ustring_view s = arg.view();
      if (static_cast<std::size_t>(start) > s.size()) return S(u"");
      return S(s.substr(static_cast<std::size_t>(start) - 1, static_cast<std::size_t>(len)));
    }
    case bInStr: {
      std::size_t base = 0;
      std::int32_t start = 1;
      if (a.size() >= 3) {
        if (nullArg(0)) ThrowVb(94);
        start = ToLong(a[0]);
        if (start < 1) ThrowVb(5);
        base = 1;
      }
      bool text = TextCompareArg(a, 3);
      if (nullArg(base) || nullArg(base + 1)) return TValue::Null();
      TTextArg hayArg(a[base]), needleArg(a[base + 1]);
      ustring_view hay = hayArg.view(), needle = needleArg.view();
      if (static_cast<std::size_t>(start) > hay.size()) return TValue::Long(0);
      if (needle.empty()) return TValue::Long(start);
      std::size_t pos = Find(hay, needle, static_cast<std::size_t>(start) - 1, text);
      return TValue::Long(pos == ustring::npos ? 0 : static_cast<std::int32_t>(pos) + 1);
    }
    case bInStrRev: {
      std::int32_t start = Opt(a, 2) ? ToLong(a[2]) : -1;
      if (start == 0 || start < -1) ThrowVb(5);
      bool text = TextCompareArg(a, 3);
      if (nullArg(0) || nullArg(1)) return TValue::Null();
      ustring hay = Text(a[0]), needle = Text(a[1]);
      std::size_t limit = start == -1 ? hay.size() : static_cast<std::size_t>(start);
      if (limit > hay.size()) return TValue::Long(0);
      if (needle.empty()) return TValue::Long(static_cast<std::int32_t>(limit));
      if (needle.size() > limit) return TValue::Long(0);
      std::size_t pos = FindRev(ustring_view(hay).substr(0, limit), needle, limit - needle.size(), text);
      return TValue::Long(pos == ustring::npos ? 0 : static_cast<std::int32_t>(pos) + 1);
    }
    case bLCase: case bUCase: {
      if (nullArg(0)) return TValue::Null();
      ustring s = Text(a[0]);
      for (char16_t& c : s) c = id == bLCase ? FoldLower(c) : FoldUpper(c);
      return S(std::move(s));
    }
    case bTrim: case bLTrim: case bRTrim:
      if (nullArg(0)) return TValue::Null();
      return S(TrimSpaces(Text(a[0]), id != bRTrim, id != bLTrim));
    case bSpace: {
      std::int32_t n = NonNegative(a[0]);
      CheckStringLength(static_cast<std::size_t>(n));
      return S(ustring(static_cast<std::size_t>(n), u' '));
    }
    case bString: {
      std::int32_t n = NonNegative(a[0]);
      if (nullArg(1)) return TValue::Null();
      char16_t c;
      if (a[1].IsString()) {
        if (a[1].str().empty()) ThrowVb(5);
        c = a[1].str()[0];
      } else {
        std::int32_t code = ToLong(a[1]);
        if (code < -32768 || code > 65535) ThrowVb(5);
        c = static_cast<char16_t>(code < 0 || code > 255 ? static_cast<std::uint16_t>(code) : code);
      }
      CheckStringLength(static_cast<std::size_t>(n));
      return S(ustring(static_cast<std::size_t>(n), c));
    }
    case bStrReverse: {
      if (nullArg(0)) ThrowVb(94);
      ustring s = Text(a[0]);
      std::reverse(s.begin(), s.end());
      return S(std::move(s));
    }
    case bStrComp: {
      bool text = TextCompareArg(a, 2);
      if (nullArg(0) || nullArg(1)) return TValue::Null();
      return TValue::Int(static_cast<std::int16_t>(CompareText(Text(a[0]), Text(a[1]), text)));
    }
    case bReplace: {
      if (nullArg(0)) return TValue::Null();
      if (nullArg(1) || nullArg(2)) ThrowVb(94);
      ustring s = Text(a[0]), find = Text(a[1]), repl = Text(a[2]);
      std::int32_t start = Opt(a, 3) ? ToLong(a[3]) : 1;
      std::int32_t count = Opt(a, 4) ? ToLong(a[4]) : -1;
      if (start < 1 || count < -1) ThrowVb(5);
      bool text = TextCompareArg(a, 5);
      if (static_cast<std::size_t>(start) > s.size()) return S(u"");
      ustring src = s.substr(static_cast<std::size_t>(start) - 1);
      if (find.empty() || count == 0) return S(std::move(src));
      ustring out;
      std::size_t pos = 0;
      std::int32_t done = 0;
      for (;;) {
        std::size_t hit = Find(src, find, pos, text);
        if (hit == ustring::npos || (count >= 0 && done >= count)) break;
        out.append(src, pos, hit - pos);
        out += repl;
        CheckStringLength(out.size());
        pos = hit + find.size();
        ++done;
      }
      out.append(src, pos, ustring::npos);
      CheckStringLength(out.size());
      return S(std::move(out));
    }
    case bSplit: {
      if (nullArg(0)) return TValue::Null();
      ustring s = Text(a[0]);
      ustring delim = Opt(a, 1) ? Text(a[1]) : ustring(u" ");
      std::int32_t count = Opt(a, 2) ? ToLong(a[2]) : -1;
      if (count < -1) ThrowVb(5);
      bool text = TextCompareArg(a, 3);
      std::vector<TValue> parts;
      if (s.empty() || count == 0) return TValue::ArrayOf({});
      if (delim.empty()) return TValue::ArrayOf({S(s)});
      std::size_t pos = 0;
      for (;;) {
        if (count > 0 && static_cast<std::int32_t>(parts.size()) == count - 1) break;
        std::size_t hit = Find(s, delim, pos, text);
        if (hit == ustring::npos) break;
        parts.push_back(S(s.substr(pos, hit - pos)));
        CheckArrayElements(parts.size());
        pos = hit + delim.size();
      }
      parts.push_back(S(s.substr(pos)));
      return TValue::ArrayOf(std::move(parts));
    }
    case bJoin: {
      if (!a[0].IsArray()) ThrowVb(13);
      const TArr* arr = a[0].arr();
      if (arr->ubounds.size() > 1) ThrowVb(5);
      ustring delim = Opt(a, 1) ? Text(a[1]) : ustring(u" ");
      ustring out;
      for (std::size_t i = 0; i < arr->items.size(); ++i) {
        if (i) out += delim;
        const TValue& v = arr->items[i];
        if (!v.IsNull()) out += ToStr(v.IsObject() ? DefaultValue(v) : v);
        CheckStringLength(out.size());
      }
      return S(std::move(out));
    }
    case bFilter: {
      if (!a[0].IsArray()) ThrowVb(13);
      if (nullArg(1)) ThrowVb(94);
      ustring match = Text(a[1]);
      bool include = Opt(a, 2) ? ToBool(a[2]) : true;
      bool text = TextCompareArg(a, 3);
      std::vector<TValue> out;
      for (const TValue& v : a[0].arr()->items) {
        ustring s = v.IsNull() ? ustring() : ToStr(v);
        bool has = Find(s, match, 0, text) != ustring::npos;
        if (has == include) out.push_back(S(std::move(s)));
      }
      return TValue::ArrayOf(std::move(out));
    }
    case bEscape:
      if (nullArg(0)) return TValue::Null();
      return S(Escape(Text(a[0])));
    case bUnescape:
      if (nullArg(0)) return TValue::Null();
      return S(Unescape(Text(a[0])));
    case bFormatNumber:
      if (nullArg(0)) ThrowVb(13);
      return S(FormatNumberArgs(a, ToDouble(a[0]), "", ""));
    case bFormatCurrency:
      if (nullArg(0)) ThrowVb(13);
      return S(FormatNumberArgs(a, ToDouble(a[0]), "\xC2\xA5", ""));
    case bFormatPercent:
      if (nullArg(0)) ThrowVb(13);
      return S(FormatNumberArgs(a, ToDouble(a[0]) * 100, "", "%"));

    // ---- Dates ----
    case bNow: return TValue::Date(qv::Now());
    case bDate: return TValue::Date(std::trunc(qv::Now()));
    case bTime: return TValue::Date(TimeOfDay(qv::Now()));
    case bTimer: return TValue::Single(static_cast<float>(SecondsSinceMidnight()));
    case bYear: case bMonth: case bDay: case bHour: case bMinute: case bSecond: {
      if (nullArg(0)) return TValue::Null();
      TParts p = Parts(ToDate(a[0]));
      int v = id == bYear ? p.y : id == bMonth ? p.m : id == bDay ? p.d : id == bHour ? p.h : id == bMinute ? p.mi : p.s;
      return TValue::Int(static_cast<std::int16_t>(v));
    }
    case bWeekday: {
      if (nullArg(0)) return TValue::Null();
      return TValue::Int(static_cast<std::int16_t>(WeekdayOf(ToDate(a[0]), FirstDayArg(a, 1))));
    }
    case bDateSerial: {
      if (nullArg(0) || nullArg(1) || nullArg(2)) return TValue::Null();
      return TValue::Date(DateFromParts(ToDouble(a[0]), ToDouble(a[1]), ToDouble(a[2])));
    }
    case bTimeSerial: {
      if (nullArg(0) || nullArg(1) || nullArg(2)) return TValue::Null();
      return TValue::Date(TimeFromParts(ToLong(a[0]), ToLong(a[1]), ToLong(a[2])));
    }
    case bDateValue: {
      if (nullArg(0)) return TValue::Null();
      double d = ToDate(a[0]);
      return TValue::Date(std::trunc(d));
    }
    case bTimeValue: {
      if (nullArg(0)) return TValue::Null();
      return TValue::Date(TimeOfDay(ToDate(a[0])));
    }
    case bIsDate: {
      if (a[0].type() == VT::Date) return TValue::Bool(true);
      double d;
      return TValue::Bool(a[0].IsString() && ParseDateText(a[0].str(), d));
    }
    case bDateAdd: {
      if (nullArg(2)) return TValue::Null();
      return DateAdd(Text(a[0]), ToDouble(a[1]), ToDate(a[2]));
    }
    case bDateDiff: {
      if (nullArg(1) || nullArg(2)) return TValue::Null();
      return DateDiff(Text(a[0]), ToDate(a[1]), ToDate(a[2]), FirstDayArg(a, 3));
    }
    case bDatePart: {
      if (nullArg(1)) return TValue::Null();
      return DatePart(Text(a[0]), ToDate(a[1]), FirstDayArg(a, 2));
    }
    case bMonthName: {
      std::int32_t m = ToLong(a[0]);
      if (m < 1 || m > 12) ThrowVb(5);
      bool abbrev = Opt(a, 1) && ToBool(a[1]);
      std::string name = kMonths[m - 1];
      return S(U(abbrev ? name.substr(0, 3) : name));
    }
    case bWeekdayName: {
      std::int32_t d = ToLong(a[0]);
      if (d < 1 || d > 7) ThrowVb(5);
      bool abbrev = Opt(a, 1) && ToBool(a[1]);
      int first = FirstDayArg(a, 2);
      std::string name = kDays[(d - 1 + first - 1) % 7];
      return S(U(abbrev ? name.substr(0, 3) : name));
    }
    case bFormatDateTime: {
      if (nullArg(0)) ThrowVb(13);
      double d = ToDate(a[0]);
      std::int32_t f = Opt(a, 1) ? ToLong(a[1]) : 0;
      TParts p = Parts(d);
      char buf[96];
      switch (f) {
        case 0: return S(FormatDate(d));
        case 1:
          std::snprintf(buf, sizeof buf, "%s, %s %d, %04d", kDays[p.wd - 1], kMonths[p.m - 1], p.d, p.y);
          return S(U(buf));
        case 2:
          std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.y, p.m, p.d);
          return S(U(buf));
        case 3:
          std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.h, p.mi, p.s);
          return S(U(buf));
        case 4:
          std::snprintf(buf, sizeof buf, "%02d:%02d", p.h, p.mi);
          return S(U(buf));
        default: ThrowVb(5);
      }
    }

    // ---- Types and arrays ----
    case bIsArray: return TValue::Bool(a[0].IsArray());
    case bIsEmpty: return TValue::Bool(a[0].IsEmpty());
    case bIsNull: return TValue::Bool(a[0].IsNull());
    case bIsObject: return TValue::Bool(a[0].IsObject());
    case bIsNumeric: return TValue::Bool(!a[0].IsObject() && IsNumericValue(a[0]));
    case bTypeName: return S(U(TypeNameOf(a[0])));
    case bVarType: return TValue::Int(static_cast<std::int16_t>(a[0].type()));
    case bArray: {
      std::vector<TValue> items(a.begin(), a.end());
      return TValue::ArrayOf(std::move(items));
    }
    case bUBound: case bLBound: {
      if (!a[0].IsArray()) ThrowVb(13);
      std::int32_t dim = Opt(a, 1) ? ToLong(a[1]) : 1;
      const TArr* arr = a[0].arr();
      if (dim < 1 || static_cast<std::size_t>(dim) > arr->ubounds.size()) ThrowVb(9);
      return TValue::Long(id == bLBound ? 0 : arr->ubounds[static_cast<std::size_t>(dim) - 1]);
    }

    // ---- Objects ----
    case bErr: return TValue::Object(&in.err());
    case bCreateObject: {
      if (Opt(a, 1)) ThrowVb(429, ToUtf8(Text(a[1])));
      return in.CreateObject(Text(a[0]));
    }
    case bGetObject: ThrowVb(429);
    // Texts run in the engine itself, under the same limits.
    case bEval: return in.RunText(TInterp::TextKind::Eval, a[0]);
    case bExecute: return in.RunText(TInterp::TextKind::Execute, a[0]);
    case bExecuteGlobal: return in.RunText(TInterp::TextKind::ExecuteGlobal, a[0]);
    case bGetRef: return in.GetRef(a[0]);
    case bScriptEngine: return S(u"VBScript");
    case bScriptEngineMajorVersion: return TValue::Long(5);
    case bScriptEngineMinorVersion: return TValue::Long(8);
    case bScriptEngineBuildVersion: return TValue::Long(16384);
  }
  ThrowVb(51);
}

}  // namespace qv::script
