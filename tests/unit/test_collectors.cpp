// The external POP3 collectors against real peers on loopback: dovecot (a
// private instance on 127.0.0.30, started and stopped by each test that needs
// it) as the remote mailbox server, and a small in-process fake POP3 server on
// 127.0.0.31 for the failures dovecot will not produce on demand (STAT and
// RETR errors, a connection cut mid-message, a silent server, a server that
// echoes the password).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "directory/ucOutPOP3s.h"
#include "service/uNetwork.h"
#include "service/uPop3Client.h"
#include "service/usOutPOP3Domain.h"
#include "service/usOutPOP3User.h"
#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uStore.h"
#include "support/TempStore.h"

// Tests the POP3 client and the per-user and per-domain collectors against two loopback peers on
// one shared port: a dovecot child process and the in-process TFakePop3. Each test writes server,
// domain and account settings plus OutPOP3List entries into the fixture's store. It then runs
// TPop3Client directly, or runs the collectors through FetchAccount, FetchDomain, Tick or
// SetActive. Results are checked in three places: the local Inbox files, the messages left on the
// peer (Remaining or Messages), and today's log. The fake records every command it reads, so tests
// can also assert which POP3 steps the client sent or skipped.
extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::TOutPOP3Collector;
using service::TOutPOP3DomainServer;
using service::TOutPOP3Server;
using service::TPop3Client;
using Clock = std::chrono::steady_clock;

// Both hosts are loopback addresses. FreePort picks a port bound on neither, so dovecot and the
// fake can each listen on port_ without clashing.
constexpr const char* kDovecotHost = "127.0.0.30";
constexpr const char* kFakeHost = "127.0.0.31";
// Default User.ini for fixture accounts. RefusedDeliveryLeavesTheMessageOnTheRemoteServer swaps
// MailNumQuota to 0 to make deliveries fail.
const char* const kUnlimited = "MailNumQuota=-1\r\nSpaceQuota=-1\r\nCreatedDate=40000\r\n";

// Builds the string from the array length rather than scanning for a terminator, so every byte of
// the literal is kept except the final NUL: Bytes("ab") has N = 3 and gives a 2-byte string.
template <std::size_t N>
std::string Bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// Messages as a remote mailbox holds them: dot-leading lines, 8-bit text, a
// line longer than the network layer's default line limit.
const std::string kMsgA = Bytes(
    "From: a@remote.example\r\nTo: Alice <alice@remote.example>\r\nSubject: one\r\n\r\nBody\r\n"
    ".starts with a dot\r\n..two dots\r\n.\r\n\xC4\xE3\xBA\xC3 8-bit \xFF\x80\r\nlast\r\n");
const std::string kMsgB = "Subject: two\r\nTo: x@remote.example\r\n\r\n" + std::string(6000, 'x') + "\r\nend\r\n";
const std::string kMsgC = "Subject: three\r\n\r\nshort\r\n";

// What a POP3 server sends for a message: dot-stuffed lines and the final dot.
std::string Stuffed(const std::string& message) {
  // Expects every line, the last one included, to end in CRLF, as all messages here do. A line
  // starting with a dot gets one more dot, so "..two dots" is sent as "...two dots" and a lone "."
  // as "..". The closing ".\r\n" ends the multi-line reply.
  std::string out;
  std::size_t p = 0;
  while (p < message.size()) {
    std::size_t nl = message.find("\r\n", p);
    std::string line = message.substr(p, nl - p);
    if (!line.empty() && line[0] == '.') out += '.';
    out += line + "\r\n";
    p = nl + 2;
  }
  return out + ".\r\n";
}

// What the local mailbox holds for a fetched message.
std::string Stored(const std::string& message) {
  // These two header lines are what the tests expect the collectors to prepend on delivery. Every
  // Inbox comparison builds its expected files with this.
  return "Return-Path: <>\r\nX-LastHopIP: 127.0.0.1\r\n" + message;
}

// A port free on both peer addresses (the collectors use one remote port).
int FreePort() {
  // Binding to port 0 lets the system choose a free port on the dovecot address. That port is
  // released and then tried on the fake address. Up to 20 candidates are tried, and 0 means none
  // was free on both.
  for (int attempt = 0; attempt < 20; ++attempt) {
    net::TTcpServer probe("probe");
    if (!probe.Start(kDovecotHost, 0, [](net::TSocketStream&) {})) return 0;
    const int port = probe.BoundPort();
    probe.Stop();
    net::TTcpServer other("probe2");
    if (other.Start(kFakeHost, port, [](net::TSocketStream&) {})) {
      other.Stop();
      return port;
    }
  }
  return 0;
}

// Polls every 10 ms until the condition holds or the limit passes. One last check after the
// deadline means a condition that turns true on the final sleep still counts.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// ---- dovecot --------------------------------------------------------------------------------

class TDovecot {
 public:
  // mkdtemp replaces the XXXXXX with a unique suffix. If it fails, dir_ stays empty, and the
  // destructor then skips removal.
  TDovecot() {
    char tmpl[] = "/tmp/qv_coll_dovecot_XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);  // the mail uid walks down to the homes
  }
  // Stops the child before deleting its directory, so dovecot is never left running on a tree that
  // is gone.
  ~TDovecot() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Root is needed to chown the homes to the uid and gid that the generated userdb names. Tests
  // that need dovecot skip when this is false.
  static bool Usable() { return ::getuid() == 0 && fs::exists("/usr/sbin/dovecot"); }

  // Creates the Maildir's new, cur and tmp folders at once. The password is only written out when
  // Start builds the passwd file, so users must be added before Start.
  void AddUser(const std::string& user, const std::string& password) {
    users_[user] = password;
    for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(Maildir(user) + "/" + sub);
  }
  // Writes the message into new/ as a raw file, then hands the whole home tree to the mail uid so
  // dovecot can read and delete it.
  void Drop(const std::string& user, const std::string& name, const std::string& bytes) {
    WriteRaw(Maildir(user) + "/new/" + name, bytes);
    Own();
  }
  // The contents of the messages still in a mailbox, sorted.
  std::vector<std::string> Remaining(const std::string& user) const {
    // Reads both new and cur, because dovecot can move a message from new to cur once it has seen
    // it. Sorting makes the result independent of directory order.
    std::vector<std::string> out;
    for (const char* sub : {"new", "cur"})
      for (const auto& e : fs::directory_iterator(Maildir(user) + "/" + sub)) out.push_back(ReadRaw(e.path()));
    std::sort(out.begin(), out.end());
    return out;
  }

