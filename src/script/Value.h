// The script engine's own value type and the one module of its coercions.
//
// TValue carries every VBScript type (Empty, Null, Boolean, Byte, Integer,
// Long, Single, Double, Currency, Date, String, Object, Array, Error). Texts
// are UTF-16 (`std::u16string`); strings and arrays are reference counted and
// copied on write, so copying a value is cheap and arrays keep VBScript's
// value semantics. Values cross to the object model as TVariant (ToVariant /
// FromVariant), where texts are UTF-8.
//
// Every failure is an EVbError carrying a VBScript run-time error number
// (13 "Type mismatch", 6 "Overflow", ...). Exceeding a limit of the engine is
// an ELimitError, which scripts cannot catch.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/Object.h"
#include "automation/Variant.h"

namespace qv::script {

using ustring = std::u16string;
using ustring_view = std::u16string_view;

// VarType codes.
enum class VT : std::uint16_t {
  Empty = 0,
  Null = 1,
  Integer = 2,
  Long = 3,
  Single = 4,
  Double = 5,
  Currency = 6,
  Date = 7,
  String = 8,
  Object = 9,
  Error = 10,
  Boolean = 11,
  Byte = 17,
  Array = 8204,  // vbArray + vbVariant
};

// A run-time error of the language (number 1..65535 for the language's own
// errors, a full HRESULT for errors raised by objects).
struct EVbError {
  std::int32_t number = 0;
  std::string description;  // UTF-8
  std::string source;       // UTF-8; empty for the language's own errors
  std::int32_t line = 0, col = 0;  // where it happened (filled in while it propagates)
};

[[noreturn]] void ThrowVb(std::int32_t number, std::string_view detail = {});
// The language's description of an error number ("Type mismatch").
std::string_view VbErrorText(std::int32_t number);

enum class TLimitKind : std::uint8_t { Steps, Time, CallDepth, StringSize, ArraySize, Memory };

struct ELimitError {
  TLimitKind kind;
};

// Memory accounting of the strings and arrays a running engine creates. The
// meter of the running engine is installed per thread (TMeterScope); values
// made outside any engine are not counted.
struct TMeter {
  std::int32_t refs = 1;
  std::int64_t used = 0;
  std::int64_t limit = 0;            // 0: no limit
  std::int64_t maxStringLength = 0;  // in UTF-16 units; 0: no limit
  std::int64_t maxArrayElements = 0;
  void AddRef() { ++refs; }
  void Release() {
    if (--refs == 0) delete this;
  }
  void Charge(std::int64_t bytes);
  void Refund(std::int64_t bytes) { used -= bytes; }
};

TMeter* CurrentMeter();
class TMeterScope {
 public:
  explicit TMeterScope(TMeter* m);
  ~TMeterScope();
  TMeterScope(const TMeterScope&) = delete;
  TMeterScope& operator=(const TMeterScope&) = delete;

 private:
  TMeter* saved_;
};
// ELimitError when a string of `length` units is not allowed.
void CheckStringLength(std::size_t length);
void CheckArrayElements(std::size_t count);
struct TArr;
// Ends one lock taken by ++locks; frees the array when nothing else holds it.
void UnlockArr(TArr* a) noexcept;

struct TStr;
struct TArr;
class TValue;

// Instances of script classes alive in the process; while there are any, a
// value dropping the last reference to an object lets it run Class_Terminate.
extern std::atomic<std::int32_t> gScriptObjects;
void LastReference(TAutoObject* o) noexcept;

class TValue {
 public:
  TValue() noexcept : type_(VT::Empty), i8_(0) {}
  ~TValue() { Drop(); }
  TValue(const TValue& o) noexcept : type_(o.type_), i8_(o.i8_) { Grab(); }
  TValue(TValue&& o) noexcept : type_(o.type_), i8_(o.i8_) { o.type_ = VT::Empty; }
  TValue& operator=(const TValue& o) noexcept {
    if (this != &o) {
      TValue tmp(o);
      swap(tmp);
    }
    return *this;
  }
  [[gnu::always_inline]] TValue& operator=(TValue&& o) noexcept {
    if (this != &o) {
      if (Counted()) {
        // The old value goes after the new one is in place (it may hold
        // what `o` lives in).
        TValue old(std::move(*this));
        type_ = o.type_;
        i8_ = o.i8_;
        o.type_ = VT::Empty;
      } else {
        type_ = o.type_;
        i8_ = o.i8_;
        o.type_ = VT::Empty;
      }
    }
    return *this;
  }
  void swap(TValue& o) noexcept {
    std::swap(type_, o.type_);
    std::swap(i8_, o.i8_);
  }

