// TInterfaceBuilder: declares a class's member table once, binding C++ member
// functions with automatic argument and result conversion.
//
//   const TInterfaceInfo& TLog::Interface() const {
//     static const TInterfaceInfo info =
//         TInterfaceBuilder<TLog>("ILog", "{C81BECA5-001A-4C5C-BBA6-FE5D26AC6165}")
//             .Method<&TLog::Write>("Write", {P("id"), P("Info")})
//             .Property<&TLog::get_LogName, &TLog::put_LogName>("LogName")
//             .Build();
//     return info;
//   }
//
// Parameter and result types, from the C++ signature:
//   std::string, std::string_view, const std::string&   String
//   std::int32_t                                        I4
//   bool                                                Bool (-1 / 0)
//   double                                              R8
//   TDate                                               Date
//   TVariant, const TVariant&                           any variant
//   TRef<X>                                             object of class X (or Nothing)
//   void (result only)                                  no result
// A non-const lvalue reference parameter (std::string&, std::int32_t&, bool&,
// TVariant&, ...) is [out]: it is written back into the caller's argument after
// the call (TVariant& also sees the caller's value: in/out).
//
// Parameter specs name the parameters in order: P("name") is required,
// P("name", default) optional with that default (converted to the parameter's
// type when the table is built). Unnamed trailing parameters are called
// "Value" (the value of a put) or "ArgN".
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "automation/Dispatch.h"