  bool Start(int port) {
    port_ = port;
    std::string passwd;
    // One passwd-file line per user, with the PLAIN scheme so the password is stored as given,
    // e.g. "remote1:{PLAIN}pw one:::".
    for (const auto& [user, pw] : users_) passwd += user + ":{PLAIN}" + pw + ":::\n";
    WriteRaw(dir_ + "/passwd", passwd);
    fs::create_directories(dir_ + "/run");
    fs::create_directories(dir_ + "/state");
    // The configuration keeps dovecot's runtime, state and log files under dir_. It turns SSL off
    // and allows plaintext login on loopback. auth_failure_delay = 0 keeps failed logins from
    // stalling. userdb's uid/gid must match the ids Own() chowns to.
    WriteRaw(dir_ + "/dovecot.conf",
             "protocols = pop3\n"
             "listen = " + std::string(kDovecotHost) + "\n"
             "base_dir = " + dir_ + "/run\n"
             "state_dir = " + dir_ + "/state\n"
             "log_path = " + dir_ + "/dovecot.log\n"
             "ssl = no\n"
             "disable_plaintext_auth = no\n"
             "auth_failure_delay = 0\n"
             "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + dir_ + "/passwd\n}\n"
             "userdb {\n  driver = static\n  args = uid=5000 gid=5000 home=" + dir_ + "/home/%u\n}\n"
             "mail_location = maildir:~/Maildir\n"
             "service pop3-login {\n  inet_listener pop3 {\n    port = " + std::to_string(port) + "\n  }\n}\n");
    Own();
    std::string conf = dir_ + "/dovecot.conf";
    // -F keeps dovecot in the foreground, so pid_ is the process that Stop signals and reaps.
    const char* argv[] = {"/usr/sbin/dovecot", "-F", "-c", conf.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
      return false;
    }
    // Ready once it greets.
    return WaitFor([&] {
      // Readiness means a connection that reads a line starting with "+OK" within 500 ms. Each
      // attempt opens a fresh connection until the 15-second limit.
      auto s = net::Connect(kDovecotHost, port, 500);
      std::string line;
      return s && s->ReadLine(line) == net::IoStatus::Ok && line.rfind("+OK", 0) == 0;
    }, 15s);
  }
  void Stop() {
    // Safe to call repeatedly: pid_ is reset to -1 after reaping, and the destructor calls it
    // again.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string Log() const { return ReadRaw(dir_ + "/dovecot.log"); }

 private:
  std::string Maildir(const std::string& user) const { return dir_ + "/home/" + user + "/Maildir"; }
  // Does nothing before the first AddUser creates home/. The error_code form keeps a failing walk
  // from throwing.
  void Own() const {
    std::error_code ec;
    if (!fs::exists(dir_ + "/home")) return;
    ::chown((dir_ + "/home").c_str(), 5000, 5000);
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/home", ec))
      ::chown(e.path().c_str(), 5000, 5000);
  }
  // ASSERT_NE inside a void helper only returns from this helper on failure. The test itself goes
  // on, with a failure already recorded.
  static void WriteRaw(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // A missing file yields an empty string, which is what Log() shows when dovecot never started.
  static std::string ReadRaw(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  std::string dir_;
  std::map<std::string, std::string> users_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// ---- The fake POP3 server ---------------------------------------------------------------------

class TFakePop3 {
 public:
  // Behaviour knobs (set before the client connects).
  bool statFails = false;
  // Knob fields are read by Serve without the lock. Tests set them before a session starts, or
  // between FetchAccount calls while no session is open.
  std::set<int> retrFails;  // RETR n answers -ERR
  std::set<int> deleFails;  // DELE n answers -ERR (the message stays)
  bool quitFails = false;   // QUIT answers -ERR and deletes nothing
  // 0 means off, since message numbers start at 1. The same holds for retrHold.
  int retrCut = 0;          // RETR n sends half the message and closes
  bool silent = false;      // never greets
  bool hold = false;        // greets only after Release()
  int retrHold = 0;         // RETR n is answered only after Release()
  bool list = false;        // answers LIST n (else "-ERR what")

  // messages_ is the live mailbox. Each session works on a copy taken when it starts, and only a
  // successful QUIT writes deletions back.
  explicit TFakePop3(std::vector<std::string> messages) : messages_(std::move(messages)) {}
  ~TFakePop3() {
    // Release first, so sessions waiting for the greeting gate or a held RETR can go on and end
    // before the server is stopped.
    Release();
    server_.Stop(2000);
  }
  bool Start(int port) {
    return server_.Start(kFakeHost, port, [this](net::TSocketStream& s) { Serve(s); });
  }
  // Re-arms the greeting gate for later sessions. It does not reset the RETR gate: once Release
  // has run, gateOpen_ stays true for the rest of this object's life.
  void Hold() {
    std::lock_guard<std::mutex> lock(m_);
    hold = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_);
      hold = false;
      gateOpen_ = true;
    }
    cv_.notify_all();
  }
  std::vector<std::string> Commands() const {
    std::lock_guard<std::mutex> lock(m_);
    return commands_;
  }
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> lock(m_);
    return messages_;
  }
  int Sessions() const {
    std::lock_guard<std::mutex> lock(m_);
    return sessions_;
  }
  // Searches every command recorded across all sessions. Tests that run several passes against one
  // fake are therefore checking the whole history, not the last pass.
  bool Saw(const std::string& cmd) const {
    auto c = Commands();
    return std::find(c.begin(), c.end(), cmd) != c.end();
  }

 private:
  void Serve(net::TSocketStream& s) {
    // A 30-second read timeout bounds a session whose client never sends or closes.
    s.SetTimeout(30000);
    std::vector<std::string> snapshot;
    {
      std::unique_lock<std::mutex> lock(m_);
      // The session is counted before waiting on hold. Tests can therefore see Sessions() rise
      // while workers are still blocked before the greeting.
      ++sessions_;
      cv_.wait(lock, [this] { return !hold; });
      snapshot = messages_;
    }
    std::string line;
    // A silent server only drains input until the client closes or the read times out. It never
    // writes, which is how the client's greeting timeout and Abort are exercised.
    if (silent) {
      while (s.ReadLine(line) == net::IoStatus::Ok) {
      }
      return;
    }
    s.WriteLine("+OK fake ready");
    std::set<std::size_t> deleted;
    while (s.ReadLine(line) == net::IoStatus::Ok) {
      {
        std::lock_guard<std::mutex> lock(m_);
        commands_.push_back(line);
      }
      // The verb is the text up to the first space, and n is atoi of the rest. "RETR" with no
      // argument gives n = 0, is out of range, and falls through to "-ERR what".
      const std::string verb = line.substr(0, line.find(' '));
      const int n = line.size() > verb.size() ? std::atoi(line.c_str() + verb.size() + 1) : 0;
      const bool inRange = n >= 1 && static_cast<std::size_t>(n) <= snapshot.size();
      // Branch order matters. A held RETR is checked before a failing one, a failing one before a
      // cut one, and a refused DELE before an accepted one. QUIT with quitFails returns before any
      // deletion is applied.
      if (verb == "USER") {
        s.WriteLine("+OK");
      } else if (verb == "PASS") {
        // A careless server that repeats the password in its refusal.
        s.WriteLine(line == "PASS good pw" ? "+OK logged in" : "-ERR wrong password " + line.substr(5));
      } else if (verb == "STAT") {
        std::size_t size = 0;
        // The size is the sum of the unstuffed message lengths, e.g. kMsgA.size() + kMsgB.size()
        // for the two-message client test.
        for (const auto& m : snapshot) size += m.size();
        s.WriteLine(statFails ? "-ERR mailbox locked" : "+OK " + std::to_string(snapshot.size()) + " " +
                                                            std::to_string(size));
      } else if (verb == "RETR" && inRange && retrHold == n && WaitForRelease()) {
        // WaitForRelease always returns true, so this branch is taken once the gate opens. This
        // reply carries no octet count, unlike the normal RETR reply.
        s.Write("+OK\r\n" + Stuffed(snapshot[n - 1]));
      } else if (verb == "RETR" && inRange && retrFails.count(n)) {
        s.WriteLine("-ERR cannot read message " + std::to_string(n));
      } else if (verb == "RETR" && inRange && retrCut == n) {
        const std::string body = Stuffed(snapshot[n - 1]);
        // Sends half the stuffed reply, with no terminating dot, and ends the session. The client
        // sees the connection close mid-message, and nothing marked for deletion is applied.
        s.Write("+OK\r\n" + body.substr(0, body.size() / 2));
        return;
      } else if (verb == "RETR" && inRange) {
        s.Write("+OK " + std::to_string(snapshot[n - 1].size()) + " octets\r\n" + Stuffed(snapshot[n - 1]));
      } else if (verb == "LIST" && inRange && list) {
        // Without the list knob, LIST falls through to "-ERR what". This lets the collector's
        // behaviour be tested both with and without sizes known before RETR.
        s.WriteLine("+OK " + std::to_string(n) + " " + std::to_string(snapshot[n - 1].size()));
      } else if (verb == "DELE" && inRange && deleFails.count(n)) {
        s.WriteLine("-ERR cannot delete");
      } else if (verb == "QUIT" && quitFails) {
        s.WriteLine("-ERR update failed");
        return;
      } else if (verb == "DELE" && inRange) {
        // Deletion is only recorded here. As in POP3's update state, a session that ends without a
        // successful QUIT leaves the mailbox unchanged.
        deleted.insert(static_cast<std::size_t>(n - 1));
        s.WriteLine("+OK deleted");
      } else if (verb == "QUIT") {
        {
          std::lock_guard<std::mutex> lock(m_);
          // Erasing from the highest index down keeps the lower indices valid. With deleted {0, 2}
          // out of three messages, index 2 goes first, then 0, leaving the middle message.
          for (auto it = deleted.rbegin(); it != deleted.rend(); ++it)
            messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        s.WriteLine("+OK bye");
        return;
      } else {
        s.WriteLine("-ERR what");
      }
    }
  }

  // held_ counts RETR requests that reached the gate. Tests poll Held() to know the collector is
  // blocked on that exact message.
  bool WaitForRelease() {
    std::unique_lock<std::mutex> lock(m_);
    ++held_;
    cv_.wait(lock, [this] { return gateOpen_; });
    return true;
  }

 public:
  int Held() const {
    std::lock_guard<std::mutex> lock(m_);
    return held_;
  }

 private:
  mutable std::mutex m_;
  int held_ = 0;
  bool gateOpen_ = false;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  std::vector<std::string> commands_;
  int sessions_ = 0;
  net::TTcpServer server_{"fakepop3"};
};

// ---- Fixture --------------------------------------------------------------------------------

class CollectTest : public test::StoreTest {
 protected:
  void SetUp() override {
    // Both collectors are allowed at the server level, and three accounts exist with the default
    // settings. Individual tests rewrite Quorvex.ini when they need other settings.
    ServerIni("AllowUserOutPOP3=True\r\nAllowDomainOutPOP3=True\r\n");
    Domain("local.test");
    Account("local.test", "alice");
    Account("local.test", "bob");
    Account("local.test", "ann");
    port_ = FreePort();
    ASSERT_GT(port_, 0);
  }

  void ServerIni(const std::string& text) { store.put("Quorvex.ini", text); }
  void Domain(const std::string& name) {
    store.put("Domains/" + name + "/Domain.ini", "Enabled=True\r\n");
    fs::create_directories(store.path("Domains/" + name + "/Users"));
  }
  void Account(const std::string& domain, const std::string& user, const std::string& ini = kUnlimited) {
    store.put("Domains/" + domain + "/Users/" + user + "/User.ini", ini);
  }
  // Adds an enabled entry to an OutPOP3List.ini through the library's objects.
  void Entry(const std::string& rel, const std::string& name, const std::string& server,
             const std::string& account, const std::string& password) {
    // Tests call this more than once for the same rel to hold several entries, such as "badlogin"
    // and "good" for alice.
    auto list = MakeRef<TOutPOP3s>();
    list->BindTo(store.path(rel + "/OutPOP3List.ini"));
    auto item = list->Add(name, server, account, password);
    item->put_Enabled(true);
    item->SetInfo();
  }
  std::vector<std::string> Inbox(const std::string& user) const {
    std::vector<std::string> out;
    const std::string dir = store.path("Domains/local.test/Users/" + user + "/Mail/Inbox");
    // Reads every stored file and sorts the contents, so expectations built with Sorted compare
    // equal whatever order the files were delivered in.
    for (const auto& name : store::ListFiles(dir)) out.push_back(store::ReadFile(dir + "/" + name));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The log file is named after today's date. Its text is run through GbkToUtf8 before tests
  // search it for the literal lines in this file.
  std::string TodayLog() const { return GbkToUtf8(store.get("log/" + FormatDate(Now()) + ".log")); }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one byte after each hit, so overlapping matches count: "aa" occurs twice
    // in "aaa".
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  // The argument fills the second field of TSettings; the other two stay fixed at 120 and 2.
  static TOutPOP3Collector::TSettings Quick(int timeoutSeconds = 5) { return {120, timeoutSeconds, 2}; }

  int port_ = 0;
};

// Takes its argument by value, so the caller's list is left untouched.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- The POP3 client ------------------------------------------------------------------------

TEST_F(CollectTest, ClientDialogueUnstuffsAndNeverShowsThePassword) {
  TFakePop3 fake({kMsgA, kMsgB});
  // Message 2 refuses RETR, to check that an -ERR mid-session leaves the client still connected.
  fake.retrFails = {2};
  ASSERT_TRUE(fake.Start(port_));

  std::vector<std::string> trace;
  TPop3Client c;
  c.SetTimeoutSeconds(5);
  // Each trace entry is the direction character followed by the line. The checks below use "C" for
  // lines the client sent.
  c.SetTrace([&](char d, std::string_view l) { trace.push_back(std::string(1, d) + " " + std::string(l)); });

  // A refused login: the echoed password is masked, PASS is not traced.
  EXPECT_FALSE(c.Open(kFakeHost, port_, "someone", "s3cret pw"));
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(c.LastReply(), "-ERR wrong password ***");
  for (const auto& t : trace) EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;
  // The fake's own record proves the password went over the wire, so its absence from the trace is
  // masking, not a send that never happened.
  EXPECT_TRUE(fake.Saw("PASS s3cret pw"));  // it was sent, only never shown

  ASSERT_TRUE(c.Open(kFakeHost, port_, "someone", "good pw"));
  std::int64_t count = -1, size = -1;
  ASSERT_TRUE(c.Stat(count, size));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(size, static_cast<std::int64_t>(kMsgA.size() + kMsgB.size()));
  std::string got;
  // The callback receives each line unstuffed and without its CRLF. Appending CRLF back must
  // reproduce kMsgA byte for byte, including the dot-leading and 8-bit lines.
  ASSERT_TRUE(c.Retr(1, [&](std::string_view l) { got.append(l).append("\r\n"); }));
  EXPECT_EQ(got, kMsgA);
  EXPECT_FALSE(c.Retr(2, [](std::string_view) {}));
  EXPECT_EQ(c.LastReply(), "-ERR cannot read message 2");
  EXPECT_TRUE(c.Connected());  // an -ERR keeps the dialogue in step
  EXPECT_TRUE(c.Dele(1));
  // Dele(1) only takes effect through Quit, which leaves the fake holding kMsgB alone.
  EXPECT_TRUE(c.Quit());
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(fake.Messages(), std::vector<std::string>{kMsgB});
  for (const auto& t : trace) EXPECT_EQ(t.rfind("C PASS", 0), std::string::npos) << t;
  EXPECT_NE(std::find(trace.begin(), trace.end(), "C USER someone"), trace.end());
}

TEST_F(CollectTest, ClientStepsTimeOutAndAbortEndsABlockedStep) {
  TFakePop3 fake({kMsgC});
  fake.silent = true;
  ASSERT_TRUE(fake.Start(port_));
  TPop3Client c;
  // With the silent fake, the 300 ms step limit must end Open well before the fake's own 30-second
  // read timeout.
  c.SetTimeoutMs(300);
  auto t0 = Clock::now();
  EXPECT_FALSE(c.Open(kFakeHost, port_, "u", "p"));
  EXPECT_EQ(c.LastReply(), "-ERR Timeout");
  EXPECT_LT(Clock::now() - t0, 3s);

  // Nobody listening, and a name that does not resolve.
  EXPECT_FALSE(c.Open("127.0.0.32", port_, "u", "p"));
  EXPECT_EQ(c.LastReply().rfind("-ERR Cannot connect", 0), 0u) << c.LastReply();
  // The .invalid top-level name is reserved and never resolves, so the error must come from name
  // resolution, not from connecting.
  EXPECT_FALSE(c.Open("no-such-host.invalid", port_, "u", "p"));
  EXPECT_EQ(c.LastReply().rfind("-ERR Cannot resolve", 0), 0u) << c.LastReply();

  // Abort from another thread while waiting for a greeting with a long timeout.
  TPop3Client slow;
  slow.SetTimeoutSeconds(60);
  // The thread waits 300 ms so Open is already blocked on the greeting. Without Abort, the
  // 60-second limit would make the 5-second check fail.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    slow.Abort();
  });
  t0 = Clock::now();
  EXPECT_FALSE(slow.Open(kFakeHost, port_, "u", "p"));
  stopper.join();
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(slow.LastReply(), "-ERR Aborted");
}