  // The small types are written as one 64-bit store: a value returned in
  // memory and read back whole right away (every move and copy) must not
  // meet a narrower store it cannot be forwarded from.
  static TValue Null() { return Make(VT::Null); }
  static TValue Bool(bool b) { return TValue(VT::Boolean, b ? 1 : 0); }
  static TValue Byte(std::uint8_t x) { return TValue(VT::Byte, x); }
  static TValue Int(std::int16_t x) { return TValue(VT::Integer, static_cast<std::uint16_t>(x)); }
  static TValue Long(std::int32_t x) { return TValue(VT::Long, static_cast<std::uint32_t>(x)); }
  static TValue Single(float x) { return TValue(VT::Single, std::bit_cast<std::uint32_t>(x)); }
  static TValue Double(double x) { return TValue(VT::Double, std::bit_cast<std::int64_t>(x)); }
  static TValue Currency(std::int64_t scaled) { return TValue(VT::Currency, scaled); }  // value * 10000
  static TValue Date(double d) { return TValue(VT::Date, std::bit_cast<std::int64_t>(d)); }
  static TValue Error(std::int32_t code) { return TValue(VT::Error, static_cast<std::uint32_t>(code)); }
  static TValue Missing() { return Error(static_cast<std::int32_t>(0x80020004)); }
  static TValue Str(ustring_view s);
  static TValue Str(const ustring& s) { return Str(ustring_view(s)); }
  static TValue Str(const char16_t* s) { return Str(ustring_view(s)); }
  // The text of a followed by b, made in one allocation.
  static TValue Concat(ustring_view a, ustring_view b);
  static TValue Object(TAutoObject* o);  // nullptr: Nothing
  static TValue Nothing() { return Object(nullptr); }
  // A new array with the given upper bounds (lower bounds 0); Empty elements.
  static TValue NewArray(const std::vector<std::int32_t>& ubounds, bool fixed = false);
  static TValue ArrayOf(std::vector<TValue> items);

  VT type() const noexcept { return type_; }
  bool IsEmpty() const noexcept { return type_ == VT::Empty; }
  bool IsNull() const noexcept { return type_ == VT::Null; }
  bool IsString() const noexcept { return type_ == VT::String; }
  bool IsObject() const noexcept { return type_ == VT::Object; }
  bool IsArray() const noexcept { return type_ == VT::Array; }
  bool IsMissing() const noexcept {
    return type_ == VT::Error && i4_ == static_cast<std::int32_t>(0x80020004);
  }
  bool IsNumericType() const noexcept;  // Boolean, Byte .. Date

  bool b() const { return b_; }
  std::uint8_t by() const { return by_; }
  std::int16_t i2() const { return i2_; }
  std::int32_t i4() const { return i4_; }
  float r4() const { return r4_; }
  double r8() const { return r8_; }
  std::int64_t cy() const { return i8_; }
  ustring_view str() const;  // only for String
  TAutoObject* obj() const { return o_; }
  TArr* arr() const { return a_; }

  // Mutable array, unshared first.
  TArr& MutableArr();
  // Appends to a String in place (unshared first, size limits checked). The
  // text grows geometrically with realloc, so building a text piece by piece
  // in one variable costs amortised constant time per unit.
  void AppendStr(ustring_view piece);
  // Mutable units of a String, unshared first (same length).
  char16_t* MutableChars();

 private:
  static TValue Make(VT t) { return TValue(t, 0); }
  // The narrow members share the low bytes of the 64-bit one.
  static_assert(std::endian::native == std::endian::little);
  TValue(VT t, std::int64_t bits) noexcept : type_(t), i8_(bits) {}
  void AppendStrSlow(ustring_view piece);
  // 1 to 8 units: two (possibly overlapping) fixed-size moves.
  static void CopyShortUnits(char16_t* d, const char16_t* p, std::size_t n) {
    if (n >= 4) {
      std::uint64_t head, tail;
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 4, 8);
      std::memcpy(d, &head, 8);
      std::memcpy(d + n - 4, &tail, 8);
    } else if (n >= 2) {
      std::uint32_t head, tail;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + n - 2, 4);
      std::memcpy(d, &head, 4);
      std::memcpy(d + n - 2, &tail, 4);
    } else {
      *d = *p;
    }
  }
  // Only strings, objects and arrays hold anything to count.
  bool Counted() const noexcept {
    return type_ == VT::String || type_ == VT::Object || type_ == VT::Array;
  }
  void Grab() noexcept {
    if (Counted()) GrabCounted();
  }
  void Drop() noexcept {
    if (Counted()) DropCounted();
    type_ = VT::Empty;
  }
  void GrabCounted() noexcept;
  void DropCounted() noexcept;

  VT type_;
  union {
    bool b_;
    std::uint8_t by_;
    std::int16_t i2_;
    std::int32_t i4_;
    float r4_;
    double r8_;
    std::int64_t i8_;
    TStr* s_;
    TAutoObject* o_;
    TArr* a_;
  };
};

