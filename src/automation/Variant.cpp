/*
 * Carries out TVariant's coercions and the parsing and formatting of script text behind them. Each
 * As* method switches on Type(), the index of the held alternative. AsInt, AsBool and AsDate
 * handle a few types themselves and pass the rest to AsDouble, so Null and unparsable text raise
 * the same errors throughout. Text becomes a number through ParseNumber or ParseDate, and a double
 * becomes text through FormatDouble.
 */
#include "automation/Variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "automation/Errors.h"
#include "store/uStore.h"

namespace qv {

namespace {

// Strips only spaces and tabs, so a line break at either end stays and makes a later parse fail.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Numeric text as scripts write it: optional sign, decimal digits with an
// optional fraction and exponent, or "&H" followed by up to 8 hex digits.
bool ParseNumber(std::string_view text, double& out) {
  std::string_view s = Trim(text);
  // Hex digits are read as 32 unsigned bits and then reinterpreted as signed, so "&HFFFFFFFF"
  // gives -1. A bare "&H" fails the size test here and then fails the digit test below.
  if (s.size() > 2 && s[0] == '&' && (s[1] == 'H' || s[1] == 'h')) {
    s.remove_prefix(2);
    if (s.size() > 8) return false;
    std::uint32_t u = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u, 16);
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    out = static_cast<std::int32_t>(u);
    return true;
  }
  bool negative = false;
  // The sign is taken off here because from_chars rejects a leading '+'; the parsed value is
  // negated afterwards.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A digit or a point must come first: no "inf", "nan" or a second sign.
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return false;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = negative ? -v : v;
  return true;
}

// Rounds half to even. 2.5 has floor 2, which is even, so it stays 2; 3.5 gives 4; -2.5 has floor
// -3, which is odd, so it gives -2. NaN, or a result beyond 32 bits, fails the range test and
// raises Type mismatch.
std::int32_t RoundToInt(double v) {
  double f = std::floor(v);
  double diff = v - f;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(f, 2.0) != 0)) f += 1;
  if (!(f >= -2147483648.0 && f <= 2147483647.0)) ThrowTypeMismatch();
  return static_cast<std::int32_t>(f);
}

// Gives up to 15 significant digits and switches to an upper-case exponent from 1E+15 up, so 1e20
// gives "1E+20".
std::string FormatDouble(double v) {
  if (v == 0) return "0";  // also -0
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15G", v);
  return buf;
}

// Reads an unsigned decimal number of 1 to `maxDigits` digits.
bool ReadNumber(std::string_view& s, int maxDigits, int& out) {
  // Stops at a non-digit or after maxDigits digits and leaves the rest in s: with a limit of 2,
  // "123" reads 12 and leaves "3".
  int n = 0;
  out = 0;
  while (!s.empty() && s[0] >= '0' && s[0] <= '9' && n < maxDigits) {
    out = out * 10 + (s[0] - '0');
    s.remove_prefix(1);
    ++n;
  }
  return n > 0;
}

// "h:n" or "h:n:s".
bool ParseTime(std::string_view& s, int& h, int& n, int& sec) {
  sec = 0;
  if (!ReadNumber(s, 2, h) || s.empty() || s[0] != ':') return false;
  s.remove_prefix(1);
  if (!ReadNumber(s, 2, n)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!ReadNumber(s, 2, sec)) return false;
  }
  return true;
}

// "yyyy-mm-dd", "yyyy/mm/dd", either followed by " hh:nn[:ss]", or a time
// alone (a time of day 1899-12-30), or a number of days.
bool ParseDate(std::string_view text, TDateTime& out) {
  std::string_view s = Trim(text);
  int y = 1899, m = 12, d = 30, h = 0, n = 0, sec = 0;
  // The leading number is read from a copy, so the time and number branches can restart on all of
  // s. The character after that number picks the form: "12:30" is a time, while "45" or "1.5" is a
  // day count.
  std::string_view p = s;
  int lead = 0;
  bool haveLead = ReadNumber(p, 4, lead);
  if (haveLead && !p.empty() && p[0] == ':') {  // a time alone
    if (!ParseTime(s, h, n, sec) || !s.empty()) return false;
  } else if (haveLead && !p.empty() && (p[0] == '-' || p[0] == '/')) {
    char sep = p[0];
    y = lead;
    p.remove_prefix(1);
    if (!ReadNumber(p, 2, m) || p.empty() || p[0] != sep) return false;
    p.remove_prefix(1);
    if (!ReadNumber(p, 2, d)) return false;
    if (!p.empty()) {
      if (p[0] != ' ' && p[0] != 'T') return false;
      p = Trim(p.substr(1));
      if (!ParseTime(p, h, n, sec) || !p.empty()) return false;
    }
  } else {
    return ParseNumber(s, out);
  }
  // Fields that were never set keep their defaults, so a time alone falls on the default day;
  // EncodeDateTime decides whether the fields make a valid date.
  return EncodeDateTime(y, m, d, h, n, sec, 0, out);
}

}  // namespace

