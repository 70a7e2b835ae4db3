#include "service/uTls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/ucServer.h"
#include "store/uStore.h"
#include "store/uText.h"
#include "store/ucLog.h"

namespace qv::tls {

namespace {

constexpr char kTag[] = "<TLS>";
// TLS 1.2 suites of the "intermediate" configuration; TLS 1.3 keeps
// OpenSSL's default suites, which are the same three.
constexpr char kCiphers12[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr char kSuites13[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr char kGroups[] = "X25519:P-256:P-384";
constexpr auto kChangeCheckInterval = std::chrono::seconds(3);

std::string OpenSslError() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown TLS error") : out;
}

void Log(const std::string& message) { TinternalLog().Write(kTag, message); }

// The settings every context shares.
bool Configure(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return SSL_CTX_set_cipher_list(ctx, kCiphers12) == 1 && SSL_CTX_set_ciphersuites(ctx, kSuites13) == 1 &&
         SSL_CTX_set1_groups_list(ctx, kGroups) == 1;
}

std::string HexFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  std::string out;
  char b[4];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", md[i]);
    if (i) out += ':';
    out += b;
  }
  return out;
}

std::string SubjectText(X509* cert) {
  if (!cert) return {};
  char buf[512] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf - 1);
  return buf;
}

std::string HostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
  return host;
}

bool IsIpAddress(const std::string& s) {
  unsigned char b[16];
  return inet_pton(AF_INET, s.c_str(), b) == 1 || inet_pton(AF_INET6, s.c_str(), b) == 1;
}

// ---- The transport ----------------------------------------------------------------------

// OpenSSL writes to the socket with plain write(): a peer that has gone would
// raise SIGPIPE. While a TLS call runs, the signal is blocked on this thread
// and one that it raised is taken back, so the call sees EPIPE instead.
class TSigpipeGuard {
 public:
  TSigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~TSigpipeGuard() {
    if (!blocked_) return;
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      const struct timespec zero {};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  TSigpipeGuard(const TSigpipeGuard&) = delete;
  TSigpipeGuard& operator=(const TSigpipeGuard&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool wasPending_ = false, blocked_ = false;
};

class TTlsTransport final : public net::ITransport {
 public:
  TTlsTransport(std::unique_ptr<net::ITransport> inner, SSL* ssl) : inner_(std::move(inner)), ssl_(ssl) {}
  ~TTlsTransport() override {
    TSigpipeGuard guard;
    if (ssl_) {
      if (established_) SSL_shutdown(ssl_);  // one close_notify, no waiting for the peer's
      SSL_free(ssl_);
    }
  }

  // Runs the handshake within timeoutMs.
  bool Handshake(bool server, int timeoutMs, std::string& error) {
    const auto deadline = net::TClock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 60000);
    TSigpipeGuard guard;
    for (;;) {
      ERR_clear_error();
      const int r = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
      if (r == 1) {
        established_ = true;
        return true;
      }
      const int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        const long verify = SSL_get_verify_result(ssl_);
        error = verify != X509_V_OK ? std::string("certificate: ") + X509_verify_cert_error_string(verify)
                                    : (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) && ERR_peek_error() == 0
                                          ? std::string("connection closed during the handshake")
                                          : OpenSslError();
        return false;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - net::TClock::now()).count();
      if (left <= 0 || net::WaitFd(Fd(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, static_cast<int>(left)) !=
                           net::IoStatus::Ok) {
        error = "handshake timed out";
        return false;
      }
    }
  }

  net::IoStatus Read(char* buf, std::size_t n, std::size_t& got, int timeoutMs) override {
    got = 0;
    TSigpipeGuard guard;
    for (;;) {
      ERR_clear_error();
      const int r = SSL_read_ex(ssl_, buf, n, &got);
      if (r == 1) return net::IoStatus::Ok;
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        const net::IoStatus w = net::WaitFd(Fd(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timeoutMs);
        if (w != net::IoStatus::Ok) return w;
        continue;
      }
      established_ = false;  // no close_notify on a broken session
      if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) return net::IoStatus::Closed;
      return net::IoStatus::Error;
    }
  }

  net::IoStatus Write(const char* p, std::size_t n, int timeoutMs) override {
    TSigpipeGuard guard;
    while (n > 0) {
      ERR_clear_error();
      std::size_t done = 0;
      const int r = SSL_write_ex(ssl_, p, n, &done);
      if (r == 1) {
        p += done;
        n -= done;
        continue;
      }
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        const net::IoStatus w = net::WaitFd(Fd(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timeoutMs);
        if (w != net::IoStatus::Ok) return w;
        continue;
      }
      established_ = false;
      return net::IoStatus::Error;
    }
    return net::IoStatus::Ok;
  }

