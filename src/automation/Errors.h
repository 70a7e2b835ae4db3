// The one error type that every member of the object model raises.
//
// A failing member throws EQuorvexError; the script engine, the web front end
// and the service turn it into a failed call that carries the text unchanged
// together with the code and the source.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

namespace store {
struct IoResult;
}

// Error codes used by the binding layer (HRESULT values as 32-bit integers).
namespace errc {
inline constexpr std::int32_t kUnexpected = static_cast<std::int32_t>(0x8000FFFF);
inline constexpr std::int32_t kTypeMismatch = static_cast<std::int32_t>(0x800A000D);
inline constexpr std::int32_t kInvalidUseOfNull = static_cast<std::int32_t>(0x800A005E);
inline constexpr std::int32_t kMemberNotFound = static_cast<std::int32_t>(0x800A01B6);
inline constexpr std::int32_t kWrongArguments = static_cast<std::int32_t>(0x800A01C2);
inline constexpr std::int32_t kInvalidClassString = static_cast<std::int32_t>(0x800401F3);
inline constexpr std::int32_t kClassNotRegistered = static_cast<std::int32_t>(0x80040154);
// A store file stayed locked or could not be read or written: the operation may
// succeed later. Logins and deliveries that meet it fail temporarily.
inline constexpr std::int32_t kStoreUnavailable = static_cast<std::int32_t>(0x80070021);
}  // namespace errc

class EQuorvexError : public std::runtime_error {
 public:
  explicit EQuorvexError(const std::string& message, std::int32_t code = errc::kUnexpected,
                         std::string source = "Quorvex");

  std::string message() const { return what(); }  // UTF-8
  std::int32_t code() const noexcept { return code_; }
  const std::string& source() const noexcept { return source_; }

 private:
  std::int32_t code_;
  std::string source_;
};

// The standard failures of late binding and of value conversion.
[[noreturn]] void ThrowTypeMismatch();
[[noreturn]] void ThrowInvalidUseOfNull();
[[noreturn]] void ThrowMemberNotFound(std::string_view name);
[[noreturn]] void ThrowWrongArguments(std::string_view name);

// A store write that failed becomes a member's failure: raises the store error
// (kStoreUnavailable) naming what failed. Does nothing on success.
void ThrowIfFailed(const store::IoResult& result);

}  // namespace qv
