/*
 * Runs the site over libmicrohttpd: Start hands AccessHandler and CompletedHandler to the daemon
 * with this server as their context. The daemon calls Handle several times per request. The first
 * call makes a TRequestState and checks the declared length, middle calls collect the body, and
 * the last call routes the request. Completed frees that state. Page requests compile through the
 * TPageCache and run through RunPage against a TPageContext. Sessions live in a map keyed by
 * cookie id and guarded by sessionsLock_; each session's pageLock keeps the page runs of one
 * session from overlapping.
 */
#include "webhost/uHttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "store/uSettings.h"
#include "store/uStore.h"
#include "web/ucFileUp.h"

namespace qv::webhost {

namespace {

constexpr const char* kSessionCookie = "QVSESSION";

// Monotonic seconds, so changes of the wall clock cannot expire or revive sessions.
std::int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Two hex digits per byte, so 32 bytes give a 64-character id. Throws when OpenSSL cannot supply
// random bytes.
std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random bytes");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// CRYPTO_memcmp takes the same time wherever the strings differ. An empty token never matches,
// even against an empty secret.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Only the text after the last dot counts, case-folded: "LOGO.PNG" is image/png, while "a.tar.gz"
// and a name without a dot are application/octet-stream.
std::string ContentTypeOf(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"}, {"png", "image/png"},
      {"gif", "image/gif"},                 {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},               {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},              {"json", "application/json"}};
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  auto it = types.find(store::FoldCase(name.substr(dot + 1)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// The state of one request between the daemon's calls.
struct TRequestState {
  // The request body, collected across the daemon's calls.
  std::string body;
  // Once set, further body data is dropped and the request ends with 413.
  bool tooLarge = false;
};

// Called by MHD_get_connection_values for each value; null keys or values become empty strings,
// and MHD_YES continues the iteration.
MHD_Result Collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* list = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  list->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

MHD_Result Send(MHD_Connection* c, int status, const std::string& type, const std::string& body,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  // MUST_COPY lets `body` be a temporary. Destroying the response right after queueing only drops
  // this reference; the queued one still sends.
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", type.c_str());
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "same-origin");
  // X-Frame-Options SAMEORIGIN is added only when the caller set neither it nor a
  // Content-Security-Policy, so a page's own framing rule is not contradicted.
  bool framing = false;
  for (const auto& [n, v] : headers) {
    if (store::SameText(n, "X-Frame-Options") || store::SameText(n, "Content-Security-Policy"))
      framing = true;
    MHD_add_response_header(r, n.c_str(), v.c_str());
  }
  if (!framing) MHD_add_response_header(r, "X-Frame-Options", "SAMEORIGIN");
  MHD_Result ret = MHD_queue_response(c, static_cast<unsigned>(status), r);
  MHD_destroy_response(r);
  return ret;
}

// The message is HTML-encoded before it goes into the page.
MHD_Result SendError(MHD_Connection* c, int status, const std::string& text) {
  return Send(c, status, "text/html; charset=utf-8",
              "<!doctype html><meta charset=utf-8><title>" + std::to_string(status) + "</title><h1>" +
                  HtmlEncode(text) + "</h1>");
}

// `cls` is the THttpServer given to MHD_start_daemon; the HTTP version argument is not used.
MHD_Result AccessHandler(void* cls, MHD_Connection* c, const char* url, const char* method,
                         const char*, const char* uploadData, std::size_t* uploadDataSize,
                         void** state) {
  return static_cast<MHD_Result>(static_cast<THttpServer*>(cls)->Handle(
      c, url, method, uploadData, uploadDataSize, state));
}

void CompletedHandler(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode toe) {
  THttpServer::Completed(cls, c, state, static_cast<int>(toe));
}

}  // namespace

// Unset settings keep the TWebConfig defaults. A non-positive session timeout becomes 1200
// seconds, and empty certificate or key settings leave the server on plain HTTP.
TWebConfig LoadWebConfig() {
  const TSettingsFile ini = TSettingsFile::Load(store::Path({"Quorvex.ini"}));
  TWebConfig c;
  c.address = ini.GetString("WebAddress", c.address);
  c.port = ini.GetInt("WebPort", c.port);
  c.siteDir = ini.GetString("WebSiteDir", store::Root() + "/web");
  c.sessionTimeout = ini.GetInt64("WebSessionTimeout", c.sessionTimeout);
  if (c.sessionTimeout <= 0) c.sessionTimeout = 1200;
  c.maxBody = MaxUploadSize();
  c.certFile = ini.GetString("WebCertificateFile");
  c.keyFile = ini.GetString("WebPrivateKeyFile");
  return c;
}

THttpServer::THttpServer(TWebConfig config) : config_(std::move(config)) {
  // A config built by hand with no body limit still gets the upload limit.
  if (config_.maxBody <= 0) config_.maxBody = MaxUploadSize();
}

THttpServer::~THttpServer() { Stop(); }

bool THttpServer::Start(std::string& error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(config_.port));
  // Only IPv4 text is accepted, so an address such as "::1" fails here with a reason.
  if (::inet_pton(AF_INET, config_.address.c_str(), &addr.sin_addr) != 1) {
    error = "invalid WebAddress " + config_.address;
    return false;
  }
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                   MHD_USE_ERROR_LOG;
  const bool tls = !config_.certFile.empty() && !config_.keyFile.empty();
  if (tls) {
    // Kept in members, so the pointers passed to the daemon stay valid while the server lives.
    certPem_ = store::ReadFile(config_.certFile);
    keyPem_ = store::ReadFile(config_.keyFile);
    if (certPem_.empty() || keyPem_.empty()) {
      error = "cannot read the certificate or the private key";
      return false;
    }
    flags |= MHD_USE_TLS;
  }
  if (tls) {
    // The two calls differ only in the TLS certificate and key options. Each client IP may hold at
    // most 64 connections.
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &AccessHandler, this, MHD_OPTION_SOCK_ADDR, &addr,
        MHD_OPTION_CONNECTION_LIMIT, config_.connectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
        config_.connectionTimeout, MHD_OPTION_PER_IP_CONNECTION_LIMIT, 64u,
        MHD_OPTION_NOTIFY_COMPLETED, &CompletedHandler, this, MHD_OPTION_HTTPS_MEM_CERT,
        certPem_.c_str(), MHD_OPTION_HTTPS_MEM_KEY, keyPem_.c_str(), MHD_OPTION_END);
  } else {
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &AccessHandler, this,
                               MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_CONNECTION_LIMIT,
                               config_.connectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
                               config_.connectionTimeout, MHD_OPTION_PER_IP_CONNECTION_LIMIT, 64u,
                               MHD_OPTION_NOTIFY_COMPLETED, &CompletedHandler, this,
                               MHD_OPTION_END);
  }
  if (!daemon_) {
    error = "cannot listen on " + config_.address + ":" + std::to_string(config_.port);
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  // Reads the real port back, which matters when WebPort is 0 and the system picks one.
  boundPort_ = info ? info->port : config_.port;
  return true;
}