namespace qv {

struct TParamSpec {
  std::string name;
  bool optional = false;
  TVariant defaultValue;
};

inline TParamSpec P(std::string name) { return TParamSpec{std::move(name), false, {}}; }
inline TParamSpec P(std::string name, TVariant defaultValue) {
  return TParamSpec{std::move(name), true, std::move(defaultValue)};
}

using TParamSpecs = std::initializer_list<TParamSpec>;

namespace detail {

// ---- Value conversion of one decayed C++ type ------------------------------

template <class V>
struct TConv {
  static_assert(sizeof(V) == 0,
                "unsupported member type: use std::string, std::int32_t, bool, double, TDate, "
                "TVariant or TRef<T>");
};
template <>
struct TConv<std::string> {
  static constexpr VarType kType = VarType::String;
  static std::string From(const TVariant& v) { return v.AsString(); }
  static TVariant To(std::string v) { return TVariant(std::move(v)); }
};
template <>
struct TConv<std::int32_t> {
  static constexpr VarType kType = VarType::I4;
  static std::int32_t From(const TVariant& v) { return v.AsInt(); }
  static TVariant To(std::int32_t v) { return TVariant(v); }
};
template <>
struct TConv<bool> {
  static constexpr VarType kType = VarType::Bool;
  static bool From(const TVariant& v) { return v.AsBool(); }
  static TVariant To(bool v) { return TVariant(v); }
};
template <>
struct TConv<double> {
  static constexpr VarType kType = VarType::R8;
  static double From(const TVariant& v) { return v.AsDouble(); }
  static TVariant To(double v) { return TVariant(v); }
};
template <>
struct TConv<TDate> {
  static constexpr VarType kType = VarType::Date;
  static TDate From(const TVariant& v) { return TDate{v.AsDate()}; }
  static TVariant To(TDate v) { return TVariant(v); }
};
template <>
struct TConv<TVariant> {
  static constexpr VarType kType = VarType::Variant;
  static TVariant From(const TVariant& v) { return v; }
  static TVariant To(TVariant v) { return v; }
};
template <class X>
struct TConv<TRef<X>> {
  static constexpr VarType kType = VarType::Object;
  static TRef<X> From(const TVariant& v) {
    TRef<TAutoObject> o = v.AsObject();
    if (!o) return {};
    TRef<X> x = RefCast<X>(o);
    if (!x) ThrowTypeMismatch();
    return x;
  }
  static TVariant To(TRef<X> v) { return TVariant(TRef<TAutoObject>(std::move(v))); }
};

// ---- Argument holders by parameter type -----------------------------------

// A text input: uses the caller's string without a copy when it is one.
struct TStringArg {
  TVariant* arg;
  std::string converted;
  explicit TStringArg(TVariant& a) : arg(&a) {
    if (!a.IsString()) converted = a.AsString();
  }
  const std::string& get() const { return arg->IsString() ? *arg->StringIf() : converted; }
  void WriteBack(TVariant&) {}
};

// A variant parameter refers to the argument itself.
struct TVariantArg {
  TVariant* arg;
  explicit TVariantArg(TVariant& a) : arg(&a) {}
  TVariant& get() const { return *arg; }
  void WriteBack(TVariant&) {}
};

template <class V>
struct TInArg {
  V value;
  explicit TInArg(TVariant& a) : value(TConv<V>::From(a)) {}
  V&& get() { return std::move(value); }
  void WriteBack(TVariant&) {}
};

template <class V>
struct TOutArg {
  V value{};
  explicit TOutArg(TVariant&) {}
  V& get() { return value; }
  void WriteBack(TVariant& a) { a = TConv<V>::To(std::move(value)); }
};

template <class A>
inline constexpr bool kIsOut =
    std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>;

template <class A, class V = std::remove_cvref_t<A>>
using TArgHolder = std::conditional_t<
    std::is_same_v<V, TVariant>, TVariantArg,
    std::conditional_t<
        kIsOut<A>, TOutArg<V>,
        std::conditional_t<std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>,
                           TStringArg, TInArg<V>>>>;

template <class A>
constexpr VarType ParamType() {
  using V = std::remove_cvref_t<A>;
  if constexpr (std::is_same_v<V, std::string_view>) {
    return VarType::String;
  } else {
    return TConv<V>::kType;
  }
}

// The default of a parameter in the parameter's own type.
template <class A>
TVariant NormalizeDefault(const TVariant& v) {
  using V = std::remove_cvref_t<A>;
  if constexpr (std::is_same_v<V, std::string_view>) {
    return TVariant(v.AsString());
  } else {
    return TConv<V>::To(TConv<V>::From(v));
  }
}
using TNormalizer = TVariant (*)(const TVariant&);

// ---- Member function signatures -------------------------------------------

template <class R, class... A>
struct TSignature {};

template <class F>
struct TMemberFn;
template <class R, class K, class... A>
struct TMemberFn<R (K::*)(A...)> : TSignature<R, A...> {};
template <class R, class K, class... A>
struct TMemberFn<R (K::*)(A...) const> : TSignature<R, A...> {};
template <class R, class K, class... A>
struct TMemberFn<R (K::*)(A...) noexcept> : TSignature<R, A...> {};
template <class R, class K, class... A>
struct TMemberFn<R (K::*)(A...) const noexcept> : TSignature<R, A...> {};

template <class C, auto Fn, class R, class... A, std::size_t... I>
TVariant CallBound(TAutoObject& obj, std::span<TVariant> args, TSignature<R, A...>,
                   std::index_sequence<I...>) {
  C& self = static_cast<C&>(obj);
  [[maybe_unused]] std::tuple<TArgHolder<A>...> held{args[I]...};
  if constexpr (std::is_void_v<R>) {
    (self.*Fn)(std::get<I>(held).get()...);
    (std::get<I>(held).WriteBack(args[I]), ...);
    return {};
  } else {
    TVariant result = TConv<std::remove_cvref_t<R>>::To((self.*Fn)(std::get<I>(held).get()...));
    (std::get<I>(held).WriteBack(args[I]), ...);
    return result;
  }
}

// Fills in names, optional flags and defaults from the specs and checks the
// member's shape; throws std::logic_error naming the member when they do not fit.
void ApplyParamSpecs(std::string_view interfaceName, TMemberInfo& member, TParamSpecs specs,
                     std::span<const TNormalizer> normalizers, bool returnsVoid);

template <class C, auto Fn, class R, class... A>
TMemberInfo BindMember(std::string_view interfaceName, std::string name, TMemberKind kind,
                       TParamSpecs specs, TDispId dispid, TSignature<R, A...> sig) {
  TMemberInfo m;
  m.name = std::move(name);
  m.dispid = dispid;
  m.kind = kind;
  m.params = {TParamInfo{{}, ParamType<A>(), kIsOut<A>, false, {}}...};
  if constexpr (!std::is_void_v<R>) m.result = TConv<std::remove_cvref_t<R>>::kType;
  m.handler = [sig](TAutoObject& obj, std::span<TVariant> args) {
    return CallBound<C, Fn>(obj, args, sig, std::index_sequence_for<A...>{});
  };
  const std::array<TNormalizer, sizeof...(A)> normalizers{&NormalizeDefault<A>...};
  ApplyParamSpecs(interfaceName, m, specs, normalizers, std::is_void_v<R>);
  return m;
}

}  // namespace detail

template <class C>
class TInterfaceBuilder {
 public:
  TInterfaceBuilder(std::string name, std::string iid)
      : name_(std::move(name)), iid_(std::move(iid)) {}

