#include "automation/Dispatch.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace qv {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCopy(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = Lower(c);
  return r;
}

// Compares a lower-case name with any-case text, without allocating.
int CompareLowered(std::string_view lowered, std::string_view text) {
  std::size_t n = std::min(lowered.size(), text.size());
  for (std::size_t i = 0; i < n; ++i) {
    char a = lowered[i], b = Lower(text[i]);
    if (a != b) return static_cast<unsigned char>(a) < static_cast<unsigned char>(b) ? -1 : 1;
  }
  return lowered.size() < text.size() ? -1 : (lowered.size() > text.size() ? 1 : 0);
}

const char* KindName(TMemberKind k) {
  switch (k) {
    case TMemberKind::Get:
      return "get";
    case TMemberKind::Put:
      return "put";
    case TMemberKind::Method:
      return "method";
  }
  return "?";
}

constexpr std::size_t kMaxParams = 32;

[[noreturn]] void TableError(std::string_view iface, std::string_view member,
                             const std::string& what) {
  throw std::logic_error(std::string(iface) + "." + std::string(member) + ": " + what);
}

}  // namespace

// ---- TInterfaceInfo ---------------------------------------------------------

TInterfaceInfo::TInterfaceInfo(std::string name, std::string iid, std::vector<TMemberInfo> members)
    : name_(std::move(name)), iid_(std::move(iid)), members_(std::move(members)) {
  std::map<std::string, TDispId> idOfName;  // lower-case name -> id
  std::map<TDispId, std::string> nameOfId;
  auto claim = [&](const TMemberInfo& m, const std::string& key, TDispId id) {
    auto [n, newName] = idOfName.emplace(key, id);
    if (!newName && n->second != id) TableError(name_, m.name, "two dispatch ids for one name");
    auto [i, newId] = nameOfId.emplace(id, key);
    if (!newId && i->second != key)
      TableError(name_, m.name,
                 "dispatch id " + std::to_string(id) + " already used by " + i->second);
  };

  // Explicit ids first, so that assigned ids can step around them.
  for (TMemberInfo& m : members_) {
    if (m.name.empty()) TableError(name_, "?", "member without a name");
    if (!m.handler) TableError(name_, m.name, "member without a handler");
    if (m.params.size() > kMaxParams) TableError(name_, m.name, "too many parameters");
    std::string key = LowerCopy(m.name);
    if (key == "_newenum") {
      if (m.dispid != 0 && m.dispid != kDispIdNewEnum)
        TableError(name_, m.name, "_NewEnum must have dispatch id -4");
      m.dispid = kDispIdNewEnum;
    } else if (m.dispid < 0) {
      TableError(name_, m.name, "negative dispatch id");
    }
    if (m.dispid != 0) claim(m, key, m.dispid);
  }
  TDispId next = 1;
  for (TMemberInfo& m : members_) {
    if (m.dispid != 0) continue;
    std::string key = LowerCopy(m.name);
    if (auto it = idOfName.find(key); it != idOfName.end()) {
      m.dispid = it->second;  // the other half of a property
      continue;
    }
    while (nameOfId.count(next)) ++next;
    m.dispid = next;
    claim(m, key, next);
  }

  // Lookup tables.
  for (const auto& [key, id] : idOfName) names_.push_back(NameEntry{key, id});
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const TMemberInfo& m = members_[i];
    auto it = std::lower_bound(ids_.begin(), ids_.end(), m.dispid,
                               [](const IdEntry& e, TDispId id) { return e.id < id; });
    if (it == ids_.end() || it->id != m.dispid)
      it = ids_.insert(it, IdEntry{m.dispid, {-1, -1, -1}});
    auto& slot = it->member[static_cast<std::size_t>(m.kind)];
    if (slot != -1) TableError(name_, m.name, std::string("declared twice as ") + KindName(m.kind));
    slot = static_cast<std::int32_t>(i);
  }
}

TDispId TInterfaceInfo::GetIDsOfNames(std::string_view name) const noexcept {
  auto it = std::lower_bound(
      names_.begin(), names_.end(), name,
      [](const NameEntry& e, std::string_view q) { return CompareLowered(e.name, q) < 0; });
  if (it != names_.end() && CompareLowered(it->name, name) == 0) return it->id;
  return kDispIdUnknown;
}

const TMemberInfo* TInterfaceInfo::Find(TDispId id, TMemberKind kind) const noexcept {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id,
                             [](const IdEntry& e, TDispId want) { return e.id < want; });
  if (it == ids_.end() || it->id != id) return nullptr;
  std::int32_t index = it->member[static_cast<std::size_t>(kind)];
  return index < 0 ? nullptr : &members_[static_cast<std::size_t>(index)];
}

// ---- Invoke -----------------------------------------------------------------

