/*
 * Implements the three host interfaces in one object, backed by plain maps and strings. Every name
 * passes through Key before it is stored or looked up, so lookups ignore letter case.
 */
#include "automation/WebHostMemory.h"

#include <algorithm>

#include "store/uStore.h"

namespace qv {

std::string TMemoryWebHost::Key(std::string_view name) { return store::FoldCase(name); }

void TMemoryWebHost::SetServerVariable(std::string_view name, std::string value) {
  variables_[Key(name)] = std::move(value);
}

void TMemoryWebHost::SetBody(std::string body) {
  body_ = std::move(body);
  // Setting a new body restarts reading at its first byte.
  readPos_ = 0;
}

std::string TMemoryWebHost::ServerVariable(std::string_view name) {
  auto it = variables_.find(Key(name));
  return it == variables_.end() ? std::string() : it->second;
}

std::int32_t TMemoryWebHost::TotalBytes() { return static_cast<std::int32_t>(body_.size()); }

std::string TMemoryWebHost::BinaryRead(std::int32_t count) {
  if (count <= 0) return {};
  // Reads at most what is left. With a 10-byte body and readPos_ at 8, BinaryRead(5) returns 2
  // bytes, and later calls return empty strings.
  std::size_t n = std::min(static_cast<std::size_t>(count), body_.size() - readPos_);
  std::string chunk = body_.substr(readPos_, n);
  readPos_ += n;
  return chunk;
}

void TMemoryWebHost::SetContentType(std::string_view contentType) { contentType_ = contentType; }

void TMemoryWebHost::BinaryWrite(std::string_view bytes) { output_.append(bytes); }

void TMemoryWebHost::SetCookie(std::string_view name, std::string_view key,
                               std::string_view value) {
  // Setting a key again replaces its value; the other keys of the same cookie stay as they are.
  cookies_[Key(name)][Key(key)] = std::string(value);
}

std::string TMemoryWebHost::Cookie(std::string_view name, std::string_view key) const {
  auto c = cookies_.find(Key(name));
  if (c == cookies_.end()) return {};
  auto k = c->second.find(Key(key));
  return k == c->second.end() ? std::string() : k->second;
}

TVariant TMemoryWebHost::Get(std::string_view name) {
  auto it = session_.find(Key(name));
  return it == session_.end() ? TVariant() : it->second;
}

void TMemoryWebHost::Set(std::string_view name, TVariant value) {
  session_[Key(name)] = std::move(value);
}

}  // namespace qv
