// The engine's own objects: the late-bound face of native objects, Err,
// Scripting.Dictionary and RegExp (on PCRE2, 16-bit code units).
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <map>
#include <mutex>

#include "script/Interp.h"

namespace qv::script {

// ---- TNativeObject -----------------------------------------------------------------

namespace {
bool AsciiSameName(std::string_view declared, ustring_view name) {
  if (declared.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + 32);
    char d = declared[i];
    if (d >= 'A' && d <= 'Z') d = static_cast<char>(d + 32);
    if (c != static_cast<unsigned char>(d)) return false;
  }
  return true;
}
}  // namespace

std::int32_t TNativeObject::FindMember(ustring_view name) const {
  for (const TNativeMember& m : Members())
    if (AsciiSameName(m.name, name)) return m.id;
  return -1;
}

std::int32_t TNativeObject::FindMember(std::string_view name) const {
  ustring u(name.begin(), name.end());
  for (char16_t& c : u)
    if (c > 0x7F) return -1;
  return FindMember(ustring_view(u));
}

const TInterfaceInfo& TNativeObject::Interface() const {
  static std::mutex lock;
  static std::map<const void*, std::unique_ptr<TInterfaceInfo>> tables;
  std::span<const TNativeMember> members = Members();
  std::lock_guard<std::mutex> guard(lock);
  auto& slot = tables[members.data()];
  if (!slot) slot = BuildNativeInterface(members, ClassName());
  return *slot;
}

std::unique_ptr<TInterfaceInfo> BuildNativeInterface(std::span<const TNativeMember> members,
                                                     std::string_view className) {
  std::vector<TMemberInfo> list;
  for (const TNativeMember& nm : members) {
    auto add = [&](TMemberKind kind) {
      TMemberInfo m;
      m.name = std::string(nm.name);
      m.kind = kind;
      m.result = VarType::Variant;
      for (std::int32_t i = 0; i < nm.maxArgs; ++i)
        m.params.push_back(TParamInfo{"Arg" + std::to_string(i + 1), VarType::Variant, false, true,
                                      TVariant::Missing()});
      if (kind == TMemberKind::Put) m.params.push_back(TParamInfo{"Value", VarType::Variant, false, false, {}});
      const std::int32_t id = nm.id;
      m.handler = [id, kind](TAutoObject& self, std::span<TVariant> args) -> TVariant {
        std::vector<TValue> values;
        for (const TVariant& a : args) values.push_back(FromVariant(a));
        // Omitted trailing arguments stay omitted.
        if (kind != TMemberKind::Put)
          while (!values.empty() && values.back().IsMissing()) values.pop_back();
        try {
          return ToVariant(static_cast<TNativeObject&>(self).Invoke(id, kind, values));
        } catch (const EVbError& e) {
          std::uint32_t code = e.number > 0 && e.number <= 0xFFFF
                                   ? 0x800A0000u | static_cast<std::uint32_t>(e.number)
                                   : static_cast<std::uint32_t>(e.number);
          throw EQuorvexError(e.description, static_cast<std::int32_t>(code), e.source);
        }
      };
      list.push_back(std::move(m));
    };
    if (nm.get) add(TMemberKind::Get);
    if (nm.put) add(TMemberKind::Put);
    if (nm.method && !nm.get) add(TMemberKind::Method);
  }
  // Built by appending: g++ 12 at -O3 reports a false -Wrestrict for
  // `"I" + std::string(...)` (GCC bug 105329).
  std::string name(1, 'I');
  name += className;
  return std::make_unique<TInterfaceInfo>(std::move(name), "", std::move(list));
}

// ---- Err -------------------------------------------------------------------------------

namespace {
enum ErrMember { kErrNumber, kErrDescription, kErrSource, kErrHelpFile, kErrHelpContext, kErrRaise, kErrClear };
constexpr TNativeMember kErrMembers[] = {
    {"Number", kErrNumber, true, true, false, 0},
    {"Description", kErrDescription, true, true, false, 0},
    {"Source", kErrSource, true, true, false, 0},
    {"HelpFile", kErrHelpFile, true, true, false, 0},
    {"HelpContext", kErrHelpContext, true, true, false, 0},
    {"Raise", kErrRaise, false, false, true, 5},
    {"Clear", kErrClear, false, false, true, 0},
};
}  // namespace

std::span<const TNativeMember> TErrObject::Members() const { return kErrMembers; }

