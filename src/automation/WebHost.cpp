/*
 * Keeps the current request's context in a thread-local pointer that TWebHostScope sets and later
 * restores. CurrentWebHost and the three accessors raise one shared error when there is no context
 * or no object.
 */
#include "automation/WebHost.h"

#include "automation/Errors.h"

namespace qv {

namespace {

thread_local const TWebHost* tCurrent = nullptr;

[[noreturn]] void ThrowNoWebHost() {
  throw EQuorvexError("此操作需要 Web 请求上下文 (Request/Response/Session)");
}

}  // namespace

IWebRequest& TWebHost::Request() const {
  if (!request) ThrowNoWebHost();
  return *request;
}

IWebResponse& TWebHost::Response() const {
  if (!response) ThrowNoWebHost();
  return *response;
}

IWebSession& TWebHost::Session() const {
  if (!session) ThrowNoWebHost();
  return *session;
}

// Points the thread at the scope's own copy of the host, so the caller's TWebHost may end before
// the scope does.
TWebHostScope::TWebHostScope(const TWebHost& host) : host_(host), previous_(tCurrent) {
  tCurrent = &host_;
}

TWebHostScope::~TWebHostScope() { tCurrent = previous_; }

const TWebHost& CurrentWebHost() {
  if (!tCurrent) ThrowNoWebHost();
  return *tCurrent;
}

bool HasWebHost() noexcept { return tCurrent != nullptr; }

}  // namespace qv
