// An in-memory web host: request variables and body given by the caller, the
// response and the session kept for inspection. Used by tests and by any
// front end that has no host objects of its own.
#pragma once

#include <map>
#include <string>

#include "automation/WebHost.h"

namespace qv {

class TMemoryWebHost : public IWebRequest, public IWebResponse, public IWebSession {
 public:
  // The context to install: TWebHostScope scope(host.Host());
  TWebHost Host() { return TWebHost{this, this, this}; }

  // Request. Variable names are matched without regard to case.
  void SetServerVariable(std::string_view name, std::string value);
  void SetBody(std::string body);

  std::string ServerVariable(std::string_view name) override;
  std::int32_t TotalBytes() override;
  std::int64_t ContentLength() override { return static_cast<std::int64_t>(body_.size()); }
  std::string BinaryRead(std::int32_t count) override;

  // Response.
  void SetContentType(std::string_view contentType) override;
  void BinaryWrite(std::string_view bytes) override;
  void SetCookie(std::string_view name, std::string_view key, std::string_view value) override;

  const std::string& contentType() const { return contentType_; }
  const std::string& output() const { return output_; }
  // The value of a cookie's key; empty when never set.
  std::string Cookie(std::string_view name, std::string_view key) const;

  // Session.
  TVariant Get(std::string_view name) override;
  void Set(std::string_view name, TVariant value) override;

 private:
  static std::string Key(std::string_view name);

  std::map<std::string, std::string> variables_;  // lower-case name
  std::string body_;
  std::size_t readPos_ = 0;
  std::string contentType_;
  std::string output_;
  std::map<std::string, std::map<std::string, std::string>> cookies_;  // lower-case names
  std::map<std::string, TVariant> session_;                            // lower-case names
};

}  // namespace qv