void TErrObject::Set(const EVbError& e) {
  number = e.number;
  description = e.description;
  source = e.source.empty() ? "Microsoft VBScript runtime error" : e.source;
}

void TErrObject::Clear() {
  number = 0;
  description.clear();
  source.clear();
}

TValue TErrObject::Invoke(std::int32_t id, TMemberKind kind, std::span<TValue> args) {
  const bool put = kind == TMemberKind::Put;
  if (put && args.size() != 1) ThrowVb(450);
  if (!put && id != kErrRaise && !args.empty()) ThrowVb(450);
  switch (id) {
    case kErrNumber:
      if (put) number = ToLong(args[0]);
      return TValue::Long(number);
    case kErrDescription:
      if (put) description = ToUtf8(ToStr(args[0]));
      return TValue::Str(FromUtf8(description));
    case kErrSource:
      if (put) source = ToUtf8(ToStr(args[0]));
      return TValue::Str(FromUtf8(source));
    case kErrHelpFile:
      return TValue::Str(ustring());
    case kErrHelpContext:
      return TValue::Long(0);
    case kErrClear:
      Clear();
      return TValue();
    case kErrRaise: {
      if (args.empty() || args[0].IsMissing()) ThrowVb(450);
      EVbError e;
      e.number = ToLong(args[0]);
      if (e.number == 0) ThrowVb(5);
      e.source = Given(args, 1) ? ToUtf8(ToStr(args[1])) : std::string();
      if (Given(args, 2)) {
        e.description = ToUtf8(ToStr(args[2]));
      } else {
        e.description = std::string(VbErrorText(e.number));
      }
      throw e;
    }
  }
  ThrowVb(438);
}

// ---- Scripting.Dictionary ---------------------------------------------------------------------

namespace {

// Keys: numbers by value (1 and 1.0 are one key), texts by their letters
// (without regard to case in text mode), objects by identity.
struct TKeyRef {
  std::uint8_t kind = 0;  // 0 Empty, 1 Null, 2 number, 3 string, 4 object, 5 Boolean
  double num = 0;
  ustring_view str;  // folded to lower case in text mode
  const void* obj = nullptr;
};

enum DictMember { kDAdd, kDExists, kDItem, kDKey, kDKeys, kDItems, kDRemove, kDRemoveAll, kDCount, kDCompareMode };
constexpr TNativeMember kDictMembers[] = {
    {"Add", kDAdd, false, false, true, 2},
    {"Exists", kDExists, false, false, true, 1},
    {"Item", kDItem, true, true, false, 1},
    {"Key", kDKey, false, true, false, 1},
    {"Keys", kDKeys, false, false, true, 0},
    {"Items", kDItems, false, false, true, 0},
    {"Remove", kDRemove, false, false, true, 1},
    {"RemoveAll", kDRemoveAll, false, false, true, 0},
    {"Count", kDCount, true, false, false, 0},
    {"CompareMode", kDCompareMode, true, true, false, 0},
};

// Entries in insertion order; an open-addressing index of entry numbers
// with each entry's hash, so lookups compare with the stored key itself.
class TDictionary : public TNativeObject {
 public:
  std::span<const TNativeMember> Members() const override { return kDictMembers; }
  std::string_view ClassName() const override { return "Dictionary"; }
  std::int32_t DefaultMember() const override { return kDItem; }

  bool Enumerate(std::vector<TValue>& items) override {
    for (const Entry& e : entries_)
      if (e.alive) items.push_back(e.key);
    return true;
  }

