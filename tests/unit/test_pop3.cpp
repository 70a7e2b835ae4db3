// The POP3 server over loopback with real clients: raw sockets for the exact
// dialogue, curl, Python's poplib and fetchmail. Each test starts its own
// server in-process on 127.0.0.20 (an ephemeral port unless a test is about
// the stored settings).
#include <gtest/gtest.h>
#include <spawn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/uNetwork.h"
#include "service/usPOP3Server.h"
#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uPassword.h"
#include "support/TempStore.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::TPop3Server;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "127.0.0.20";
const std::string kPeers = std::string(QV_TEST_SOURCE_DIR) + "/peers";

// Message 1: 8-bit bytes (GBK text, 0xFF, a NUL), lines that start with dots.
template <std::size_t N>
std::string Bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}
const std::string kMsg1 = Bytes(
    "From: a@remote.test\r\nSubject: one\r\n\r\nBody line\r\n.starts with a dot\r\n.\r\n"
    "\xC4\xE3\xBA\xC3 8-bit \xFF\x80 and a NUL \0 byte\r\nlast line\r\n");
const std::string kSize1 = std::to_string(kMsg1.size());
const std::string kMsg2 = "Subject: two\r\n\r\nsecond\r\n";
const std::string kMsg3 = "Subject: three\r\nX-Extra: y\r\n\r\nl1\r\nl2\r\nl3\r\n";

