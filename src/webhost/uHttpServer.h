// The web host's HTTP side: libmicrohttpd (one thread per connection, a
// connection limit, idle timeouts), static files and server pages of one site
// folder, server-side sessions keyed by a random cookie, CSRF tokens.
//
// Every request:
//   - a body whose declared size is above the upload limit is refused (413)
//     before it is read; bodies are collected up to that limit;
//   - the path is split into names that must pass the store's path guard and
//     not begin with "." or "_" (shared include files are never served);
//   - a folder serves its index.asp; *.asp runs as a page, other files are sent
//     with a content type by extension;
//   - a page gets the session of its cookie "QVSESSION" (HttpOnly,
//     SameSite=Lax, Secure under TLS), or a new one; sessions expire after the
//     idle time;
//   - a POST to a page must carry the session's token in the form field
//     "_csrf" (url-encoded or multipart) or in the header X-CSRF-Token, or it is
//     refused with 403 before the page runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "webhost/uPages.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace qv::webhost {

struct TWebConfig {
  std::string address = "127.0.0.1";
  int port = 8080;
  std::string siteDir;                 // the folder of the pages
  std::int64_t sessionTimeout = 1200;  // idle seconds
  std::int64_t maxBody = 0;            // bytes; 0: the store's upload limit
  std::string certFile, keyFile;       // PEM; both set: HTTPS
  unsigned connectionLimit = 256;
  unsigned connectionTimeout = 60;  // seconds idle
};

// Reads the settings of Quorvex.ini: WebAddress, WebPort, WebSiteDir,
// WebSessionTimeout, WebMaxUploadSize, WebCertificateFile, WebPrivateKeyFile.
TWebConfig LoadWebConfig();

class THttpServer {
 public:
  explicit THttpServer(TWebConfig config);
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Starts listening; false (with a reason in `error`) when it cannot.
  bool Start(std::string& error);
  void Stop();
  int port() const { return boundPort_; }
  const TWebConfig& config() const { return config_; }

  // For the daemon's callbacks.
  int Handle(MHD_Connection* connection, const char* url, const char* method,
             const char* uploadData, std::size_t* uploadDataSize, void** state);
  static void Completed(void* cls, MHD_Connection*, void** state, int);

 private:
  std::shared_ptr<TSessionData> FindSession(const std::string& id);
  std::shared_ptr<TSessionData> NewSession();
  void ExpireSessions();

  TWebConfig config_;
  std::string certPem_, keyPem_;
  MHD_Daemon* daemon_ = nullptr;
  int boundPort_ = 0;
  TPageCache pages_;
  std::mutex sessionsLock_;
  std::map<std::string, std::shared_ptr<TSessionData>> sessions_;
  std::int64_t lastSweep_ = 0;
};

}  // namespace qv::webhost
