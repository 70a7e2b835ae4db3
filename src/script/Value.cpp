#include "script/Value.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <limits>

#include "automation/Dispatch.h"
#include "script/Native.h"

namespace qv::script {

// ---- Errors --------------------------------------------------------------------

std::string_view VbErrorText(std::int32_t n) {
  switch (n) {
    case 5: return "Invalid procedure call or argument";
    case 6: return "Overflow";
    case 7: return "Out of memory";
    case 9: return "Subscript out of range";
    case 10: return "This array is fixed or temporarily locked";
    case 11: return "Division by zero";
    case 13: return "Type mismatch";
    case 14: return "Out of string space";
    case 17: return "Can't perform requested operation";
    case 28: return "Out of stack space";
    case 35: return "Sub or Function not defined";
    case 51: return "Internal error";
    case 70: return "Permission denied";
    case 91: return "Object variable not set";
    case 92: return "For loop not initialized";
    case 94: return "Invalid use of Null";
    case 424: return "Object required";
    case 429: return "ActiveX component can't create object";
    case 438: return "Object doesn't support this property or method";
    case 450: return "Wrong number of arguments or invalid property assignment";
    case 451: return "Object not a collection";
    case 457: return "This key is already associated with an element of this collection";
    case 500: return "Variable is undefined";
    case 501: return "Illegal assignment";
    case 506: return "Class not defined";
    case 5017: return "Syntax error in regular expression";
    case 32811: return "Element not found";
    // Compilation errors.
    case 1001: return "Out of memory";
    case 1002: return "Syntax error";
    case 1003: return "Expected ':'";
    case 1005: return "Expected '('";
    case 1006: return "Expected ')'";
    case 1007: return "Expected ']'";
    case 1010: return "Expected identifier";
    case 1011: return "Expected '='";
    case 1012: return "Expected 'If'";
    case 1013: return "Expected 'To'";
    case 1014: return "Expected 'End'";
    case 1015: return "Expected 'Function'";
    case 1016: return "Expected 'Sub'";
    case 1017: return "Expected 'Then'";
    case 1018: return "Expected 'Wend'";
    case 1019: return "Expected 'Loop'";
    case 1020: return "Expected 'Next'";
    case 1021: return "Expected 'Case'";
    case 1022: return "Expected 'Select'";
    case 1023: return "Expected expression";
    case 1024: return "Expected statement";
    case 1025: return "Expected end of statement";
    case 1026: return "Expected integer constant";
    case 1027: return "Expected 'While' or 'Until'";
    case 1028: return "Expected 'While', 'Until' or end of statement";
    case 1029: return "Expected 'With'";
    case 1030: return "Identifier too long";
    case 1031: return "Invalid number";
    case 1032: return "Invalid character";
    case 1033: return "Unterminated string constant";
    case 1034: return "Unterminated comment";
    case 1037: return "Invalid use of 'Me' keyword";
    case 1038: return "'loop' without 'do'";
    case 1039: return "Invalid 'exit' statement";
    case 1040: return "Invalid 'for' loop control variable";
    case 1041: return "Name redefined";
    case 1042: return "Must be first statement on the line";
    case 1044: return "Cannot use parentheses when calling a Sub";
    case 1045: return "Expected literal constant";
    case 1046: return "Expected 'In'";
    case 1047: return "Expected 'Class'";
    case 1048: return "Must be defined inside a Class";
    case 1049: return "Expected Let or Set or Get in property declaration";
    case 1050: return "Expected 'Property'";
    case 1051: return "Number of arguments must be consistent across properties specification";
    case 1052: return "Cannot have multiple default property/method in a Class";
    case 1053: return "Class initialize or terminate do not have arguments";
    case 1054: return "Property set or let must have at least one argument";
    case 1057: return "'Default' specification must also specify 'Public'";
    case 1058: return "'Default' specification can only be on Property Get";
    default: return "Unknown runtime error";
  }
}

void ThrowVb(std::int32_t number, std::string_view detail) {
  EVbError e;
  e.number = number;
  e.description = std::string(VbErrorText(number));
  if (!detail.empty()) e.description += ": '" + std::string(detail) + "'";
  throw e;
}

// ---- Meter -------------------------------------------------------------------------

namespace {
// The library is linked, not loaded later: the fast TLS model is safe.
__attribute__((tls_model("initial-exec"))) thread_local TMeter* tMeter = nullptr;
}

void TMeter::Charge(std::int64_t bytes) {
  used += bytes;
  if (limit > 0 && used > limit) throw ELimitError{TLimitKind::Memory};
}

TMeter* CurrentMeter() { return tMeter; }

std::atomic<std::int32_t> gScriptObjects{0};
TMeterScope::TMeterScope(TMeter* m) : saved_(tMeter) { tMeter = m; }
TMeterScope::~TMeterScope() { tMeter = saved_; }

void CheckStringLength(std::size_t length) {
  TMeter* m = tMeter;
  if (m && m->maxStringLength > 0 && static_cast<std::int64_t>(length) > m->maxStringLength)
    throw ELimitError{TLimitKind::StringSize};
  if (length > 0x3FFFFFFF) ThrowVb(14);
}

void CheckArrayElements(std::size_t count) {
  TMeter* m = tMeter;
  if (m && m->maxArrayElements > 0 && static_cast<std::int64_t>(count) > m->maxArrayElements)
    throw ELimitError{TLimitKind::ArraySize};
  if (count > 0x0FFFFFFF) ThrowVb(7);
}

namespace {
std::int64_t StrBytes(std::size_t cap) {
  return static_cast<std::int64_t>(cap <= TStr::kInline ? 0 : cap) * 2 + static_cast<std::int64_t>(sizeof(TStr));
}
std::int64_t ArrBytes(const TArr& a) {
  return static_cast<std::int64_t>(a.items.capacity() * sizeof(TValue) + sizeof(TArr));
}

void FreeStr(TStr* s) noexcept {
  if (s->meter) {
    s->meter->Refund(s->charged);
    s->meter->Release();
  }
  delete s;
}
// Arrays can nest arbitrarily deep (a = Array(a) in a loop): they are freed
// one after the other, not by recursion.
void FreeArr(TArr* a) noexcept {
  thread_local std::vector<TArr*> pending;
  thread_local bool draining = false;
  pending.push_back(a);
  if (draining) return;
  draining = true;
  while (!pending.empty()) {
    TArr* x = pending.back();
    pending.pop_back();
    if (x->meter) {
      x->meter->Refund(x->charged);
      x->meter->Release();
    }
    delete x;  // may queue the arrays it held
  }
  draining = false;
}

// A string of `len` units (contents to be filled in by the caller).
TStr* NewStr(std::size_t len) {
  TMeter* m = tMeter;
  std::int64_t bytes = 0;
  if (m) {
    CheckStringLength(len);
    bytes = StrBytes(len);
    m->Charge(bytes);  // counted before the allocation, so a refusal leaks nothing
  } else if (len > 0x3FFFFFFF) {
    ThrowVb(14);
  }
  TStr* s = new TStr;
  if (len > TStr::kInline) {
    s->data = static_cast<char16_t*>(std::malloc(len * sizeof(char16_t)));
    if (!s->data) {
      s->data = s->inl;
      if (m) m->Refund(bytes);
      delete s;
      ThrowVb(7);
    }
    s->cap = static_cast<std::uint32_t>(len);
  }
  s->len = static_cast<std::uint32_t>(len);
  if (m) {
    s->meter = m;
    m->AddRef();
    s->charged = bytes;
  }
  return s;
}

TArr* NewArr() {
  TArr* a = new TArr;
  if (TMeter* m = tMeter) {
    a->meter = m;
    m->AddRef();
  }
  return a;
}
}  // namespace

TStr::~TStr() {
  if (mapped) munmap(data, static_cast<std::size_t>(cap) * sizeof(char16_t));
  else if (data != inl) std::free(data);
}

void TStr::Reserve(std::size_t units) {
  if (units <= cap) return;
  std::size_t want = std::max<std::size_t>(units, static_cast<std::size_t>(cap) * 2);
  want = std::min<std::size_t>(std::max(want, units), 0x3FFFFFFF + static_cast<std::size_t>(0));
  if (meter && meter->limit > 0) {
    // Do not overshoot the memory limit by the growth reserve alone.
    std::int64_t room = meter->limit - meter->used + charged - static_cast<std::int64_t>(sizeof(TStr));
    if (room > 0 && static_cast<std::int64_t>(want) * 2 > room)
      want = std::max<std::size_t>(units, static_cast<std::size_t>(room / 2));
  }
  // Large texts live in their own mapping, which mremap grows without
  // copying; smaller ones in the heap.
  constexpr std::size_t kMapUnits = 64 << 10;
  const std::size_t page = 4096 / sizeof(char16_t);
  if (want >= kMapUnits) want = (want + page - 1) / page * page;
  if (meter) meter->Charge(StrBytes(want) - charged);  // before the allocation
  void* p;
  if (want >= kMapUnits) {
    // The pages are populated at once: a text that grows fills them anyway,
    // and one populate costs far less than a fault per page.
    if (mapped) {
      const std::size_t old = static_cast<std::size_t>(cap) * sizeof(char16_t);
      p = mremap(data, old, want * sizeof(char16_t), MREMAP_MAYMOVE);
      if (p != MAP_FAILED) madvise(static_cast<char*>(p) + old, want * sizeof(char16_t) - old, MADV_POPULATE_WRITE);
    } else {
      p = mmap(nullptr, want * sizeof(char16_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
               -1, 0);
      if (p != MAP_FAILED) {
        std::memcpy(p, data, len * sizeof(char16_t));
        if (data != inl) std::free(data);
      }
    }
    if (p == MAP_FAILED) p = nullptr;
    else mapped = true;
  } else {
    p = data == inl ? std::malloc(want * sizeof(char16_t)) : std::realloc(data, want * sizeof(char16_t));
    if (p && data == inl) std::memcpy(p, inl, len * sizeof(char16_t));
  }
  if (!p) {
    if (meter) meter->Refund(StrBytes(want) - charged);
    ThrowVb(7);
  }
  data = static_cast<char16_t*>(p);
  cap = static_cast<std::uint32_t>(want);
  if (meter) charged = StrBytes(want);
}

void TStr::Recharge() {
  if (!meter) return;
  std::int64_t now = StrBytes(cap);
  std::int64_t delta = now - charged;
  charged = now;
  meter->Charge(delta);
}

void TArr::Recharge() {
  if (!meter) return;
  std::int64_t now = ArrBytes(*this);
  std::int64_t delta = now - charged;
  charged = now;
  meter->Charge(delta);
}

std::size_t TArr::Offset(const TValue* subs, std::size_t count) const {
  if (count == 0 || count != ubounds.size()) ThrowVb(9);
  std::size_t offset = 0, mult = 1;
  for (std::size_t d = 0; d < count; ++d) {
    std::int32_t i = ToLong(subs[d]);
    if (i < 0 || i > ubounds[d]) ThrowVb(9);
    offset += static_cast<std::size_t>(i) * mult;
    mult *= static_cast<std::size_t>(ubounds[d]) + 1;
  }
  if (offset >= items.size()) ThrowVb(9);
  return offset;
}

// ---- TValue -------------------------------------------------------------------------

void TValue::GrabCounted() noexcept {
  switch (type_) {
    case VT::String: ++s_->refs; break;
    case VT::Object: if (o_) o_->AddRef(); break;
    case VT::Array: ++a_->refs; break;
    default: break;
  }
}

void TValue::DropCounted() noexcept {
  switch (type_) {
    case VT::String: if (--s_->refs == 0) FreeStr(s_); break;
    case VT::Object:
      if (o_) {
        if (gScriptObjects.load(std::memory_order_relaxed) > 0 && o_->RefCount() == 1) LastReference(o_);
        o_->Release();
      }
      break;
    case VT::Array: if (--a_->refs == 0 && a_->locks == 0) FreeArr(a_); break;
    default: break;
  }
}

TValue TValue::Str(ustring_view s) {
  TStr* box = NewStr(s.size());
  if (!s.empty()) std::memcpy(box->data, s.data(), s.size() * sizeof(char16_t));
  TValue v = Make(VT::String);
  v.s_ = box;
  return v;
}

TValue TValue::Concat(ustring_view a, ustring_view b) {
  CheckStringLength(a.size() + b.size());
  TStr* box = NewStr(a.size() + b.size());
  if (!a.empty()) std::memcpy(box->data, a.data(), a.size() * sizeof(char16_t));
  if (!b.empty()) std::memcpy(box->data + a.size(), b.data(), b.size() * sizeof(char16_t));
  TValue v = Make(VT::String);
  v.s_ = box;
  return v;
}

TValue TValue::Object(TAutoObject* o) {
  TValue v = Make(VT::Object);
  v.o_ = o;
  if (o) o->AddRef();
  return v;
}

TValue TValue::NewArray(const std::vector<std::int32_t>& ubounds, bool fixed) {
  std::size_t n = 1;
  for (std::int32_t u : ubounds) {
    if (u < -1) ThrowVb(9);
    n *= static_cast<std::size_t>(u) + 1;
    CheckArrayElements(n);
  }
  if (ubounds.empty()) n = 0;
  TArr* a = NewArr();
  TValue v = Make(VT::Array);
  v.a_ = a;  // owned from here on
  a->ubounds = ubounds;
  a->fixed = fixed;
  a->items.resize(n);
  a->Recharge();
  return v;
}

TValue TValue::ArrayOf(std::vector<TValue> items) {
  CheckArrayElements(items.size());
  TArr* a = NewArr();
  TValue v = Make(VT::Array);
  v.a_ = a;
  a->ubounds = {static_cast<std::int32_t>(items.size()) - 1};
  a->items = std::move(items);
  a->Recharge();
  return v;
}

bool TValue::IsNumericType() const noexcept {
  switch (type_) {
    case VT::Boolean: case VT::Byte: case VT::Integer: case VT::Long: case VT::Single:
    case VT::Double: case VT::Currency: case VT::Date:
      return true;
    default:
      return false;
  }
}

char16_t* TValue::MutableChars() {
  if (s_->refs > 1) {
    TValue copy = Str(s_->view());
    swap(copy);
  }
  return s_->data;
}

void TValue::AppendStrSlow(ustring_view piece) {
  const std::size_t len = s_->len, total = len + piece.size();
  // The text's own meter carries the limits (no thread-local look-up).
  if (TMeter* m = s_->meter; m && m->maxStringLength > 0 && static_cast<std::int64_t>(total) > m->maxStringLength)
    throw ELimitError{TLimitKind::StringSize};
  if (total > 0x3FFFFFFF) ThrowVb(14);
  if (s_->refs > 1) {
    // Shared: a new text with room to grow, the old one left to its owners.
    TValue grown = Str(s_->view());
    grown.s_->Reserve(std::max<std::size_t>(total, len * 2));
    swap(grown);
  } else if (total > s_->cap) {
    s_->Reserve(total);
  }
  if (!piece.empty()) std::memcpy(s_->data + len, piece.data(), piece.size() * sizeof(char16_t));
  s_->len = static_cast<std::uint32_t>(total);
}

void UnlockArr(TArr* a) noexcept {
  if (--a->locks == 0 && a->refs == 0) FreeArr(a);
}

TArr& TValue::MutableArr() {
  if (a_->refs > 1) {
    if (a_->locks > 0) ThrowVb(10);
    CheckArrayElements(a_->items.size());
    TArr* copy = NewArr();
    copy->ubounds = a_->ubounds;
    copy->items = a_->items;
    copy->fixed = a_->fixed;
    --a_->refs;
    a_ = copy;
    a_->Recharge();
  }
  return *a_;
}

// ---- Text ----------------------------------------------------------------------------

ustring FromUtf8(std::string_view s) {
  ustring out;
  out.reserve(s.size());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    std::uint32_t cp = len == 4 ? (c & 0x07u) : len == 3 ? (c & 0x0Fu) : (c & 0x1Fu);
    bool ok = len > 0 && c < 0xF5 && i + static_cast<std::size_t>(len) <= n;
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    if (ok) {
      static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string ToUtf8(ustring_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

char16_t FoldUpper(char16_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 32) : c;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) ||
      (c >= 0x430 && c <= 0x44F))
    return static_cast<char16_t>(c - 32);
  if (c == 0xFF) return 0x178;
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
    return (c & 1) ? static_cast<char16_t>(c - 1) : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
    return (c & 1) ? c : static_cast<char16_t>(c - 1);
  return c;
}

char16_t FoldLower(char16_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 32) : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F))
    return static_cast<char16_t>(c + 32);
  if (c == 0x178) return 0xFF;
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
    return (c & 1) ? c : static_cast<char16_t>(c + 1);
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
    return (c & 1) ? static_cast<char16_t>(c + 1) : c;
  return c;
}