// ---- The per-user collector -----------------------------------------------------------------

TEST_F(CollectTest, UserCollectorFetchesFromDovecotByteExact) {
  // Both peers listen on port_ at different addresses, which is why one port value serves both
  // entries.
  if (!TDovecot::Usable()) GTEST_SKIP() << "dovecot (and root, to hand the mail uid its files) needed";
  TDovecot dovecot;
  dovecot.AddUser("remote1", "pw one");
  dovecot.Drop("remote1", "1.msg", kMsgA);
  dovecot.Drop("remote1", "2.msg", kMsgB);
  dovecot.Drop("remote1", "3.msg", kMsgC);
  ASSERT_TRUE(dovecot.Start(port_)) << dovecot.Log();

  // A refused login costs only its own entry (refused by the fake: dovecot
  // would slow down every later login from this address).
  TFakePop3 fake({kMsgC});
  ASSERT_TRUE(fake.Start(port_));
  Entry("Domains/local.test/Users/alice", "badlogin", kFakeHost, "remote1", "wrong secret");
  Entry("Domains/local.test/Users/alice", "good", kDovecotHost, "remote1", "pw one");
  // Entries are tried in order: the refused login on the fake is logged, and the good one still
  // fetches all three messages from dovecot.
  TOutPOP3Server::FetchAccount("alice@local.test", Quick(), port_);

  EXPECT_EQ(Inbox("alice"), Sorted({Stored(kMsgA), Stored(kMsgB), Stored(kMsgC)}));
  EXPECT_TRUE(dovecot.Remaining("remote1").empty());  // deleted remotely after delivery
  const std::string log = TodayLog();
  EXPECT_EQ(Count(log, "OutPOP3 OPEN Error. User:alice@local.test  OutPOP3:badlogin\r\n"), 1) << log;
  for (const char* n : {"1", "2", "3"})
    EXPECT_EQ(Count(log, std::string("Deliver OutPOP3 message to user OK. MessageNo:") + n + "\r\n"), 1) << log;
  // The worker prefix: "<OUTPOP" + 8 upper-case hex digits + ">".
  const std::size_t p = log.find("<OUTPOP");
  ASSERT_NE(p, std::string::npos);
  // "<OUTPOP" is seven characters, so the eight hex digits sit at p+7 through p+14 and the closing
  // bracket at p+15.
  EXPECT_EQ(log[p + 15], '>');
  for (std::size_t i = p + 7; i < p + 15; ++i) EXPECT_TRUE(std::isdigit(log[i]) || (log[i] >= 'A' && log[i] <= 'F'));
  // Neither password may appear anywhere in the log, refused or accepted.
  EXPECT_EQ(log.find("wrong secret"), std::string::npos);
  EXPECT_EQ(log.find("pw one"), std::string::npos);

  // A second run finds the remote mailbox empty and files nothing more.
  TOutPOP3Server::FetchAccount("alice@local.test", Quick(), port_);
  EXPECT_EQ(Inbox("alice").size(), 3u);
}

