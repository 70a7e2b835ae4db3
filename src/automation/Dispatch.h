// Late-bound member tables and dispatch.
//
// Every class of the object model describes its interface once, as a table of
// members in type-library order, built with TInterfaceBuilder from its C++
// member functions; argument and result conversion follows from the C++
// signature (see Binding.h). Callers reach members by name (any case) or by
// dispatch id through Invoke / InvokeDispId.
//
// Arguments are passed first to last; for a property put the new value is the
// last argument, after any index arguments.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/Errors.h"
#include "automation/Object.h"
#include "automation/Variant.h"

namespace qv {

using TDispId = std::int32_t;
inline constexpr TDispId kDispIdUnknown = -1;
inline constexpr TDispId kDispIdNewEnum = -4;  // `_NewEnum` of every collection

enum class TMemberKind : std::uint8_t { Get, Put, Method };

struct TParamInfo {
  std::string name;
  VarType type = VarType::Variant;
  bool out = false;       // written back into the caller's argument
  bool optional = false;  // may be omitted; then gets defaultValue
  TVariant defaultValue;
};

// Receives exactly one argument per declared parameter (defaults filled in).
using TMemberHandler = std::function<TVariant(TAutoObject& self, std::span<TVariant> args)>;

struct TMemberInfo {
  std::string name;
  TDispId dispid = 0;  // 0: assigned by TInterfaceInfo
  TMemberKind kind = TMemberKind::Method;
  std::vector<TParamInfo> params;
  VarType result = VarType::Empty;  // Empty: no result
  TMemberHandler handler;
};

class TInterfaceInfo {
 public:
  // Assigns the dispatch ids not given: members in order from 1 up, skipping
  // ids given explicitly; a get and a put of one name share one id and
  // `_NewEnum` is always kDispIdNewEnum. Throws std::logic_error for a table
  // that contradicts itself (a member twice, one id for two names, ...).
  TInterfaceInfo(std::string name, std::string iid, std::vector<TMemberInfo> members);

  const std::string& name() const noexcept { return name_; }  // "IServer"
  const std::string& iid() const noexcept { return iid_; }
  const std::vector<TMemberInfo>& members() const noexcept { return members_; }

  // Case-insensitive (ASCII); kDispIdUnknown when there is no such member.
  TDispId GetIDsOfNames(std::string_view name) const noexcept;
  const TMemberInfo* Find(TDispId id, TMemberKind kind) const noexcept;

 private:
  struct NameEntry {
    std::string name;  // lower case
    TDispId id;
  };
  struct IdEntry {
    TDispId id;
    std::array<std::int32_t, 3> member;  // index by kind, -1 when absent
  };
  std::string name_;
  std::string iid_;
  std::vector<TMemberInfo> members_;
  std::vector<NameEntry> names_;  // sorted by name
  std::vector<IdEntry> ids_;      // sorted by id
};

// Calls a member. A get may be answered by a method of that name and a method
// call by a get, as scripts do (`obj.Count`, `obj.Item(0)`). Errors: unknown
// name "Object doesn't support this property or method"; too many arguments,
// an omitted required one, or a put of a property that cannot be written
// "Wrong number of arguments or invalid property assignment". Omitted optional
// arguments (missing at the end, or TVariant::Missing()) take their default;
// [out] arguments are written back into `args`.
TVariant Invoke(TAutoObject& obj, std::string_view name, TMemberKind kind,
                std::span<TVariant> args = {});
TVariant InvokeDispId(TAutoObject& obj, TDispId id, TMemberKind kind,
                      std::span<TVariant> args = {});

// Conveniences for C++ callers and tests (arguments converted to TVariant).
template <class... A>
TVariant GetProp(TAutoObject& obj, std::string_view name, A&&... args) {
  std::array<TVariant, sizeof...(A)> list{TVariant(std::forward<A>(args))...};
  return Invoke(obj, name, TMemberKind::Get, list);
}

inline void PutProp(TAutoObject& obj, std::string_view name, TVariant value) {
  Invoke(obj, name, TMemberKind::Put, std::span<TVariant>(&value, 1));
}

template <class... A>
TVariant Call(TAutoObject& obj, std::string_view name, A&&... args) {
  std::array<TVariant, sizeof...(A)> list{TVariant(std::forward<A>(args))...};
  return Invoke(obj, name, TMemberKind::Method, list);
}

}  // namespace qv

#include "automation/Binding.h"
