// TVariant: the value that crosses the late-bound boundary of the object model.
//
// Types and coercions follow the automation variant: booleans are -1/0 as
// numbers and "True"/"False" as text, Empty coerces to "", 0 and false, Null
// refuses any scalar coercion ("Invalid use of Null"), anything else that does
// not fit raises "Type mismatch". An Object variant holding no object is
// Nothing. Arrays are shared (copying a variant does not copy its array).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "automation/Object.h"
#include "store/uDateTime.h"

namespace qv {

// A date-time argument or result, told apart from a plain double.
struct TDate {
  TDateTime value = 0;
  bool operator==(const TDate&) const = default;
};

// Run-time types of a TVariant. `Missing` marks an omitted optional argument;
// `Variant` is only used in member declarations ("any type").
enum class VarType : std::uint8_t {
  Empty,
  Null,
  Bool,
  I4,
  R8,
  Date,
  String,
  Object,
  Array,
  Missing,
  Variant
};

class TVariant {
 public:
  using TArray = std::vector<TVariant>;

  TVariant() noexcept = default;
  TVariant(bool v) noexcept : v_(v) {}
  TVariant(std::int32_t v) noexcept : v_(v) {}
  TVariant(double v) noexcept : v_(v) {}
  TVariant(TDate v) noexcept : v_(v) {}
  TVariant(std::string v) noexcept : v_(std::move(v)) {}
  TVariant(std::string_view v) : v_(std::string(v)) {}
  TVariant(const char* v) : v_(std::string(v)) {}
  TVariant(TRef<TAutoObject> v) noexcept : v_(std::move(v)) {}
  TVariant(std::nullptr_t) noexcept : v_(TRef<TAutoObject>()) {}  // Nothing
  template <class T, class = std::enable_if_t<std::is_base_of_v<TAutoObject, T> &&
                                              !std::is_same_v<T, TAutoObject>>>
  TVariant(TRef<T> v) noexcept : v_(TRef<TAutoObject>(std::move(v))) {}
  TVariant(TArray items);

  static TVariant Null() { return TVariant(NullTag{}); }
  static TVariant Missing() { return TVariant(MissingTag{}); }
  static TVariant Nothing() { return TVariant(TRef<TAutoObject>()); }

  VarType Type() const noexcept { return static_cast<VarType>(v_.index()); }
  bool IsEmpty() const noexcept { return Type() == VarType::Empty; }
  bool IsNull() const noexcept { return Type() == VarType::Null; }
  bool IsMissing() const noexcept { return Type() == VarType::Missing; }
  bool IsObject() const noexcept { return Type() == VarType::Object; }
  bool IsNothing() const noexcept { return IsObject() && !std::get<TRef<TAutoObject>>(v_); }
  bool IsArray() const noexcept { return Type() == VarType::Array; }
  bool IsString() const noexcept { return Type() == VarType::String; }
  bool IsNumeric() const noexcept;  // Bool, I4, R8 or Date

  // Coercions (EQuorvexError "Type mismatch" / "Invalid use of Null").
  std::string AsString() const;
  std::int32_t AsInt() const;  // doubles round half to even
  double AsDouble() const;
  bool AsBool() const;
  TDateTime AsDate() const;
  TRef<TAutoObject> AsObject() const;  // Empty gives Nothing
  const TArray& AsArray() const;

  // The held text without a copy; nullptr when the variant is not a String.
  const std::string* StringIf() const noexcept { return std::get_if<std::string>(&v_); }

  // The script name of the type: "Empty", "Null", "Boolean", "Long", "Double",
  // "Date", "String", "Object" (or "Nothing"), "Variant()", "Error".
  std::string_view TypeName() const noexcept;

  // Strict equality: same type and same value (objects by identity, arrays by
  // element).
  friend bool operator==(const TVariant& a, const TVariant& b);

 private:
  struct NullTag {
    bool operator==(const NullTag&) const = default;
  };
  struct MissingTag {
    bool operator==(const MissingTag&) const = default;
  };
  explicit TVariant(NullTag t) noexcept : v_(t) {}
  explicit TVariant(MissingTag t) noexcept : v_(t) {}

  // Alternatives in the order of VarType.
  std::variant<std::monostate, NullTag, bool, std::int32_t, double, TDate, std::string,
               TRef<TAutoObject>, std::shared_ptr<const TArray>, MissingTag>
      v_;
};

// The script name of a declared type ("String", "Long", ...).
std::string_view VarTypeName(VarType t) noexcept;

}  // namespace qv