// A refused DELE or QUIT leaves the message on the remote server (it comes
// again next pass): the collector says so in the log instead of going on
// as if it were removed.
TEST_F(CollectTest, RefusedDeleAndQuitAreLogged) {
  {
    // The block scope stops this fake before the next one binds the same port.
    TFakePop3 fake({kMsgA, kMsgB});
    fake.deleFails = {1};
    ASSERT_TRUE(fake.Start(port_));
    Entry("Domains/local.test/Users/alice", "dele", kFakeHost, "u", "good pw");
    TOutPOP3Server::FetchAccount("alice@local.test", Quick(), port_);
    // DELE 1 was refused, so only message 2's deletion was committed at QUIT, leaving kMsgA
    // behind.
    EXPECT_EQ(fake.Messages(), std::vector<std::string>{kMsgA});
  }
  EXPECT_EQ(Count(TodayLog(), "OutPOP3 DELE Error. User:alice@local.test  OutPOP3:dele  R=-ERR cannot delete MessageNo:1\r\n"),
            1)
      << TodayLog();

  TFakePop3 noQuit({kMsgC});
  noQuit.quitFails = true;
  ASSERT_TRUE(noQuit.Start(port_));
  // Bob's entry points at the new fake; alice's entry from above stays in her own list and is not
  // run here.
  Entry("Domains/local.test/Users/bob", "quit", kFakeHost, "u", "good pw");
  TOutPOP3Server::FetchAccount("bob@local.test", Quick(), port_);
  EXPECT_EQ(noQuit.Messages().size(), 1u);
  EXPECT_EQ(Count(TodayLog(), "OutPOP3 QUIT Error. User:bob@local.test  OutPOP3:quit  R=-ERR update failed\r\n"), 1)
      << TodayLog();
}