int CompareText(ustring_view a, ustring_view b, bool ignoreCase) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char16_t x = a[i], y = b[i];
    if (ignoreCase) {
      x = FoldLower(x);
      y = FoldLower(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// ---- Numbers ------------------------------------------------------------------------------

double RoundHalfEven(double v) {
  double f = std::floor(v);
  double diff = v - f;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(f, 2.0) != 0)) f += 1;
  return f;
}

std::int32_t RoundToLong(double v) {
  if (std::isnan(v)) ThrowVb(6);
  double f = RoundHalfEven(v);
  if (!(f >= -2147483648.0 && f <= 2147483647.0)) ThrowVb(6);
  return static_cast<std::int32_t>(f);
}

namespace {

bool IsSpace(char16_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0x3000 || c == 0xA0; }

ustring_view TrimView(ustring_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool ParseRadix(ustring_view s, int radix, double& out) {
  if (s.empty() || s.size() > 32) return false;
  std::uint64_t v = 0;
  for (char16_t c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (d >= radix) return false;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull) return false;
  }
  if (v <= 0xFFFF && (radix == 16 ? s.size() <= 4 : v <= 0xFFFF))
    out = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
  else
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return true;
}

}  // namespace

bool ParseNumber(ustring_view text, double& out) {
  ustring_view s = TrimView(text);
  if (s.size() > 2 && s[0] == '&' && (s[1] == 'H' || s[1] == 'h')) return ParseRadix(s.substr(2), 16, out);
  if (s.size() > 2 && s[0] == '&' && (s[1] == 'O' || s[1] == 'o')) return ParseRadix(s.substr(2), 8, out);
  if (s.empty() || s.size() > 400) return false;
  std::string narrow;
  narrow.reserve(s.size());
  std::size_t i = 0;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') {
    negative = s[i] == '-';
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
  }
  bool digits = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') narrow.push_back(static_cast<char>(s[i++])), digits = true;
  if (i < s.size() && s[i] == '.') {
    narrow.push_back('.');
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') narrow.push_back(static_cast<char>(s[i++])), digits = true;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E' || s[i] == 'd' || s[i] == 'D')) {
    narrow.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) narrow.push_back(static_cast<char>(s[i++]));
    bool expDigits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') narrow.push_back(static_cast<char>(s[i++])), expDigits = true;
    if (!expDigits) return false;
  }
  if (i != s.size()) return false;
  double v = 0;
  auto [p, ec] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as 0; overflow is not a number we can hold.
    if (narrow.find('e') != std::string::npos && narrow.find("e-") != std::string::npos) v = 0;
    else return false;
  } else if (ec != std::errc() || p != narrow.data() + narrow.size()) {
    return false;
  }
  out = negative ? -v : v;
  return true;
}

