// The web host context of one request: the Request, Response and Session
// objects that members serving the web-mail pages use.
//
// The front end installs the context for the thread that runs a request with
// TWebHostScope; members reach it with CurrentWebHost(). Outside a request
// there is none and CurrentWebHost() raises an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "automation/Variant.h"

namespace qv {

class IWebRequest {
 public:
  virtual ~IWebRequest() = default;
  // A server variable such as "REMOTE_ADDR"; empty when unknown.
  virtual std::string ServerVariable(std::string_view name) = 0;
  // Size of the raw request body, and the next up to `count` bytes of it.
  virtual std::int32_t TotalBytes() = 0;
  virtual std::string BinaryRead(std::int32_t count) = 0;
  // The body size without the 32-bit limit of TotalBytes (uploads over 2 GiB).
  virtual std::int64_t ContentLength() { return TotalBytes(); }
};

class IWebResponse {
 public:
  virtual ~IWebResponse() = default;
  virtual void SetContentType(std::string_view contentType) = 0;
  virtual void BinaryWrite(std::string_view bytes) = 0;
  // One key of a cookie, e.g. cookie "LoggedIn", key "id".
  virtual void SetCookie(std::string_view name, std::string_view key, std::string_view value) = 0;
};

class IWebSession {
 public:
  virtual ~IWebSession() = default;
  // Empty for a value never set. Names are matched without regard to case.
  virtual TVariant Get(std::string_view name) = 0;
  virtual void Set(std::string_view name, TVariant value) = 0;
};

struct TWebHost {
  IWebRequest* request = nullptr;
  IWebResponse* response = nullptr;
  IWebSession* session = nullptr;

  // The host objects; raise the same error as CurrentWebHost() when absent.
  IWebRequest& Request() const;
  IWebResponse& Response() const;
  IWebSession& Session() const;
};

// Installs a context for the current thread until the scope ends; an inner
// scope hides an outer one and restores it when it ends.
class TWebHostScope {
 public:
  explicit TWebHostScope(const TWebHost& host);
  TWebHostScope(IWebRequest* request, IWebResponse* response, IWebSession* session)
      : TWebHostScope(TWebHost{request, response, session}) {}
  ~TWebHostScope();
  TWebHostScope(const TWebHostScope&) = delete;
  TWebHostScope& operator=(const TWebHostScope&) = delete;

 private:
  TWebHost host_;
  const TWebHost* previous_;
};

// The context of the current thread's request, or EQuorvexError
// "此操作需要 Web 请求上下文 (Request/Response/Session)".
const TWebHost& CurrentWebHost();
bool HasWebHost() noexcept;

}  // namespace qv