int ElapsedMs(Clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// What a POP3 server sends for a message: dot-stuffed lines and the final dot.
std::string Stuffed(const std::string& message) {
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

struct TRun {
  int rc = -1;
  std::string out;
};

// Runs a program with its standard output captured (standard error to a file).
TRun RunPeer(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/tmp/qv_pop3_peer_stderr.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : env) envStore.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  TRun result;
  if (r != 0) {
    close(fds[0]);
    return result;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t nl = text.find('\n', p);
    if (nl == std::string::npos) nl = text.size();
    std::string l = text.substr(p, nl - p);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
    p = nl + 1;
  }
  return out;
}

// A raw POP3 client.
class TClient {
 public:
  TClient(int port, int timeoutMs = 5000, const std::string& source = {})
      : s_(net::Connect(kHost, port, timeoutMs, source)) {
    if (s_) s_->SetTimeout(timeoutMs);
  }
  // Sends `byte` every `everyMs` (never a whole line) until the server
  // closes or `limitMs` pass; the milliseconds it took.
  int TrickleUntilClosed(char byte, int everyMs, int limitMs) {
    const auto t0 = Clock::now();
    char buf[512];
    for (;;) {
      pollfd pfd{s_->fd(), POLLIN, 0};
      if (poll(&pfd, 1, 0) > 0 && recv(s_->fd(), buf, sizeof buf, MSG_DONTWAIT) == 0) return ElapsedMs(t0);
      if (ElapsedMs(t0) >= limitMs) return ElapsedMs(t0);
      send(s_->fd(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
  }
  bool ok() const { return s_ != nullptr; }
  std::string Line() {
    std::string l;
    return s_ && s_->ReadLine(l) == net::IoStatus::Ok ? l : "<" + Status() + ">";
  }
  std::string Cmd(const std::string& c) {
    s_->Write(c + "\r\n");
    return Line();
  }
  // The lines of a multi-line reply after its status line, up to the dot.
  std::vector<std::string> Body() {
    std::vector<std::string> out;
    for (std::string l = Line(); l != "." && l[0] != '<'; l = Line()) out.push_back(l);
    return out;
  }
  // The bytes as they come, up to and including CR LF . CR LF.
  std::string RawUntilDot() {
    std::string out, b;
    while (out.size() < 5 || out.compare(out.size() - 5, 5, "\r\n.\r\n") != 0) {
      if (s_->ReadExact(1, b) != net::IoStatus::Ok) break;
      out += b;
    }
    return out;
  }
  bool Login(const std::string& user, const std::string& pass) {
    Cmd("USER " + user);
    return Cmd("PASS " + pass) == "+OK Login OK";
  }
  // Closed, Timeout ... when the next read does not give a line.
  std::string Status() {
    std::string l;
    switch (s_->ReadLine(l)) {
      case net::IoStatus::Ok: return "line " + l;
      case net::IoStatus::Timeout: return "timeout";
      case net::IoStatus::Closed: return "closed";
      default: return "error";
    }
  }
  void Drop() { s_.reset(); }

 private:
  std::unique_ptr<net::TSocketStream> s_;
};

class Pop3Test : public test::StoreTest {
 protected:
  void SetUp() override {
    store.put("Quorvex.ini", "DefaultDomain=pop.test\r\n");
    fs::create_directories(store.path("Domains/pop.test"));
    Account("pop.test", "alice", "pw one");
    Inbox("pop.test", "alice", "0001.eml", kMsg1);
    Inbox("pop.test", "alice", "0002.eml", kMsg2);
    Inbox("pop.test", "alice", "0003.eml", kMsg3);
  }
  void TearDown() override { server_.reset(); }

  void Account(const std::string& domain, const std::string& user, const std::string& password,
               const std::string& extra = "") {
    store.put(AccountRel(domain, user) + "User.ini", "Password=" + PasswordDigest(password) + "\r\n" + extra);
    fs::create_directories(store.path(AccountRel(domain, user) + "Mail/Inbox"));
  }
  void Inbox(const std::string& domain, const std::string& user, const std::string& id, const std::string& bytes) {
    store.put(AccountRel(domain, user) + "Mail/Inbox/" + id, bytes);
  }
  bool InInbox(const std::string& id, const std::string& user = "alice") const {
    return store.exists(AccountRel("pop.test", user) + "Mail/Inbox/" + id);
  }
  static std::string AccountRel(const std::string& domain, const std::string& user) {
    return "Domains/" + domain + "/Users/" + user + "/";
  }
  std::string TodayLog() const { return GbkToUtf8(store.get("log/" + FormatDate(Now()) + ".log")); }
  // A session's lines reach the log when it waits for the client a moment
  // (or ends): whether `text` is there within a second.
  bool LogShows(const std::string& text) const {
    for (int i = 0; i < 100; ++i) {
      if (TodayLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Starts a server on 127.0.0.20 and an ephemeral port.
  TPop3Server& Start(TPop3Server::TOverrides o = {}) {
    if (!o.bindAddress) o.bindAddress = kHost;
    if (!o.port) o.port = 0;
    server_ = std::make_unique<TPop3Server>(o);
    server_->SetActive(true);
    EXPECT_TRUE(server_->Active());
    port_ = server_->BoundPort();
    return *server_;
  }
  std::string Url(const std::string& path = "") const {
    return "pop3://" + std::string(kHost) + ":" + std::to_string(port_) + "/" + path;
  }
  TRun Poplib(const std::vector<std::string>& ops) {
    std::vector<std::string> argv{"/usr/bin/python3", kPeers + "/pop3_poplib.py", kHost, std::to_string(port_)};
    argv.insert(argv.end(), ops.begin(), ops.end());
    return RunPeer(argv);
  }
  TRun Curl(const std::vector<std::string>& extra, const std::string& user = "alice@pop.test:pw one") {
    std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "20", "-u", user};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunPeer(argv);
  }

  std::unique_ptr<TPop3Server> server_;
  int port_ = 0;
};

// ---- The dialogue -----------------------------------------------------------------------

TEST_F(Pop3Test, DialogueBeforeLoginAndTheTransactionCommands) {
  Start();
  TClient c(port_);
  ASSERT_TRUE(c.ok());
  const std::string greeting = c.Line();
  EXPECT_EQ(greeting.rfind("+OK Quorvex5 POP3 server ready. ", 0), 0u) << greeting;
  EXPECT_EQ(greeting.size(), std::string("+OK Quorvex5 POP3 server ready. 2024-01-01 00:00:00").size());

  // Before login: only USER, PASS, APOP, NOOP and QUIT; commands in any case.
  for (const char* cmd : {"STAT", "list", "UIDL 1", "RETR 1", "TOP 1 0", "DELE 1", "RSET"})
    EXPECT_EQ(c.Cmd(cmd), "-ERR Please login first") << cmd;
  EXPECT_EQ(c.Cmd("XTND XMIT"), "-ERR Sorry, Unknown Command");
  EXPECT_EQ(c.Cmd("noop"), "+OK NOOP");
  EXPECT_EQ(c.Cmd("APOP alice"), "-ERR Invalid Syntax");
  EXPECT_EQ(c.Cmd("APOP alice@pop.test 0123456789abcdef0123456789abcdef"), "-ERR Login failed");
  EXPECT_EQ(c.Cmd("STAT"), "-ERR Please login first");  // APOP never logs in

  ASSERT_TRUE(c.Login("alice", "pw one"));  // no domain: the default domain
  EXPECT_EQ(c.Cmd("APOP a b"), "-ERR Wrong State");
  const std::string total = std::to_string(kMsg1.size() + kMsg2.size() + kMsg3.size());
  EXPECT_EQ(c.Cmd("STAT"), "+OK 3 " + total);
  EXPECT_EQ(c.Cmd("LIST"), "+OK 3 Messages " + total + " octets");
  EXPECT_EQ(c.Body(), (std::vector<std::string>{"1 " + kSize1, "2 " + std::to_string(kMsg2.size()),
                                                "3 " + std::to_string(kMsg3.size())}));
  EXPECT_EQ(c.Cmd("LIST x"), "+OK 3 Messages " + total + " octets");  // not a number: no argument
  c.Body();
  EXPECT_EQ(c.Cmd("UIDL"), "+OK");
  EXPECT_EQ(c.Body(), (std::vector<std::string>{"1 0001.eml", "2 0002.eml", "3 0003.eml"}));
  EXPECT_EQ(c.Cmd("UIDL 2"), "+OK 2 0002.eml");
  EXPECT_EQ(c.Cmd("LIST 4"), "-ERR No Such Message");
  EXPECT_EQ(c.Cmd("UIDL 0"), "-ERR No Such Message");

  // Argument errors of RETR, TOP and DELE.
  struct {
    const char* cmd;
    const char* reply;
  } table[] = {
      {"RETR", "-ERR No Message Specified"},   {"RETR x", "-ERR No Message Specified"},
      {"RETR -2", "-ERR No Message Specified"}, {"RETR 9", "-ERR No Such Message"},
      {"TOP 1", "-ERR Invalid Syntax"},         {"TOP 1 x", "-ERR Invalid Syntax"},
      {"TOP 1 2 3", "-ERR Invalid Syntax"},     {"TOP -1 0", "-ERR No Message Specified"},
      {"TOP 7 0", "-ERR No Such Message"},      {"DELE", "-ERR Invalid Message Number"},
      {"DELE y", "-ERR Invalid Message Number"}, {"DELE -1", "-ERR No Message Specified"},
      {"DELE 4", "-ERR No Such Message"},       {"FOO", "-ERR Sorry, Unknown Command"},
  };
  for (const auto& t : table) EXPECT_EQ(c.Cmd(t.cmd), t.reply) << t.cmd;

  // DELE 2: left out of STAT and LIST, refused twice; RSET brings it back.
  EXPECT_EQ(c.Cmd("DELE 2"), "+OK Message 2 Delete");
  const std::string without2 = std::to_string(kMsg1.size() + kMsg3.size());
  EXPECT_EQ(c.Cmd("STAT"), "+OK 2 " + without2);
  EXPECT_EQ(c.Cmd("LIST"), "+OK 2 Messages " + without2 + " octets");
  EXPECT_EQ(c.Body(), (std::vector<std::string>{"1 " + kSize1, "3 " + std::to_string(kMsg3.size())}));
  EXPECT_EQ(c.Cmd("UIDL"), "+OK");
  EXPECT_EQ(c.Body(), (std::vector<std::string>{"1 0001.eml", "3 0003.eml"}));
  EXPECT_EQ(c.Cmd("LIST 2"), "-ERR Message Delete");
  EXPECT_EQ(c.Cmd("UIDL 2"), "-ERR Message Delete");
  EXPECT_EQ(c.Cmd("RETR 2"), "-ERR Message Delete");
  EXPECT_EQ(c.Cmd("TOP 2 0"), "-ERR Message Deleted");
  EXPECT_EQ(c.Cmd("DELE 2"), "-ERR Message Already Delete");
  EXPECT_EQ(c.Cmd("RSET"), "+OK");
  EXPECT_EQ(c.Cmd("STAT"), "+OK 3 " + total);

  // TOP: the header block with its empty line, then k body lines.
  EXPECT_EQ(c.Cmd("TOP 3 0"), "+OK");
  EXPECT_EQ(c.Body(), (std::vector<std::string>{"Subject: three", "X-Extra: y", ""}));
  EXPECT_EQ(c.Cmd("TOP 3 2"), "+OK");
  EXPECT_EQ(c.Body(), (std::vector<std::string>{"Subject: three", "X-Extra: y", "", "l1", "l2"}));
  EXPECT_EQ(c.Cmd("TOP 3 99"), "+OK");
  EXPECT_EQ(c.Body().size(), 6u);
  EXPECT_EQ(c.Cmd("TOP 3 -1"), "+OK");
  EXPECT_EQ(c.Body().size(), 3u);

  // QUIT after two DELE commands deletes two messages.
  EXPECT_EQ(c.Cmd("DELE 1"), "+OK Message 1 Delete");
  EXPECT_EQ(c.Cmd("DELE 3"), "+OK Message 3 Delete");
  EXPECT_TRUE(InInbox("0001.eml"));  // nothing leaves the store before QUIT
  EXPECT_EQ(c.Cmd("QUIT"), "+OK 2 Message(s) Deleted. Bye.");
  EXPECT_EQ(c.Status(), "closed");
  EXPECT_FALSE(InInbox("0001.eml"));
  EXPECT_TRUE(InInbox("0002.eml"));
  EXPECT_FALSE(InInbox("0003.eml"));

  const std::string log = TodayLog();
  for (const char* line : {"POP3服务已启动", "> 建立POP3连接对象", "> 已连接, 用户来自 127.", "> 当前连接数: 1",
                           "> 开始身份验证", "> 用户 alice@pop.test 口令正确", "> 命令: STAT\r\n",
                           "> " "    邮件数=3\r\n", "> 命令: LIST MsgNum=-1\r\n", "> 命令: LIST MsgNum=4\r\n",
                           "> 命令: UIDL MsgNum=2\r\n", "> 命令: RETR MsgNum=-1\r\n",
                           "> 命令: TOP MsgNum=3  NumLines=2\r\n", "> 命令: DELE MsgNum=2\r\n", "> 命令: Reset\r\n",
                           "> 命令: QUIT 删除了2个邮件\r\n", "> 当前连接数 0, 将释放连接", "> 释放POP3连接对象"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_NE(log.find("<POP3 00000001> 已连接"), std::string::npos);
  EXPECT_NE(log.find("<POP3Connection 00000001> 建立POP3连接对象"), std::string::npos);
  EXPECT_EQ(log.find("pw one"), std::string::npos);  // passwords are never logged
}

TEST_F(Pop3Test, RetrSendsTheStoredBytesDotStuffed) {
  // A message without CR LF at its end, one with bare LF lines, an empty one.
  const std::string m4 = "Subject: four\r\n\r\nno final line end", m5 = "Subject: five\n\n.dot\nx\n";
  Inbox("pop.test", "alice", "0004.eml", m4);
  Inbox("pop.test", "alice", "0005.eml", m5);
  Inbox("pop.test", "alice", "0006.eml", "");
  Start();
  TClient c(port_);
  c.Line();
  ASSERT_TRUE(c.Login("alice@pop.test", "pw one"));
  EXPECT_EQ(c.Cmd("RETR 1"), "+OK " + kSize1 + " octets");
  EXPECT_EQ(Hex(c.RawUntilDot()), Hex(Stuffed(kMsg1)));
  EXPECT_EQ(c.Cmd("RETR 4"), "+OK " + std::to_string(m4.size()) + " octets");
  EXPECT_EQ(c.RawUntilDot(), "Subject: four\r\n\r\nno final line end\r\n.\r\n");
  EXPECT_EQ(c.Cmd("RETR 5"), "+OK " + std::to_string(m5.size()) + " octets");
  EXPECT_EQ(c.RawUntilDot(), "Subject: five\r\n\r\n..dot\r\nx\r\n.\r\n");
  EXPECT_EQ(c.Cmd("RETR 6"), "-ERR No Such Message");
  EXPECT_EQ(c.Cmd("TOP 1 2"), "+OK");
  EXPECT_EQ(c.RawUntilDot(), "From: a@remote.test\r\nSubject: one\r\n\r\nBody line\r\n..starts with a dot\r\n.\r\n");
  EXPECT_EQ(c.Cmd("NOOP"), "+OK NOOP");  // still in step
}

TEST_F(Pop3Test, RetrStuffsDotsAcrossReadPiecesAndDropsStrayCarriageReturns) {
  // The dotted line begins exactly where the server's second 64 KB read
  // begins; a lone CR inside a line and one before a dot go away.
  const std::string first(65534, 'a');
  // Then lines that go out as they are, between ones that do not.
  const std::string m7 = first + "\r\n.at the boundary\r\nx\ry\r\n\r.after cr\r\n" + std::string(70000, 'b') +
                         "\r\nline1\r\n\r\nbare lf\n\r\n.dot\r\nend\r\r\nlast\r\n";
  Inbox("pop.test", "alice", "0007.eml", m7);
  Start();
  TClient c(port_);
  c.Line();
  ASSERT_TRUE(c.Login("alice@pop.test", "pw one"));
  EXPECT_EQ(c.Cmd("RETR 4"), "+OK " + std::to_string(m7.size()) + " octets");
  EXPECT_EQ(c.RawUntilDot(), first + "\r\n..at the boundary\r\nxy\r\n..after cr\r\n" + std::string(70000, 'b') +
                                 "\r\nline1\r\n\r\nbare lf\r\n\r\n..dot\r\nend\r\nlast\r\n.\r\n");
}

// Random messages against the line rules written out plainly: lines end at
// LF, CRs go, a leading "." is doubled, every line goes out with CR LF and a
// last line without LF still counts. Sizes cross the server's 64 KB reads.
TEST_F(Pop3Test, RetrFollowsTheLineRulesOnRandomMessages) {
  auto expected = [](const std::string& m) {
    std::string out, line;
    bool open = false;
    for (char ch : m) {
      if (ch == '\r') {
        open = true;
        continue;
      }
      if (ch == '\n') {
        out += (!line.empty() && line[0] == '.' ? "." : "") + line + "\r\n";
        line.clear();
        open = false;
        continue;
      }
      line += ch;
      open = true;
    }
    if (open) out += (!line.empty() && line[0] == '.' ? "." : "") + line + "\r\n";
    return out + ".\r\n";
  };
  const char* const pieces[] = {"word ", "x", ".", "\r\n", "\r\n", "\r\n", "\n", "\r", ".\r\n", "\r\n."};
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  std::vector<std::string> messages;
  for (int i = 0; i < 12; ++i) {
    std::string m;
    const std::size_t size = 1 + next() % (i < 4 ? 600 : 140000);
    while (m.size() < size) {
      // Long runs of ordinary CR LF lines, now and then a piece that needs work.
      if (next() % 4 != 0) m += std::string(1 + next() % 90, static_cast<char>('a' + next() % 26)) + "\r\n";
      else m += pieces[next() % (sizeof pieces / sizeof *pieces)];
    }
    char id[16];
    std::snprintf(id, sizeof id, "%04d.eml", 10 + i);
    Inbox("pop.test", "alice", id, m);
    messages.push_back(m);
  }
  Start();
  TClient c(port_);
  c.Line();
  ASSERT_TRUE(c.Login("alice@pop.test", "pw one"));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The three messages of the fixture come first.
    EXPECT_EQ(c.Cmd("RETR " + std::to_string(i + 4)), "+OK " + std::to_string(messages[i].size()) + " octets");
    EXPECT_TRUE(c.RawUntilDot() == expected(messages[i])) << "message " << i;
  }
}

// ---- Login --------------------------------------------------------------------------------

TEST_F(Pop3Test, LoginDecisionsAndTheFailedLoginDelay) {
  Account("pop.test", "bob", "bobpw", "AllowPOP3=False\r\n");
  Account("pop.test", "dave", "密码 两词");
  Account("pop.test", "gina", "专业一");  // GBK bytes that are also valid UTF-8
  fs::create_directories(store.path("Domains/closed.test"));
  store.put("Domains/closed.test/Domain.ini", "AllowPOP3Access=False\r\n");
  Account("closed.test", "carol", "carolpw");
  Account("pop.test", "erin", "erinpw", "Enabled=False\r\n");
  fs::create_directories(store.path("Domains/off.test"));
  store.put("Domains/off.test/Domain.ini", "Enabled=False\r\n");
  Account("off.test", "fred", "fredpw");
  // The per-address throttle of failed logins has a test of its own.
  store.put("Quorvex.ini", "DefaultDomain=pop.test\r\nAuthFailureLimit=0\r\n");
  auto& server = Start();
  server.LockMailbox("Locked@POP.test");
  Account("pop.test", "locked", "lockpw");

  struct Case {
    const char* user;
    std::string pass;  // raw bytes after "PASS "
    bool ok;
    bool delayed;  // a refused login waits about a second before the reply
    const char* logLine;
  } cases[] = {
      {"alice@pop.test", "pw one", true, false, "用户 alice@pop.test 口令正确"},
      {"alice", "pw one", true, false, nullptr},
      {"alice@pop.test", "pw", false, true, "用户 alice@pop.test 口令错误"},  // the first word alone
      {"alice@pop.test", "PW ONE", false, true, nullptr},
      {"dave", Utf8ToGbk("密码 两词"), true, false, nullptr},  // a GBK client
      {"dave", "密码 两词", true, false, nullptr},             // a UTF-8 client
      {"gina", Utf8ToGbk("专业一"), true, false, nullptr},
      {"gina", "专业一", true, false, nullptr},
      {"nobody@pop.test", "x", false, true, nullptr},
      {"../pop.test/Users/alice", "pw one", false, true, nullptr},
      {"alice@..", "pw one", false, false, nullptr},
      {"alice@nodomain.test", "pw one", false, false, nullptr},
      {"bob@pop.test", "bobpw", false, true, "不允许用户 bob@pop.test 使用POP3登录"},
      {"carol@closed.test", "carolpw", false, false, nullptr},
      {"locked@pop.test", "lockpw", false, true, "用户口令正确, 但邮箱已被锁上."},
      // Disabled accounts and domains never log in.
      {"erin@pop.test", "erinpw", false, true, "用户 erin@pop.test 已被禁用"},
      {"fred@off.test", "fredpw", false, false, nullptr},
  };
  for (const Case& t : cases) {
    TClient c(port_);
    c.Line();
    EXPECT_EQ(c.Cmd(std::string("USER ") + t.user), "+OK Password required");
    auto t0 = Clock::now();
    EXPECT_EQ(c.Cmd("PASS " + t.pass), t.ok ? "+OK Login OK" : "-ERR Login failed") << t.user << " " << t.pass;
    const int ms = ElapsedMs(t0);
    if (t.delayed) {
      EXPECT_GE(ms, 900) << t.user;
    } else {
      EXPECT_LT(ms, 700) << t.user;
    }
    EXPECT_EQ(c.Cmd("STAT").rfind("+OK", 0) == 0, t.ok) << t.user;
    if (t.logLine) {
      EXPECT_TRUE(LogShows(t.logLine)) << t.logLine;
    }
    c.Drop();  // one session per mailbox: the next case needs this one gone
    for (int i = 0; i < 100 && server_->ConnectionCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
  // A login records itself on the account; passwords never reach the log.
  EXPECT_NE(store.get(AccountRel("pop.test", "alice") + "Statistics.ini").find("LastPOP3Login="), std::string::npos);
  EXPECT_NE(store.get(AccountRel("pop.test", "alice") + "User.ini").find("LastAccessIP=127."), std::string::npos);
  const std::string log = TodayLog();
  for (const char* secret : {"pw one", "密码", "bobpw", "lockpw", "carolpw"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  // No lookup created anything.
  EXPECT_FALSE(store.exists("Domains/nodomain.test"));
  EXPECT_FALSE(store.exists("Domains/pop.test/Users/nobody"));
}

// An account whose User.ini stays locked: a temporary refusal, never a wrong
// password, and the file keeps every byte.
TEST_F(Pop3Test, LoginAgainstAnUnreadableAccountFailsTemporarily) {
  Start();
  const std::string rel = AccountRel("pop.test", "alice") + "User.ini";
  const std::string before = store.get(rel);
  {
    int fd = ::open(store.path(rel).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    for (const char* password : {"pw one", "wrong"}) {
      TClient c(port_);
      c.Line();
      c.Cmd("USER alice@pop.test");
      EXPECT_EQ(c.Cmd(std::string("PASS ") + password), "-ERR [SYS/TEMP] Mailbox temporarily unavailable, try again later");
    }
    ::close(fd);
  }
  EXPECT_EQ(store.get(rel), before);
  TClient c(port_);
  c.Line();
  EXPECT_TRUE(c.Login("alice@pop.test", "pw one"));
}

TEST_F(Pop3Test, ASecondLoginThatFailsKeepsTheAccountAndItsMarks) {
  Account("pop.test", "bob", "bobpw");
  Inbox("pop.test", "bob", "b1.eml", kMsg2);
  Start();
  TClient c(port_);
  c.Line();
  ASSERT_TRUE(c.Login("alice", "pw one"));
  EXPECT_EQ(c.Cmd("DELE 1"), "+OK Message 1 Delete");
  // A wrong password for another account: refused, and the connection stays
  // with alice's snapshot and marks.
  EXPECT_EQ(c.Cmd("USER bob@pop.test"), "+OK Password required");
  EXPECT_EQ(c.Cmd("PASS wrong"), "-ERR Login failed");
  EXPECT_EQ(c.Cmd("UIDL 2"), "+OK 2 0002.eml");
  EXPECT_EQ(c.Cmd("LIST 1"), "-ERR Message Delete");
  // So is a wrong password for the same account.
  EXPECT_EQ(c.Cmd("USER alice"), "+OK Password required");
  EXPECT_EQ(c.Cmd("PASS nope"), "-ERR Login failed");
  EXPECT_EQ(c.Cmd("LIST 1"), "-ERR Message Delete");
  // A right one switches: bob's snapshot, alice's marks gone.
  EXPECT_EQ(c.Cmd("USER bob@pop.test"), "+OK Password required");
  EXPECT_EQ(c.Cmd("PASS bobpw"), "+OK Login OK");
  EXPECT_EQ(c.Cmd("STAT"), "+OK 1 " + std::to_string(kMsg2.size()));
  EXPECT_EQ(c.Cmd("UIDL 1"), "+OK 1 b1.eml");
  EXPECT_EQ(c.Cmd("QUIT"), "+OK 0 Message(s) Deleted. Bye.");
  EXPECT_TRUE(InInbox("0001.eml"));
  EXPECT_TRUE(InInbox("b1.eml", "bob"));
}

// ---- Deletion and concurrency -----------------------------------------------------------

TEST_F(Pop3Test, MarksOfADroppedConnectionStayAndOneSessionPerMailbox) {
  Start();
  {
    TClient c(port_);
    c.Line();
    ASSERT_TRUE(c.Login("alice", "pw one"));
    EXPECT_EQ(c.Cmd("DELE 1"), "+OK Message 1 Delete");
    EXPECT_EQ(c.Cmd("DELE 2"), "+OK Message 2 Delete");
  }  // dropped without QUIT
  for (int i = 0; i < 50 && server_->ConnectionCount() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(InInbox("0001.eml"));
  EXPECT_TRUE(InInbox("0002.eml"));

  // One session per mailbox: two would download and delete the same mail.
  TClient a(port_), b(port_);
  a.Line();
  b.Line();
  ASSERT_TRUE(a.Login("alice", "pw one"));
  EXPECT_EQ(b.Cmd("USER ALICE@pop.test"), "+OK Password required");
  EXPECT_EQ(b.Cmd("PASS pw one"), "-ERR [IN-USE] Mailbox in use by another session");
  EXPECT_EQ(b.Cmd("STAT"), "-ERR Please login first");
  EXPECT_EQ(server_->ConnectionCount(), 2);
  EXPECT_EQ(a.Cmd("DELE 1"), "+OK Message 1 Delete");
  EXPECT_EQ(a.Cmd("QUIT"), "+OK 1 Message(s) Deleted. Bye.");
  // Free again at once after QUIT; the snapshot is b's own.
  EXPECT_EQ(b.Cmd("PASS pw one"), "+OK Login OK");
  EXPECT_EQ(b.Cmd("LIST 1"), "+OK 1 " + std::to_string(kMsg2.size()));
  // A message that leaves the store another way after the snapshot.
  fs::remove(store.path(AccountRel("pop.test", "alice") + "Mail/Inbox/0002.eml"));
  EXPECT_EQ(b.Cmd("RETR 1"), "-ERR No Such Message");
  EXPECT_EQ(b.Cmd("DELE 1"), "+OK Message 1 Delete");
  EXPECT_EQ(b.Cmd("DELE 2"), "+OK Message 2 Delete");
  EXPECT_EQ(b.Cmd("QUIT"), "+OK 1 Message(s) Deleted. Bye.");  // only 0003 was still there
  EXPECT_FALSE(InInbox("0003.eml"));
  // A dropped session lets go of the mailbox too.
  TClient c(port_), d(port_);
  c.Line();
  d.Line();
  Inbox("pop.test", "alice", "0004.eml", kMsg2);
  ASSERT_TRUE(c.Login("alice", "pw one"));
  EXPECT_EQ(d.Cmd("USER alice"), "+OK Password required");
  EXPECT_EQ(d.Cmd("PASS pw one"), "-ERR [IN-USE] Mailbox in use by another session");
  c.Drop();
  for (int i = 0; i < 100 && server_->ConnectionCount() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(d.Cmd("PASS pw one"), "+OK Login OK");
}

// One session per mailbox across services on one store: the mailbox lock is a
// flock on MailboxLocks/<address>, which another process (here: another open
// file of this one, which flock treats alike) may hold.
TEST_F(Pop3Test, AMailboxHeldByAnotherServiceIsInUse) {
  Start();
  const std::string lockPath = store.path("MailboxLocks/alice@pop.test");
  auto tryLock = [&](int& fd) {
    fs::create_directories(store.path("MailboxLocks"));
    fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (fd >= 0) ::close(fd);
    fd = -1;
    return false;
  };
  int other = -1;
  ASSERT_TRUE(tryLock(other));
  {
    TClient c(port_);
    c.Line();
    EXPECT_EQ(c.Cmd("USER alice"), "+OK Password required");
    EXPECT_EQ(c.Cmd("PASS pw one"), "-ERR [IN-USE] Mailbox in use by another session");
    ::close(other);
    EXPECT_EQ(c.Cmd("PASS pw one"), "+OK Login OK");
    // Now this session holds it against the others.
    EXPECT_FALSE(tryLock(other));
    EXPECT_EQ(c.Cmd("QUIT"), "+OK 0 Message(s) Deleted. Bye.");
  }
  for (int i = 0; i < 100 && server_->ConnectionCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(tryLock(other));
  ::close(other);
}

// ---- Real clients ---------------------------------------------------------------------------

TEST_F(Pop3Test, CurlListsRetrievesAndDeletes) {
  Start();
  TRun list = Curl({Url()});
  ASSERT_EQ(list.rc, 0);
  EXPECT_EQ(Lines(list.out), (std::vector<std::string>{"1 " + kSize1, "2 " + std::to_string(kMsg2.size()),
                                                       "3 " + std::to_string(kMsg3.size())}));
  TRun retr = Curl({Url("1")});
  ASSERT_EQ(retr.rc, 0);
  EXPECT_EQ(Hex(retr.out), Hex(kMsg1));  // byte-exact, dots unstuffed by curl
  TRun uidl = Curl({"-X", "UIDL", Url()});
  EXPECT_EQ(Lines(uidl.out), (std::vector<std::string>{"1 0001.eml", "2 0002.eml", "3 0003.eml"}));
  TRun top = Curl({"-X", "TOP 3 0", Url()});
  EXPECT_EQ(top.out, "Subject: three\r\nX-Extra: y\r\n\r\n");
  TRun bad = Curl({Url("1")}, "alice@pop.test:wrong");
  EXPECT_NE(bad.rc, 0);
  TRun dele = Curl({"-X", "DELE 2", "-I", Url()});
  EXPECT_EQ(dele.rc, 0);
  EXPECT_FALSE(InInbox("0002.eml"));  // curl ends with QUIT
  EXPECT_TRUE(InInbox("0001.eml"));
}

TEST_F(Pop3Test, PoplibDialogue) {
  Start();
  TRun r = Poplib({"stat", "user:alice@pop.test", "pass:pw one", "stat", "list", "uidl:3", "retr:1", "top:3:1",
                   "dele:2", "list:2", "rset", "list:2", "dele:3", "noop", "quit"});
  const std::string total = std::to_string(kMsg1.size() + kMsg2.size() + kMsg3.size());
  std::vector<std::string> want{
      "",  // greeting, checked below
      "-ERR Please login first",
      "+OK Password required",
      "+OK Login OK",
      "3 " + total,
      "+OK 3 Messages " + total + " octets|1 " + kSize1 + ",2 " + std::to_string(kMsg2.size()) + ",3 " +
          std::to_string(kMsg3.size()),
      "+OK 3 0003.eml",
      "+OK " + kSize1 + " octets|" + Hex(kMsg1),
      "+OK|" + Hex("Subject: three\r\nX-Extra: y\r\n\r\nl1\r\n"),
      "+OK Message 2 Delete",
      "-ERR Message Delete",
      "+OK",
      "+OK 2 " + std::to_string(kMsg2.size()),
      "+OK Message 3 Delete",
      "+OK NOOP",
      "+OK 1 Message(s) Deleted. Bye.",
  };
  std::vector<std::string> got = Lines(r.out);
  ASSERT_EQ(got.size(), want.size()) << r.out;
  EXPECT_EQ(got[0].rfind("+OK Quorvex5 POP3 server ready.", 0), 0u);
  for (std::size_t i = 1; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  EXPECT_TRUE(InInbox("0002.eml"));
  EXPECT_FALSE(InInbox("0003.eml"));

  // A GBK password sent as raw bytes; a dropped connection deletes nothing.
  Account("pop.test", "erin", "密码");
  Inbox("pop.test", "erin", "e1.eml", kMsg2);
  r = Poplib({"user:erin", "pass:hex:" + Hex(Utf8ToGbk("密码")), "dele:1", "close"});
  ASSERT_GE(Lines(r.out).size(), 3u) << r.out;
  EXPECT_EQ(Lines(r.out)[2], "+OK Login OK");
  EXPECT_TRUE(InInbox("e1.eml", "erin"));
}

TEST_F(Pop3Test, FetchmailFetchesAndDeletesEveryMessage) {
  Start();
  const std::string dir = store.path("fetchmail");
  fs::create_directories(dir);
  const std::string rc = dir + "/fetchmailrc", out = dir + "/delivered";
  {
    std::ofstream f(rc);
    f << "set no bouncemail\n"
      << "poll " << kHost << " with proto POP3 port " << port_ << " timeout 20\n"
      << "  user \"alice@pop.test\" there with password \"pw one\" is root here\n"
      << "  no keep fetchall sslproto ''\n"
      << "  mda \"/bin/sh -c 'cat >> " << out << "'\"\n";
  }
  chmod(rc.c_str(), 0600);
  TRun r = RunPeer({"fetchmail", "-f", rc, "-i", dir + "/ids", "--pidfile", dir + "/pid", "--nosyslog", "-N"},
               {"FETCHMAILHOME=" + dir, "HOME=" + dir});
  EXPECT_EQ(r.rc, 0) << r.out;
  std::ifstream f(out, std::ios::binary);
  const std::string delivered((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (const char* part : {"Subject: one", ".starts with a dot", "\xC4\xE3\xBA\xC3 8-bit", "Subject: two",
                           "Subject: three", "l3"})
    EXPECT_NE(delivered.find(part), std::string::npos) << part;
  EXPECT_FALSE(InInbox("0001.eml"));
  EXPECT_FALSE(InInbox("0002.eml"));
  EXPECT_FALSE(InInbox("0003.eml"));
}

// ---- Settings, limits, switching ------------------------------------------------------------

TEST_F(Pop3Test, SettingsComeFromTheStoreAndSwitchingLogs) {
  store.put("Quorvex.ini",
            "DefaultDomain=pop.test\r\nPOP3ServerBindAddress=127.0.0.20\r\nPOP3ServerPort=11110\r\n"
            "POP3MaxConnectionNum=7\r\nPOP3ServiceTimeout=33\r\n");
  TPop3Server server;
  EXPECT_EQ(server.BindAddress(), "127.0.0.20");
  EXPECT_EQ(server.Port(), 11110);
  EXPECT_EQ(server.MaxConnections(), 7);
  EXPECT_EQ(server.IdleTimeoutSeconds(), 33);
  std::vector<bool> changes;
  server.SetOnActiveChange([&](service::TServerComponent*, bool on) { changes.push_back(on); });
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  {
    TClient c(11110);
    EXPECT_EQ(c.Line().rfind("+OK Quorvex5", 0), 0u);
    // The port is taken: a second server stays off and logs nothing.
    TPop3Server second;
    second.SetActive(true);
    EXPECT_FALSE(second.Active());
    // Switching off ends idle connections promptly.
    auto t0 = Clock::now();
    server.SetActive(false);
    EXPECT_LT(ElapsedMs(t0), 1500);
    EXPECT_EQ(c.Status(), "closed");
  }
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  const std::string log = TodayLog();
  EXPECT_NE(log.find(" POP3服务已启动\r\n"), std::string::npos);
  EXPECT_NE(log.find(" POP3服务已停止\r\n"), std::string::npos);
  std::size_t first = log.find("POP3服务已启动");
  EXPECT_EQ(log.find("POP3服务已启动", first + 1), std::string::npos);  // once: the failed start is silent
  // The listener cap (1000 unless Quorvex.ini says otherwise): the stored
  // limit only lowers it.
  EXPECT_EQ(TPop3Server({.maxConnections = 5000}).MaxConnections(), 1000);
  EXPECT_EQ(TPop3Server({.maxConnections = -1}).MaxConnections(), 1000);
  store.put("Quorvex.ini", "DefaultDomain=pop.test\r\nPOP3ListenerMaxConnections=3000\r\n"
                           "POP3SListenerMaxConnections=0\r\n");
  EXPECT_EQ(TPop3Server({.maxConnections = 5000}).MaxConnections(), 3000);
  EXPECT_EQ(TPop3Server({.maxConnections = -1}).MaxConnections(), 3000);
  EXPECT_EQ(TPop3Server({.maxConnections = 20}).MaxConnections(), 20);
  EXPECT_EQ(TPop3Server({.maxConnections = -1}).TlsMaxConnections(), 0);
  EXPECT_EQ(TPop3Server({.maxConnections = 20}).TlsMaxConnections(), 20);
}

TEST_F(Pop3Test, IdleTimeoutAndConnectionLimit) {
  Start({.maxConnections = 2, .idleTimeoutSeconds = 1});
  TClient a(port_), b(port_);
  EXPECT_EQ(a.Line().rfind("+OK", 0), 0u);
  EXPECT_EQ(b.Line().rfind("+OK", 0), 0u);
  ASSERT_TRUE(a.Login("alice", "pw one"));
  EXPECT_EQ(a.Cmd("DELE 1"), "+OK Message 1 Delete");
  // A third connection is told so and closed.
  TClient c(port_);
  EXPECT_EQ(c.Line(), "-ERR [SYS/TEMP] Too many connections. Try again later.");
  EXPECT_EQ(c.Status(), "closed");
  EXPECT_NE(TodayLog().find("POP3连接太多 (上限 2), 来自 "), std::string::npos);
  // Silent clients are dropped after the idle timeout; their marks stay.
  auto t0 = Clock::now();
  EXPECT_EQ(a.Status(), "closed");
  EXPECT_EQ(b.Status(), "closed");
  EXPECT_GE(ElapsedMs(t0), 500);
  EXPECT_LT(ElapsedMs(t0), 3000);
  EXPECT_TRUE(InInbox("0001.eml"));
  EXPECT_NE(TodayLog().find("空闲超过 1 秒, 断开连接"), std::string::npos);
  for (int i = 0; i < 50 && server_->ConnectionCount() > 0; ++i) std::this_thread::sleep_for(20ms);
  // Room again: a client that keeps talking is not dropped.
  TClient d(port_);
  EXPECT_EQ(d.Line().rfind("+OK", 0), 0u);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(d.Cmd("NOOP"), "+OK NOOP");
  }
}

// The listener cap from Quorvex.ini: the connection over it is told so and
// logged; a server made with a higher cap lets it in.
TEST_F(Pop3Test, ListenerCapComesFromTheSettings) {
  store.put("Quorvex.ini", "DefaultDomain=pop.test\r\nPOP3ListenerMaxConnections=1\r\nPOP3SServerEnabled=False\r\n");
  Start();
  {
    TClient a(port_);
    EXPECT_EQ(a.Line().rfind("+OK", 0), 0u);
    TClient b(port_);
    EXPECT_EQ(b.Line(), "-ERR [SYS/TEMP] Too many connections. Try again later.");
    EXPECT_NE(TodayLog().find("POP3连接太多 (上限 1), 来自 "), std::string::npos);
  }
  server_.reset();
  store.put("Quorvex.ini", "DefaultDomain=pop.test\r\nPOP3ListenerMaxConnections=2\r\nPOP3SServerEnabled=False\r\n");
  Start();
  TClient a(port_), b(port_);
  EXPECT_EQ(a.Line().rfind("+OK", 0), 0u);
  EXPECT_EQ(b.Line().rfind("+OK", 0), 0u);
  ASSERT_TRUE(b.Login("alice", "pw one"));
}

// Fair limits per client address: connections at once, a whole command
// within the timeout, and failed logins slowed down and then refused.
TEST_F(Pop3Test, FairLimitsPerAddress) {
  constexpr const char* kPeer = "127.0.0.27";
  store.put("Quorvex.ini",
            "DefaultDomain=pop.test\r\nMaxConnectionsPerIP=2\r\nConnectionRatePerIP=0\r\n"
            "AuthFailureLimit=1\r\nAuthBlockTime=60\r\n");
  Start({.idleTimeoutSeconds = 2});
  TClient a(port_, 5000, kPeer), b(port_, 5000, kPeer);
  EXPECT_EQ(a.Line().rfind("+OK", 0), 0u);
  EXPECT_EQ(b.Line().rfind("+OK", 0), 0u);
  {
    TClient c(port_, 5000, kPeer);
    EXPECT_EQ(c.Line(), "-ERR [SYS/TEMP] Too many connections from your address. Try again later.");
    EXPECT_EQ(c.Status(), "closed");
    TClient other(port_);  // another address
    EXPECT_EQ(other.Line().rfind("+OK", 0), 0u);
  }
  b.Drop();
  EXPECT_EQ(a.Cmd("USER x@nowhere.test"), "+OK Password required");
  auto t0 = Clock::now();
  EXPECT_EQ(a.Cmd("PASS a"), "-ERR Login failed");
  EXPECT_LT(ElapsedMs(t0), 700);
  t0 = Clock::now();
  EXPECT_EQ(a.Cmd("PASS b"), "-ERR Login failed");
  EXPECT_GE(ElapsedMs(t0), 900);  // slowed down
  // Refused now, even with the right password.
  EXPECT_EQ(a.Cmd("USER alice"), "+OK Password required");
  EXPECT_EQ(a.Cmd("PASS pw one"), "-ERR [SYS/TEMP] Too many failed logins. Try again later.");
  EXPECT_TRUE(LogShows("IP 地址 127.0.0.27 身份验证失败次数过多"));
  // A byte every 300 ms never makes a command: cut off after the timeout.
  TClient e(port_, 5000, kPeer);
  EXPECT_EQ(e.Line().rfind("+OK", 0), 0u);
  const int ms = e.TrickleUntilClosed('N', 300, 8000);
  EXPECT_GE(ms, 1500);
  EXPECT_LT(ms, 4000);
  TClient d(port_);
  d.Line();
  EXPECT_TRUE(d.Login("alice", "pw one"));
}

}  // namespace
}  // namespace qv
