// The SMTP receiver in-process on loopback, driven by raw socket clients:
// messages of 5 KB per second with 1 and 20 sessions (a new connection per
// message, and one connection reused for every message), twice:
//   BM_SmtpReceiveOnly5K: the receiver alone. Its delivery only counts what it
//     is handed: NOTHING IS WRITTEN TO THE STORE, so this is not a figure of
//     the service's ingest.
//   BM_SmtpReceiveAndStore5K: end to end. The real delivery engine writes each
//     message durably into the mailbox (and keeps its record) before the 250.
// And the memory an idle connection costs (VmRSS of the process before and
// after opening 1000 connections that have said EHLO).
// bench/compare measures the whole service side by side with its peers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/usSMTPServer.h"
#include "store/uPassword.h"
#include "store/uStore.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kSmtpHost = "127.0.0.51";

void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A store with one domain and account, and a receiver whose delivery only
// counts what it is handed (`store` false) or is the real one (`store` true).
struct SmtpBench {
  std::string root;
  std::unique_ptr<qv::service::TSmtpServer> server;
  std::atomic<long> delivered{0};
  int port = 0;

  explicit SmtpBench(bool store = false) {
    std::string tmpl = (fs::temp_directory_path() / "qvbench-smtp-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    qv::store::SetRootForTesting(root);
    WriteFile(fs::path(root) / "Quorvex.ini", std::string("SmtpServerBindAddress=") + kSmtpHost +
                                                  "\r\nSmtpServerPort=0\r\nDefaultDomain=bench.test\r\n"
                                                  "SMTPServiceTimeout=0\r\nMaxConnectionsPerIP=0\r\n"
                                                  "ConnectionRatePerIP=0\r\n");
    WriteFile(fs::path(root) / "Domains/bench.test/Domain.ini", "Enabled=True\r\nAcceptunknownMail=False\r\n");
    WriteFile(fs::path(root) / "Domains/bench.test/Users/u/User.ini",
              "Password=" + qv::PasswordDigest("secret") + "\r\nMailNumQuota=-1\r\nSpaceQuota=-1\r\n");
    qv::service::TSmtpOptions o;
    if (!store)
      o.deliver = [this](qv::TServer&, const qv::service::TAcceptedMessage&) {
        delivered.fetch_add(1, std::memory_order_relaxed);
        return qv::service::TDeliveryResult{true, 0, "OK"};
      };
    server = std::make_unique<qv::service::TSmtpServer>(o);
    server->SetActive(true);
    port = server->BoundPort();
  }
  ~SmtpBench() {
    server.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

SmtpBench& Bench() {
  static SmtpBench b;
  qv::store::SetRootForTesting(b.root);
  return b;
}

SmtpBench& StoringBench() {
  static SmtpBench b(true);
  qv::store::SetRootForTesting(b.root);
  return b;
}

class TSmtpClient {
 public:
  explicit TSmtpClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kSmtpHost, &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TSmtpClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // One whole reply (continuation lines included); true when it has `code`.
  bool Expect(const char* code) {
    for (;;) {
      std::size_t nl;
      while ((nl = buf_.find('\n')) == std::string::npos) {
        char chunk[4096];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<size_t>(n));
      }
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (line.size() >= 4 && line[3] == '-') continue;
      return line.compare(0, 3, code) == 0;
    }
  }
  bool Send(const std::string& s) { return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  bool Hello() { return Expect("220") && Send("EHLO bench.client\r\n") && Expect("250"); }
  bool Message(const std::string& body) {
    return Send("MAIL FROM:<a@remote.test>\r\n") && Expect("250") && Send("RCPT TO:<u@bench.test>\r\n") &&
           Expect("250") && Send("DATA\r\n") && Expect("354") && Send(body) && Expect("250");
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

const std::string& Body5K() {
  static const std::string body = [] {
    std::string b = "From: a@remote.test\r\nTo: u@bench.test\r\nSubject: bench\r\n\r\n";
    while (b.size() < 5 * 1024) b += "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ .,;\r\n";
    return b + ".\r\n";
  }();
  return body;
}

// range(0): 0 = a new connection (greeting, EHLO, one message, QUIT) per
// message; 1 = every message over one connection.
void RunReceive(benchmark::State& state, SmtpBench& b) {
  const bool reuse = state.range(0) == 1;
  std::unique_ptr<TSmtpClient> c;
  if (reuse) {
    c = std::make_unique<TSmtpClient>(b.port);
    if (!c->ok() || !c->Hello()) {
      state.SkipWithError("connect failed");
      return;
    }
  }
  for (auto _ : state) {
    if (!reuse) {
      c = std::make_unique<TSmtpClient>(b.port);
      if (!c->ok() || !c->Hello()) {
        state.SkipWithError("connect failed");
        break;
      }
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

void BM_SmtpReceiveOnly5K(benchmark::State& state) {
  RunReceive(state, Bench());
  state.SetLabel("receiver only: delivery counts, nothing written to the store");
}
BENCHMARK(BM_SmtpReceiveOnly5K)->ArgName("reuse")->Arg(0)->Arg(1)->Threads(1)->Threads(20)->UseRealTime();

void BM_SmtpReceiveAndStore5K(benchmark::State& state) {
  RunReceive(state, StoringBench());
  state.SetLabel("end to end: each message durably in the mailbox before its 250");
}
BENCHMARK(BM_SmtpReceiveAndStore5K)->ArgName("reuse")->Arg(0)->Arg(1)->Threads(1)->Threads(20)->UseRealTime();

long SmtpRssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void WaitForConnections(const qv::service::TSmtpServer& s, int n) {
  for (int i = 0; i < 1000 && s.ConnectionCount() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Memory per idle connection: 1000 connections that have said EHLO.
void BM_SmtpIdleConnectionMemory(benchmark::State& state) {
  SmtpBench& b = Bench();
  constexpr int kConnections = 1000;
  for (auto _ : state) {
    WaitForConnections(*b.server, 0);
    const long before = SmtpRssKb();
    std::vector<std::unique_ptr<TSmtpClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<TSmtpClient>(b.port));
      if (!clients.back()->ok() || !clients.back()->Hello()) {
        state.SkipWithError("connect failed");
        return;
      }
    }
    WaitForConnections(*b.server, kConnections);
    const long idle = SmtpRssKb();
    state.counters["connections"] = b.server->ConnectionCount();
    state.counters["KB_per_idle_conn"] = static_cast<double>(idle - before) / kConnections;
    clients.clear();
    WaitForConnections(*b.server, 0);
  }
}
BENCHMARK(BM_SmtpIdleConnectionMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