  TValue Invoke(std::int32_t id, TMemberKind kind, std::span<TValue> args) override {
    auto need = [&](std::size_t n) {
      if (args.size() != n) ThrowVb(450);
      for (const TValue& a : args)
        if (a.IsMissing()) ThrowVb(450);
    };
    ustring f;
    switch (id) {
      case kDAdd: {
        need(2);
        TKeyRef k = KeyOf(args[0], f);
        std::size_t h = Hash(k);
        if (Find(k, h) != kNone) ThrowVb(457);
        Insert(h, args[0], args[1]);
        return TValue();
      }
      case kDExists: {
        need(1);
        TKeyRef k = KeyOf(args[0], f);
        return TValue::Bool(Find(k, Hash(k)) != kNone);
      }
      case kDItem: {
        if (kind == TMemberKind::Put) {
          need(2);
          TKeyRef k = KeyOf(args[0], f);
          std::size_t h = Hash(k);
          std::size_t at = Find(k, h);
          if (at == kNone) Insert(h, args[0], args[1]);
          else entries_[at].item = args[1];
          return TValue();
        }
        need(1);
        TKeyRef k = KeyOf(args[0], f);
        std::size_t h = Hash(k);
        std::size_t at = Find(k, h);
        if (at == kNone) {
          // Reading a missing key adds it with an empty item.
          Insert(h, args[0], TValue());
          return TValue();
        }
        return entries_[at].item;
      }
      case kDKey: {
        if (kind != TMemberKind::Put) ThrowVb(438);
        need(2);
        TKeyRef k = KeyOf(args[0], f);
        std::size_t at = Find(k, Hash(k));
        if (at == kNone) ThrowVb(32811);
        ustring g;
        TKeyRef nk = KeyOf(args[1], g);
        std::size_t nh = Hash(nk);
        if (Find(nk, nh) != kNone) ThrowVb(457);
        entries_[at].key = args[1];
        entries_[at].hash = nh;
        Reindex(slots_.size());
        return TValue();
      }
      case kDKeys:
      case kDItems: {
        need(0);
        std::vector<TValue> out;
        out.reserve(count_);
        for (const Entry& e : entries_)
          if (e.alive) out.push_back(id == kDKeys ? e.key : e.item);
        return TValue::ArrayOf(std::move(out));
      }
      case kDRemove: {
        need(1);
        TKeyRef k = KeyOf(args[0], f);
        std::size_t slot = 0;
        std::size_t at = Find(k, Hash(k), &slot);
        if (at == kNone) ThrowVb(32811);
        slots_[slot] = kTomb;
        Entry& e = entries_[at];
        e.alive = false;
        e.key = TValue();
        e.item = TValue();
        --count_;
        ++dead_;
        if (dead_ > 64 && dead_ * 2 > entries_.size()) Compact();
        return TValue();
      }
      case kDRemoveAll:
        need(0);
        entries_.clear();
        slots_.clear();
        count_ = dead_ = 0;
        return TValue();
      case kDCount:
        need(0);
        return TValue::Long(static_cast<std::int32_t>(count_));
      case kDCompareMode:
        if (kind == TMemberKind::Put) {
          need(1);
          std::int32_t mode = ToLong(args[0]);
          if (mode < 0 || count_ > 0) ThrowVb(5);
          textCompare_ = mode == 1;
          compareMode_ = mode;
          return TValue();
        }
        need(0);
        return TValue::Long(compareMode_);
    }
    ThrowVb(438);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kTomb = 0xFFFFFFFFu;

  struct Entry {
    TValue key, item;
    std::size_t hash = 0;
    bool alive = true;
  };

  // The key of a value; `folded` holds the text in text mode.
  TKeyRef KeyOf(const TValue& v, ustring& folded) const {
    TKeyRef k;
    switch (v.type()) {
      case VT::Empty: k.kind = 0; break;
      case VT::Null: k.kind = 1; break;
      case VT::Boolean: k.kind = 5; k.num = v.b() ? -1 : 0; break;
      case VT::String:
        k.kind = 3;
        if (textCompare_) {
          folded = v.str();
          for (char16_t& c : folded) c = FoldLower(c);
          k.str = folded;
        } else {
          k.str = v.str();
        }
        break;
      case VT::Object: k.kind = 4; k.obj = v.obj(); break;
      case VT::Array: case VT::Error: ThrowVb(5);
      default: k.kind = 2; k.num = ToDouble(v); break;
    }
    return k;
  }

  static std::size_t Hash(const TKeyRef& k) {
    std::size_t h = k.kind * 0x9E3779B97F4A7C15ull;
    if (k.kind == 3) return h ^ std::hash<ustring_view>()(k.str);
    if (k.kind == 4) return h ^ std::hash<const void*>()(k.obj);
    return h ^ std::hash<double>()(k.num == 0 ? 0.0 : k.num);
  }

  bool Same(const TValue& stored, const TKeyRef& k) const {
    switch (k.kind) {
      case 0: return stored.IsEmpty();
      case 1: return stored.IsNull();
      case 3: return stored.IsString() && CompareText(stored.str(), k.str, textCompare_) == 0;
      case 4: return stored.IsObject() && stored.obj() == k.obj;
      case 5: return stored.type() == VT::Boolean && (stored.b() ? -1.0 : 0.0) == k.num;
      default:
        return stored.IsNumericType() && stored.type() != VT::Boolean && ToDouble(stored) == k.num;
    }
  }

  std::size_t Find(const TKeyRef& k, std::size_t h, std::size_t* slotOut = nullptr) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      std::uint32_t s = slots_[i];
      if (s == kEmpty) return kNone;
      if (s != kTomb) {
        const Entry& e = entries_[s - 1];
        if (e.hash == h && Same(e.key, k)) {
          if (slotOut) *slotOut = i;
          return s - 1;
        }
      }
    }
  }

