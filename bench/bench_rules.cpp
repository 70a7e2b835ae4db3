// The cost of server rules on ingest: 5 KB messages over SMTP (one reused
// connection per session) through the real delivery engine into a mailbox,
// with no server rules and with ten enabled server rules whose conditions
// are all evaluated (none matches, every rule continues). Rule runs take
// turns under the process-wide rule lock, so with 20 sessions the ten rules
// of one message run while the other sessions' rules wait.
//
//   qv_bench --benchmark_filter=BM_SmtpIngestRules
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "filters/uRuleScript.h"
#include "filters/ucFilter.h"
#include "filters/ucRule.h"
#include "service/usSMTPServer.h"
#include "store/uStore.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kHost = "127.0.0.52";

// Writes bytes to p in binary, creating parent directories and replacing any existing file.
void Put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct RulesBench {
  std::string root;
  std::unique_ptr<qv::service::TSmtpServer> server;
  int port = 0;

  // Builds the store and starts the server only once: the bench is a function static, shared by
  // every argument and thread count.
  RulesBench() {
    std::string tmpl = (fs::temp_directory_path() / "qvbench-rules-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    qv::store::SetRootForTesting(root);
    Put(fs::path(root) / "Quorvex.ini", std::string("SmtpServerBindAddress=") + kHost +
                                            "\r\nSmtpServerPort=0\r\nDefaultDomain=bench.test\r\nSMTPServiceTimeout=0\r\n");
    // One domain with the single account u, which is the only recipient the clients use.
    Put(fs::path(root) / "Domains/bench.test/Domain.ini", "Enabled=True\r\nAcceptunknownMail=False\r\n");
    Put(fs::path(root) / "Domains/bench.test/Users/u/User.ini", "MailNumQuota=-1\r\nSpaceQuota=-1\r\n");
    qv::service::TSmtpOptions o;
    // Messages go through DeliverToServer, where server rules run on ingest.
    o.deliver = &qv::service::DeliverToServer;
    server = std::make_unique<qv::service::TSmtpServer>(o);
    server->SetActive(true);
    port = server->BoundPort();
  }
  // The server stops before its store is removed.
  ~RulesBench() {
    server.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Ten server rules of the usual kinds, none of which matches the bench
  // message; or no server rules at all.
  void SetRules(bool ten) {
    // Filter.ini at the store root holds the server rules. It is removed first so each run starts
    // with none, and the zero-rule case ends there.
    const std::string file = root + "/Filter.ini";
    fs::remove(file);
    if (!ten) return;
    using namespace qv;
    TRef<TFilter> f = MakeRef<TFilter>(file);
    // Each rule has one condition (a kind and three parameters) and one action (a kind and one
    // parameter). The values are subjects, senders, headers and names that the bench message does
    // not carry.
    struct R {
      std::int32_t cond;
      const char *p1, *p2, *p3;
      std::int32_t action;
      const char* a1;
    } rules[] = {
        {rctSUBJECTHeader, "Contains", "[SPAM]", "", ratDeleteIt, ""},
        {rctSenderIP, "StartsWith", "10.66.", "", ratDeleteIt, ""},
        {rctSMTPMailFrom, "EndsWith", "@spam.example", "", ratDeleteIt, ""},
        {rctFROMHeader, "Contains", "lottery", "", ratInsertStringToSubject, "[?] "},
        {rctHeaderField, "IsEqualTo", "X-Spam-Flag", "YES", ratDeleteIt, ""},
        {rctMessageSize, "10240", "", "", ratStripAllAttachment, ""},
        {rctAttachmentName, "EndsWith", ".exe", "", ratDeleteIt, ""},
        {rctMessageBody, "Contains", "unsubscribe now", "", ratInsertStringToSubject, "[bulk] "},
        {rctXMailerHeader, "StartsWith", "MassMailer", "", ratDeleteIt, ""},
        {rctToHeader, "Contains", "everyone@", "", ratForwardTo, "Leave"},
    };
    // Each Add appends one rule to the filter; the trailing parameters that go unused are passed
    // empty.
    for (const R& r : rules) {
      TRef<TRule> rule = f->Add();
      rule->put_Enabled(true);
      rule->AddCondition(true, r.cond, r.p1, r.p2, r.p3, "");
      rule->AddAction(true, r.action, r.a1, "", "", "");
    }
  }
};

// Points the store back at this bench's root on every call, because the other benchmarks in the
// process set roots of their own.
RulesBench& Bench() {
  static RulesBench b;
  qv::store::SetRootForTesting(b.root);
  return b;
}

// A minimal SMTP client on a raw socket; buf_ keeps any bytes read past one reply for the next
// Expect.
class TClient {
 public:
  explicit TClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kHost, &a.sin_addr);
    // On a failed connect the socket is closed and fd_ is set to -1, which ok() then reports.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
    int one = 1;
    // TCP_NODELAY sends each short command at once instead of holding it back to coalesce, which
    // would add delay to every round trip.
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Reads one whole reply. Lines whose fourth character is '-' are continuations and are skipped;
  // the final line decides, and the result is true when it starts with code. Returns false when
  // the peer closes or recv fails.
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
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a short send counts as failure.
  bool Send(const std::string& s) {
    return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  bool Hello() { return Expect("220") && Send("EHLO bench.client\r\n") && Expect("250"); }
  // One transaction on the open session. The body must end with the CRLF.CRLF terminator, as
  // Body5K's does.
  bool Message(const std::string& body) {
    return Send("MAIL FROM:<a@remote.test>\r\n") && Expect("250") && Send("RCPT TO:<u@bench.test>\r\n") &&
           Expect("250") && Send("DATA\r\n") && Expect("354") && Send(body) && Expect("250");
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

const std::string& Body5K() {
  // Built once: the headers, then lines appended until at least 5 KB, then "." on its own line,
  // which together with the preceding CRLF ends DATA.
  static const std::string body = [] {
    std::string b = "From: a@remote.test\r\nTo: u@bench.test\r\nSubject: bench\r\n\r\n";
    while (b.size() < 5 * 1024) b += "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ .,;\r\n";
    return b + ".\r\n";
  }();
  return body;
}

// range(0): 0 = no server rules, 10 = ten server rules.
void BM_SmtpIngestRules(benchmark::State& state) {
  RulesBench& b = Bench();
  // Only the first thread rewrites Filter.ini, so 20 threads do not remove and create it at the
  // same time.
  if (state.thread_index() == 0) b.SetRules(state.range(0) == 10);
  // Each thread keeps one connection for all its messages, so the loop measures transactions
  // rather than connects.
  TClient c(b.port);
  if (!c.ok() || !c.Hello()) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (!c.Message(Body5K())) {
      state.SkipWithError("message refused");
      break;
    }
  }
  // Ends the session; the 221 reply is read but not checked.
  c.Send("QUIT\r\n");
  c.Expect("221");
  state.SetItemsProcessed(state.iterations());
}
// Four runs: 0 and 10 rules, each with 1 and 20 sessions, each lasting at least 3 s of wall time.
BENCHMARK(BM_SmtpIngestRules)
    ->ArgName("rules")
    ->Arg(0)
    ->Arg(10)
    ->Threads(1)
    ->Threads(20)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace
