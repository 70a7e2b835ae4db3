// Memory of the message path against the message size: one message of 16,
// 64 and 128 MB received over SMTP and delivered to two local accounts, then
// fetched over POP3 RETR, in process on loopback. Counters: the growth of the
// process's peak resident memory during each step, in MB and as a multiple of
// the message size (target: at most 1.5 per message in flight for receiving
// and delivering, flat for RETR).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "service/uNetwork.h"
#include "service/usPOP3Server.h"
#include "service/usSMTPServer.h"
#include "store/uPassword.h"
#include "store/uStore.h"

namespace {

namespace fs = std::filesystem;
// Both servers bind to this address and both clients dial it, so the whole run stays on loopback.
constexpr const char* kHost = "127.0.0.42";

// Returns the kB figure of the /proc/self/status line that starts with field. For example, "VmHWM:
// 81234 kB" gives 81234, because atol skips the spaces and stops at " kB". Gives -1 when no line
// matches.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

// Writing to clear_refs resets the process's peak resident set, so the VmHWM read after a step
// holds only that step's peak. It is called just before each measured step.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void PutFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

struct BigBench {
  std::string root;
  std::unique_ptr<qv::service::TSmtpServer> smtp;
  std::unique_ptr<qv::service::TPop3Server> pop3;

  BigBench() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer;
    // data() of a non-const string gives one.
    std::string tmpl = (fs::temp_directory_path() / "qvbench-big-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    // The store is pointed at the fresh directory before any server is built, so the configuration
    // files written below are the ones the servers read.
    qv::store::SetRootForTesting(root);
    // Port 0 lets the server pick a free port, read back through BoundPort. MessageMaxSize lies
    // above the largest 128 MB body plus its header.
    PutFile(fs::path(root) / "Quorvex.ini", std::string("SmtpServerBindAddress=") + kHost +
                                                "\r\nSmtpServerPort=0\r\nDefaultDomain=bench.test\r\n"
                                                "MessageMaxSize=300000000\r\nSMTPServiceTimeout=60\r\n");
    PutFile(fs::path(root) / "Domains/bench.test/Domain.ini", "Enabled=True\r\n");
    // Both accounts get password pw, and each message is addressed to both, so every run delivers
    // one message into two mailboxes.
    for (const char* u : {"a", "b"})
      PutFile(fs::path(root) / "Domains/bench.test/Users" / u / "User.ini",
              "Password=" + qv::PasswordDigest("pw") + "\r\nMailNumQuota=-1\r\nSpaceQuota=-1\r\n");
    qv::service::TSmtpOptions o;
    o.deliver = &qv::service::DeliverToServer;
    smtp = std::make_unique<qv::service::TSmtpServer>(o);
    smtp->SetActive(true);
    pop3 = std::make_unique<qv::service::TPop3Server>(
        qv::service::TPop3Server::TOverrides{.bindAddress = kHost, .port = 0, .idleTimeoutSeconds = 60});
    pop3->SetActive(true);
  }
  // Both servers stop before their store directory is removed.
  ~BigBench() {
    smtp.reset();
    pop3.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Deletes both Mail directories so that RETR 1 reads the message sent in this iteration and the
  // store does not grow across runs.
  void EmptyInboxes() {
    for (const char* u : {"a", "b"}) {
      std::error_code ec;
      fs::remove_all(fs::path(root) / "Domains/bench.test/Users" / u / "Mail", ec);
    }
  }

  bool Send(std::int64_t bytes) {
    auto c = qv::net::Connect(kHost, smtp->BoundPort(), 5000);
    if (!c) return false;
    c->SetTimeout(120000);
    std::string reply, chunk;
    while (chunk.size() < 64 * 1024) chunk += std::string(998, 'x') + "\r\n";
    // With empty text it only reads, which is how the greeting is taken. Returns the reply's first
    // three characters, or "" on a read failure, which matches no code.
    auto cmd = [&](const std::string& text) {
      if (!text.empty()) c->WriteLine(text);
      return c->ReadLine(reply) == qv::net::IoStatus::Ok ? reply.substr(0, 3) : std::string();
    };
    if (cmd("") != "220" || cmd("HELO b") != "250" || cmd("MAIL FROM:<x@remote.test>") != "250" ||
        cmd("RCPT TO:<a@bench.test>") != "250" || cmd("RCPT TO:<b@bench.test>") != "250" || cmd("DATA") != "354")
      return false;
    // The empty line ends the header, so everything after it is body. No body line starts with a
    // dot, so no dot-stuffing is needed.
    c->Write("Subject: big\r\n\r\n");
    for (std::int64_t sent = 0; sent < bytes; sent += static_cast<std::int64_t>(chunk.size()))
      if (!c->Write(chunk)) return false;
    return cmd(".") == "250";
  }

  // Only the reply to RETR is checked; the replies to the greeting, USER and PASS are read and
  // dropped, so a failed login shows up as a non-+OK RETR reply.
  bool Retr() {
    auto c = qv::net::Connect(kHost, pop3->BoundPort(), 5000);
    if (!c) return false;
    c->SetTimeout(120000);
    std::string reply, piece;
    c->ReadLine(reply);
    c->WriteLine("USER a@bench.test");
    c->ReadLine(reply);
    c->WriteLine("PASS pw");
    c->ReadLine(reply);
    c->WriteLine("RETR 1");
    if (c->ReadLine(reply) != qv::net::IoStatus::Ok || reply.rfind("+OK", 0) != 0) return false;
    qv::net::LineEnd end;
    // Reads pieces of at most 64 KB, so the client never holds the whole message. Only a full line
    // ended by CRLF that equals "." is the terminator, so a piece cut at the limit cannot end the
    // loop.
    while (c->ReadRawLine(piece, 64 * 1024, end) == qv::net::IoStatus::Ok)
      if (end == qv::net::LineEnd::CrLf && piece == ".") {
        c->WriteLine("QUIT");
        c->ReadLine(reply);
        return true;
      }
    return false;
  }
};

void BM_BigMessage(benchmark::State& state) {
  // The argument is in MB: 16 << 20 = 16,777,216 bytes.
  const std::int64_t bytes = state.range(0) << 20;
  BigBench b;
  double receiveMb = 0, retrMb = 0;
  for (auto _ : state) {
    b.EmptyInboxes();
    ResetPeak();
    // The baseline is taken after the reset, and growth is peak minus this figure in kB. For
    // example, 20,000 kB of growth on a 16 MB message reports 19.5 MB, which is 1.22 times the
    // size.
    long idle = StatusKb("VmRSS:");
    if (!b.Send(bytes)) {
      state.SkipWithError("SMTP transaction failed");
      return;
    }
    receiveMb = static_cast<double>(StatusKb("VmHWM:") - idle) / 1024.0;
    ResetPeak();
    idle = StatusKb("VmRSS:");
    if (!b.Retr()) {
      state.SkipWithError("RETR failed");
      return;
    }
    retrMb = static_cast<double>(StatusKb("VmHWM:") - idle) / 1024.0;
  }
  const double sizeMb = static_cast<double>(bytes) / (1 << 20);
  state.counters["receive_peak_MB"] = receiveMb;
  state.counters["receive_peak_x_size"] = receiveMb / sizeMb;
  state.counters["retr_peak_MB"] = retrMb;
  state.counters["retr_peak_x_size"] = retrMb / sizeMb;
  // Counts the body size once per iteration, not the two delivered copies.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_BigMessage)->Arg(16)->Arg(64)->Arg(128)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