ustring FormatDouble(double d) {
  if (d == 0) return u"0";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.15G", d);
  return U(buf);
}

namespace {
ustring FormatSingle(float f) {
  if (f == 0) return u"0";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.7G", static_cast<double>(f));
  return U(buf);
}

ustring FormatCurrency(std::int64_t c) {
  bool neg = c < 0;
  unsigned long long u = neg ? 0ull - static_cast<unsigned long long>(c) : static_cast<unsigned long long>(c);
  std::string s = std::to_string(u / 10000);
  unsigned long long frac = u % 10000;
  if (frac) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04llu", frac);
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return U((neg ? "-" : "") + s);
}
}  // namespace

// ---- Dates -----------------------------------------------------------------------------------

namespace {
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 25569;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z -= 25569;
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

constexpr double kMinDate = -657434.0;   // 100-01-01
constexpr double kMaxDate = 2958465.99999;  // 9999-12-31 23:59:59

void CheckDate(double d) {
  if (!(d >= kMinDate && d < 2958466.0)) ThrowVb(5);
}
}  // namespace

void SplitDate(double d, int& y, int& m, int& day, int& h, int& mi, int& s, int* weekday) {
  if (!(std::fabs(d) < 1e9)) ThrowVb(5);
  // Negative dates count days back, their fraction is still the time of day.
  double whole = std::trunc(d);
  double frac = std::fabs(d - whole);
  std::int64_t secs = static_cast<std::int64_t>(std::llround(frac * 86400.0));
  std::int64_t days = static_cast<std::int64_t>(whole);
  if (secs >= 86400) {
    secs -= 86400;
    days += d < 0 ? -1 : 1;
  }
  CivilFromDays(days, y, m, day);
  h = static_cast<int>(secs / 3600);
  mi = static_cast<int>(secs / 60 % 60);
  s = static_cast<int>(secs % 60);
  if (weekday) *weekday = static_cast<int>(((days + 6) % 7 + 7) % 7) + 1;  // 1 = Sunday; day 0 is a Saturday
}