  void Insert(std::size_t h, const TValue& key, const TValue& item) {
    CheckArrayElements(count_ + 1);
    if ((entries_.size() + 1) * 2 > slots_.size()) Reindex(std::max<std::size_t>(16, slots_.size() * 2));
    entries_.push_back(Entry{key, item, h, true});
    Place(h, static_cast<std::uint32_t>(entries_.size()));
    ++count_;
  }

  void Place(std::size_t h, std::uint32_t number) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = number;
  }

  // Rebuilds the index for the live entries (at least `size` slots, a power of two).
  void Reindex(std::size_t size) {
    while (size < (count_ + 1) * 2) size *= 2;
    slots_.assign(size, kEmpty);
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].alive) Place(entries_[i].hash, static_cast<std::uint32_t>(i + 1));
  }

  void Compact() {
    std::vector<Entry> kept;
    kept.reserve(count_);
    for (Entry& e : entries_)
      if (e.alive) kept.push_back(std::move(e));
    entries_ = std::move(kept);
    dead_ = 0;
    Reindex(std::max<std::size_t>(16, slots_.size()));
  }

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0, dead_ = 0;
  bool textCompare_ = false;
  std::int32_t compareMode_ = 0;
};

// ---- RegExp ------------------------------------------------------------------------------------

enum SubMatchesMember { kSMCount, kSMItem };
constexpr TNativeMember kSubMatchesMembers[] = {
    {"Count", kSMCount, true, false, false, 0},
    {"Item", kSMItem, true, false, false, 1},
};

class TSubMatches : public TNativeObject {
 public:
  explicit TSubMatches(std::vector<TValue> items) : items_(std::move(items)) {}
  std::span<const TNativeMember> Members() const override { return kSubMatchesMembers; }
  std::string_view ClassName() const override { return "ISubMatches"; }
  std::int32_t DefaultMember() const override { return kSMItem; }
  bool Enumerate(std::vector<TValue>& items) override {
    items = items_;
    return true;
  }
  TValue Invoke(std::int32_t id, TMemberKind, std::span<TValue> args) override {
    if (id == kSMCount) return TValue::Long(static_cast<std::int32_t>(items_.size()));
    if (args.size() != 1) ThrowVb(450);
    std::int32_t i = ToLong(args[0]);
    if (i < 0 || static_cast<std::size_t>(i) >= items_.size()) ThrowVb(5);
    return items_[static_cast<std::size_t>(i)];
  }

 private:
  std::vector<TValue> items_;
};

enum MatchMember { kMFirstIndex, kMLength, kMValue, kMSubMatches };
constexpr TNativeMember kMatchMembers[] = {
    {"FirstIndex", kMFirstIndex, true, false, false, 0},
    {"Length", kMLength, true, false, false, 0},
    {"Value", kMValue, true, false, false, 0},
    {"SubMatches", kMSubMatches, true, false, false, 0},
};

class TMatch : public TNativeObject {
 public:
  TMatch(std::int32_t first, ustring value, std::vector<TValue> subs)
      : first_(first), value_(std::move(value)), subs_(std::move(subs)) {}
  std::span<const TNativeMember> Members() const override { return kMatchMembers; }
  std::string_view ClassName() const override { return "IMatch2"; }
  std::int32_t DefaultMember() const override { return kMValue; }
  TValue Invoke(std::int32_t id, TMemberKind, std::span<TValue> args) override {
    if (!args.empty()) ThrowVb(450);
    switch (id) {
      case kMFirstIndex: return TValue::Long(first_);
      case kMLength: return TValue::Long(static_cast<std::int32_t>(value_.size()));
      case kMValue: return TValue::Str(value_);
      default: return TValue::Object(TRef<TSubMatches>(new TSubMatches(subs_)).get());
    }
  }