  std::size_t Pending() const override { return static_cast<std::size_t>(SSL_pending(ssl_)); }
  int Fd() const override { return inner_->Fd(); }

  std::string Describe() const {
    return std::string(SSL_get_version(ssl_)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_));
  }

 private:
  std::unique_ptr<net::ITransport> inner_;  // owns the socket
  SSL* ssl_;
  bool established_ = false;
};

// What a stream is left with after a failed handshake.
class TDeadTransport final : public net::ITransport {
 public:
  explicit TDeadTransport(std::unique_ptr<net::ITransport> inner) : inner_(std::move(inner)) {}
  net::IoStatus Read(char*, std::size_t, std::size_t& got, int) override {
    got = 0;
    return net::IoStatus::Closed;
  }
  net::IoStatus Write(const char*, std::size_t, int) override { return net::IoStatus::Error; }
  int Fd() const override { return inner_->Fd(); }

 private:
  std::unique_ptr<net::ITransport> inner_;
};

bool Start(net::TSocketStream& s, SSL_CTX* ctx, bool server, const TClientOptions* client, int timeoutMs,
           std::string& error) {
  bool ok = false;
  s.UpgradeTransport([&](std::unique_ptr<net::ITransport> plain) -> std::unique_ptr<net::ITransport> {
    const int fd = plain->Fd();
    SSL* ssl = SSL_new(ctx);
    if (!ssl) {
      error = OpenSslError();
      return std::make_unique<TDeadTransport>(std::move(plain));
    }
    // The socket turns non-blocking: every wait goes through poll.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ssl, fd);
    if (client && !client->serverName.empty()) {
      const bool ip = IsIpAddress(client->serverName);
      if (!ip) SSL_set_tlsext_host_name(ssl, client->serverName.c_str());
      if (client->verify) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (ip)
          X509_VERIFY_PARAM_set1_ip_asc(param, client->serverName.c_str());
        else
          X509_VERIFY_PARAM_set1_host(param, client->serverName.c_str(), 0);
      }
    }
    auto t = std::make_unique<TTlsTransport>(std::move(plain), ssl);
    if (!t->Handshake(server, timeoutMs, error)) {
      return std::make_unique<TDeadTransport>(std::move(t));  // no close_notify, nothing passes
    }
    ok = true;
    return t;
  });
  return ok;
}

// ---- The server context in use ----------------------------------------------------------

struct TFileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  bool operator==(const TFileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

TFileStamp Stamp(const std::string& path) {
  TFileStamp st;
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0) {
    st.dev = sb.st_dev;
    st.ino = sb.st_ino;
    st.size = sb.st_size;
    st.mtime = sb.st_mtim;
  }
  return st;
}

struct TCurrent {
  std::mutex mutex;
  bool tried = false;
  std::shared_ptr<TServerContext> context;
  std::string chainFile, keyFile;
  TFileStamp chainStamp, keyStamp;
  net::TClock::time_point nextCheck{};
};

// Kept for the life of the process (never destroyed: OpenSSL's own clean-up
// at exit may run first).
TCurrent& Current() {
  static TCurrent* c = new TCurrent;
  return *c;
}

std::string StorePath(const std::string& configured) {
  if (configured.empty() || configured[0] == '/') return configured;
  return store::Root() + "/" + configured;
}

// Loads per the settings; called with the lock held.
bool LoadCurrent(TCurrent& c) {
  std::string chain, key;
  {
    TRef<TServer> server = MakeRef<TServer>();
    server->GetInfo();
    chain = StorePath(Trim(server->get_TLS_CertificateFile()));
    key = StorePath(Trim(server->get_TLS_KeyFile()));
  }
  std::string error;
  if (chain.empty()) {
    if (!EnsureSelfSigned(HostName(), chain, key, error)) {
      Log("无法生成自签名证书: " + error);
      return false;
    }
  } else if (key.empty()) {
    key = chain;  // the key may follow the chain in one file
  }
  auto ctx = LoadServerContext(chain, key, error);
  if (!ctx) {
    Log("无法加载证书 " + chain + ": " + error);
    return false;
  }
  c.context = std::move(ctx);
  c.chainFile = chain;
  c.keyFile = key;
  c.chainStamp = Stamp(chain);
  c.keyStamp = Stamp(key);
  Log("使用证书 " + chain + " (" + c.context->Subject() + "), SHA-256 指纹 " + c.context->Fingerprint());
  return true;
}

}  // namespace

