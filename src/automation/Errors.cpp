/*
 * Raises the object model's standard failures as EQuorvexError, each with its fixed message and
 * code; the source is left at its default.
 */
#include "automation/Errors.h"

#include "store/uStore.h"

#include <utility>

namespace qv {

EQuorvexError::EQuorvexError(const std::string& message, std::int32_t code, std::string source)
    : std::runtime_error(message), code_(code), source_(std::move(source)) {}

void ThrowTypeMismatch() { throw EQuorvexError("Type mismatch", errc::kTypeMismatch); }

void ThrowInvalidUseOfNull() {
  throw EQuorvexError("Invalid use of Null", errc::kInvalidUseOfNull);
}

void ThrowMemberNotFound(std::string_view name) {
  // The fixed text comes first, then the name in single quotes, e.g. Object doesn't support this
  // property or method: 'Foo'.
  throw EQuorvexError("Object doesn't support this property or method: '" + std::string(name) + "'",
                      errc::kMemberNotFound);
}

void ThrowWrongArguments(std::string_view name) {
  throw EQuorvexError(
      "Wrong number of arguments or invalid property assignment: '" + std::string(name) + "'",
      errc::kWrongArguments);
}

void ThrowIfFailed(const store::IoResult& result) {
  // A failed result raises kStoreUnavailable with a fixed prefix before result.Text(); a
  // successful one returns without effect.
  if (!result) throw EQuorvexError("文件写入失败: " + result.Text(), errc::kStoreUnavailable);
}

}  // namespace qv
