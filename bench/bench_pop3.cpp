// The POP3 server in-process on loopback, driven by raw socket clients:
// RETR of 5 KB messages per second with 1 and 8 connections, and the memory
// an idle connection costs (VmRSS of the process before and after opening
// 1000 connections, greeted and logged in).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/usPOP3Server.h"
#include "store/uPassword.h"
#include "store/uStore.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kHost = "127.0.0.41";
constexpr int kMessages = 100;
constexpr int kRetrAccounts = 8;   // one per RETR client thread
constexpr int kConnections = 1000; // idle connections, each logged in to its own account

void PutFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A store with one account holding 100 messages of 5 KB, and a server on it.
struct Pop3Bench {
  std::string root;
  std::unique_ptr<qv::service::TPop3Server> server;
  int port = 0;

  Pop3Bench() {
    std::string tmpl = (fs::temp_directory_path() / "qvbench-pop3-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    qv::store::SetRootForTesting(root);
    // The per-address limits are off: every client comes from one address.
    PutFile(fs::path(root) / "Quorvex.ini",
            "DefaultDomain=bench.test\r\nMaxConnectionsPerIP=0\r\nConnectionRatePerIP=0\r\n");
    // One account per client: a mailbox serves one POP3 session at a time.
    // u0..u7 hold the messages RETR reads; i0.. are for the idle connections.
    std::string msg = "From: a@remote.test\r\nTo: u@bench.test\r\nSubject: bench\r\n\r\n";
    while (msg.size() < 5 * 1024) msg += "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ .,;\r\n";
    for (int a = 0; a < kRetrAccounts + kConnections; ++a) {
      const bool retr = a < kRetrAccounts;
      const fs::path account = fs::path(root) / "Domains/bench.test/Users" /
                               (retr ? "u" + std::to_string(a) : "i" + std::to_string(a - kRetrAccounts));
      PutFile(account / "User.ini", "Password=" + qv::PasswordDigest("secret") + "\r\n");
      for (int i = 0; i < (retr ? kMessages : 1); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%04d.eml", i);
        PutFile(account / "Mail/Inbox" / name, msg);
      }
    }
    qv::service::TPop3Server::TOverrides o;
    o.bindAddress = kHost;
    o.port = 0;
    o.idleTimeoutSeconds = 0;
    server = std::make_unique<qv::service::TPop3Server>(o);
    server->SetActive(true);
    port = server->BoundPort();
  }
  ~Pop3Bench() {
    server.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Pop3Bench& Bench() {
  static Pop3Bench b;
  qv::store::SetRootForTesting(b.root);
  return b;
}

// A lean client: one request, then bytes until the reply is complete.
class TRawClient {
 public:
  explicit TRawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kHost, &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TRawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Reads until the buffer ends with `end` (replies come one at a time).
  bool ReadUntil(std::string_view end) {
    buf_.clear();
    char chunk[16384];
    while (buf_.size() < end.size() || buf_.compare(buf_.size() - end.size(), end.size(), end) != 0) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  bool Send(const std::string& s) { return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  bool Login(const std::string& user) {
    return ReadUntil("\r\n") && Send("USER " + user + "\r\n") && ReadUntil("\r\n") && Send("PASS secret\r\n") &&
           ReadUntil("\r\n") && buf_.rfind("+OK", 0) == 0;
  }
  const std::string& Reply() const { return buf_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

void BM_Pop3Retr5K(benchmark::State& state) {
  Pop3Bench& b = Bench();
  TRawClient c(b.port);
  if (!c.ok() || !c.Login("u" + std::to_string(state.thread_index() % kRetrAccounts))) {
    state.SkipWithError("login failed");
    return;
  }
  int i = state.thread_index();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    if (!c.Send("RETR " + std::to_string(i % kMessages + 1) + "\r\n") || !c.ReadUntil("\r\n.\r\n")) {
      state.SkipWithError("RETR failed");
      break;
    }
    bytes += static_cast<std::int64_t>(c.Reply().size());
    ++i;
  }
  c.Send("QUIT\r\n");
  c.ReadUntil("\r\n");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Pop3Retr5K)->Threads(1)->Threads(8)->UseRealTime();

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void WaitForCount(const qv::service::TPop3Server& s, int n) {
  for (int i = 0; i < 500 && s.ConnectionCount() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Memory per idle connection: 1000 connections, greeted, then logged in.
void BM_Pop3IdleConnectionMemory(benchmark::State& state) {
  Pop3Bench& b = Bench();
  for (auto _ : state) {
    WaitForCount(*b.server, 0);
    const long before = RssKb();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<TRawClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<TRawClient>(b.port));
      if (!clients.back()->ok() || !clients.back()->ReadUntil("\r\n")) {
        state.SkipWithError("connect failed");
        return;
      }
    }
    WaitForCount(*b.server, kConnections);
    const long greeted = RssKb();
    const auto t1 = std::chrono::steady_clock::now();
    for (std::size_t n = 0; n < clients.size(); ++n) {
      auto& c = clients[n];
      if (!c->Send("USER i" + std::to_string(n) + "\r\n") || !c->ReadUntil("\r\n") || !c->Send("PASS secret\r\n") ||
          !c->ReadUntil("\r\n") || c->Reply().rfind("+OK", 0) != 0) {
        state.SkipWithError("login failed");
        return;
      }
    }
    const long loggedIn = RssKb();
    const auto t2 = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    state.counters["ms_per_connect"] = ms(t1 - t0) / kConnections;
    state.counters["ms_per_login"] = ms(t2 - t1) / kConnections;
    state.counters["connections"] = b.server->ConnectionCount();
    state.counters["KB_per_greeted_conn"] = static_cast<double>(greeted - before) / kConnections;
    state.counters["KB_per_logged_in_conn"] = static_cast<double>(loggedIn - before) / kConnections;
    clients.clear();
    WaitForCount(*b.server, 0);
  }
}
BENCHMARK(BM_Pop3IdleConnectionMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