TEST_F(CollectTest, StatFailureClosesWithoutQuit) {
  // STAT fails: the connection ends without QUIT and nothing is touched.
  TFakePop3 broken({kMsgA});
  broken.statFails = true;
  ASSERT_TRUE(broken.Start(port_));
  Entry("Domains/local.test/Users/alice", "statfail", kFakeHost, "u", "good pw");
  // Without a message count nothing is retrieved, and the fake shows no QUIT was ever sent.
  TOutPOP3Server::FetchAccount("alice@local.test", Quick(), port_);
  EXPECT_TRUE(Inbox("alice").empty());
  EXPECT_EQ(broken.Messages().size(), 1u);
  EXPECT_FALSE(broken.Saw("QUIT"));  // closed without QUIT
  EXPECT_EQ(Count(TodayLog(), "OutPOP3 STAT Error. User:alice@local.test  OutPOP3:statfail\r\n"), 1);
}

TEST_F(CollectTest, UserCollectorRetrFailureAndCutConnection) {
  TFakePop3 fake({kMsgA, kMsgB, kMsgC});
  fake.retrFails = {2};
  ASSERT_TRUE(fake.Start(port_));
  Entry("Domains/local.test/Users/bob", "flaky", kFakeHost, "u", "good pw");
  // Message 2 fails RETR, so it is neither delivered nor deleted, while 1 and 3 are deleted.
  TOutPOP3Server::FetchAccount("bob@local.test", Quick(), port_);

  EXPECT_EQ(Inbox("bob"), Sorted({Stored(kMsgA), Stored(kMsgC)}));
  EXPECT_EQ(fake.Messages(), std::vector<std::string>{kMsgB});  // the failed one stays for the next pass
  EXPECT_TRUE(fake.Saw("DELE 1"));
  EXPECT_FALSE(fake.Saw("DELE 2"));
  EXPECT_TRUE(fake.Saw("DELE 3"));
  const std::string retrError = "OutPOP3 RETR Error. User:bob@local.test  OutPOP3:flaky  R=";
  EXPECT_EQ(Count(TodayLog(), retrError + "-ERR cannot read message 2\r\n"), 1);

  // Next pass: a cut in the middle of message 1 loses nothing and ends that
  // mailbox's turn; nothing half-received is filed.
  fake.retrFails.clear();
  // On this pass the fake holds only kMsgB, now message 1, so the cut hits it. The reply logged
  // for the failed RETR is the client's "-ERR Connection closed".
  fake.retrCut = 1;
  TOutPOP3Server::FetchAccount("bob@local.test", Quick(), port_);
  EXPECT_EQ(Inbox("bob").size(), 2u);
  EXPECT_EQ(fake.Messages(), std::vector<std::string>{kMsgB});
  EXPECT_EQ(Count(TodayLog(), retrError + "-ERR Connection closed\r\n"), 1);

  // And once the server behaves, the message comes.
  fake.retrCut = 0;
  TOutPOP3Server::FetchAccount("bob@local.test", Quick(), port_);
  EXPECT_EQ(Inbox("bob"), Sorted({Stored(kMsgA), Stored(kMsgB), Stored(kMsgC)}));
  EXPECT_TRUE(fake.Messages().empty());
}