// Nulling the handle makes a second call, such as the destructor after an explicit Stop, do
// nothing.
void THttpServer::Stop() {
  if (daemon_) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

void THttpServer::Completed(void*, MHD_Connection*, void** state, int) {
  // The state is null when the daemon ends a request before Handle's first call; deleting null
  // does nothing.
  delete static_cast<TRequestState*>(*state);
  *state = nullptr;
}

// Abandoned or idle sessions are dropped when looked up, and a live one has its idle time reset.
// Example: with a timeout of 1200 and lastUsed 1000, a lookup at 2200 keeps the session and one at
// 2201 erases it.
std::shared_ptr<TSessionData> THttpServer::FindSession(const std::string& id) {
  std::lock_guard<std::mutex> g(sessionsLock_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  const std::int64_t now = SteadySeconds();
  if (it->second->abandoned || now - it->second->lastUsed > config_.sessionTimeout) {
    sessions_.erase(it);
    return nullptr;
  }
  it->second->lastUsed = now;
  return it->second;
}

std::shared_ptr<TSessionData> THttpServer::NewSession() {
  auto s = std::make_shared<TSessionData>();
  // The ids are made before the lock is taken, so random generation does not hold up other
  // threads.
  s->id = RandomHex(32);
  s->csrf = RandomHex(24);
  s->lastUsed = SteadySeconds();
  std::lock_guard<std::mutex> g(sessionsLock_);
  sessions_[s->id] = s;
  return s;
}

void THttpServer::ExpireSessions() {
  const std::int64_t now = SteadySeconds();
  std::lock_guard<std::mutex> g(sessionsLock_);
  // Sweeps at most once per 30 steady seconds; FindSession still rejects stale entries between
  // sweeps.
  if (now - lastSweep_ < 30) return;
  lastSweep_ = now;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->abandoned || now - it->second->lastUsed > config_.sessionTimeout)
      it = sessions_.erase(it);
    else
      ++it;
  }
}