double DateFromParts(double year, double month, double day) {
  if (std::isnan(year) || std::isnan(month) || std::isnan(day) || std::fabs(year) > 1e6 ||
      std::fabs(month) > 1e7 || std::fabs(day) > 1e8)
    ThrowVb(5);
  std::int64_t y = static_cast<std::int64_t>(year), mo = static_cast<std::int64_t>(month);
  if (y >= 0 && y < 30) y += 2000;
  else if (y >= 30 && y < 100) y += 1900;
  y += (mo - 1 >= 0 ? (mo - 1) / 12 : -((12 - mo) / 12));
  mo = ((mo - 1) % 12 + 12) % 12 + 1;
  double r = static_cast<double>(DaysFromCivil(y, static_cast<int>(mo), 1)) +
             static_cast<double>(static_cast<std::int64_t>(day) - 1);
  CheckDate(r);
  return r;
}

double TimeFromParts(double hour, double minute, double second) {
  double secs = std::trunc(hour) * 3600 + std::trunc(minute) * 60 + std::trunc(second);
  if (std::isnan(secs) || std::fabs(secs) > 1e12) ThrowVb(5);
  double days = secs / 86400.0;
  // A negative time counts back from midnight of day 0: day -1 at 23:00 is
  // -1.958333 (the whole part is the day, the fraction the time of day).
  if (days < 0) {
    double whole = std::floor(days);
    double frac = days - whole;
    days = whole - frac;
  }
  return days;
}

ustring FormatDate(double d) {
  int y, m, day, h, mi, s;
  SplitDate(d, y, m, day, h, mi, s);
  char buf[64];
  double whole = std::trunc(d);
  bool hasTime = h || mi || s;
  if (whole == 0 && d >= 0 && d < 1) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, mi, s);
  } else if (!hasTime) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, day);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, day, h, mi, s);
  }
  return U(buf);
}

namespace {
bool ReadInt(ustring_view& s, int maxDigits, int& out) {
  int n = 0;
  out = 0;
  while (!s.empty() && s[0] >= '0' && s[0] <= '9' && n < maxDigits) {
    out = out * 10 + (s[0] - '0');
    s.remove_prefix(1);
    ++n;
  }
  return n > 0;
}

void SkipSpaces(ustring_view& s) {
  while (!s.empty() && IsSpace(s[0])) s.remove_prefix(1);
}

// "h:nn[:ss] [AM|PM]"; false when malformed.
bool ReadTime(ustring_view& s, double& out) {
  int h, mi, sec = 0;
  if (!ReadInt(s, 2, h) || s.empty() || s[0] != ':') return false;
  s.remove_prefix(1);
  if (!ReadInt(s, 2, mi)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!ReadInt(s, 2, sec)) return false;
  }
  SkipSpaces(s);
  if (s.size() >= 2 && (s[1] == 'M' || s[1] == 'm') &&
      (s[0] == 'A' || s[0] == 'a' || s[0] == 'P' || s[0] == 'p')) {
    if (h < 1 || h > 12) return false;
    bool pm = s[0] == 'P' || s[0] == 'p';
    h = (h % 12) + (pm ? 12 : 0);
    s.remove_prefix(2);
  }
  if (h > 23 || mi > 59 || sec > 59) return false;
  out = (h * 3600 + mi * 60 + sec) / 86400.0;
  return true;
}
}  // namespace

