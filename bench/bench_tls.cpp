// TLS in the SMTP receiver, in-process on loopback: full TLS handshakes per
// second on the implicit-TLS port (connect, handshake, greeting), and 5 KB
// messages per second over STARTTLS (a new connection with EHLO, STARTTLS,
// EHLO and one message, or one secured connection reused for every message)
// into a counting delivery. The plain-text figures are BM_SmtpReceive5K.
// The server uses the self-signed RSA-2048 certificate it makes at its first
// start, or QV_BENCH_TLS_CERT / QV_BENCH_TLS_KEY (PEM files); clients
// negotiate what they would with any server (TLS 1.3).
//
// Another server to compare with (e.g. Postfix with the same certificate and
// ciphers): QV_BENCH_PEER_SMTP=host:port (STARTTLS) and
// QV_BENCH_PEER_SMTPS=host:port (implicit TLS) send the same clients there.
// A private Postfix for that, started with `postfix -c DIR start` (run under
// `script -qc` to see its fatal errors without syslog): main.cf with
// queue_directory and data_directory (owned by postfix) under DIR,
// inet_interfaces = 127.0.0.1, maillog_file under DIR and listed in
// maillog_file_prefixes, mydestination = bench.test, local_transport =
// discard, local_recipient_maps =, smtpd_tls_cert_file / smtpd_tls_key_file
// = the same files, smtpd_tls_protocols = >=TLSv1.2, tls_medium_cipherlist =
// the TLS 1.2 suites of uTls.cpp, smtpd_tls_ciphers = medium; master.cf with
// smtpd on 2526 and on 2465 with -o smtpd_tls_wrappermode=yes, chroot off.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "service/uNetwork.h"
#include "service/uTls.h"
#include "service/usSMTPServer.h"
#include "store/uPassword.h"
#include "store/uStore.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kTlsHost = "127.0.0.53";

void Put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// host:port from the environment, or nothing.
bool Peer(const char* name, std::string& host, int& port) {
  const char* v = std::getenv(name);
  if (!v || !*v) return false;
  const std::string t = v;
  const auto colon = t.rfind(':');
  if (colon == std::string::npos) return false;
  host = t.substr(0, colon);
  port = std::atoi(t.c_str() + colon + 1);
  return true;
}

struct TlsBench {
  std::string root;
  std::unique_ptr<qv::service::TSmtpServer> server;
  std::atomic<long> delivered{0};
  std::string host = kTlsHost, smtpsHost = kTlsHost;
  int port = 0, smtpsPort = 0;