 private:
  std::int32_t first_;
  ustring value_;
  std::vector<TValue> subs_;
};

enum MatchesMember { kMsCount, kMsItem };
constexpr TNativeMember kMatchesMembers[] = {
    {"Count", kMsCount, true, false, false, 0},
    {"Item", kMsItem, true, false, false, 1},
};

class TMatches : public TNativeObject {
 public:
  explicit TMatches(std::vector<TValue> items) : items_(std::move(items)) {}
  std::span<const TNativeMember> Members() const override { return kMatchesMembers; }
  std::string_view ClassName() const override { return "IMatchCollection2"; }
  std::int32_t DefaultMember() const override { return kMsItem; }
  bool Enumerate(std::vector<TValue>& items) override {
    items = items_;
    return true;
  }
  TValue Invoke(std::int32_t id, TMemberKind, std::span<TValue> args) override {
    if (id == kMsCount) return TValue::Long(static_cast<std::int32_t>(items_.size()));
    if (args.size() != 1) ThrowVb(450);
    std::int32_t i = ToLong(args[0]);
    if (i < 0 || static_cast<std::size_t>(i) >= items_.size()) ThrowVb(5);
    return items_[static_cast<std::size_t>(i)];
  }

 private:
  std::vector<TValue> items_;
};

enum RegExpMember { kRPattern, kRIgnoreCase, kRGlobal, kRMultiline, kRTest, kRExecute, kRReplace };
constexpr TNativeMember kRegExpMembers[] = {
    {"Pattern", kRPattern, true, true, false, 0},
    {"IgnoreCase", kRIgnoreCase, true, true, false, 0},
    {"Global", kRGlobal, true, true, false, 0},
    {"Multiline", kRMultiline, true, true, false, 0},
    {"Test", kRTest, false, false, true, 1},
    {"Execute", kRExecute, false, false, true, 1},
    {"Replace", kRReplace, false, false, true, 2},
};

class TRegExp : public TNativeObject {
 public:
  ~TRegExp() override { Free(); }
  std::span<const TNativeMember> Members() const override { return kRegExpMembers; }
  std::string_view ClassName() const override { return "IRegExp2"; }

  TValue Invoke(std::int32_t id, TMemberKind kind, std::span<TValue> args) override {
    const bool put = kind == TMemberKind::Put;
    auto flag = [&](bool& f) {
      if (put) {
        if (args.size() != 1) ThrowVb(450);
        f = ToBool(args[0]);
        Free();
      }
      return TValue::Bool(f);
    };
    switch (id) {
      case kRPattern:
        if (put) {
          if (args.size() != 1) ThrowVb(450);
          pattern_ = ToStr(args[0]);
          Free();
        }
        return TValue::Str(pattern_);
      case kRIgnoreCase: return flag(ignoreCase_);
      case kRGlobal: return flag(global_);
      case kRMultiline: return flag(multiline_);
      case kRTest: {
        if (args.size() != 1) ThrowVb(450);
        ustring s = ToStr(args[0]);
        std::vector<Found> found;
        Search(s, false, found);
        return TValue::Bool(!found.empty());
      }
      case kRExecute: {
        if (args.size() != 1) ThrowVb(450);
        ustring s = ToStr(args[0]);
        std::vector<Found> found;
        Search(s, global_, found);
        std::vector<TValue> items;
        for (const Found& f : found) {
          std::vector<TValue> subs;
          for (std::size_t g = 1; g < f.groups.size(); ++g) {
            if (f.groups[g].first == PCRE2_UNSET) subs.push_back(TValue());
            else subs.push_back(TValue::Str(s.substr(f.groups[g].first, f.groups[g].second - f.groups[g].first)));
          }
          items.push_back(TValue::Object(TRef<TMatch>(new TMatch(
              static_cast<std::int32_t>(f.groups[0].first),
              s.substr(f.groups[0].first, f.groups[0].second - f.groups[0].first), std::move(subs))).get()));
        }
        return TValue::Object(TRef<TMatches>(new TMatches(std::move(items))).get());
      }
      case kRReplace: {
        if (args.size() != 2) ThrowVb(450);
        if (args[0].IsNull()) return TValue::Null();
        ustring s = ToStr(args[0]);
        ustring r = args[1].IsNull() ? ustring() : ToStr(args[1]);
        std::vector<Found> found;
        Search(s, global_, found);
        ustring out;
        std::size_t last = 0;
        for (const Found& f : found) {
          out.append(s, last, f.groups[0].first - last);
          Expand(r, s, f, out);
          last = f.groups[0].second;
          CheckStringLength(out.size());
        }
        out.append(s, last, ustring::npos);
        return TValue::Str(std::move(out));
      }
    }
    ThrowVb(438);
  }