// ---- TServerContext -----------------------------------------------------------------------

TServerContext::TServerContext(SSL_CTX* ctx, std::string subject, std::string fingerprint)
    : ctx_(ctx), subject_(std::move(subject)), fingerprint_(std::move(fingerprint)) {}

TServerContext::~TServerContext() { SSL_CTX_free(ctx_); }

std::shared_ptr<TServerContext> LoadServerContext(const std::string& chainFile, const std::string& keyFile,
                                                  std::string& error) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    error = OpenSslError();
    return nullptr;
  }
  if (!Configure(ctx) || SSL_CTX_use_certificate_chain_file(ctx, chainFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    error = OpenSslError();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_dh_auto(ctx, 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  X509* leaf = SSL_CTX_get0_certificate(ctx);
  return std::make_shared<TServerContext>(ctx, SubjectText(leaf), HexFingerprint(leaf));
}

std::shared_ptr<TServerContext> ServerContext() {
  TCurrent& c = Current();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.tried) {
    c.tried = true;
    LoadCurrent(c);
    c.nextCheck = net::TClock::now() + kChangeCheckInterval;
    return c.context;
  }
  const auto now = net::TClock::now();
  if (c.context && now >= c.nextCheck) {
    c.nextCheck = now + kChangeCheckInterval;
    if (!(Stamp(c.chainFile) == c.chainStamp) || !(Stamp(c.keyFile) == c.keyStamp)) {
      std::string error;
      auto ctx = LoadServerContext(c.chainFile, c.keyFile, error);
      if (ctx) {
        c.context = std::move(ctx);
        Log("证书文件已更改, 重新加载 " + c.chainFile + " (" + c.context->Subject() + "), SHA-256 指纹 " +
            c.context->Fingerprint());
      } else {
        Log("证书文件已更改, 但无法加载: " + error);
      }
      // Either way the files are not looked at again until they change again.
      c.chainStamp = Stamp(c.chainFile);
      c.keyStamp = Stamp(c.keyFile);
    }
  }
  return c.context;
}

bool ReloadServerContext() {
  TCurrent& c = Current();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.tried = true;
  c.nextCheck = net::TClock::now() + kChangeCheckInterval;
  return LoadCurrent(c);
}

void ResetServerContextForTesting() {
  TCurrent& c = Current();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.tried = false;
  c.context.reset();
}

bool EnsureSelfSigned(const std::string& host, std::string& chainFile, std::string& keyFile, std::string& error) {
  chainFile = store::Path({"Tls", "selfsigned.crt"});
  keyFile = store::Path({"Tls", "selfsigned.key"});
  if (store::FileExists(chainFile) && store::FileExists(keyFile)) {
    // Kept while it is still for this host; a renamed host gets a new one.
    std::string ignored;
    auto existing = LoadServerContext(chainFile, keyFile, ignored);
    if (existing && existing->Subject() == "/CN=" + host) return true;
  }
  try {
    TCertRequest req;
    req.commonName = host;
    req.names = {host};
    if (host != "localhost") req.names.push_back("localhost");
    req.validFromSeconds = -3600;
    req.validToSeconds = 10L * 365 * 86400;
    const TPemPair pair = MakeCertificate(req);
    store::WriteOptions opt;
    opt.mode = 0600;
    opt.createParents = true;
    if (!store::WriteFile(keyFile, pair.key, opt) || !store::WriteFile(chainFile, pair.chain, opt)) {
      error = "cannot write " + chainFile;
      return false;
    }
    ::chmod(keyFile.c_str(), 0600);
    ::chmod(chainFile.c_str(), 0600);
    Log("已为 " + host + " 生成自签名证书 " + chainFile + ", SHA-256 指纹 " + PemFingerprint(pair.chain));
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// ---- Handshakes ---------------------------------------------------------------------------

bool StartServer(net::TSocketStream& s, const TServerContext& ctx, int timeoutMs, std::string& error) {
  return Start(s, ctx.Ctx(), true, nullptr, timeoutMs, error);
}

namespace {

// Client contexts, one per (verify, CA file), kept for the process.
SSL_CTX* ClientCtx(bool verify, const std::string& caFile, std::string& error) {
  static std::mutex m;
  static auto* cache = new std::map<std::pair<bool, std::string>, SSL_CTX*>;  // for the process's life
  std::lock_guard<std::mutex> lock(m);
  auto key = std::make_pair(verify, verify ? caFile : std::string());
  auto it = cache->find(key);
  if (it != cache->end()) return it->second;
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx || !Configure(ctx)) {
    error = OpenSslError();
    if (ctx) SSL_CTX_free(ctx);
    return nullptr;
  }
  if (verify) {
    const bool loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                       : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) == 1;
    if (!loaded) {
      error = OpenSslError();
      SSL_CTX_free(ctx);
      return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  cache->emplace(key, ctx);
  return ctx;
}

}  // namespace

bool StartClient(net::TSocketStream& s, const TClientOptions& options, int timeoutMs, std::string& error) {
  SSL_CTX* ctx = ClientCtx(options.verify, options.caFile, error);
  if (!ctx) {
    s.UpgradeTransport([](std::unique_ptr<net::ITransport> plain) -> std::unique_ptr<net::ITransport> {
      return std::make_unique<TDeadTransport>(std::move(plain));
    });
    return false;
  }
  return Start(s, ctx, false, &options, timeoutMs, error);
}

bool IsLoopbackAddress(const std::string& peerAddress) {
  return peerAddress.rfind("127.", 0) == 0 || peerAddress == "::1";
}

bool PlainTextLoginAllowed(net::TSocketStream& s, int plainTextLogin) {
  if (IsSecure(s) || plainTextLogin >= 2) return true;
  return plainTextLogin == 1 && IsLoopbackAddress(s.PeerAddress());
}

bool IsSecure(net::TSocketStream& s) { return dynamic_cast<TTlsTransport*>(&s.Transport()) != nullptr; }

std::string Describe(net::TSocketStream& s) {
  auto* t = dynamic_cast<TTlsTransport*>(&s.Transport());
  return t ? t->Describe() : std::string();
}

// ---- Certificates ---------------------------------------------------------------------------

namespace {

template <typename T, void (*F)(T*)>
struct TFree {
  void operator()(T* p) const { F(p); }
};
using TPKey = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TX509 = std::unique_ptr<X509, TFree<X509, X509_free>>;
using TBio = std::unique_ptr<BIO, TFree<BIO, BIO_free_all>>;

[[noreturn]] void Throw(const char* what) { throw std::runtime_error(std::string(what) + ": " + OpenSslError()); }

std::string BioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (!ext) Throw("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TPemPair MakeCertificate(const TCertRequest& request, const TPemPair* issuer) {
  TPKey key(EVP_RSA_gen(2048));
  if (!key) Throw("key");
  TX509 cert(X509_new());
  if (!cert) Throw("certificate");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  {
    FILE* r = std::fopen("/dev/urandom", "rb");
    if (!r || std::fread(serial, 1, sizeof serial, r) != sizeof serial) {
      if (r) std::fclose(r);
      throw std::runtime_error("no random serial");
    }
    std::fclose(r);
  }
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), request.validFromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), request.validToSeconds);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(request.commonName.c_str()), -1, -1, 0);

  TX509 issuerCert;
  TPKey issuerKey;
  if (issuer) {
    TBio cb(BIO_new_mem_buf(issuer->chain.data(), static_cast<int>(issuer->chain.size())));
    TBio kb(BIO_new_mem_buf(issuer->key.data(), static_cast<int>(issuer->key.size())));
    issuerCert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    issuerKey.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!issuerCert || !issuerKey) Throw("issuer");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get()));
  } else {
    X509_set_issuer_name(cert.get(), name);
  }
  X509* signer = issuer ? issuerCert.get() : cert.get();
  AddExt(cert.get(), signer, NID_basic_constraints, request.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(cert.get(), signer, NID_key_usage,
         request.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  if (!request.ca) AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid");
  if (!request.names.empty()) {
    std::string san;
    for (const std::string& n : request.names) {
      if (!san.empty()) san += ",";
      san += (IsIpAddress(n) ? "IP:" : "DNS:") + n;
    }
    AddExt(cert.get(), signer, NID_subject_alt_name, san);
  }
  if (!X509_sign(cert.get(), issuer ? issuerKey.get() : key.get(), EVP_sha256())) Throw("sign");

  TPemPair out;
  TBio cb(BIO_new(BIO_s_mem()));
  TBio kb(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(cb.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    Throw("PEM");
  out.chain = BioText(cb.get());
  out.key = BioText(kb.get());
  return out;
}

std::string PemFingerprint(const std::string& pem) {
  TBio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  TX509 cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return cert ? HexFingerprint(cert.get()) : std::string();
}

}  // namespace qv::tls