bool ParseDateText(ustring_view text, double& out) {
  ustring_view s = TrimView(text);
  if (s.empty()) return false;
  ustring_view probe = s;
  int a = 0;
  if (!ReadInt(probe, 4, a)) return false;
  double date = 0, time = 0;
  bool haveDate = false;
  if (!probe.empty() && probe[0] == ':') {
    if (!ReadTime(s, time)) return false;
  } else if (!probe.empty() && (probe[0] == '-' || probe[0] == '/' || probe[0] == '.')) {
    char16_t sep = probe[0];
    probe.remove_prefix(1);
    int b = 0, c = 0;
    if (!ReadInt(probe, 2, b) || probe.empty() || probe[0] != sep) return false;
    probe.remove_prefix(1);
    ustring_view beforeC = probe;
    if (!ReadInt(probe, 4, c)) return false;
    int y, m, d;
    const bool yearLast = (probe.data() - beforeC.data()) >= 3 || (a <= 12 && a >= 1 && sep == '/' && (probe.data() - beforeC.data()) == 2 && c > 31);
    if (yearLast) {
      y = c, m = a, d = b;  // m/d/yyyy
    } else {
      y = a, m = b, d = c;  // yyyy-mm-dd
    }
    if (y < 30) y += 2000;
    else if (y < 100) y += 1900;
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
    if (m == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return false;
    if (y < 100 || y > 9999) return false;
    date = static_cast<double>(DaysFromCivil(y, m, d));
    haveDate = true;
    s = probe;
    SkipSpaces(s);
    if (!s.empty() && (s[0] == 'T' || s[0] == 't')) s.remove_prefix(1);
    if (!s.empty() && !ReadTime(s, time)) return false;
  } else {
    return false;
  }
  SkipSpaces(s);
  if (!s.empty()) return false;
  out = haveDate ? (date >= 0 ? date + time : date - time) : time;
  return true;
}

// ---- Coercions -------------------------------------------------------------------------------

TValue DefaultValue(const TValue& v) {
  if (!v.IsObject()) return v;
  TAutoObject* o = v.obj();
  if (!o) ThrowVb(91);
  if (auto* n = dynamic_cast<TNativeObject*>(o)) {
    std::int32_t id = n->DefaultMember();
    if (id < 0) ThrowVb(438);
    TValue r = n->Invoke(id, TMemberKind::Get, {});
    if (r.IsObject()) ThrowVb(438);
    return r;
  }
  if (o->Interface().Find(0, TMemberKind::Get)) {
    TValue r;
    try {
      r = FromVariant(InvokeDispId(*o, 0, TMemberKind::Get));
    } catch (const EQuorvexError& e) {
      throw EVbError{e.code(), e.message(), e.source()};
    }
    if (r.IsObject()) ThrowVb(438);
    return r;
  }
  ThrowVb(438);
}

double ToDouble(const TValue& v) {
  switch (v.type()) {
    case VT::Empty: return 0;
    case VT::Null: ThrowVb(94);
    case VT::Boolean: return v.b() ? -1 : 0;
    case VT::Byte: return v.by();
    case VT::Integer: return v.i2();
    case VT::Long: return v.i4();
    case VT::Single: return v.r4();
    case VT::Double: case VT::Date: return v.r8();
    case VT::Currency: return static_cast<double>(v.cy()) / 10000.0;
    case VT::String: {
      double d;
      if (!ParseNumber(v.str(), d)) ThrowVb(13);
      return d;
    }
    case VT::Object: return ToDouble(DefaultValue(v));
    default: ThrowVb(13);
  }
}

std::int32_t ToLong(const TValue& v) {
  switch (v.type()) {
    case VT::Boolean: return v.b() ? -1 : 0;
    case VT::Byte: return v.by();
    case VT::Integer: return v.i2();
    case VT::Long: return v.i4();
    case VT::Empty: return 0;
    default: return RoundToLong(ToDouble(v));
  }
}

std::int16_t ToInteger(const TValue& v) {
  std::int32_t l = ToLong(v);
  if (l < -32768 || l > 32767) ThrowVb(6);
  return static_cast<std::int16_t>(l);
}

std::uint8_t ToByte(const TValue& v) {
  std::int32_t l = ToLong(v);
  if (l < 0 || l > 255) ThrowVb(6);
  return static_cast<std::uint8_t>(l);
}

float ToSingle(const TValue& v) {
  double d = ToDouble(v);
  if (std::fabs(d) > 3.402823466e38) ThrowVb(6);
  return static_cast<float>(d);
}

std::int64_t ToCurrency(const TValue& v) {
  if (v.type() == VT::Currency) return v.cy();
  double d = ToDouble(v) * 10000.0;
  if (!(std::fabs(d) < 9.2233720368547e18)) ThrowVb(6);
  return static_cast<std::int64_t>(RoundHalfEven(d));
}

double ToDate(const TValue& v) {
  double d;
  if (v.IsString()) {
    if (ParseDateText(v.str(), d)) return d;
    if (!ParseNumber(v.str(), d)) ThrowVb(13);
  } else {
    d = ToDouble(v);
  }
  if (!(d >= kMinDate && d <= kMaxDate)) ThrowVb(6);
  return d;
}

bool ToBool(const TValue& v) {
  switch (v.type()) {
    case VT::Boolean: return v.b();
    case VT::String: {
      ustring_view s = TrimView(v.str());
      if (CompareText(s, u"true", true) == 0) return true;
      if (CompareText(s, u"false", true) == 0) return false;
      double d;
      if (!ParseNumber(s, d)) ThrowVb(13);
      return d != 0;
    }
    case VT::Null: ThrowVb(94);
    default: return ToDouble(v) != 0;
  }
}

namespace {
ustring IntText(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return ustring(buf, r.ptr);
}
}  // namespace

ustring ToStr(const TValue& v) {
  switch (v.type()) {
    case VT::Empty: return {};
    case VT::Null: ThrowVb(94);
    case VT::Boolean: return v.b() ? u"True" : u"False";
    case VT::Byte: return IntText(v.by());
    case VT::Integer: return IntText(v.i2());
    case VT::Long: return IntText(v.i4());
    case VT::Single: return FormatSingle(v.r4());
    case VT::Double: return FormatDouble(v.r8());
    case VT::Currency: return FormatCurrency(v.cy());
    case VT::Date: return FormatDate(v.r8());
    case VT::String: return ustring(v.str());
    case VT::Object: return ToStr(DefaultValue(v));
    case VT::Error: return U("Error " + std::to_string(v.i4()));
    default: ThrowVb(13);
  }
}

bool IsNumericValue(const TValue& v) {
  switch (v.type()) {
    case VT::Empty: case VT::Boolean: case VT::Byte: case VT::Integer: case VT::Long:
    case VT::Single: case VT::Double: case VT::Currency:
      return true;
    case VT::String: {
      double d;
      return ParseNumber(v.str(), d);
    }
    default:
      return false;
  }
}

TValue ToNumeric(const TValue& v) {
  switch (v.type()) {
    case VT::Empty: return TValue::Int(0);
    case VT::String: {
      double d;
      if (!ParseNumber(v.str(), d)) ThrowVb(13);
      return TValue::Double(d);
    }
    case VT::Object: return ToNumeric(DefaultValue(v));
    case VT::Array: case VT::Error: ThrowVb(13);
    default: return v;
  }
}

// ---- Operators -------------------------------------------------------------------------------

namespace {

// Rank of a numeric type for arithmetic promotion.
int Rank(VT t) {
  switch (t) {
    case VT::Empty: return 0;
    case VT::Byte: return 1;
    case VT::Boolean: case VT::Integer: return 2;
    case VT::Long: return 3;
    case VT::Single: return 4;
    case VT::Double: return 5;
    case VT::Currency: return 6;
    case VT::Date: return 7;
    default: return 5;
  }
}

std::int64_t IntOf(const TValue& v) {
  switch (v.type()) {
    case VT::Boolean: return v.b() ? -1 : 0;
    case VT::Byte: return v.by();
    case VT::Integer: return v.i2();
    case VT::Long: return v.i4();
    default: return 0;
  }
}

TValue FitInteger(std::int64_t r, int rank) {
  if (rank <= 1 && r >= 0 && r <= 255) return TValue::Byte(static_cast<std::uint8_t>(r));
  if (rank <= 2 && r >= -32768 && r <= 32767) return TValue::Int(static_cast<std::int16_t>(r));
  if (r >= INT32_MIN && r <= INT32_MAX) return TValue::Long(static_cast<std::int32_t>(r));
  return TValue::Double(static_cast<double>(r));
}

TValue CheckedDouble(double d) {
  if (std::isinf(d)) ThrowVb(6);
  if (std::isnan(d)) ThrowVb(6);
  return TValue::Double(d);
}

TValue Arith(BinOp op, const TValue& x, const TValue& y) {
  TValue a = ToNumeric(x), b = ToNumeric(y);
  int ra = Rank(a.type()), rb = Rank(b.type());
  int r = std::max(ra, rb);
  if (r == 0) r = 2;  // Empty with Empty: Integer
  if (r <= 3) {
    std::int64_t p = IntOf(a), q = IntOf(b), v = 0;
    switch (op) {
      case BinOp::Add: v = p + q; break;
      case BinOp::Sub: v = p - q; break;
      default: v = p * q; break;
    }
    return FitInteger(v, r == 1 && (ra == 1 || ra == 0) && (rb == 1 || rb == 0) ? 1 : r);
  }
  if (r == 6 && ra != 5 && rb != 5 && ra != 4 && rb != 4 && ra != 7 && rb != 7) {
    __int128 p = ToCurrency(a), q = ToCurrency(b), v = 0;
    switch (op) {
      case BinOp::Add: v = p + q; break;
      case BinOp::Sub: v = p - q; break;
      default: v = p * q / 10000; break;
    }
    if (v > INT64_MAX || v < INT64_MIN) ThrowVb(6);
    return TValue::Currency(static_cast<std::int64_t>(v));
  }
  double p = ToDouble(a), q = ToDouble(b), v = 0;
  switch (op) {
    case BinOp::Add: v = p + q; break;
    case BinOp::Sub: v = p - q; break;
    default: v = p * q; break;
  }
  if (r == 7 && op != BinOp::Mul) {
    if (op == BinOp::Sub && ra == 7 && rb == 7) return CheckedDouble(v);
    if (!(v >= kMinDate && v <= kMaxDate)) ThrowVb(6);
    return TValue::Date(v);
  }
  if (r == 4 && ra != 6 && rb != 6) {
    if (std::fabs(v) <= 3.402823466e38) return TValue::Single(static_cast<float>(v));
  }
  return CheckedDouble(v);
}

struct TLogic {
  bool null = false, isBool = false;
  std::int32_t value = 0;
  int width = 2;  // 1 Byte, 2 Integer, 3 Long
};

TLogic LogicOf(const TValue& v) {
  TLogic l;
  switch (v.type()) {
    case VT::Null: l.null = true; break;
    case VT::Boolean: l.isBool = true; l.value = v.b() ? -1 : 0; break;
    case VT::Empty: l.value = 0; break;
    case VT::Byte: l.value = v.by(); l.width = 1; break;
    case VT::Integer: l.value = v.i2(); break;
    case VT::Long: l.value = v.i4(); l.width = 3; break;
    case VT::String: {
      ustring_view s = TrimView(v.str());
      if (CompareText(s, u"true", true) == 0) { l.isBool = true; l.value = -1; break; }
      if (CompareText(s, u"false", true) == 0) { l.isBool = true; l.value = 0; break; }
      l.value = RoundToLong(ToDouble(v));
      l.width = 3;
      break;
    }
    case VT::Object: return LogicOf(DefaultValue(v));
    default: l.value = ToLong(v); l.width = 3; break;
  }
  return l;
}

TValue LogicResult(std::int32_t v, const TLogic& a, const TLogic& b) {
  if (a.isBool && b.isBool) return TValue::Bool(v != 0);
  int w = std::max(a.isBool ? 2 : a.width, b.isBool ? 2 : b.width);
  if (w == 1) return TValue::Byte(static_cast<std::uint8_t>(v));
  if (w == 2) return TValue::Int(static_cast<std::int16_t>(v));
  return TValue::Long(v);
}

TValue Logic(BinOp op, const TValue& x, const TValue& y) {
  TLogic a = LogicOf(x), b = LogicOf(y);
  if (a.null || b.null) {
    if (a.null && b.null) return TValue::Null();
    const TLogic& o = a.null ? b : a;
    switch (op) {
      case BinOp::And:
        if (o.value == 0) return o.isBool ? TValue::Bool(false) : LogicResult(0, o, o);
        return TValue::Null();
      case BinOp::Or:
        if (o.value == -1) return o.isBool ? TValue::Bool(true) : LogicResult(-1, o, o);
        return TValue::Null();
      case BinOp::Imp:
        if (a.null && o.value == -1) return o.isBool ? TValue::Bool(true) : LogicResult(-1, o, o);
        if (b.null && o.value == 0) return o.isBool ? TValue::Bool(true) : LogicResult(-1, o, o);
        return TValue::Null();
      default:
        return TValue::Null();
    }
  }
  std::int32_t p = a.value, q = b.value, v = 0;
  switch (op) {
    case BinOp::And: v = p & q; break;
    case BinOp::Or: v = p | q; break;
    case BinOp::Xor: v = p ^ q; break;
    case BinOp::Eqv: v = ~(p ^ q); break;
    default: v = (~p) | q; break;
  }
  if (a.width == 1 && b.width == 1) v &= 0xFF;
  return LogicResult(v, a, b);
}

int Sign(double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

int CompareNumbers(const TValue& a, const TValue& b) {
  if (a.type() != VT::Double && a.type() != VT::Single && a.type() != VT::Date &&
      a.type() != VT::Currency && b.type() != VT::Double && b.type() != VT::Single &&
      b.type() != VT::Date && b.type() != VT::Currency) {
    std::int64_t p = IntOf(a), q = IntOf(b);
    return p < q ? -1 : (p > q ? 1 : 0);
  }
  if (a.type() == VT::Currency && b.type() == VT::Currency)
    return a.cy() < b.cy() ? -1 : (a.cy() > b.cy() ? 1 : 0);
  return Sign(ToDouble(a) - ToDouble(b));
}

}  // namespace

int Compare(const TValue& x, const TValue& y, bool xLiteral, bool yLiteral, bool textCompare) {
  if (x.IsNull() || y.IsNull()) return 2;
  if (x.IsObject() || y.IsObject()) {
    TValue a = x.IsObject() ? DefaultValue(x) : x;
    TValue b = y.IsObject() ? DefaultValue(y) : y;
    return Compare(a, b, xLiteral, yLiteral, textCompare);
  }
  if (x.IsArray() || y.IsArray() || x.type() == VT::Error || y.type() == VT::Error) ThrowVb(13);
  if (x.IsString() && y.IsString()) return CompareText(x.str(), y.str(), textCompare);
  if (x.IsEmpty() && y.IsEmpty()) return 0;
  if (x.IsString() && y.IsEmpty()) return CompareText(x.str(), u"", false);
  if (x.IsEmpty() && y.IsString()) return CompareText(u"", y.str(), false);
  if (x.IsString() || y.IsString()) {
    const TValue& s = x.IsString() ? x : y;
    const TValue& n = x.IsString() ? y : x;
    if (xLiteral || yLiteral) {
      double d;
      if (ParseNumber(s.str(), d)) {
        int c = Sign(ToDouble(n) - d);
        return x.IsString() ? -c : c;
      }
      // A literal that is no number: compare the number's text.
      int c = CompareText(ToStr(n), s.str(), textCompare);
      return x.IsString() ? -c : c;
    }
    return x.IsString() ? 1 : -1;  // a number is less than a text
  }
  return CompareNumbers(x.IsEmpty() ? TValue::Int(0) : x, y.IsEmpty() ? TValue::Int(0) : y);
}

TValue Binary(BinOp op, const TValue& a, const TValue& b, bool aLit, bool bLit) {
  switch (op) {
    case BinOp::Concat: {
      if (a.IsNull() && b.IsNull()) return TValue::Null();
      if (a.IsString() && b.IsString()) return TValue::Concat(a.str(), b.str());
      ustring s = a.IsNull() ? ustring() : ToStr(a);
      ustring t = b.IsNull() ? ustring() : ToStr(b);
      CheckStringLength(s.size() + t.size());
      s += t;
      return TValue::Str(std::move(s));
    }
    case BinOp::Add:
      if (a.IsNull() || b.IsNull()) return TValue::Null();
      if (a.IsString() && (b.IsString() || b.IsEmpty())) return Binary(BinOp::Concat, a, b);
      if (a.IsEmpty() && b.IsString()) return Binary(BinOp::Concat, a, b);
      return Arith(op, a, b);
    case BinOp::Sub:
    case BinOp::Mul:
      if (a.IsNull() || b.IsNull()) return TValue::Null();
      return Arith(op, a, b);
    case BinOp::Div: {
      if (a.IsNull() || b.IsNull()) return TValue::Null();
      double p = ToDouble(ToNumeric(a)), q = ToDouble(ToNumeric(b));
      if (q == 0) ThrowVb(p == 0 ? 6 : 11);
      return CheckedDouble(p / q);
    }
    case BinOp::IntDiv:
    case BinOp::Mod: {
      if (a.IsNull() || b.IsNull()) return TValue::Null();
      TValue na = ToNumeric(a), nb = ToNumeric(b);
      std::int32_t p = ToLong(na), q = ToLong(nb);
      if (q == 0) ThrowVb(11);
      std::int64_t v = op == BinOp::IntDiv ? static_cast<std::int64_t>(p) / q
                                           : static_cast<std::int64_t>(p) % q;
      int ra = Rank(na.type()), rb = Rank(nb.type());
      int r = (ra <= 1 && rb <= 1 && (ra == 1 || rb == 1)) ? 1 : (ra <= 2 && rb <= 2 ? 2 : 3);
      return FitInteger(v, r);
    }
    case BinOp::Pow: {
      if (a.IsNull() || b.IsNull()) return TValue::Null();
      double p = ToDouble(ToNumeric(a)), q = ToDouble(ToNumeric(b));
      double v = std::pow(p, q);
      if (std::isnan(v)) ThrowVb(5);
      return CheckedDouble(v);
    }
    case BinOp::Eq: case BinOp::Ne: case BinOp::Lt: case BinOp::Gt: case BinOp::Le:
    case BinOp::Ge: {
      int c = Compare(a, b, aLit, bLit, false);
      if (c == 2) return TValue::Null();
      bool r = false;
      switch (op) {
        case BinOp::Eq: r = c == 0; break;
        case BinOp::Ne: r = c != 0; break;
        case BinOp::Lt: r = c < 0; break;
        case BinOp::Gt: r = c > 0; break;
        case BinOp::Le: r = c <= 0; break;
        default: r = c >= 0; break;
      }
      return TValue::Bool(r);
    }
    case BinOp::Is:
      if (!a.IsObject() || !b.IsObject()) ThrowVb(424);
      return TValue::Bool(a.obj() == b.obj());
    default:
      return Logic(op, a, b);
  }
}

TValue Negate(const TValue& x) {
  if (x.IsNull()) return TValue::Null();
  TValue v = ToNumeric(x);
  switch (v.type()) {
    case VT::Boolean: case VT::Byte: case VT::Integer: return FitInteger(-IntOf(v), 2);
    case VT::Long: return FitInteger(-IntOf(v), 3);
    case VT::Single: return TValue::Single(-v.r4());
    case VT::Currency:
      if (v.cy() == INT64_MIN) ThrowVb(6);
      return TValue::Currency(-v.cy());
    case VT::Date: return TValue::Date(-v.r8());
    default: return TValue::Double(-v.r8());
  }
}

TValue Not(const TValue& x) {
  if (x.IsNull()) return TValue::Null();
  TLogic l = LogicOf(x);
  if (l.isBool) return TValue::Bool(l.value == 0);
  return LogicResult(l.width == 1 ? (~l.value & 0xFF) : ~l.value, l, l);
}

// ---- Boundary ---------------------------------------------------------------------------------

namespace {
TVariant ToVariantAt(const TValue& v, int depth);
}

TVariant ToVariant(const TValue& v) { return ToVariantAt(v, 0); }

namespace {
TVariant ToVariantAt(const TValue& v, int depth) {
  switch (v.type()) {
    case VT::Empty: return TVariant();
    case VT::Null: return TVariant::Null();
    case VT::Boolean: return TVariant(v.b());
    case VT::Byte: return TVariant(static_cast<std::int32_t>(v.by()));
    case VT::Integer: return TVariant(static_cast<std::int32_t>(v.i2()));
    case VT::Long: return TVariant(v.i4());
    case VT::Single: return TVariant(static_cast<double>(v.r4()));
    case VT::Double: return TVariant(v.r8());
    case VT::Currency: return TVariant(static_cast<double>(v.cy()) / 10000.0);
    case VT::Date: return TVariant(TDate{v.r8()});
    case VT::String: return TVariant(ToUtf8(v.str()));
    case VT::Object: return TVariant(TRef<TAutoObject>(v.obj()));
    case VT::Array: {
      TVariant::TArray items;
      items.reserve(v.arr()->items.size());
      if (depth > 64) ThrowVb(28);
      for (const TValue& item : v.arr()->items) items.push_back(ToVariantAt(item, depth + 1));
      return TVariant(std::move(items));
    }
    default: return TVariant::Missing();
  }
}
}  // namespace

TValue FromVariant(const TVariant& v) {
  switch (v.Type()) {
    case VarType::Empty: return TValue();
    case VarType::Null: return TValue::Null();
    case VarType::Bool: return TValue::Bool(v.AsBool());
    case VarType::I4: return TValue::Long(v.AsInt());
    case VarType::R8: return TValue::Double(v.AsDouble());
    case VarType::Date: return TValue::Date(v.AsDate());
    case VarType::String: return TValue::Str(FromUtf8(*v.StringIf()));
    case VarType::Object: return TValue::Object(v.AsObject().get());
    case VarType::Array: {
      std::vector<TValue> items;
      items.reserve(v.AsArray().size());
      for (const TVariant& item : v.AsArray()) items.push_back(FromVariant(item));
      return TValue::ArrayOf(std::move(items));
    }
    default: return TValue::Missing();
  }
}

std::string_view TypeNameOf(const TValue& v) {
  switch (v.type()) {
    case VT::Empty: return "Empty";
    case VT::Null: return "Null";
    case VT::Boolean: return "Boolean";
    case VT::Byte: return "Byte";
    case VT::Integer: return "Integer";
    case VT::Long: return "Long";
    case VT::Single: return "Single";
    case VT::Double: return "Double";
    case VT::Currency: return "Currency";
    case VT::Date: return "Date";
    case VT::String: return "String";
    case VT::Array: return "Variant()";
    case VT::Error: return "Error";
    case VT::Object: {
      TAutoObject* o = v.obj();
      if (!o) return "Nothing";
      if (auto* n = dynamic_cast<TNativeObject*>(o)) return n->ClassName();
      const std::string& name = o->Interface().name();
      if (name.size() > 1 && name[0] == 'I') return std::string_view(name).substr(1);
      return name;
    }
  }
  return "Variant";
}

}  // namespace qv::script