namespace {

TVariant CallMember(const TMemberInfo& m, TAutoObject& obj, std::span<TVariant> args) {
  const std::size_t count = m.params.size();
  const std::size_t given = args.size();
  if (given > count) ThrowWrongArguments(m.name);
  bool complete = given == count;
  for (const TVariant& a : args) complete = complete && !a.IsMissing();
  if (complete) return m.handler(obj, args);

  // Where parameter i comes from in `args` (-1: omitted). The value of a put
  // is always the last argument.
  const bool put = m.kind == TMemberKind::Put && given > 0;
  auto source = [&](std::size_t i) -> std::ptrdiff_t {
    if (put) {
      if (i == count - 1) return static_cast<std::ptrdiff_t>(given - 1);
      return i + 1 < given ? static_cast<std::ptrdiff_t>(i) : -1;
    }
    return i < given ? static_cast<std::ptrdiff_t>(i) : -1;
  };

  // The handler gets one slot per parameter; the caller's values are swapped
  // in and out again (so [out] values reach the caller) without copies.
  std::array<TVariant, 8> small;
  std::vector<TVariant> large;
  std::span<TVariant> slots;
  if (count <= small.size()) {
    slots = std::span<TVariant>(small).first(count);
  } else {
    large.resize(count);
    slots = large;
  }
  struct SwapBack {
    std::span<TVariant> slots, args;
    std::ptrdiff_t from[kMaxParams];
    std::size_t n = 0;
    ~SwapBack() {
      for (std::size_t i = 0; i < n; ++i)
        if (from[i] >= 0) std::swap(slots[i], args[static_cast<std::size_t>(from[i])]);
    }
  } back{slots, args, {}, 0};
  for (std::size_t i = 0; i < count; ++i) {
    std::ptrdiff_t s = source(i);
    if (s >= 0 && args[static_cast<std::size_t>(s)].IsMissing()) s = -1;
    back.from[i] = s;
    back.n = i + 1;
    if (s >= 0) {
      std::swap(slots[i], args[static_cast<std::size_t>(s)]);
    } else if (m.params[i].optional) {
      slots[i] = m.params[i].defaultValue;
    } else {
      ThrowWrongArguments(m.name);
    }
  }
  return m.handler(obj, slots);
}

// Built by appending: g++ 12 at -O3 reports a false -Wrestrict for
// `"#" + std::to_string(id)` (GCC bug 105329).
std::string IdText(TDispId id) {
  std::string text(1, '#');
  text += std::to_string(id);
  return text;
}

}  // namespace

TVariant InvokeDispId(TAutoObject& obj, TDispId id, TMemberKind kind, std::span<TVariant> args) {
  const TInterfaceInfo& info = obj.Interface();
  const TMemberInfo* m = info.Find(id, kind);
  if (!m && kind == TMemberKind::Get) m = info.Find(id, TMemberKind::Method);
  if (!m && kind == TMemberKind::Method) m = info.Find(id, TMemberKind::Get);
  if (!m) {
    // A put of a property that can only be read (or of a method).
    for (TMemberKind k : {TMemberKind::Get, TMemberKind::Method, TMemberKind::Put})
      if (const TMemberInfo* other = info.Find(id, k)) ThrowWrongArguments(other->name);
    ThrowMemberNotFound(IdText(id));
  }
  return CallMember(*m, obj, args);
}

TVariant Invoke(TAutoObject& obj, std::string_view name, TMemberKind kind,
                std::span<TVariant> args) {
  TDispId id = obj.Interface().GetIDsOfNames(name);
  if (id == kDispIdUnknown) ThrowMemberNotFound(name);
  return InvokeDispId(obj, id, kind, args);
}

// ---- Builder support --------------------------------------------------------

namespace detail {

void ApplyParamSpecs(std::string_view interfaceName, TMemberInfo& m, TParamSpecs specs,
                     std::span<const TNormalizer> normalizers, bool returnsVoid) {
  const std::size_t count = m.params.size();
  if (specs.size() > count)
    TableError(interfaceName, m.name, "more parameter specs than parameters");
  if (m.kind == TMemberKind::Get && returnsVoid)
    TableError(interfaceName, m.name, "a get without a result");
  if (m.kind == TMemberKind::Put && count == 0)
    TableError(interfaceName, m.name, "a put without a value");
  std::size_t i = 0;
  for (const TParamSpec& param : specs) {
    TParamInfo& p = m.params[i];
    p.name = param.name;
    p.optional = param.optional;
    if (param.optional) {
      try {
        p.defaultValue = normalizers[i](param.defaultValue);
      } catch (const EQuorvexError&) {
        TableError(interfaceName, m.name, "default of " + param.name + " does not fit its type");
      }
    }
    ++i;
  }
  for (; i < count; ++i)
    m.params[i].name =
        (m.kind == TMemberKind::Put && i + 1 == count) ? "Value" : "Arg" + std::to_string(i + 1);

  // Once a parameter is optional, the rest are too (the value of a put aside).
  const std::size_t last = m.kind == TMemberKind::Put ? count - 1 : count;
  bool optionalSeen = false;
  for (std::size_t k = 0; k < last; ++k) {
    if (optionalSeen && !m.params[k].optional)
      TableError(interfaceName, m.name,
                 "required parameter " + m.params[k].name + " after an optional one");
    optionalSeen = optionalSeen || m.params[k].optional;
  }
  if (m.kind == TMemberKind::Put && m.params[count - 1].optional)
    TableError(interfaceName, m.name, "the value of a put cannot be optional");
}

}  // namespace detail

}  // namespace qv