 private:
  struct Found {
    std::vector<std::pair<std::size_t, std::size_t>> groups;
  };

  void Free() {
    if (code_) pcre2_code_free(code_);
    if (matchContext_) pcre2_match_context_free(matchContext_);
    code_ = nullptr;
    matchContext_ = nullptr;
  }

  void Compile() {
    if (code_) return;
    std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_BSUX;
    if (ignoreCase_) options |= PCRE2_CASELESS;
    if (multiline_) options |= PCRE2_MULTILINE;
    else options |= PCRE2_DOLLAR_ENDONLY;
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), options,
                          &error, &offset, nullptr);
    if (!code_) ThrowVb(5017);
    matchContext_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(matchContext_, 2000000);
    pcre2_set_depth_limit(matchContext_, 20000);
    pcre2_set_heap_limit(matchContext_, 64 * 1024);  // KiB
  }

  void Search(const ustring& s, bool all, std::vector<Found>& out) {
    Compile();
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!md) ThrowVb(7);
    struct Free {
      pcre2_match_data* md;
      ~Free() { pcre2_match_data_free(md); }
    } freeMd{md};
    std::size_t start = 0;
    while (start <= s.size()) {
      int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start, 0, md,
                           matchContext_);
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
        throw ELimitError{TLimitKind::Steps};
      if (rc < 0) break;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      std::uint32_t pairs = pcre2_get_ovector_count(md);
      Found f;
      for (std::uint32_t g = 0; g < pairs; ++g) f.groups.emplace_back(ov[2 * g], ov[2 * g + 1]);
      std::size_t end = ov[1];
      std::size_t begin = ov[0];
      out.push_back(std::move(f));
      CheckArrayElements(out.size());
      if (!all) break;
      if (end == begin) {
        // An empty match: go on after the next character.
        start = end + 1;
        if (end < s.size() && s[end] >= 0xD800 && s[end] <= 0xDBFF && end + 1 < s.size()) ++start;
      } else {
        start = end;
      }
    }
  }

  // The replacement text with $1..$99, $&, $`, $' and $$.
  static void Expand(const ustring& r, const ustring& s, const Found& f, ustring& out) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      char16_t c = r[i];
      if (c != '$' || i + 1 >= r.size()) {
        out.push_back(c);
        continue;
      }
      char16_t n = r[i + 1];
      if (n == '$') {
        out.push_back('$');
        ++i;
      } else if (n == '&') {
        out.append(s, f.groups[0].first, f.groups[0].second - f.groups[0].first);
        ++i;
      } else if (n == '`') {
        out.append(s, 0, f.groups[0].first);
        ++i;
      } else if (n == '\'') {
        out.append(s, f.groups[0].second, ustring::npos);
        ++i;
      } else if (n >= '0' && n <= '9') {
        std::size_t g = n - '0';
        std::size_t used = 1;
        if (i + 2 < r.size() && r[i + 2] >= '0' && r[i + 2] <= '9') {
          std::size_t g2 = g * 10 + (r[i + 2] - '0');
          if (g2 > 0 && g2 < f.groups.size()) g = g2, used = 2;
        }
        if (g == 0 || g >= f.groups.size()) {
          out.push_back(c);
          continue;
        }
        if (f.groups[g].first != PCRE2_UNSET)
          out.append(s, f.groups[g].first, f.groups[g].second - f.groups[g].first);
        i += used;
      } else {
        out.push_back(c);
      }
      CheckStringLength(out.size());
    }
  }

  ustring pattern_;
  bool ignoreCase_ = false, global_ = false, multiline_ = false;
  pcre2_code* code_ = nullptr;
  pcre2_match_context* matchContext_ = nullptr;
};

}  // namespace

TRef<TNativeObject> NewDictionary() { return TRef<TNativeObject>(new TDictionary); }
TRef<TNativeObject> NewRegExp() { return TRef<TNativeObject>(new TRegExp); }

}  // namespace qv::script
