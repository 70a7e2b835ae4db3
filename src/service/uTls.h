// TLS for the service's connections (OpenSSL): the secure transport that
// goes under a TSocketStream, the server certificate and its contexts, and
// the client contexts of the gateway.
//
// Every context speaks TLS 1.2 and 1.3 only, with the "intermediate" cipher
// configuration of the common server-side TLS recommendations (ECDHE and DHE
// with AES-GCM or ChaCha20-Poly1305 under TLS 1.2; the TLS 1.3 suites), no
// session tickets, no renegotiation.
//
// The server certificate: the chain and key named by TlsCertificateFile and
// TlsKeyFile in Quorvex.ini (relative paths are taken from the store root).
// Without them the service makes a self-signed certificate for the host name
// at its first start and keeps it in the store (Tls/, files of mode 0600). The
// SHA-256 fingerprint of the certificate in use is logged whenever one is
// loaded. ServerContext() notices a change of the files (looked at every few
// seconds) and ReloadServerContext() reloads at once (SIGHUP); a certificate
// that fails to load leaves the one in use in place.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/uNetwork.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace qv::tls {

// One loaded server certificate with its context.
class TServerContext {
 public:
  TServerContext(SSL_CTX* ctx, std::string subject, std::string fingerprint);
  ~TServerContext();
  TServerContext(const TServerContext&) = delete;
  TServerContext& operator=(const TServerContext&) = delete;

  SSL_CTX* Ctx() const { return ctx_; }
  const std::string& Subject() const { return subject_; }
  // SHA-256 of the leaf certificate, upper-case hex pairs joined by ':'.
  const std::string& Fingerprint() const { return fingerprint_; }

 private:
  SSL_CTX* ctx_;
  std::string subject_, fingerprint_;
};

// Builds a server context from a PEM chain (leaf first) and a PEM key.
// nullptr with `error` set when they cannot be used.
std::shared_ptr<TServerContext> LoadServerContext(const std::string& chainFile, const std::string& keyFile,
                                                  std::string& error);

// The server context in use, loaded (or made) at the first call from the
// store's settings; reloaded when the certificate files changed. nullptr when
// no certificate can be had (logged); TLS is then not offered.
std::shared_ptr<TServerContext> ServerContext();
// Reads the settings and the files again now; false when that failed (the
// certificate in use stays).
bool ReloadServerContext();
// Forgets the context in use (tests that switch stores).
void ResetServerContextForTesting();

// The self-signed certificate of the store for `host`, made when missing:
// the paths of the chain and the key (both mode 0600).
bool EnsureSelfSigned(const std::string& host, std::string& chainFile, std::string& keyFile, std::string& error);

// ---- Handshakes on a connection --------------------------------------------------

// Puts the server side of TLS under the stream (after STARTTLS / STLS, or at
// once for implicit TLS): bytes the peer sent before are discarded. False
// when the handshake failed; the stream then reads and writes nothing more.
bool StartServer(net::TSocketStream& s, const TServerContext& ctx, int timeoutMs, std::string& error);

struct TClientOptions {
  // Check the peer's chain against the trusted roots and its name.
  bool verify = false;
  // The name the certificate must carry (DNS name or IP address); also sent
  // as SNI when it is a DNS name.
  std::string serverName;
  // Trusted roots (PEM) instead of the system's store.
  std::string caFile;
};

// The client side; false with `error` when the handshake or the check failed
// (the stream then reads and writes nothing more).
bool StartClient(net::TSocketStream& s, const TClientOptions& options, int timeoutMs, std::string& error);

// Whether a client at `peerAddress` is on this host's loopback (127.0.0.0/8, ::1).
bool IsLoopbackAddress(const std::string& peerAddress);
// Whether a password may travel on this stream: always over TLS; before TLS
// as `plainTextLogin` says (0 never, 1 loopback clients only, 2 everyone).
bool PlainTextLoginAllowed(net::TSocketStream& s, int plainTextLogin);

// Whether the stream runs over TLS, and "TLSv1.3 TLS_AES_256_GCM_SHA384".
bool IsSecure(net::TSocketStream& s);
std::string Describe(net::TSocketStream& s);

// ---- Certificates (the self-signed one, and tests) ----------------------------

struct TCertRequest {
  std::string commonName;
  std::vector<std::string> names;  // subjectAltName DNS names / IP addresses
  long validFromSeconds = -3600;   // relative to now
  long validToSeconds = 10L * 365 * 86400;
  bool ca = false;
};

struct TPemPair {
  std::string chain;  // the certificate (PEM)
  std::string key;    // its private key (PEM, unencrypted)
};

// A new RSA-2048 key and certificate, signed by `issuer` (self-signed when
// null). Throws std::runtime_error on failure.
TPemPair MakeCertificate(const TCertRequest& request, const TPemPair* issuer = nullptr);

// The fingerprint of the first certificate of a PEM text ("" when none).
std::string PemFingerprint(const std::string& pem);

}  // namespace qv::tls
