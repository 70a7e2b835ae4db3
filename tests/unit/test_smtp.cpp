// The SMTP receiver over real loopback sockets: admission, the dialogue, AUTH
// LOGIN, the sender and recipient decisions, DATA and the hand-off to
// delivery, with swaks, Python's smtplib and a raw client as peers.
#include <gtest/gtest.h>

#include "store/uStore.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "automation/Errors.h"
#include "service/uNetwork.h"
#include "service/usSMTPServer.h"
#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uPassword.h"
#include "store/uSettings.h"
#include "store/uText.h"
#include "store/ucLog.h"
#include "support/FaultFileSystem.h"
#include "support/TempStore.h"

using namespace qv;
using namespace qv::service;
using namespace std::chrono_literals;

namespace {

constexpr char kServerIP[] = "127.0.0.21";
constexpr char kClientIP[] = "127.0.0.22";
constexpr char kGreeting[] = "220 Quorvex ESMTP Server Ready.";

std::string B64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += tbl[v >> 6 & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += tbl[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct TRun {
  int exit = -1;
  std::string out;
};

TRun RunCommand(const std::string& command) {
  TRun r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A raw client: exact bytes out, reply lines in.
class TPeer {
 public:
  explicit TPeer(int port, const std::string& source = kClientIP) {
    s_ = net::Connect(kServerIP, port, 3000, source);
    if (s_) s_->SetTimeout(10000);
  }
  bool ok() const { return s_ != nullptr; }
  // One line; "<closed>" / "<timeout>" when there is none.
  std::string Line() {
    std::string l;
    const net::IoStatus st = s_->ReadLine(l, 1 << 20);
    if (st == net::IoStatus::Ok) return l;
    return st == net::IoStatus::Timeout ? "<timeout>" : "<closed>";
  }
  // A whole reply, continuation lines joined with '\n'.
  std::string Reply() {
    std::string all = Line();
    std::string last = all;
    while (last.size() >= 4 && last[3] == '-') {
      last = Line();
      all += "\n" + last;
    }
    return all;
  }
  std::string Cmd(const std::string& line) {
    s_->WriteLine(line);
    return Reply();
  }
  void Send(const std::string& bytes) { s_->Write(bytes); }
  bool ClosedByServer() { return Line() == "<closed>"; }
  // Without waiting: has the server closed the connection (any reply before
  // that is read and dropped)?
  bool ClosedNow() {
    char buf[4096];
    for (;;) {
      pollfd pfd{s_->fd(), POLLIN, 0};
      if (poll(&pfd, 1, 0) <= 0) return false;
      const ssize_t n = recv(s_->fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
  // Sends `byte` every `everyMs` until the server closes or `limitMs` pass;
  // the milliseconds it took (>= limitMs: never closed).
  long TrickleUntilClosed(char byte, int everyMs, int limitMs) {
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      const long ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      if (ClosedNow()) return ms;
      if (ms >= limitMs) return ms;
      send(s_->fd(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
  }

 private:
  std::unique_ptr<net::TSocketStream> s_;
};

struct TCapture {
  std::mutex m;
  std::vector<TAcceptedMessage> got;
  std::function<TDeliveryResult()> answer = [] { return TDeliveryResult{true, 0, "OK"}; };

  std::vector<TAcceptedMessage> Got() {
    std::lock_guard<std::mutex> lock(m);
    return got;
  }
};

class SmtpTest : public qv::test::StoreTest {
 protected:
  void SetUp() override {
    Settings("");
    Domain("local.test", "");
    Account("local.test", "bob", "secret", "");
    Account("local.test", "postmaster", "pm", "");
  }

  // Quorvex.ini: `extra` first (the first line of a key wins).
  void Settings(const std::string& extra) {
    store.put("Quorvex.ini", Utf8ToGbk(extra + "SmtpServerBindAddress=" + std::string(kServerIP) +
                                       "\r\nSmtpServerPort=0\r\nDefaultDomain=local.test\r\n"
                                       "SMTPServiceTimeout=20\r\nSmtpServerMaxRecipientsNum=0\r\n"));
  }
  void Domain(const std::string& name, const std::string& extra) {
    store.put("Domains/" + name + "/Domain.ini",
              Utf8ToGbk(extra + "Enabled=True\r\nAllowSMTPSendMail=True\r\nAcceptunknownMail=False\r\n"));
  }
  void Account(const std::string& domain, const std::string& user, const std::string& password,
               const std::string& extra) {
    store.put("Domains/" + domain + "/Users/" + user + "/User.ini",
              Utf8ToGbk(extra + "Password=" + PasswordDigest(password) + "\r\n"));
  }
  void Put(const std::string& rel, const std::string& utf8) { store.put(rel, Utf8ToGbk(utf8)); }

  void Start(TSmtpOptions options = {}) {
    if (!options.deliver) {
      auto cap = capture;
      options.deliver = [cap](TServer&, const TAcceptedMessage& m) {
        // The received file goes after delivery: keep its text.
        TAcceptedMessage copy = m;
        copy.source = m.Source();
        copy.sourceFile.clear();
        std::lock_guard<std::mutex> lock(cap->m);
        cap->got.push_back(copy);
        return cap->answer();
      };
    }
    smtp = std::make_unique<TSmtpServer>(std::move(options));
    smtp->SetActive(true);
    ASSERT_TRUE(smtp->Active());
    port = smtp->BoundPort();
  }

  std::string Log() const { return GbkToUtf8(store.get("log/" + LogName())); }
  // A session's lines reach the log before a message's reply, when it waits
  // for the client a moment, or when it ends: whether `text` is there within
  // two seconds.
  bool LogShows(const std::string& text) const {
    for (int i = 0; i < 200; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The log once every session idle now has written what it held.
  std::string SettledLog() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Log();
  }
  static std::string LogName() {
    const std::string f = TinternalLog().CurrentFile();
    return f.substr(f.rfind('/') + 1);
  }

  // A greeted raw client.
  std::unique_ptr<TPeer> Greeted(const std::string& source = kClientIP) {
    auto p = std::make_unique<TPeer>(port, source);
    EXPECT_TRUE(p->ok());
    EXPECT_EQ(p->Line(), kGreeting);
    EXPECT_EQ(p->Cmd("HELO client.test"), "250 Hello client.test");
    return p;
  }

  TRun Swaks(const std::string& args, const std::string& source = kClientIP) {
    return RunCommand("swaks --server " + std::string(kServerIP) + ":" + std::to_string(port) + " -li " + source +
               " --helo client.test --timeout 20 " + args);
  }

  // Runs the smtplib peer; one result line per step after connect.
  std::vector<std::string> Python(const std::vector<std::string>& steps, const std::string& source = kClientIP) {
    std::string script = std::string("connect\t") + kServerIP + "\t" + std::to_string(port) + "\t" + source + "\n";
    for (const auto& s : steps) script += s + "\n";
    const std::string file = store.path("peer-steps.txt");
    std::ofstream(file, std::ios::binary) << script;
    TRun r = RunCommand("/usr/bin/python3 " + std::string(QV_TEST_SOURCE_DIR) + "/peers/smtp_peer.py < " + file);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::shared_ptr<TCapture> capture = std::make_shared<TCapture>();
  std::unique_ptr<TSmtpServer> smtp;
  int port = 0;
};

std::string Msg(const std::string& body) { return "data\t" + B64(body); }

// ---- Dialogue ------------------------------------------------------------------

TEST_F(SmtpTest, DialogueRepliesAndSequenceErrors) {
  Start();
  TPeer p(port);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.Line(), kGreeting);
  EXPECT_EQ(p.Cmd("MAIL FROM:<a@remote.test>"), "501 Polite people say HELO");
  EXPECT_EQ(p.Cmd("RCPT TO:<bob@local.test>"), "503 ");
  EXPECT_EQ(p.Cmd("DATA"), "503 ");
  EXPECT_EQ(p.Cmd("AUTH LOGIN"), "500 Syntax error, command unrecognized");
  EXPECT_EQ(p.Cmd("HELO"), "501 Syntax Error in parameters or arguments");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // EHLO names the extensions; from here on replies carry enhanced codes.
  EXPECT_EQ(p.Cmd("ehlo client.test"), "250-" + std::string(host) +
                                           "\n250-SIZE 104857600\n250-8BITMIME\n250-PIPELINING\n"
                                           "250-ENHANCEDSTATUSCODES\n250-STARTTLS\n250-AUTH PLAIN LOGIN\n250 HELP");
  EXPECT_EQ(p.Cmd("HELO again"), "503 5.5.1 ");
  EXPECT_EQ(p.Cmd("AUTH"), "500 5.5.2 Syntax error, command unrecognized");
  EXPECT_EQ(p.Cmd("MAIL <a@remote.test>").substr(0, 4), "501 ");
  EXPECT_NE(p.Cmd("MAIL <a@remote.test>").find("MAIL FROM:<"), std::string::npos);
  EXPECT_EQ(p.Cmd("Mail From: \"Ann\" <ann@remote.test> SIZE=10"), "250 2.1.0 ann@remote.test Address Okay");
  EXPECT_NE(p.Cmd("RCPT bob@local.test").find("RCPT TO:<"), std::string::npos);
  EXPECT_EQ(p.Cmd("DATA"), "503 5.5.1 ");
  EXPECT_EQ(p.Cmd("NOOP"), "250 2.0.0 Ok");
  EXPECT_EQ(p.Cmd("VRFY bob"), "500 5.5.2 Syntax error, command unrecognized");
  EXPECT_EQ(p.Cmd(std::string(5000, 'x')), "500 5.5.2 Line too long");
  EXPECT_EQ(p.Cmd("QUIT"), "221 2.0.0 Signing Off");
  EXPECT_TRUE(p.ClosedByServer());
}

TEST_F(SmtpTest, RsetAndRefusedSenderLeaveNoTransactionBehind) {
  Settings("SMTPServerNoRelayForeignMail=False\r\n");
  Put("RelayedDomains.ini", "remote.test\r\n");
  Start();
  auto p = Greeted();
  // A relayed remote sender opens a transaction...
  EXPECT_EQ(p->Cmd("MAIL FROM:<ann@remote.test>"), "250 ann@remote.test Address Okay");
  EXPECT_EQ(p->Cmd("RCPT TO:<carl@far.test>"), "250 carl@far.test Address Okay");
  // ...a refused local sender (not authenticated) must close it: no state
  // that would let the next RCPT relay as a local sender.
  EXPECT_EQ(p->Cmd("MAIL FROM:<bob@local.test>"), "500 bob@local.test Address Error");
  EXPECT_EQ(p->Cmd("RCPT TO:<carl@far.test>"), "503 ");
  EXPECT_EQ(p->Cmd("DATA"), "503 ");
  // RSET: back to greeted, recipients gone.
  EXPECT_EQ(p->Cmd("MAIL FROM:<ann@remote.test>"), "250 ann@remote.test Address Okay");
  EXPECT_EQ(p->Cmd("RCPT TO:<bob@local.test>"), "250 bob@local.test Address Okay");
  EXPECT_EQ(p->Cmd("RSET"), "250 Ok");
  EXPECT_EQ(p->Cmd("RCPT TO:<bob@local.test>"), "503 ");
  EXPECT_EQ(p->Cmd("DATA"), "503 ");
  EXPECT_EQ(p->Cmd("HELO again"), "503 ");  // still greeted
  // A new transaction only carries its own recipients.
  EXPECT_EQ(p->Cmd("MAIL FROM:<ann@remote.test>"), "250 ann@remote.test Address Okay");
  EXPECT_EQ(p->Cmd("RCPT TO:<postmaster@local.test>"), "250 postmaster@local.test Address Okay");
  EXPECT_EQ(p->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  EXPECT_EQ(p->Cmd("Subject: x\r\n\r\nbody\r\n."), "250 Ok");
  ASSERT_EQ(capture->Got().size(), 1u);
  EXPECT_EQ(capture->Got()[0].recipients, std::vector<std::string>{"postmaster@local.test"});
  // After the message (state 4) a new MAIL is needed.
  EXPECT_EQ(p->Cmd("RCPT TO:<bob@local.test>"), "503 ");
  EXPECT_EQ(p->Cmd("DATA"), "503 ");
}

// smtplib runs a whole transaction with RSET in the middle (after HELO: the
// replies carry no enhanced status codes).
TEST_F(SmtpTest, SmtplibTransactionWithRset) {
  Start();
  auto r = Python({"helo\tclient.test", "mail\tann@remote.test", "rcpt\tbob@local.test", "rset",
                   "rcpt\tbob@local.test", "mail\tann@remote.test", "rcpt\tpostmaster", Msg("Subject: s\r\n\r\nhi\r\n"),
                   "quit"});
  ASSERT_EQ(r.size(), 10u) << ::testing::PrintToString(r);
  EXPECT_EQ(r[0], "220\tQuorvex ESMTP Server Ready.");
  EXPECT_EQ(r[4], "250\tOk");
  EXPECT_EQ(r[5], "503\t");
  // <postmaster> without a domain is postmaster at the default domain.
  EXPECT_EQ(r[7], "250\tpostmaster Address Okay");
  EXPECT_EQ(r[8], "250\tOk");
  EXPECT_EQ(r[9], "221\tSigning Off");
  auto got = capture->Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].recipients, std::vector<std::string>{"postmaster@local.test"});
  EXPECT_EQ(got[0].recipientList, "postmaster@local.test\r\n");
  EXPECT_EQ(got[0].mailFrom, "ann@remote.test");
}

// ---- AUTH LOGIN -----------------------------------------------------------------

TEST_F(SmtpTest, AuthLoginBothFormsWithRealClients) {
  Start();
  // swaks: the two-step form (user name after the first challenge).
  TRun s = Swaks("--quit-after AUTH --auth LOGIN --auth-user bob@local.test --auth-password secret");
  EXPECT_EQ(s.exit, 0) << s.out;
  EXPECT_NE(s.out.find("-> AUTH LOGIN\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("<-  334 VXNlcm5hbWU6"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("<-  334 UGFzc3dvcmQ6"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("<-  235 2.7.0 welcome bob@local.test"), std::string::npos) << s.out;

  // smtplib: the initial-response form (AUTH LOGIN <user>).
  auto r = Python({"ehlo\tclient.test", "login\tbob@local.test\tsecret", "login\tbob@local.test\twrong"});
  ASSERT_EQ(r.size(), 4u) << ::testing::PrintToString(r);
  EXPECT_EQ(r[2], "235\t2.7.0 welcome bob@local.test");
  EXPECT_EQ(r[3], "535\t5.7.8 Authentication Failed");

  // swaks with a wrong password fails in AUTH.
  s = Swaks("--quit-after AUTH --auth LOGIN --auth-user bob@local.test --auth-password nope");
  EXPECT_EQ(s.exit, 28) << s.out;

  const std::string log = SettledLog();
  EXPECT_NE(log.find("用户 bob@local.test 提交身份凭证, 验证通过"), std::string::npos);
  EXPECT_NE(log.find("用户 bob@local.test 提交身份凭证, 密码验证失败"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("wrong"), std::string::npos);
  EXPECT_EQ(log.find("nope"), std::string::npos);
  // The login is recorded on the account.
  EXPECT_NE(GbkToUtf8(store.get("Domains/local.test/Users/bob/User.ini")).find("LastAccessIP=127.0.0.22"),
            std::string::npos);
  EXPECT_NE(store.get("Domains/local.test/Users/bob/Statistics.ini").find("LastSMTPLogin="), std::string::npos);
}

TEST_F(SmtpTest, CredentialCheckCases) {
  Settings("AuthFailureLimit=0\r\n");  // the per-address throttle is tested on its own
  Domain("off.test", "Enabled=False\r\n");
  Account("off.test", "amy", "pw", "");
  Domain("nosend.test", "AllowSMTPSendMail=False\r\n");
  Account("nosend.test", "amy", "pw", "");
  Account("local.test", "nosmtp", "pw", "AllowSMTP=False\r\n");
  Account("local.test", "nosend", "pw", "AllowSend=False\r\n");
  Account("local.test", "zhang", "密码 两字", "");
  Account("local.test", "li", "专业一", "");  // GBK bytes that are also valid UTF-8
  Domain("pop.test", "LoginPOP3BeforeSMTP=True\r\n");
  Account("pop.test", "stale", "pw", "");
  Account("pop.test", "fresh", "pw", "");
  const double now = Now();
  Put("Domains/pop.test/Users/stale/Statistics.ini", "LastPOP3Login=" + DateTimeToText(now - 3601.0 / 86400) + "\r\n");
  Put("Domains/pop.test/Users/fresh/Statistics.ini", "LastPOP3Login=" + DateTimeToText(now - 60.0 / 86400) + "\r\n");
  Start();

  struct Case {
    std::string user, password;  // raw bytes as the client sends them
    bool ok;
    std::string logLine;
    int minMs, maxMs;
  };
  const std::vector<Case> cases = {
      {"bob@local.test", "secret", true, "用户 bob@local.test 提交身份凭证, 验证通过", 0, 900},
      {"bob", "secret", true, "用户 bob 提交身份凭证, 没有提供域名, 使用缺省域 local.test", 0, 900},
      {"  bob@local.test ", "secret", true, "用户 bob@local.test 提交身份凭证, 验证通过", 0, 900},
      {"bob@local.test", "Secret", false, "用户 bob@local.test 提交身份凭证, 密码验证失败", 1900, 4000},
      {"bob@local.test", "secret ", false, "用户 bob@local.test 提交身份凭证, 密码验证失败", 1900, 4000},
      {"@local.test", "x", false, "用户名为空?", 0, 900},
      {"bob@nowhere.test", "x", false, "域 nowhere.test 不存在", 0, 900},
      {"bob@../local.test", "x", false, "域 ../local.test 不存在", 0, 900},
      {"amy@off.test", "pw", false, "用户 amy@off.test 提交身份凭证, 没有这个域或该域未激活", 900, 3000},
      {"amy@nosend.test", "pw", false, "用户 amy@nosend.test 提交身份凭证, 没有这个域或该域未激活", 900, 3000},
      {"nobody@local.test", "x", false, "用户 nobody@local.test 提交身份凭证, 没有这个用户", 900, 3000},
      {"..@local.test", "x", false, "用户 ..@local.test 提交身份凭证, 没有这个用户", 900, 3000},
      {"nosmtp@local.test", "pw", false, "用户 nosmtp@local.test 提交身份凭证, 已认证, 但不允许SMTP或不允许发信", 900,
       3000},
      {"nosend@local.test", "pw", false, "用户 nosend@local.test 提交身份凭证, 已认证, 但不允许SMTP或不允许发信", 900,
       3000},
      // Non-ASCII passwords: UTF-8 clients and GBK clients both log in.
      {"zhang@local.test", "密码 两字", true, "用户 zhang@local.test 提交身份凭证, 验证通过", 0, 900},
      {"zhang@local.test", Utf8ToGbk("密码 两字"), true, "用户 zhang@local.test 提交身份凭证, 验证通过", 0, 900},
      {"li@local.test", Utf8ToGbk("专业一"), true, "用户 li@local.test 提交身份凭证, 验证通过", 0, 900},
      {"li@local.test", "专业一", true, "用户 li@local.test 提交身份凭证, 验证通过", 0, 900},
      {"stale@pop.test", "pw", false, "用户 stale@pop.test 提交身份凭证, 密码验证失败", 1900, 4000},
      {"fresh@pop.test", "pw", true, "用户 fresh@pop.test 提交身份凭证, 验证通过", 0, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.logLine);
    auto p = Greeted();
    const auto t0 = std::chrono::steady_clock::now();
    std::string reply;
    // Alternate the two forms.
    if (((&c - &cases[0]) & 1) != 0) {
      EXPECT_EQ(p->Cmd("AUTH LOGIN " + B64(c.user)), "334 UGFzc3dvcmQ6");
    } else {
      EXPECT_EQ(p->Cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6");
      EXPECT_EQ(p->Cmd(B64(c.user)), "334 UGFzc3dvcmQ6");
    }
    reply = p->Cmd(B64(c.password));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (c.ok)
      EXPECT_EQ(reply, "235 welcome " + std::string(TrimView(c.user)));
    else
      EXPECT_EQ(reply, "535 Authentication Failed");
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
    EXPECT_TRUE(LogShows(c.logLine));
  }
  EXPECT_EQ(SettledLog().find("两字"), std::string::npos);  // passwords never logged
}

// An account whose User.ini stays locked is not a wrong password: the client
// hears a temporary failure and the file keeps every byte.
TEST_F(SmtpTest, AuthAgainstAnUnreadableAccountFailsTemporarily) {
  Start();
  const std::string ini = store.path("Domains/local.test/Users/bob/User.ini");
  const std::string before = store.get("Domains/local.test/Users/bob/User.ini");
  {
    int fd = ::open(ini.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    for (const char* password : {"secret", "wrong"}) {
      auto p = Greeted();
      EXPECT_EQ(p->Cmd("AUTH LOGIN " + B64("bob@local.test")), "334 UGFzc3dvcmQ6");
      EXPECT_EQ(p->Cmd(B64(password)), "454 4.7.0 Temporary authentication failure");
    }
    ::close(fd);
  }
  EXPECT_EQ(store.get("Domains/local.test/Users/bob/User.ini"), before);
  auto p = Greeted();
  EXPECT_EQ(p->Cmd("AUTH LOGIN " + B64("bob@local.test")), "334 UGFzc3dvcmQ6");
  EXPECT_EQ(p->Cmd(B64("secret")), "235 welcome bob@local.test");
}

TEST_F(SmtpTest, AuthLineErrorsAndInjectedLineBreaks) {
  Start();
  auto p = Greeted();
  EXPECT_EQ(p->Cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6");
  EXPECT_EQ(p->Cmd(""), "535 Authentication Failed");
  EXPECT_EQ(p->Cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6");
  EXPECT_EQ(p->Cmd("not base64!"), "535 Authentication Failed");
  EXPECT_EQ(p->Cmd("AUTH LOGIN " + B64("bob@local.test")), "334 UGFzc3dvcmQ6");
  EXPECT_EQ(p->Cmd(""), "535 Authentication Failed");
  EXPECT_EQ(p->Cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6");
  EXPECT_EQ(p->Cmd("*"), "501 Authentication cancelled");
  // A mechanism not offered is refused.
  EXPECT_EQ(p->Cmd("AUTH CRAM-MD5"), "535 Authentication Failed");
  // A decoded user name with line breaks never splits the reply.
  EXPECT_EQ(p->Cmd("AUTH LOGIN " + B64("bob\r\n250 fake")), "334 UGFzc3dvcmQ6");
  EXPECT_EQ(p->Cmd(B64("x")), "535 Authentication Failed");
  EXPECT_EQ(p->Cmd("NOOP"), "250 Ok");  // the dialogue is still in step
  const std::string log = SettledLog();
  EXPECT_EQ(log.find("\n250 fake"), std::string::npos);
}

// ---- Sender and recipient decisions ---------------------------------------------------

TEST_F(SmtpTest, RelayDecisionsWithSwaks) {
  struct Row {
    std::string name;
    std::string settings;   // Quorvex.ini lines
    std::string relayed;    // RelayedDomains.ini
    std::string trusted;    // SmtpTrustIPAddresses.ini
    std::string source;     // client address
    std::string auth;       // swaks auth options
    std::string from, to;
    int exit;               // 0 taken, 23 MAIL refused, 24 RCPT refused
    std::string logLine;
  };
  const std::string authBob = "--auth LOGIN --auth-user bob@local.test --auth-password secret";
  const std::vector<Row> rows = {
      {"remote sender to local user", "", "", "", kClientIP, "", "ann@remote.test", "bob@local.test", 0, ""},
      {"remote to remote, relaying off", "", "", "", kClientIP, "", "ann@remote.test", "carl@far.test", 24,
       "来自外地, 到外地 <== 拒绝"},
      {"remote to remote, sender domain relayed", "SMTPServerNoRelayForeignMail=False\r\n", " Remote.Test \r\n", "",
       kClientIP, "", "ann@remote.test", "carl@far.test", 0, ""},
      {"remote to remote, sender domain not relayed", "SMTPServerNoRelayForeignMail=False\r\n", "other.test\r\n", "",
       kClientIP, "", "ann@remote.test", "carl@far.test", 24, ""},
      {"local sender, not authenticated", "", "", "", kClientIP, "", "bob@local.test", "carl@far.test", 23,
       "bob@local.test 是本地用户, 未认证, 不接受"},
      {"local sender, authenticated", "", "", "", kClientIP, authBob, "bob@local.test", "carl@far.test", 0,
       "来自本地, 到外地 <== 投递到队列"},
      {"local sender from 127.0.0.1", "", "", "", "127.0.0.1", "", "bob@local.test", "carl@far.test", 0, ""},
      {"local sender, authentication not demanded", "SMTPServerUseESMTPAuthentication=False\r\n", "", "", kClientIP,
       "", "bob@local.test", "carl@far.test", 0, ""},
      {"authenticated, remote sender does not relay", "", "", "", kClientIP, authBob, "ann@remote.test",
       "carl@far.test", 24, ""},
      {"trusted address, local sender", "", "", "127.0.0.*\r\n", kClientIP, "", "bob@local.test", "carl@far.test", 0,
       "发件人的IP在信任IP列表中"},
      {"trusted address, remote sender still no relay", "", "", "127.0.0.22\r\n", kClientIP, "", "ann@remote.test",
       "carl@far.test", 24, ""},
      {"empty sender to remote", "", "", "", kClientIP, "", "", "carl@far.test", 24, ""},
      {"empty sender to local", "", "", "", kClientIP, "", "", "bob@local.test", 0, ""},
      {"unknown local user", "", "", "", kClientIP, "", "ann@remote.test", "nobody@local.test", 24,
       "目标是本地域  没有这个用户或没有这个邮件列表或没有这个别名"},
  };
  Start();  // one receiver: every connection loads the settings as they are now
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Settings(r.settings);
    Put("RelayedDomains.ini", r.relayed);
    Put("SmtpTrustIPAddresses.ini", r.trusted);
    TRun s = Swaks("--quit-after RCPT " + r.auth + " --from " + Quote(r.from) + " --to " + r.to, r.source);
    EXPECT_EQ(s.exit, r.exit) << s.out;
    if (!r.logLine.empty()) {
      EXPECT_TRUE(LogShows(r.logLine));
    }
  }
}

TEST_F(SmtpTest, AcceptUnknownMailAliasesAndPathGuard) {
  Domain("open.test", "AcceptunknownMail=True\r\n");
  Put("Domains/local.test/Aliases/sales", "bob\r\n");
  store.put("Domains/local.test/Maillists/news/x", "");
  Start();
  auto p = Greeted();
  EXPECT_EQ(p->Cmd("MAIL FROM:<ann@remote.test>"), "250 ann@remote.test Address Okay");
  EXPECT_EQ(p->Cmd("RCPT TO:<anyone@open.test>"), "250 anyone@open.test Address Okay");
  EXPECT_EQ(p->Cmd("RCPT TO:<sales@local.test>"), "250 sales@local.test Address Okay");
  EXPECT_EQ(p->Cmd("RCPT TO:<news@local.test>"), "250 news@local.test Address Okay");
  // Names that are not plain path components name nothing.
  EXPECT_EQ(p->Cmd("RCPT TO:<..@local.test>"), "500 ..@local.test Address Error");
  EXPECT_EQ(p->Cmd("RCPT TO:<.@local.test>"), "500 .@local.test Address Error");
  EXPECT_EQ(p->Cmd("RCPT TO:<Users@..>"), "500 Users@.. Address Error");
  EXPECT_EQ(p->Cmd("RCPT TO:<bob@local.test/../local.test>"), "500 bob@local.test/../local.test Address Error");
  EXPECT_EQ(p->Cmd("RCPT TO:<@local.test>"), "500 @local.test Address Error");
  EXPECT_EQ(p->Cmd("RCPT TO:<>"), "500  Address Error");
  // Lookups create nothing.
  std::vector<std::string> users;
  for (const auto& e : std::filesystem::directory_iterator(store.path("Domains/local.test/Users")))
    users.push_back(e.path().filename().string());
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"bob", "postmaster"}));
  EXPECT_FALSE(store.exists("Domains/open.test/Users"));
}

TEST_F(SmtpTest, BansOfServerDomainAndAccount) {
  struct Row {
    std::string name, file, content, from, to;
    std::string mailReply, rcptReply, logLine;
  };
  const std::vector<Row> rows = {
      {"server banned domain", "BannedDomains.ini", "*spam.test\r\n", "x@mail.spam.test", "bob@local.test",
       "500 x@mail.spam.test Address Error", "", "域 mail.spam.test 已被禁止"},
      {"server banned mailbox", "BannedMailBoxes.ini", "evil@bad.test\r\n", "evil@bad.test", "bob@local.test",
       "500 evil@bad.test Address Error", "", "邮箱 evil@bad.test 已被禁止"},
      {"domain bans the client address", "Domains/local.test/BannedIPAddresses.ini", "127.0.0.2*\r\n",
       "ann@remote.test", "bob@local.test", "250 ann@remote.test Address Okay", "500 bob@local.test Address Error",
       "目标是本地域  但域拒收"},
      {"domain bans the sender domain", "Domains/local.test/BannedDomains.ini", "remote.test\r\n", "ann@remote.test",
       "postmaster@local.test", "250 ann@remote.test Address Okay", "500 postmaster@local.test Address Error",
       "目标是本地域  但域拒收"},
      {"account bans the sender mailbox", "Domains/local.test/Users/bob/BannedMailboxes.ini", "ann@remote.test\r\n",
       "ann@remote.test", "bob@local.test", "250 ann@remote.test Address Okay", "500 bob@local.test Address Error",
       "目标是本地用户, 但该用户拒收"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Put(r.file, r.content);
    Start();
    auto p = Greeted();
    EXPECT_EQ(p->Cmd("MAIL FROM:<" + r.from + ">"), r.mailReply);
    if (!r.rcptReply.empty()) {
      EXPECT_EQ(p->Cmd("RCPT TO:<" + r.to + ">"), r.rcptReply);
      // The ban is the recipient's own: the other account still takes mail.
      if (r.to == "bob@local.test" && r.file.find("/Users/") != std::string::npos) {
        EXPECT_EQ(p->Cmd("RCPT TO:<postmaster@local.test>"), "250 postmaster@local.test Address Okay");
      }
    }
    EXPECT_TRUE(LogShows(r.logLine));
    // A trusted client address skips the sender bans, not the recipient checks.
    Put("SmtpTrustIPAddresses.ini", "127.0.0.22\r\n");
    auto q = Greeted();
    EXPECT_EQ(q->Cmd("MAIL FROM:<" + r.from + ">"), "250 " + r.from + " Address Okay");
    if (!r.rcptReply.empty()) {
      EXPECT_EQ(q->Cmd("RCPT TO:<" + r.to + ">"), r.rcptReply);
    }
    Put("SmtpTrustIPAddresses.ini", "");
    Put(r.file, "");
    smtp.reset();
  }
}

TEST_F(SmtpTest, BannedClientAddressIsTurnedAwayAfterTheGreeting) {
  Put("BannedIPAddresses.ini", "127.0.0.23\r\n");
  Start();
  TPeer banned(port, "127.0.0.23");
  EXPECT_EQ(banned.Line(), kGreeting);
  EXPECT_EQ(banned.Line(), "520 Quorvex ESMTP Server Ready. But your IP be banned. Connect postmaster for more info.");
  EXPECT_TRUE(banned.ClosedByServer());
  // swaks sees the refusal too.
  TRun s = Swaks("--quit-after RCPT --from ann@remote.test --to bob@local.test", "127.0.0.23");
  EXPECT_NE(s.exit, 0);
  // The next client only gets the greeting.
  auto p = Greeted();
  EXPECT_EQ(p->Cmd("NOOP"), "250 Ok");
  EXPECT_TRUE(LogShows("IP 地址 127.0.0.23 已被禁止"));
}

TEST_F(SmtpTest, RecipientLimitAdmitsExactlyN) {
  Settings("SmtpServerMaxRecipientsNum=2\r\n");
  Account("local.test", "carol", "x", "");
  Start();
  auto r = Python({"helo\tclient.test", "mail\tann@remote.test", "rcpt\tbob@local.test", "rcpt\tpostmaster@local.test",
                   "rcpt\tcarol@local.test", Msg("Subject: s\r\n\r\nx\r\n")});
  ASSERT_EQ(r.size(), 7u) << ::testing::PrintToString(r);
  EXPECT_EQ(r[3], "250\tbob@local.test Address Okay");
  EXPECT_EQ(r[4], "250\tpostmaster@local.test Address Okay");
  EXPECT_EQ(r[5], "500\tcarol@local.test Address Error");
  EXPECT_EQ(r[6], "250\tOk");
  ASSERT_EQ(capture->Got().size(), 1u);
  EXPECT_EQ(capture->Got()[0].recipients.size(), 2u);
  EXPECT_TRUE(LogShows("收件人太多,拒绝"));
}

// ---- DATA and delivery ---------------------------------------------------------------

TEST_F(SmtpTest, SizeLimitExactAndOneOver) {
  Settings("MessageMaxSize=1048576\r\n");
  Start();
  // 1046 lines of 1000 bytes, one of 479 and the final ".": each counts +2.
  auto body = [](std::size_t lastLine) {
    std::string b;
    for (int i = 0; i < 1046; ++i) b += std::string(1000, 'x') + "\r\n";
    return b + std::string(lastLine, 'y') + "\r\n";
  };
  ASSERT_EQ(body(479).size() + 3, 1048576u);
  for (std::size_t last : {479u, 480u}) {
    SCOPED_TRACE(last);
    auto p = Greeted();
    EXPECT_EQ(p->Cmd("MAIL FROM:<ann@remote.test>"), "250 ann@remote.test Address Okay");
    EXPECT_EQ(p->Cmd("RCPT TO:<bob@local.test>"), "250 bob@local.test Address Okay");
    EXPECT_EQ(p->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    p->Send(body(last) + ".\r\n");
    if (last == 479) {
      EXPECT_EQ(p->Reply(), "250 Ok");
    } else {
      EXPECT_TRUE(p->ClosedByServer());  // no reply at all
    }
  }
  auto got = capture->Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source.substr(got[0].source.find("\r\n") + 2), body(479));
  EXPECT_TRUE(LogShows("发生异常. 异常类名称=EDataTooLarge"));

  // smtplib sees the connection end.
  auto r = Python({"ehlo\tc", "mail\tann@remote.test", "rcpt\tbob@local.test", Msg(body(480))});
  ASSERT_EQ(r.size(), 5u) << ::testing::PrintToString(r);
  EXPECT_EQ(r[4], "closed");
}

TEST_F(SmtpTest, SourceKeepsBytesUnstuffsDotsAndEndsLinesWithCrLf) {
  Start();
  // smtplib dot-stuffs; the receiver must give back the original lines.
  const std::string original = "Subject: dots\r\n\r\n.leading\r\n..two\r\n.\r\n\xd6\xd0\xce\xc4 gbk \xe4\xb8\xad utf8\r\nend\r\n";
  auto r = Python({"helo\tpeer.test", "mail\tann@remote.test", "rcpt\tbob@local.test", Msg(original), "quit"});
  ASSERT_EQ(r.size(), 6u) << ::testing::PrintToString(r);
  EXPECT_EQ(r[4], "250\tOk");
  // A raw client: ".." arrives as ".", bare LF ends a line, bare CR is dropped.
  auto p = Greeted();
  EXPECT_EQ(p->Cmd("MAIL FROM:<>"), "250  Address Okay");
  EXPECT_EQ(p->Cmd("RCPT TO:<bob@local.test>"), "250 bob@local.test Address Okay");
  EXPECT_EQ(p->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  p->Send("A: 1\nB:\r2\r\n\r\n..\r\n...x\r\n.\r\n");
  EXPECT_EQ(p->Reply(), "250 Ok");

  auto got = capture->Got();
  ASSERT_EQ(got.size(), 2u);
  const std::regex received(
      "Received: from peer\\.test \\(\\[127\\.0\\.0\\.22\\]\\) by local\\.test \\(Quorvex\\) ; "
      "(Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d{1,2} [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n");
  const std::size_t eol = got[0].source.find("\r\n") + 2;
  EXPECT_TRUE(std::regex_match(got[0].source.substr(0, eol), received)) << got[0].source.substr(0, eol);
  EXPECT_EQ(got[0].source.substr(eol), original);
  EXPECT_EQ(got[0].mailFrom, "ann@remote.test");
  EXPECT_EQ(got[0].senderIP, "127.0.0.22");
  EXPECT_EQ(got[0].helo, "peer.test");
  EXPECT_FALSE(got[0].authenticated);
  const std::string second = got[1].source.substr(got[1].source.find("\r\n") + 2);
  EXPECT_EQ(second, "A: 1\r\nB:2\r\n\r\n.\r\n..x\r\n");
  EXPECT_EQ(got[1].mailFrom, "");
  EXPECT_TRUE(LogShows("DATA Received. Length=" + std::to_string(original.size())));
}

// Only CR LF "." CR LF ends DATA. Every published smuggling variant of the
// end marker stays inside the one message as text: the commands after it are
// never run, nothing is stored under the forged sender.
TEST_F(SmtpTest, OnlyCrLfDotCrLfEndsData) {
  Start();
  const std::string tail = "MAIL FROM:<forged@evil.test>\r\nRCPT TO:<postmaster@local.test>\r\nDATA\r\nsmuggled\r\n";
  struct Row {
    const char* name;
    std::string marker;
    std::string stored;  // what the marker leaves in the text
  };
  const std::vector<Row> rows = {
      {"LF.LF", "\n.\n", "\r\n.\r\n"},
      {"LF.CRLF", "\n.\r\n", "\r\n.\r\n"},
      {"CRLF.LF", "\r\n.\n", "\r\n.\r\n"},
      {"CR.CR", "\r.\r", "."},          // bare CRs are dropped
      {"LF.CR", "\n.\r", "\r\n."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = capture->Got().size();
    auto p = Greeted();
    EXPECT_EQ(p->Cmd("MAIL FROM:<ann@remote.test>"), "250 ann@remote.test Address Okay");
    EXPECT_EQ(p->Cmd("RCPT TO:<bob@local.test>"), "250 bob@local.test Address Okay");
    EXPECT_EQ(p->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    p->Send("Subject: s\r\n\r\nfirst" + row.marker + tail + ".\r\n");
    EXPECT_EQ(p->Reply(), "250 Ok");
    // The next reply belongs to NOOP: no hidden command was answered.
    EXPECT_EQ(p->Cmd("NOOP"), "250 Ok");
    auto got = capture->Got();
    ASSERT_EQ(got.size(), before + 1);
    const TAcceptedMessage& m = got.back();
    EXPECT_EQ(m.mailFrom, "ann@remote.test");
    EXPECT_EQ(m.recipients, std::vector<std::string>{"bob@local.test"});
    EXPECT_EQ(m.source.substr(m.source.find("\r\n") + 2), "Subject: s\r\n\r\nfirst" + row.stored + tail);
  }
  // The marker itself after a line that ended in a bare LF is data too, and
  // a real end after it still works.
  auto p = Greeted();
  EXPECT_EQ(p->Cmd("MAIL FROM:<ann@remote.test>"), "250 ann@remote.test Address Okay");
  EXPECT_EQ(p->Cmd("RCPT TO:<bob@local.test>"), "250 bob@local.test Address Okay");
  EXPECT_EQ(p->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  p->Send("a\n.\r\nb\r\n.\r\n");
  EXPECT_EQ(p->Reply(), "250 Ok");
  EXPECT_EQ(p->Cmd("NOOP"), "250 Ok");
  const auto last = capture->Got().back().source;
  EXPECT_EQ(last.substr(last.find("\r\n") + 2), "a\r\n.\r\nb\r\n");
}

TEST_F(SmtpTest, DeliveryOutcomesBecomeReplies) {
  struct Row {
    std::string name;
    TDeliveryResult result;
    bool raise;
    std::string reply;
  };
  const std::vector<Row> rows = {
      {"delivered", {true, 0, "OK"}, false, "250 Ok"},
      {"refused with a 5xx code", {false, 552, " 邮件中发现病毒，服务器拒绝投递! "}, false, "552 邮件中发现病毒，服务器拒绝投递!"},
      {"text on several lines", {false, 452, "Mailbox full\r\nsecond line\n"}, false, "452 Mailbox full second line"},
      {"code that is no reply code", {false, 0, "processed?"}, false, "554 processed?"},
      {"negative code", {false, -1, "quota"}, false, "554 quota"},
      {"failure without text", {false, 551, ""}, false, "250 Ok"},
      {"delivery raises an error", {}, true, "451 Requested action aborted: error in processing"},
  };
  Start();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    capture->answer = [&r]() -> TDeliveryResult {
      if (r.raise) throw EQuorvexError("磁盘已满", 0x1234, "Quorvex.Server");
      return r.result;
    };
    auto p = Greeted();
    EXPECT_EQ(p->Cmd("MAIL FROM:<ann@remote.test>"), "250 ann@remote.test Address Okay");
    EXPECT_EQ(p->Cmd("RCPT TO:<bob@local.test>"), "250 bob@local.test Address Okay");
    EXPECT_EQ(p->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    EXPECT_EQ(p->Cmd("Subject: x\r\n\r\nhello\r\n."), r.reply);
    // A failed delivery keeps the recipients: DATA again tries them again.
    const bool failed = r.reply.substr(0, 3) != "250";
    capture->answer = [] { return TDeliveryResult{true, 0, "OK"}; };
    if (failed) {
      EXPECT_EQ(p->Cmd("RCPT TO:<postmaster@local.test>"), "250 postmaster@local.test Address Okay");
      EXPECT_EQ(p->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
      EXPECT_EQ(p->Cmd("Subject: x\r\n\r\nagain\r\n."), "250 Ok");
      auto got = capture->Got();
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back().recipients, (std::vector<std::string>{"bob@local.test", "postmaster@local.test"}));
    } else {
      EXPECT_EQ(p->Cmd("DATA"), "503 ");
    }
  }
  EXPECT_TRUE(LogShows("SMTP服务器异常 : 错误信息=磁盘已满\r\n       代号=4660\r\n       发生位置:Quorvex.Server\r\n"));
}

TEST_F(SmtpTest, DefaultDeliveryStoresTheMessageAndReportsRefusals) {
  Account("local.test", "bob", "secret", "MailNumQuota=-1\r\nSpaceQuota=-1\r\n");
  Account("local.test", "full", "x", "MailNumQuota=0\r\nSpaceQuota=-1\r\n");
  TSmtpOptions options;
  options.deliver = &DeliverToServer;
  Start(options);
  auto r = Python({"ehlo\tc", "mail\tann@remote.test", "rcpt\tbob@local.test", Msg("Subject: s\r\n\r\nx\r\n")});
  ASSERT_EQ(r.size(), 5u) << ::testing::PrintToString(r);
  EXPECT_EQ(r[4].substr(0, 4), "250\t");
  const std::string inbox = store.path("Domains/local.test/Users/bob/Mail/Inbox");
  auto files = qv::store::ListFiles(inbox);
  ASSERT_EQ(files.size(), 1u);
  const std::string stored = qv::store::ReadFile(inbox + "/" + files[0]);
  EXPECT_EQ(stored.rfind("Return-Path: <ann@remote.test>\r\nX-LastHopIP: 127.", 0), 0u) << stored;
  EXPECT_NE(stored.find("Received: "), std::string::npos);
  EXPECT_NE(stored.find("Subject: s\r\n\r\nx\r\n"), std::string::npos);
  // A full mailbox: the engine's answer reaches the client as a refusal.
  auto f = Python({"ehlo\tc", "mail\tann@remote.test", "rcpt\tfull@local.test", Msg("Subject: s\r\n\r\nx\r\n")});
  ASSERT_EQ(f.size(), 5u) << ::testing::PrintToString(f);
  EXPECT_EQ(f[4][0], '5') << f[4];
}

// A message file that cannot be written (disk full, I/O error) is answered
// with a temporary code, so the client keeps the mail; nothing is stored.
TEST_F(SmtpTest, LocalWriteFailuresAreAnsweredTemporarily) {
  Account("local.test", "bob", "secret", "MailNumQuota=-1\r\nSpaceQuota=-1\r\nCreatedDate=46000\r\n");
  TSmtpOptions options;
  options.deliver = &DeliverToServer;
  Start(options);
  qv::test::TFaultFileSystem fs;
  const struct {
    int err;
    const char* code;
  } rows[] = {{ENOSPC, "452 "}, {EIO, "451 "}, {EACCES, "451 "}};
  const std::string inbox = store.path("Domains/local.test/Users/bob/Mail/Inbox");
  for (const auto& row : rows) {
    SCOPED_TRACE(std::strerror(row.err));
    auto p = Greeted();
    EXPECT_EQ(p->Cmd("MAIL FROM:<ann@remote.test>"), "250 ann@remote.test Address Okay");
    EXPECT_EQ(p->Cmd("RCPT TO:<bob@local.test>"), "250 bob@local.test Address Okay");
    EXPECT_EQ(p->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    // The first fsync of the delivery is the staged message file's.
    fs.FailAt(qv::test::TFaultFileSystem::kSync, 1, row.err);
    std::string reply;
    {
      qv::test::TFaultScope scope(fs);
      reply = p->Cmd("Subject: x\r\n\r\nhello\r\n.");
    }
    EXPECT_TRUE(fs.fired());
    EXPECT_EQ(reply.substr(0, 4), row.code) << reply;
    EXPECT_TRUE(qv::store::ListFiles(inbox).empty());
  }
  // Once the disk is back the same client delivers.
  auto p = Greeted();
  EXPECT_EQ(p->Cmd("MAIL FROM:<ann@remote.test>"), "250 ann@remote.test Address Okay");
  EXPECT_EQ(p->Cmd("RCPT TO:<bob@local.test>"), "250 bob@local.test Address Okay");
  EXPECT_EQ(p->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  EXPECT_EQ(p->Cmd("Subject: x\r\n\r\nhello\r\n."), "250 Ok");
  EXPECT_EQ(qv::store::ListFiles(inbox).size(), 1u);
}

// ---- Admission and lifecycle -------------------------------------------------------------

TEST_F(SmtpTest, ConnectionLimitsAndOwnAddresses) {
  Settings("SMTPMaxConnectionNum=2\r\n");
  TSmtpOptions options;
  options.ownAddresses = std::vector<std::string>{"127.0.0.24"};
  Start(options);
  auto a = Greeted();
  auto b = Greeted();
  {
    TPeer c(port);
    EXPECT_EQ(c.Line(), kGreeting);
    EXPECT_EQ(c.Line(), "520 Quorvex ESMTP Server Busy. Try again later.");
    EXPECT_TRUE(c.ClosedByServer());
  }
  EXPECT_EQ(b->Cmd("QUIT"), "221 Signing Off");
  EXPECT_TRUE(b->ClosedByServer());
  for (int i = 0; i < 100 && smtp->ConnectionCount() > 1; ++i) std::this_thread::sleep_for(20ms);
  auto d = Greeted();
  EXPECT_EQ(d->Cmd("NOOP"), "250 Ok");
  const std::string log = SettledLog();
  EXPECT_NE(log.find("连接太多, 该连接被拒绝"), std::string::npos);
  EXPECT_NE(log.find("已连接, 用户来自 127.0.0.22:"), std::string::npos);
  EXPECT_TRUE(std::regex_search(log, std::regex("<SMTP Thread [0-9A-F]{8}> 当前连接数: 2\r\n")));
  EXPECT_TRUE(std::regex_search(log, std::regex("<SMTP Thread [0-9A-F]{8}> 当前连接数 1, 将释放连接\r\n")));
  a.reset();
  d.reset();
  smtp.reset();

  // A client from one of the host's own addresses: served when the receiver
  // listens on another single address...
  Settings("");
  Start(options);
  auto own = Greeted("127.0.0.24");
  EXPECT_EQ(own->Cmd("NOOP"), "250 Ok");
  own.reset();
  smtp.reset();
  // ...turned away when it listens on every address.
  Settings("SmtpServerBindAddress=0.0.0.0\r\n");
  Start(options);
  TPeer self(port, "127.0.0.24");
  EXPECT_EQ(self.Line(), kGreeting);
  EXPECT_EQ(self.Line(), "520 不允许本地连接");
  EXPECT_TRUE(self.ClosedByServer());
  TPeer other(port, "127.0.0.1");
  EXPECT_EQ(other.Line(), kGreeting);
  EXPECT_EQ(other.Cmd("NOOP"), "250 Ok");
}

TEST_F(SmtpTest, CommandLayerTurnsAwayConnectionsBeyondItsLimit) {
  TSmtpOptions options;
  options.maxConnections = 2;
  Start(options);
  auto a = Greeted();
  auto b = Greeted();
  TPeer c(port);
  EXPECT_EQ(c.Line(), "421 Sorry. Too much connections.");
  EXPECT_TRUE(c.ClosedByServer());
}

// Each listener's cap comes from Quorvex.ini: the connection over it is told
// the server is busy and the refusal is logged; a higher cap lets more in.
TEST_F(SmtpTest, ListenerCapsComeFromTheSettings) {
  Settings("SMTPListenerMaxConnections=2\r\nSubmissionListenerMaxConnections=1\r\nSubmissionServerPort=0\r\n"
           "SmtpsServerEnabled=False\r\n");
  Start();
  EXPECT_EQ(smtp->ListenerMaxConnections(0), 2);
  {
    auto a = Greeted();
    auto b = Greeted();
    TPeer c(port);
    EXPECT_EQ(c.Line(), "421 Sorry. Too much connections.");
    EXPECT_TRUE(c.ClosedByServer());
    EXPECT_TRUE(LogShows(std::string("SMTP连接太多 (上限 2), 来自 ") + kClientIP + " 的连接被拒绝"));
    // The submission port counts its own connections.
    const int submission = smtp->SubmissionBoundPort();
    ASSERT_GT(submission, 0);
    TPeer first(submission);
    EXPECT_EQ(first.Line(), kGreeting);
    TPeer second(submission);
    EXPECT_EQ(second.Line(), "421 Sorry. Too much connections.");
    EXPECT_TRUE(LogShows("SMTP提交服务连接太多 (上限 1)"));
  }
  smtp.reset();
  Settings("SMTPListenerMaxConnections=4\r\nSubmissionServerEnabled=False\r\nSmtpsServerEnabled=False\r\n");
  Start();
  std::vector<std::unique_ptr<TPeer>> held;
  for (int i = 0; i < 4; ++i) held.push_back(Greeted());
  TPeer fifth(port);
  EXPECT_EQ(fifth.Line(), "421 Sorry. Too much connections.");
}

TEST_F(SmtpTest, IdleClientsTimeOut) {
  Settings("SMTPServiceTimeout=1\r\n");
  Start();
  auto p = Greeted();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(p->ClosedByServer());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 900);
  EXPECT_LE(ms, 5000);
  EXPECT_TRUE(LogShows("发生异常. 异常类名称=EReadTimeout"));
}

// A client that sends a byte now and then keeps neither a command nor DATA
// open for ever: the whole command has a deadline, DATA a minimum rate.
TEST_F(SmtpTest, TricklingClientsAreCutOff) {
  Settings("SMTPServiceTimeout=2\r\nSMTPMinDataRate=1000\r\n");
  Start();
  {
    auto p = Greeted();
    // One byte every 300 ms: never idle for 2 s, never a whole line.
    const long ms = p->TrickleUntilClosed('N', 300, 8000);
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 4000);
  }
  {
    auto p = Greeted();
    EXPECT_EQ(p->Cmd("MAIL FROM:<ann@remote.test>"), "250 ann@remote.test Address Okay");
    EXPECT_EQ(p->Cmd("RCPT TO:<bob@local.test>"), "250 bob@local.test Address Okay");
    EXPECT_EQ(p->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    // Whole lines, but about 7 bytes a second against a minimum of 1000.
    const auto t0 = std::chrono::steady_clock::now();
    long ms = 0;
    while (ms < 8000 && !p->ClosedNow()) {
      p->Send("line\r\n");
      std::this_thread::sleep_for(800ms);
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    }
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 5000);
  }
  EXPECT_TRUE(capture->Got().empty());
  // A client that keeps up is not affected.
  auto p = Greeted();
  EXPECT_EQ(p->Cmd("MAIL FROM:<ann@remote.test>"), "250 ann@remote.test Address Okay");
  EXPECT_EQ(p->Cmd("RCPT TO:<bob@local.test>"), "250 bob@local.test Address Okay");
  EXPECT_EQ(p->Cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  EXPECT_EQ(p->Cmd("Subject: x\r\n\r\n" + std::string(200000, 'z') + "\r\n."), "250 Ok");
}

// Connections per client address: at once and per minute; loopback clients
// count unless exempt; a refusal gets a reply and the rest are served.
TEST_F(SmtpTest, PerAddressConnectionLimits) {
  constexpr char kBusyIP[] = "127.0.0.25";
  const std::string refused = "421 Too many connections from your address. Try again later.";
  Settings("MaxConnectionsPerIP=2\r\nConnectionRatePerIP=0\r\n");
  Start();
  {
    auto a = Greeted(kBusyIP);
    auto b = Greeted(kBusyIP);
    TPeer c(port, kBusyIP);
    EXPECT_EQ(c.Line(), refused);
    EXPECT_TRUE(c.ClosedByServer());
    auto other = Greeted();  // another address is served
    EXPECT_EQ(other->Cmd("NOOP"), "250 Ok");
    EXPECT_EQ(b->Cmd("QUIT"), "221 Signing Off");
    EXPECT_TRUE(b->ClosedByServer());
    std::this_thread::sleep_for(200ms);
    auto d = Greeted(kBusyIP);  // a place came free
    EXPECT_EQ(d->Cmd("NOOP"), "250 Ok");
  }
  smtp.reset();

  Settings("MaxConnectionsPerIP=0\r\nConnectionRatePerIP=3\r\n");
  Start();
  for (int i = 0; i < 3; ++i) {
    auto p = Greeted(kBusyIP);
    EXPECT_EQ(p->Cmd("QUIT"), "221 Signing Off");
  }
  {
    TPeer c(port, kBusyIP);
    EXPECT_EQ(c.Line(), refused);
  }
  auto other = Greeted();
  EXPECT_EQ(other->Cmd("NOOP"), "250 Ok");
  smtp.reset();

  Settings("MaxConnectionsPerIP=1\r\nExemptLoopbackFromLimits=True\r\n");
  Start();
  auto a = Greeted(kBusyIP);
  auto b = Greeted(kBusyIP);
  EXPECT_EQ(b->Cmd("NOOP"), "250 Ok");
}

// Password guessing from one address is slowed down and then refused, with
// a log line; other addresses are not affected. An unknown account answers
// in the same time as a wrong password.
TEST_F(SmtpTest, AuthFailuresThrottlePerAddressAndTimingHidesAccounts) {
  constexpr char kGuesser[] = "127.0.0.26";
  Settings("AuthFailureLimit=2\r\nAuthBlockTime=60\r\n");
  Start();
  auto attempt = [&](TPeer& p, const std::string& user, const std::string& password, long& ms) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string r = p.Cmd("AUTH LOGIN " + B64(user));
    if (r == "334 UGFzc3dvcmQ6") r = p.Cmd(B64(password));
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    return r;
  };
  auto g = Greeted(kGuesser);
  long ms = 0;
  // A domain that does not exist answers at once: only the throttle waits.
  EXPECT_EQ(attempt(*g, "x@nowhere.test", "a", ms), "535 Authentication Failed");
  EXPECT_LT(ms, 900);
  EXPECT_EQ(attempt(*g, "x@nowhere.test", "b", ms), "535 Authentication Failed");
  EXPECT_LT(ms, 900);
  EXPECT_EQ(attempt(*g, "x@nowhere.test", "c", ms), "535 Authentication Failed");
  EXPECT_GE(ms, 900);  // slowed down
  EXPECT_EQ(attempt(*g, "x@nowhere.test", "d", ms), "535 Authentication Failed");
  EXPECT_GE(ms, 1900);
  // Refused now, even with the right password, on any connection.
  EXPECT_EQ(attempt(*g, "bob@local.test", "secret", ms), "454 Too many authentication failures. Try again later.");
  auto g2 = Greeted(kGuesser);
  EXPECT_EQ(attempt(*g2, "bob@local.test", "secret", ms), "454 Too many authentication failures. Try again later.");
  EXPECT_TRUE(LogShows("IP 地址 127.0.0.26 身份验证失败次数过多"));
  // Another address logs in.
  auto p = Greeted();
  EXPECT_EQ(attempt(*p, "bob@local.test", "secret", ms), "235 welcome bob@local.test");

  // Timing: unknown account and wrong password take the same time.
  auto q = Greeted("127.0.0.1");
  long unknown = 0, wrong = 0;
  EXPECT_EQ(attempt(*q, "nobody@local.test", "x", unknown), "535 Authentication Failed");
  EXPECT_EQ(attempt(*p, "bob@local.test", "x", wrong), "535 Authentication Failed");
  EXPECT_LT(std::labs(unknown - wrong), 400) << unknown << " / " << wrong;
}

// Envelope addresses are split on ASCII before anything is decoded, and an
// 8-bit address is refused (no SMTPUTF8): "caf\xe9@" read as GBK would join
// the byte with the "@" and make a remote address a local one.
TEST_F(SmtpTest, NonAsciiEnvelopeAddressesAreRefused) {
  Domain("local.test", "AcceptunknownMail=True\r\n");
  Start();
  auto p = Greeted();
  EXPECT_EQ(p->Cmd("MAIL FROM:<ann@remote.test>"), "250 ann@remote.test Address Okay");
  EXPECT_EQ(p->Cmd("RCPT TO:<caf\xe9@remote.example>"), "553 Non-ASCII address not permitted");
  EXPECT_EQ(p->Cmd("RCPT TO:<caf\xc3\xa9@remote.example>"), "553 Non-ASCII address not permitted");
  EXPECT_EQ(p->Cmd("RCPT TO:<\xd6\xd0@local.test>"), "553 Non-ASCII address not permitted");
  EXPECT_EQ(p->Cmd("DATA"), "503 ");  // nothing was accepted
  EXPECT_EQ(p->Cmd("MAIL FROM:<caf\xe9@remote.test>"), "553 Non-ASCII address not permitted");
  EXPECT_EQ(p->Cmd("RCPT TO:<bob@local.test>"), "503 ");
  // 8-bit bytes outside the address do not matter.
  EXPECT_EQ(p->Cmd("MAIL FROM:<ann@remote.test> X=caf\xe9"), "250 ann@remote.test Address Okay");
  EXPECT_EQ(p->Cmd("RCPT TO:<bob@local.test>"), "250 bob@local.test Address Okay");
  EXPECT_EQ(SettledLog().find("caf"), std::string::npos);
}

TEST_F(SmtpTest, SwitchingOnAndOffLogsNotifiesAndEndsConnections) {
  std::vector<bool> seen;
  smtp = std::make_unique<TSmtpServer>();
  smtp->SetOnActiveChange([&](TServerComponent*, bool on) { seen.push_back(on); });
  EXPECT_FALSE(smtp->Active());
  EXPECT_EQ(smtp->BindAddress(), kServerIP);
  EXPECT_EQ(smtp->MessageMaxSize(), 104857600);
  smtp->SetActive(true);
  ASSERT_TRUE(smtp->Active());
  port = smtp->BoundPort();
  auto p = Greeted();
  smtp->SetActive(false);
  EXPECT_FALSE(smtp->Active());
  EXPECT_TRUE(p->ClosedByServer());
  EXPECT_EQ(smtp->ConnectionCount(), 0);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  const std::string log = SettledLog();
  EXPECT_NE(log.find(" SMTP服务已启动\r\n"), std::string::npos);
  EXPECT_NE(log.find(" SMTP服务已停止\r\n"), std::string::npos);

  // A port that is taken: the receiver stays off, silently.
  net::TTcpServer squatter("squatter");
  ASSERT_TRUE(squatter.Start(kServerIP, 0, [](net::TSocketStream&) {}));
  Settings("SmtpServerPort=" + std::to_string(squatter.BoundPort()) + "\r\n");
  store.put("log/" + LogName(), "");
  TSmtpServer blocked;
  blocked.SetOnActiveChange([&](TServerComponent*, bool on) { seen.push_back(on); });
  blocked.SetActive(true);
  EXPECT_FALSE(blocked.Active());
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(Log(), "");
  smtp.reset();
}

}  // namespace