TEST_F(CollectTest, RefusedDeliveryLeavesTheMessageOnTheRemoteServer) {
  // MailNumQuota=0 makes every delivery to this account fail. That checks that a refused delivery
  // sends no DELE but still ends with QUIT.
  Account("local.test", "full", "MailNumQuota=0\r\nSpaceQuota=-1\r\nCreatedDate=40000\r\n");
  TFakePop3 fake({kMsgA, kMsgC});
  ASSERT_TRUE(fake.Start(port_));
  Entry("Domains/local.test/Users/full", "remote", kFakeHost, "u", "good pw");
  for (int pass = 1; pass <= 2; ++pass) {
    TOutPOP3Server::FetchAccount("full@local.test", Quick(), port_);
    // Saw() checks commands from both passes, so the DELE assertions cover the whole history. The
    // log counts equal the pass number because the log accumulates.
    EXPECT_EQ(fake.Messages(), (std::vector<std::string>{kMsgA, kMsgC})) << pass;
    EXPECT_FALSE(fake.Saw("DELE 1"));
    EXPECT_FALSE(fake.Saw("DELE 2"));
    EXPECT_TRUE(fake.Saw("QUIT"));
    const std::string log = TodayLog();
    EXPECT_EQ(Count(log, "Deliver OutPOP3 message to user Err:邮件投递到用户失败, 用户的邮箱已满! MessageNo:1\r\n"), pass)
        << log;
    EXPECT_EQ(Count(log, "Deliver OutPOP3 message to user Err:邮件投递到用户失败, 用户的邮箱已满! MessageNo:2\r\n"), pass);
  }
  // Only the quota notices (which quote the header) reached the mailbox.
  for (const auto& f : Inbox("full")) EXPECT_EQ(f.find(".starts with a dot"), std::string::npos);
}

// The service's size limit applies to fetched mail: a larger message is
// skipped (not fetched when the server gives its size, else not kept),
// logged, and left on the server; the others come.
TEST_F(CollectTest, OversizedMessagesAreSkippedLoggedAndLeftOnTheServer) {
  // About 5 KB, well over the 2000-byte limit set below, while kMsgA and kMsgC stay under it.
  const std::string big = "Subject: big\r\n\r\n" + std::string(5000, 'x') + "\r\n";
  for (bool list : {false, true}) {
    SCOPED_TRACE(list ? "LIST answered" : "no LIST");
    // A fresh fake each round, so the RETR and DELE checks see only this round's commands.
    TFakePop3 fake({kMsgA, big, kMsgC});
    fake.list = list;
    ASSERT_TRUE(fake.Start(port_));
    Entry("Domains/local.test/Users/bob", "big", kFakeHost, "u", "good pw");
    TOutPOP3Collector::TSettings settings = Quick();
    settings.messageMaxSize = 2000;
    TOutPOP3Server::FetchAccount("bob@local.test", settings, port_);
    EXPECT_EQ(fake.Messages(), std::vector<std::string>{big});
    EXPECT_TRUE(fake.Saw("DELE 1"));
    EXPECT_FALSE(fake.Saw("DELE 2"));
    EXPECT_TRUE(fake.Saw("DELE 3"));
    // When LIST answers, the size is known before retrieval and RETR 2 is never sent. Without
    // LIST, the message is retrieved and then discarded.
    EXPECT_EQ(fake.Saw("RETR 2"), !list);
    EXPECT_NE(TodayLog().find("OutPOP3 message too large. User:bob@local.test  OutPOP3:big MessageNo:2"),
              std::string::npos);
  }
  for (const auto& f : Inbox("bob")) EXPECT_EQ(f.find(std::string(5000, 'x')), std::string::npos);
  // Each of the two rounds delivers kMsgA and kMsgC, giving four files, and none of them holds the
  // oversized body.
  EXPECT_EQ(Inbox("bob").size(), 4u);
}

TEST_F(CollectTest, AccountsWithoutAFileAreNotListedAndMissingFilesLogNothing) {
  Entry("Domains/local.test/Users/bob", "x", kFakeHost, "u", "p");
  Domain("other.test");
  Account("other.test", "carol");
  Entry("Domains/other.test/Users/carol", "y", kFakeHost, "u", "p");
  // Alice has no OutPOP3List.ini, so she is left out; the result comes back sorted across domains.
  EXPECT_EQ(TOutPOP3Server::ListAccounts(), (std::vector<std::string>{"bob@local.test", "carol@other.test"}));
  EXPECT_EQ(TOutPOP3DomainServer::ListDomains(), (std::vector<std::string>{"local.test", "other.test"}));

  // Listed, then the file or the account went away: no line at all.
  for (const char* who : {"alice@local.test", "ghost@local.test", "../x@local.test", "nodomain"})
    TOutPOP3Server::FetchAccount(who, Quick(), port_);
  TOutPOP3DomainServer::FetchDomain("local.test", Quick(), port_);  // no domain-level file
  TOutPOP3DomainServer::FetchDomain("..", Quick(), port_);
  EXPECT_EQ(TodayLog().find("<OUTPOP"), std::string::npos) << TodayLog();
}

// ---- The per-domain collector ---------------------------------------------------------------

TEST(CollectRecipient, ToLinePicksTheLocalAccount) {
  struct {
    const char* message;
    const char* user;
  } table[] = {
      {"From: x@y\r\nTo: Bob Smith <bob@elsewhere.example>\r\n\r\nTo: ann@z\r\n", "bob"},
      {"to:   ann@local.test  \r\nTo: bob@x\r\n\r\n", "ann"},
      {"TO: \"Display, Name\" <carol@a.b>, dave@c.d\r\n\r\n", "carol"},
      {"To: plainname\r\n\r\n", "plainname"},
      {"To: <bob\r\n\r\n", "bob"},
      {"X-Original-To: bob@x\r\nSubject: s\r\n\r\nTo: bob@x\r\n", ""},  // only in the body
      {"Subject: no recipient\r\n\r\n", ""},
      {"To: ../../etc@x\r\n\r\n", ""},  // fails the path guard: no name
      {"To: <..@x>\r\n\r\n", ""},
      {"To: a/b@x\r\n\r\n", ""},
      {"To: \r\n\r\n", ""},
  };
  // The rows show the rules this function is held to: only the header part is searched, the first
  // To line wins, the header name is case-insensitive, and any display name or angle bracket is
  // stripped. The local part is returned, and names that look like paths give an empty result.
  for (const auto& t : table) EXPECT_EQ(service::OutPOP3Recipient(t.message), t.user) << t.message;
}