int THttpServer::Handle(MHD_Connection* c, const char* url, const char* method,
                        const char* uploadData, std::size_t* uploadDataSize, void** state) {
  auto* st = static_cast<TRequestState*>(*state);
  // First call for a request: headers are known but no body has been read. Returning MHD_YES
  // without a response asks the daemon for the body.
  if (!st) {
    st = new TRequestState;
    *state = st;
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
    if (length) {
      char* end = nullptr;
      errno = 0;
      // A non-number, an overflow (ERANGE) or a size above the limit is refused. "-1" converts to
      // a huge unsigned value and so is refused too.
      unsigned long long n = std::strtoull(length, &end, 10);
      if (errno != 0 || end == length || n > static_cast<unsigned long long>(config_.maxBody)) {
        st->tooLarge = true;
        return SendError(c, 413, "上传的数据太大");
      }
    }
    return MHD_YES;
  }
  // Marking each chunk consumed by zeroing the size is what lets the daemon go on. Example with a
  // 100-byte limit: 80 bytes held plus a 30-byte chunk exceeds it, so everything is freed and
  // later chunks are skipped.
  if (*uploadDataSize != 0) {
    if (!st->tooLarge) {
      if (st->body.size() + *uploadDataSize > static_cast<std::size_t>(config_.maxBody)) {
        st->tooLarge = true;
        st->body.clear();
        st->body.shrink_to_fit();
      } else {
        st->body.append(uploadData, *uploadDataSize);
      }
    }
    *uploadDataSize = 0;
    return MHD_YES;
  }
  // Last call. This catches bodies that had no Content-Length but grew past the limit.
  if (st->tooLarge) return SendError(c, 413, "上传的数据太大");

  const std::string m = method ? method : "";
  if (m != "GET" && m != "POST" && m != "HEAD") return SendError(c, 405, "Method Not Allowed");

  // The path: safe names only, none hidden or private.
  std::string rel = url ? url : "/";
  std::vector<std::string> parts;
  {
    std::size_t pos = 0;
    while (pos < rel.size()) {
      std::size_t slash = rel.find('/', pos);
      std::string part = rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      if (!part.empty()) {
        if (!store::IsSafePathName(part) || part[0] == '.' || part[0] == '_')
          return SendError(c, 404, "Not Found");
        parts.push_back(part);
      }
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
  }
  std::string file = config_.siteDir;
  for (const std::string& p : parts) file += "/" + p;
  if (store::DirectoryExists(file)) {
    // Example: "/mail" is redirected to "/mail/" so relative links in its index.asp resolve inside
    // the folder; "/mail/" runs mail/index.asp.
    if (!rel.empty() && rel.back() != '/') {
      return Send(c, 301, "text/plain", "", {{"Location", rel + "/"}});
    }
    file += "/index.asp";
  }
  if (!store::FileExists(file)) return SendError(c, 404, "Not Found");
  const std::string name = file.substr(file.rfind('/') + 1);
  const std::string folder = file.substr(0, file.rfind('/'));
  // Include files are refused whatever their case, even when requested by full name.
  if (name.size() > 4 && store::SameText(name.substr(name.size() - 4), ".inc"))
    return SendError(c, 404, "Not Found");

  // Case-insensitive: "Login.ASP" runs as a page. Any other file is sent as stored and cannot take
  // a POST.
  const bool isPage = name.size() > 4 && store::SameText(name.substr(name.size() - 4), ".asp");
  if (!isPage) {
    if (m == "POST") return SendError(c, 405, "Method Not Allowed");
    store::ReadResult r = store::ReadFileEx(file);
    if (!r.ok()) return SendError(c, 404, "Not Found");
    return Send(c, 200, ContentTypeOf(name), r.data, {{"Cache-Control", "max-age=300"}});
  }

  // Sweeping happens only on page requests, never on static files.
  ExpireSessions();
  TPageContext ctx;
  ctx.method = m;
  ctx.path = rel;
  ctx.secure = !config_.certFile.empty() && !config_.keyFile.empty();
  MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &Collect, &ctx.query);
  MHD_get_connection_values(c, MHD_COOKIE_KIND, &Collect, &ctx.cookies);
  MHD_get_connection_values(c, MHD_HEADER_KIND, &Collect, &ctx.headers);
  // Rebuilt from the values the daemon split out, so the text may differ from what the client
  // sent: "a=1 2" comes back as "a=1+2".
  for (const auto& [k, v] : ctx.query)
    ctx.queryString += (ctx.queryString.empty() ? "" : "&") + UrlEncode(k) + "=" + UrlEncode(v);
  ctx.host = TPageContext::Lookup(ctx.headers, "Host");
  ctx.contentType = TPageContext::Lookup(ctx.headers, "Content-Type");
  if (const MHD_ConnectionInfo* ci =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
    char buf[INET6_ADDRSTRLEN] = {};
    const sockaddr* sa = ci->client_addr;
    if (sa && sa->sa_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa && sa->sa_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    // Stays empty for other address families.
    ctx.remoteAddr = buf;
  }
  // Moved rather than copied; the emptied state is deleted later in Completed.
  ctx.body = std::move(st->body);
  const bool multipart = store::FoldCase(ctx.contentType).starts_with("multipart/form-data");
  // Only url-encoded POST bodies become form values here; a multipart body stays raw in ctx.body
  // for the page to parse.
  if (m == "POST" && !multipart) ctx.form = ParseUrlEncoded(ctx.body);

  // The session of the cookie, or a new one.
  bool newSession = false;
  std::string cookieId = TPageContext::Lookup(ctx.cookies, kSessionCookie);
  // A missing, unknown, expired or abandoned cookie id all lead to a fresh session.
  ctx.session = cookieId.empty() ? nullptr : FindSession(cookieId);
  if (!ctx.session) {
    ctx.session = NewSession();
    newSession = true;
  }

  if (m == "POST") {
    // The header wins, then the multipart field, then the url-encoded field. Among several "_csrf"
    // multipart fields, the last one is used.
    std::string token = TPageContext::Lookup(ctx.headers, "X-CSRF-Token");
    if (token.empty() && multipart) {
      for (const TFormField& f : ParseFormData(ctx.body).fields)
        if (f.name == "_csrf") token = f.value;
    } else if (token.empty()) {
      token = TPageContext::Lookup(ctx.form, "_csrf");
    }
    // A POST that starts a session is always refused, since no form could carry a token for it.
    // The 403 sets the new cookie, so a retry after reloading the form carries a matching token.
    if (newSession || !SameSecret(token, ctx.session->csrf)) {
      std::vector<std::pair<std::string, std::string>> h;
      if (newSession)
        h.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + ctx.session->id +
                                         "; Path=/; HttpOnly; SameSite=Lax" +
                                         (ctx.secure ? "; Secure" : ""));
      return Send(c, 403, "text/html; charset=utf-8",
                  "<!doctype html><meta charset=utf-8><title>403</title><h1>表单已过期, 请返回重试</h1>"
                  "<p><a href=\"./\">返回</a></p>",
                  h);
    }
  }

  std::shared_ptr<const TCompiledPage> page;
  try {
    // A compile error, for example a missing %> or a bad include, becomes a 500 with its message.
    page = pages_.Get(file, folder);
  } catch (const EQuorvexError& e) {
    return SendError(c, 500, e.what());
  }
  // Null when the file vanished or became unreadable after the checks above.
  if (!page) return SendError(c, 404, "Not Found");
  bool rotated = false;
  {
    // Two requests with the same cookie run their pages one after the other. The session map lock
    // is only taken inside this one, never the other way round.
    std::lock_guard<std::mutex> run(ctx.session->pageLock);
    const std::string userBefore = ctx.Get("UserName").IsEmpty() ? "" : ctx.Get("UserName").AsString();
    RunPage(*page, ctx);
    const TVariant after = ctx.Get("UserName");
    const std::string userAfter = after.IsEmpty() || after.IsNull() ? "" : after.AsString();
    // A login gets a new session id and token: an id known before cannot ride on it.
    if (!ctx.session->abandoned && userAfter != userBefore && !userAfter.empty()) {
      std::lock_guard<std::mutex> g(sessionsLock_);
      sessions_.erase(ctx.session->id);
      ctx.session->id = RandomHex(32);
      ctx.session->csrf = RandomHex(24);
      sessions_[ctx.session->id] = ctx.session;
      rotated = true;
    }
  }
  if (ctx.session->abandoned) {
    std::lock_guard<std::mutex> g(sessionsLock_);
    sessions_.erase(ctx.session->id);
    // Max-Age=0 tells the browser to delete the cookie.
    ctx.responseHeaders.emplace_back(
        "Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  } else if (newSession || rotated) {
    ctx.responseHeaders.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" +
                                                       ctx.session->id +
                                                       "; Path=/; HttpOnly; SameSite=Lax" +
                                                       (ctx.secure ? "; Secure" : ""));
  }
  ctx.responseHeaders.emplace_back("Cache-Control", "no-store");
  // HEAD keeps the page's status and headers but sends no body.
  return Send(c, ctx.status, ctx.responseType, m == "HEAD" ? std::string() : ctx.output,
              ctx.responseHeaders);
}

}  // namespace qv::webhost