  TlsBench() {
    std::string tmpl = (fs::temp_directory_path() / "qvbench-tls-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    qv::store::SetRootForTesting(root);
    qv::tls::ResetServerContextForTesting();
    std::string certificate;
    if (const char* c = std::getenv("QV_BENCH_TLS_CERT"))
      certificate = std::string("TlsCertificateFile=") + c + "\r\nTlsKeyFile=" +
                    (std::getenv("QV_BENCH_TLS_KEY") ? std::getenv("QV_BENCH_TLS_KEY") : c) + "\r\n";
    Put(fs::path(root) / "Quorvex.ini", std::string("SmtpServerBindAddress=") + kTlsHost +
                                            "\r\nSmtpServerPort=0\r\nSmtpsServerPort=0\r\nSubmissionServerEnabled=False\r\n"
                                            "DefaultDomain=bench.test\r\nSMTPServiceTimeout=0\r\n" + certificate);
    Put(fs::path(root) / "Domains/bench.test/Domain.ini", "Enabled=True\r\nAcceptunknownMail=False\r\n");
    Put(fs::path(root) / "Domains/bench.test/Users/u/User.ini", "Password=" + qv::PasswordDigest("secret") + "\r\n");
    qv::service::TSmtpOptions o;
    o.deliver = [this](qv::TServer&, const qv::service::TAcceptedMessage&) {
      delivered.fetch_add(1, std::memory_order_relaxed);
      return qv::service::TDeliveryResult{true, 0, "OK"};
    };
    server = std::make_unique<qv::service::TSmtpServer>(o);
    server->SetActive(true);
    port = server->BoundPort();
    smtpsPort = server->SmtpsBoundPort();
    Peer("QV_BENCH_PEER_SMTP", host, port);
    Peer("QV_BENCH_PEER_SMTPS", smtpsHost, smtpsPort);
  }
  ~TlsBench() {
    server.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

TlsBench& Bench() {
  static TlsBench b;
  qv::store::SetRootForTesting(b.root);
  return b;
}

// One client connection (plain until Tls()).
class TClient {
 public:
  TClient(const std::string& host, int port) : s_(qv::net::Connect(host, port, 5000)) {
    if (s_) s_->SetTimeout(10000);
  }
  bool ok() const { return s_ != nullptr; }
  bool Tls() {
    std::string error;
    return qv::tls::StartClient(*s_, {}, 10000, error);
  }
  // One whole reply; true when it has `code`.
  bool Expect(const char* code) {
    std::string line;
    for (;;) {
      if (s_->ReadLine(line) != qv::net::IoStatus::Ok) return false;
      if (line.size() >= 4 && line[3] == '-') continue;
      return line.compare(0, 3, code) == 0;
    }
  }
  bool Send(const std::string& s) { return s_->Write(s); }
  bool Message(const std::string& body) {
    return Send("MAIL FROM:<a@remote.test>\r\n") && Expect("250") && Send("RCPT TO:<u@bench.test>\r\n") &&
           Expect("250") && Send("DATA\r\n") && Expect("354") && Send(body) && Expect("250");
  }
  // Greeting, EHLO, STARTTLS, handshake, EHLO.
  bool SecureHello() {
    return Expect("220") && Send("EHLO bench.client\r\n") && Expect("250") && Send("STARTTLS\r\n") &&
           Expect("220") && Tls() && Send("EHLO bench.client\r\n") && Expect("250");
  }

 private:
  std::unique_ptr<qv::net::TSocketStream> s_;
};

const std::string& Body5K() {
  static const std::string body = [] {
    std::string b = "From: a@remote.test\r\nTo: u@bench.test\r\nSubject: bench\r\n\r\n";
    while (b.size() < 5 * 1024) b += "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ .,;\r\n";
    return b + ".\r\n";
  }();
  return body;
}

// Handshakes per second: connect to the implicit-TLS port, handshake, read
// the greeting, close.
void BM_TlsHandshake(benchmark::State& state) {
  TlsBench& b = Bench();
  for (auto _ : state) {
    TClient c(b.smtpsHost, b.smtpsPort);
    if (!c.ok() || !c.Tls() || !c.Expect("220")) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsHandshake)->Threads(1)->Threads(4)->UseRealTime();

// range(0): 0 = a new STARTTLS connection per message; 1 = one connection.
void BM_StartTlsReceive5K(benchmark::State& state) {
  TlsBench& b = Bench();
  const bool reuse = state.range(0) == 1;
  std::unique_ptr<TClient> c;
  auto open = [&] {
    c = std::make_unique<TClient>(b.host, b.port);
    return c->ok() && c->SecureHello();
  };
  if (reuse && !open()) {
    state.SkipWithError("STARTTLS failed");
    return;
  }
  for (auto _ : state) {
    if (!reuse && !open()) {
      state.SkipWithError("STARTTLS failed");
      break;
    }
    if (!c->Message(Body5K())) {
      state.SkipWithError("message refused");
      break;
    }
    if (!reuse) {
      c->Send("QUIT\r\n");
      c->Expect("221");
      c.reset();
    }
  }
  if (c) {
    c->Send("QUIT\r\n");
    c->Expect("221");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Body5K().size()));
}
BENCHMARK(BM_StartTlsReceive5K)->ArgName("reuse")->Arg(0)->Arg(1)->Threads(1)->Threads(20)->UseRealTime();

}  // namespace