TEST_F(CollectTest, DomainCollectorDeliversByToLineAndKeepsRefusedMessages) {
  if (!TDovecot::Usable()) GTEST_SKIP() << "dovecot (and root, to hand the mail uid its files) needed";
  const std::string toBob =
      "From: f@far.example\r\nTo: Bob B <bob@elsewhere.example>\r\nSubject: b\r\n\r\n.dot\r\nx\r\n";
  const std::string toAnn = "to: ann@local.test\r\nSubject: a\r\n\r\nhello ann\r\n";
  const std::string toNobody = "To: nobody@local.test\r\nSubject: n\r\n\r\nlost?\r\n";
  // The path-like local part must be refused rather than resolved to bob's mailbox. It joins the
  // unknown recipient among the messages left on dovecot.
  const std::string toEvil = "To: <../bob@local.test>\r\nSubject: e\r\n\r\nsneaky\r\n";
  TDovecot dovecot;
  dovecot.AddUser("catchall", "domain pw");
  dovecot.Drop("catchall", "1.msg", toBob);
  dovecot.Drop("catchall", "2.msg", toAnn);
  dovecot.Drop("catchall", "3.msg", toNobody);
  dovecot.Drop("catchall", "4.msg", toEvil);
  ASSERT_TRUE(dovecot.Start(port_)) << dovecot.Log();
  Entry("Domains/local.test", "whole", kDovecotHost, "catchall", "domain pw");

  for (int pass = 1; pass <= 2; ++pass) {
    TOutPOP3DomainServer::FetchDomain("local.test", Quick(), port_);
    EXPECT_EQ(Inbox("bob"), std::vector<std::string>{Stored(toBob)});
    EXPECT_EQ(Inbox("ann"), std::vector<std::string>{Stored(toAnn)});
    // Refused deliveries stay on the remote server, every pass.
    EXPECT_EQ(dovecot.Remaining("catchall"), Sorted({toNobody, toEvil})) << pass;
    const std::string log = TodayLog();
    // The OK count stays at 2 on the second pass because nothing new is delivered. The Err count
    // grows by two each pass, since both refused messages are tried again.
    EXPECT_EQ(Count(log, "Deliver OutPOP3 message to Domain OK. MessageNo:"), 2) << log;
    EXPECT_EQ(Count(log, "Deliver OutPOP3 message to Domain Err:"), 2 * pass) << log;
  }
  EXPECT_EQ(TodayLog().find("domain pw"), std::string::npos);
}

TEST_F(CollectTest, AStopBetweenMessagesKeepsTheDeletionsOfDeliveredOnes) {
  TFakePop3 fake({kMsgA, kMsgB, kMsgC});
  fake.retrHold = 2;
  ASSERT_TRUE(fake.Start(port_));
  Entry("Domains/local.test/Users/alice", "remote", kFakeHost, "u", "good pw");
  // tickMs shortens the collector's timer so the pass starts almost at once.
  TOutPOP3Server users({.pop3Port = port_, .tickMs = 20});
  users.SetActive(true);
  // Held() == 1 means RETR 2 has reached the gate, and so message 1 was already retrieved.
  ASSERT_TRUE(WaitFor([&] { return fake.Held() == 1; }));  // message 1 is in, RETR 2 waits
  // SetActive(false) runs on its own thread because it waits for the worker. The worker cannot
  // finish until Release below.
  std::thread stopper([&] { users.SetActive(false); });
  std::this_thread::sleep_for(200ms);  // the stop request is out
  fake.Release();
  stopper.join();
  // Messages 1 and 2 were delivered and their deletion committed with QUIT;
  // message 3 was never touched.
  EXPECT_EQ(Inbox("alice"), Sorted({Stored(kMsgA), Stored(kMsgB)}));
  EXPECT_EQ(fake.Messages(), std::vector<std::string>{kMsgC});
  EXPECT_FALSE(fake.Saw("RETR 3"));
  EXPECT_EQ(Count(TodayLog(), "> Terminated...\r\n"), 1);
}

// ---- The pass timer and switching --------------------------------------------------------

TEST_F(CollectTest, PassesStartOnTheFirstTickAndRespectIntervalAndMaximum) {
  ServerIni("AllowUserOutPOP3=True\r\nUserOutPOP3Interval=120\r\nUserOutPOP3MaxConnectionNum=2\r\n"
            "UserOutPOP3ConnectionTimeout=10\r\n");
  // No messages and a held greeting: every session stays open, so its worker counts as running
  // until Release.
  TFakePop3 fake({});
  fake.hold = true;
  ASSERT_TRUE(fake.Start(port_));
  for (const char* u : {"u1", "u2", "u3", "u4", "u5"}) {
    Account("local.test", u);
    Entry(std::string("Domains/local.test/Users/") + u, "e", kFakeHost, "x", "good pw");
  }
  TOutPOP3Server collector({.pop3Port = port_});
  EXPECT_TRUE(collector.Enabled());
  // Before any pass the elapsed count already equals the interval, so the first Tick starts a
  // pass.
  EXPECT_EQ(collector.ElapsedSeconds(), 120);

  // The five accounts are listed, two start at the maximum of 2, and three wait as pending.
  collector.Tick();  // the first tick lists and starts two
  EXPECT_EQ(collector.ElapsedSeconds(), 0);
  EXPECT_EQ(collector.RunningCount(), 2);
  EXPECT_EQ(collector.PendingCount(), 3u);
  ASSERT_TRUE(WaitFor([&] { return fake.Sessions() == 2; }));
  collector.Tick();
  EXPECT_EQ(collector.RunningCount(), 2);  // at the maximum: nothing new
  EXPECT_EQ(collector.PendingCount(), 3u);

  fake.Release();  // the workers finish (empty mailboxes)
  ASSERT_TRUE(WaitFor([&] { return collector.RunningCount() == 0; }));
  // Hold is re-armed before the next Tick, so the new workers block again and the counts can be
  // read.
  fake.Hold();
  collector.Tick();  // the same pass goes on: two more
  EXPECT_EQ(collector.RunningCount(), 2);
  EXPECT_EQ(collector.PendingCount(), 1u);
  // Each Tick advances the count by one: 0 at the listing tick, then 1 and 2 on the next two.
  EXPECT_EQ(collector.ElapsedSeconds(), 2);
  fake.Release();
  ASSERT_TRUE(WaitFor([&] { return collector.RunningCount() == 0; }));
  fake.Hold();
  collector.Tick();
  EXPECT_EQ(collector.RunningCount(), 1);
  EXPECT_EQ(collector.PendingCount(), 0u);
  fake.Release();
  ASSERT_TRUE(WaitFor([&] { return collector.RunningCount() == 0; }));
  EXPECT_EQ(fake.Sessions(), 5);

  // The next pass needs the interval to have passed since the listing.
  while (collector.ElapsedSeconds() < 120) collector.Tick();
  EXPECT_EQ(fake.Sessions(), 5);
  EXPECT_EQ(collector.RunningCount() + static_cast<int>(collector.PendingCount()), 0);
  collector.Tick();  // 121 seconds after the listing
  EXPECT_EQ(collector.ElapsedSeconds(), 0);
  ASSERT_TRUE(WaitFor([&] { return fake.Sessions() == 7; }));
}