// A string's units: short texts inline, longer ones in a malloc'd buffer that
// grows with realloc (large blocks are remapped, not copied).
struct TStr {
  std::int32_t refs = 1;
  std::uint32_t len = 0, cap = kInline;
  bool mapped = false;  // data is an anonymous mapping (large texts)
  char16_t* data = inl;
  TMeter* meter = nullptr;
  std::int64_t charged = 0;
  static constexpr std::uint32_t kInline = 12;
  char16_t inl[kInline];
  ustring_view view() const { return {data, len}; }
  // Whether a length is over the meter's string limit.
  bool LengthCapped(std::size_t units) const {
    return meter && meter->maxStringLength > 0 && static_cast<std::int64_t>(units) > meter->maxStringLength;
  }
  void Reserve(std::size_t units);  // capacity for at least `units` (length limits checked by the caller)
  void Recharge();  // after the capacity changed
  ~TStr();
};
inline ustring_view TValue::str() const { return s_->view(); }
inline void TValue::AppendStr(ustring_view piece) {
  // A short piece into room already there: inline, without a call.
  TStr* s = s_;
  const std::size_t n = piece.size(), total = s->len + n;
  if (n - 1 < 8 && s->refs == 1 && total <= s->cap && !s->LengthCapped(total)) {
    CopyShortUnits(s->data + s->len, piece.data(), n);
    s->len = static_cast<std::uint32_t>(total);
    return;
  }
  AppendStrSlow(piece);
}

struct TArr {
  std::int32_t refs = 1;
  std::vector<std::int32_t> ubounds;  // one per dimension; lower bounds are 0
  std::vector<TValue> items;          // first index varies fastest
  bool fixed = false;                 // declared with bounds by Dim: no ReDim
  // Elements passed ByRef to a running call: no ReDim or Erase, and the
  // block outlives its last value until the calls end (see UnlockArr).
  std::int32_t locks = 0;
  TMeter* meter = nullptr;
  std::int64_t charged = 0;
  void Recharge();
  // Element index of the subscripts (error 9 when out of range).
  std::size_t Offset(const TValue* subscripts, std::size_t count) const;
};

// ---- Text ------------------------------------------------------------------

ustring FromUtf8(std::string_view s);
std::string ToUtf8(ustring_view s);
inline ustring U(std::string_view ascii) { return FromUtf8(ascii); }

// Case folding used for text comparison (ASCII, Latin-1, Greek, Cyrillic).
char16_t FoldUpper(char16_t c);
char16_t FoldLower(char16_t c);
int CompareText(ustring_view a, ustring_view b, bool ignoreCase);

// ---- Coercions (EVbError on failure) ---------------------------------------

bool ToBool(const TValue& v);
std::int16_t ToInteger(const TValue& v);
std::int32_t ToLong(const TValue& v);
std::uint8_t ToByte(const TValue& v);
float ToSingle(const TValue& v);
double ToDouble(const TValue& v);
std::int64_t ToCurrency(const TValue& v);
double ToDate(const TValue& v);
ustring ToStr(const TValue& v);
// Number parse of text as the language reads it ("&H1F", " 1.5e3 "); false when not a number.
bool ParseNumber(ustring_view s, double& out);
bool ParseDateText(ustring_view s, double& out);
// The number a value stands for in arithmetic: Empty 0, strings parsed (13 when not numeric).
TValue ToNumeric(const TValue& v);
// Whether IsNumeric would say so.
bool IsNumericValue(const TValue& v);
// Value of an object's default property for a Let or arithmetic (438/13 otherwise).
TValue DefaultValue(const TValue& v);

ustring FormatDouble(double d);
ustring FormatDate(double d);
double RoundHalfEven(double v);
std::int32_t RoundToLong(double v);  // error 6 on overflow

// ---- Operators ---------------------------------------------------------------

enum class BinOp : std::uint8_t {
  Add, Sub, Mul, Div, IntDiv, Mod, Pow, Concat,
  Eq, Ne, Lt, Gt, Le, Ge, Is,
  And, Or, Xor, Eqv, Imp
};

TValue Binary(BinOp op, const TValue& a, const TValue& b, bool aLiteral = false,
              bool bLiteral = false);
TValue Negate(const TValue& v);
TValue Not(const TValue& v);
// -1, 0, 1, or 2 when either is Null (comparison rules of the language).
int Compare(const TValue& a, const TValue& b, bool aLiteral, bool bLiteral, bool textCompare);

// ---- Object model boundary ---------------------------------------------------

TVariant ToVariant(const TValue& v);
TValue FromVariant(const TVariant& v);

std::string_view TypeNameOf(const TValue& v);

// ---- Dates -------------------------------------------------------------------

double DateFromParts(double year, double month, double day);  // DateSerial arithmetic (error 5)
double TimeFromParts(double hour, double minute, double second);
void SplitDate(double d, int& y, int& m, int& day, int& h, int& mi, int& s, int* weekday = nullptr);

}  // namespace qv::script