// Copies of the variant share this immutable array instead of copying its elements.
TVariant::TVariant(TArray items) : v_(std::make_shared<const TArray>(std::move(items))) {}

bool TVariant::IsNumeric() const noexcept {
  switch (Type()) {
    case VarType::Bool:
    case VarType::I4:
    case VarType::R8:
    case VarType::Date:
      return true;
    default:
      return false;
  }
}

std::string TVariant::AsString() const {
  switch (Type()) {
    case VarType::Empty:
      return {};
    case VarType::Null:
      ThrowInvalidUseOfNull();
    case VarType::Bool:
      return std::get<bool>(v_) ? "True" : "False";
    case VarType::I4:
      return std::to_string(std::get<std::int32_t>(v_));
    case VarType::R8:
      return FormatDouble(std::get<double>(v_));
    case VarType::Date:
      return FormatDateTime(std::get<TDate>(v_).value);
    case VarType::String:
      return std::get<std::string>(v_);
    default:
      ThrowTypeMismatch();
  }
}

// True counts as -1. Text must parse as a whole number or decimal, so " 12 " gives 12 but "12abc"
// raises Type mismatch.
double TVariant::AsDouble() const {
  switch (Type()) {
    case VarType::Empty:
      return 0;
    case VarType::Null:
      ThrowInvalidUseOfNull();
    case VarType::Bool:
      return std::get<bool>(v_) ? -1 : 0;
    case VarType::I4:
      return std::get<std::int32_t>(v_);
    case VarType::R8:
      return std::get<double>(v_);
    case VarType::Date:
      return std::get<TDate>(v_).value;
    case VarType::String: {
      double d = 0;
      if (!ParseNumber(std::get<std::string>(v_), d)) ThrowTypeMismatch();
      return d;
    }
    default:
      ThrowTypeMismatch();
  }
}

// Other types go through AsDouble and then RoundToInt, so the text "2.5" gives 2 and Empty gives
// 0.
std::int32_t TVariant::AsInt() const {
  switch (Type()) {
    case VarType::Bool:
      return std::get<bool>(v_) ? -1 : 0;
    case VarType::I4:
      return std::get<std::int32_t>(v_);
    default:
      return RoundToInt(AsDouble());
  }
}

bool TVariant::AsBool() const {
  switch (Type()) {
    case VarType::Bool:
      return std::get<bool>(v_);
    case VarType::String: {
      // The words True and False are tried first, then any number, where only zero counts as
      // false.
      std::string_view s = Trim(std::get<std::string>(v_));
      if (store::SameText(s, "True")) return true;
      if (store::SameText(s, "False")) return false;
      double d = 0;
      if (!ParseNumber(s, d)) ThrowTypeMismatch();
      return d != 0;
    }
    default:
      return AsDouble() != 0;
  }
}

TDateTime TVariant::AsDate() const {
  // Only text is read as a date; every other type goes through AsDouble, so Null raises Invalid
  // use of Null.
  if (Type() == VarType::String) {
    TDateTime dt = 0;
    if (!ParseDate(std::get<std::string>(v_), dt)) ThrowTypeMismatch();
    return dt;
  }
  return AsDouble();
}

TRef<TAutoObject> TVariant::AsObject() const {
  if (Type() == VarType::Object) return std::get<TRef<TAutoObject>>(v_);
  if (Type() == VarType::Empty) return {};
  ThrowTypeMismatch();
}

const TVariant::TArray& TVariant::AsArray() const {
  if (Type() != VarType::Array) ThrowTypeMismatch();
  return *std::get<std::shared_ptr<const TArray>>(v_);
}

std::string_view TVariant::TypeName() const noexcept {
  // Nothing is checked first, because VarTypeName would otherwise call it Object.
  if (IsNothing()) return "Nothing";
  if (IsMissing()) return "Error";
  return VarTypeName(Type());
}

std::string_view VarTypeName(VarType t) noexcept {
  switch (t) {
    case VarType::Empty:
      return "Empty";
    case VarType::Null:
      return "Null";
    case VarType::Bool:
      return "Boolean";
    case VarType::I4:
      return "Long";
    case VarType::R8:
      return "Double";
    case VarType::Date:
      return "Date";
    case VarType::String:
      return "String";
    case VarType::Object:
      return "Object";
    case VarType::Array:
      return "Variant()";
    case VarType::Missing:
      return "Error";
    case VarType::Variant:
      return "Variant";
  }
  return "Variant";
}

bool operator==(const TVariant& a, const TVariant& b) {
  if (a.Type() != b.Type()) return false;
  // Arrays compare element by element through this same operator. Other types compare their held
  // values, so 2 and 2.0 have different types and are unequal.
  if (a.IsArray()) return a.AsArray() == b.AsArray();
  return a.v_ == b.v_;
}

}  // namespace qv