  template <auto Fn>
  TInterfaceBuilder& Get(std::string name, TParamSpecs params = {}, TDispId dispid = 0) {
    return Add<Fn>(std::move(name), TMemberKind::Get, params, dispid);
  }
  template <auto Fn>
  TInterfaceBuilder& Get(std::string name, TDispId dispid) {
    return Get<Fn>(std::move(name), {}, dispid);
  }

  // `params` are the index parameters, if any; the value comes last.
  template <auto Fn>
  TInterfaceBuilder& Put(std::string name, TParamSpecs params = {}, TDispId dispid = 0) {
    return Add<Fn>(std::move(name), TMemberKind::Put, params, dispid);
  }
  template <auto Fn>
  TInterfaceBuilder& Put(std::string name, TDispId dispid) {
    return Put<Fn>(std::move(name), {}, dispid);
  }

  template <auto GetFn, auto PutFn>
  TInterfaceBuilder& Property(std::string name, TParamSpecs params = {}, TDispId dispid = 0) {
    Get<GetFn>(name, params, dispid);
    return Put<PutFn>(std::move(name), params, dispid);
  }
  template <auto GetFn, auto PutFn>
  TInterfaceBuilder& Property(std::string name, TDispId dispid) {
    return Property<GetFn, PutFn>(std::move(name), {}, dispid);
  }

  template <auto Fn>
  TInterfaceBuilder& Method(std::string name, TParamSpecs params = {}, TDispId dispid = 0) {
    return Add<Fn>(std::move(name), TMemberKind::Method, params, dispid);
  }
  template <auto Fn>
  TInterfaceBuilder& Method(std::string name, TDispId dispid) {
    return Method<Fn>(std::move(name), {}, dispid);
  }

  // `_NewEnum` (dispatch id -4): returns an enumerator object (TEnumVariant).
  template <auto Fn>
  TInterfaceBuilder& NewEnum() {
    return Get<Fn>("_NewEnum", {}, kDispIdNewEnum);
  }

  // A member with a hand-written handler (for what a signature cannot say).
  TInterfaceBuilder& Custom(TMemberInfo member) {
    members_.push_back(std::move(member));
    return *this;
  }

  TInterfaceInfo Build() {
    return TInterfaceInfo(std::move(name_), std::move(iid_), std::move(members_));
  }

 private:
  template <auto Fn>
  TInterfaceBuilder& Add(std::string name, TMemberKind kind, TParamSpecs params, TDispId dispid) {
    members_.push_back(detail::BindMember<C, Fn>(name_, std::move(name), kind, params, dispid,
                                                 detail::TMemberFn<decltype(Fn)>{}));
    return *this;
  }

  std::string name_;
  std::string iid_;
  std::vector<TMemberInfo> members_;
};

}  // namespace qv