TEST_F(CollectTest, SwitchingRespectsTheEnablingSettingAndLogs) {
  ServerIni("AllowUserOutPOP3=False\r\nAllowDomainOutPOP3=False\r\n");
  {
    TOutPOP3Server users;
    TOutPOP3DomainServer domains;
    int notified = 0;
    users.SetOnActiveChange([&](service::TServerComponent*, bool) { ++notified; });
    domains.SetOnActiveChange([&](service::TServerComponent*, bool) { ++notified; });
    // Rewriting the ini after construction must not enable the collectors. SetActive(true) is then
    // a no-op, with no notification and no log line.
    ServerIni("AllowUserOutPOP3=True\r\nAllowDomainOutPOP3=True\r\n");  // read only at creation
    users.SetActive(true);
    domains.SetActive(true);
    EXPECT_FALSE(users.Active());
    EXPECT_FALSE(domains.Active());
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(TodayLog(), "");
  }

  // New objects read the allowing ini, so both switch on and off. Only users has a change
  // callback, hence two recorded changes.
  TOutPOP3Server users;
  TOutPOP3DomainServer domains;
  std::vector<bool> changes;
  users.SetOnActiveChange([&](service::TServerComponent*, bool on) { changes.push_back(on); });
  users.SetActive(true);
  domains.SetActive(true);
  EXPECT_TRUE(users.Active());
  EXPECT_TRUE(domains.Active());
  users.SetActive(false);
  domains.SetActive(false);
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  const std::string log = TodayLog();
  for (const char* line : {"用户OutPOP3服务已启动", "用户OutPOP3服务已停止", "域OutPOP3服务已启动", "域OutPOP3服务已停止"}) {
    const std::size_t p = log.find(std::string(" ") + line + "\r\n");
    ASSERT_NE(p, std::string::npos) << line;
    const std::size_t nl = log.rfind('\n', p);
    const std::size_t lineStart = nl == std::string::npos ? 0 : nl + 1;
    // p is the index of the space before the message, so a line with its timestamp prefix has p
    // equal to the line start plus the 19-character timestamp. The date literal is only used for
    // its length.
    EXPECT_EQ(p, lineStart + std::string("2024-01-01 00:00:00").size())
        << "no prefix: " << line;
  }
}

TEST_F(CollectTest, RunningCollectorsFetchOnTheTimerAndStopPromptly) {
  if (!TDovecot::Usable()) GTEST_SKIP() << "dovecot (and root, to hand the mail uid its files) needed";
  ServerIni("AllowUserOutPOP3=True\r\nAllowDomainOutPOP3=True\r\nUserOutPOP3ConnectionTimeout=30\r\n"
            "DomainOutPOP3ConnectionTimeout=30\r\n");
  TDovecot dovecot;
  dovecot.AddUser("forann", "pw a");
  dovecot.AddUser("fordomain", "pw d");
  dovecot.Drop("forann", "1.msg", kMsgA);
  dovecot.Drop("fordomain", "1.msg", "To: Bob <bob@x.example>\r\n\r\nvia domain\r\n");
  ASSERT_TRUE(dovecot.Start(port_)) << dovecot.Log();
  Entry("Domains/local.test/Users/ann", "d", kDovecotHost, "forann", "pw a");
  Entry("Domains/local.test", "d", kDovecotHost, "fordomain", "pw d");

  // Default timer settings: the test gets 10 seconds for the first pass, and Stopping waits for
  // both collectors' workers.
  TOutPOP3Server users({.pop3Port = port_});
  TOutPOP3DomainServer domains({.pop3Port = port_});
  domains.SetActive(true);
  users.SetActive(true);
  // The first pass starts one second after switching on.
  ASSERT_TRUE(WaitFor([&] { return Inbox("ann").size() == 1 && Inbox("bob").size() == 1; }, 10s));
  EXPECT_EQ(Inbox("ann"), std::vector<std::string>{Stored(kMsgA)});
  EXPECT_EQ(Inbox("bob"), std::vector<std::string>{Stored("To: Bob <bob@x.example>\r\n\r\nvia domain\r\n")});
  ASSERT_TRUE(WaitFor([&] { return dovecot.Remaining("forann").empty() && dovecot.Remaining("fordomain").empty(); }));
  users.SetActive(false);
  domains.SetActive(false);
  // After SetActive(false) returns, no worker of either collector is left running.
  EXPECT_EQ(users.RunningCount() + domains.RunningCount(), 0);
}

TEST_F(CollectTest, StoppingDoesNotWaitOutABlockedServer) {
  ServerIni("AllowUserOutPOP3=True\r\nUserOutPOP3ConnectionTimeout=60\r\n");
  TFakePop3 fake({});
  fake.silent = true;  // never greets: the worker waits on its 60-second step
  ASSERT_TRUE(fake.Start(port_));
  Entry("Domains/local.test/Users/alice", "first", kFakeHost, "u", "good pw");
  Entry("Domains/local.test/Users/alice", "second", kFakeHost, "u", "good pw");
  // stopGraceMs of 200 bounds how long the stop waits for a worker blocked in the 60-second
  // greeting step.
  TOutPOP3Server users({.pop3Port = port_, .tickMs = 20, .stopGraceMs = 200});
  users.SetActive(true);
  // One session means the worker is inside the "first" entry's Open. The "second" entry must never
  // get a session.
  ASSERT_TRUE(WaitFor([&] { return fake.Sessions() == 1; }, 5s));
  const auto t0 = Clock::now();
  users.SetActive(false);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_FALSE(users.Active());
  EXPECT_EQ(users.RunningCount(), 0);
  EXPECT_EQ(fake.Sessions(), 1);  // the second entry was never tried
  const std::string log = TodayLog();
  EXPECT_EQ(Count(log, "OutPOP3 OPEN Error. User:alice@local.test  OutPOP3:first\r\n"), 1) << log;
  // The stopped worker logs an OPEN error for the entry it was on, plus exactly one "Terminated"
  // line.
  EXPECT_EQ(Count(log, "> Terminated...\r\n"), 1) << log;
}

}  // namespace
}  // namespace qv
