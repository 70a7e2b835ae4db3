// The outbound gateway and its SMTP client against real peers on loopback:
// aiosmtpd (with AUTH LOGIN, refusals and slow answers) and postfix's
// smtp-sink as exchangers and as the master relay, dnsmasq and a scripted
// DNS server for the exchanger lookup. Every test uses its own 127.0.9.x
// addresses so tests can run side by side.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "messages/ucMessage.h"
#include "service/uDns.h"
#include "service/uMain.h"
#include "service/uSmtpClient.h"
#include "service/uTls.h"
#include "service/usSMTPGateway.h"
#include "store/uCommon.h"
#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uStore.h"
#include "store/ucLog.h"
#include "support/PeerProcess.h"
#include "support/FaultFileSystem.h"
#include "support/TempStore.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using service::TSmtpClient;
using service::TSmtpGateway;
using test::PeerProcess;

constexpr int kSmtpPort = 2625;
constexpr int kDnsPort = 5399;

// 127.0.9.(10 * group + i): one group of addresses per test.
std::string Addr(int group, int i) { return "127.0.9." + std::to_string(10 * group + i); }

const char* const kMessage =
    "From: zs@example.com\r\n"
    "To: user@remote.test\r\n"
    "Subject: gateway test\r\n"
    "\r\n"
    ".a line that starts with a dot\r\n"
    "..two dots\r\n"
    ".\r\n"
    "secret body line\r\n";

template <class Pred>
bool WaitFor(Pred pred, int timeoutMs = 10000) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// An aiosmtpd peer writing what it accepts to `out`.
bool StartAiosmtpd(PeerProcess& p, const std::string& address, const std::string& out,
                   const std::vector<std::string>& extra = {}) {
  fs::create_directories(out);
  std::vector<std::string> argv = {"/usr/bin/python3", test::PeerScript("smtp_sink_peer.py"), address,
                                   std::to_string(kSmtpPort), out};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return p.Start(argv, "/tmp/qv_gate_peer_stderr.log") && p.WaitLine("ready");
}

bool WaitTcp(const std::string& address, int port) {
  return WaitFor([&] { return net::Connect(address, port, 200) != nullptr; }, 5000);
}

// postfix's smtp-sink dumping each transaction into `dump`.
// The dump folder lies outside the (private) store so that the peer, which
// runs as nobody, can write there; it is emptied first.
std::string SinkDir(const std::string& address) { return "/tmp/qv_gate_sink_" + address; }

bool StartSmtpSink(PeerProcess& p, const std::string& address, const std::vector<std::string>& extra = {}) {
  const std::string dump = SinkDir(address);
  fs::remove_all(dump);
  fs::create_directories(dump);
  fs::permissions(dump, fs::perms::all);
  std::vector<std::string> argv = {"smtp-sink", "-u", "nobody", "-d", dump + "/%H%M%S"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(address + ":" + std::to_string(kSmtpPort));
  argv.push_back("100");
  return p.Start(argv) && WaitTcp(address, kSmtpPort);
}

bool StartFakeDns(PeerProcess& p, const std::string& address, const std::string& rules) {
  const std::string file = ::testing::TempDir() + "/qv_gate_dns_" + address + ".txt";
  std::ofstream(file) << rules;
  return p.Start({"/usr/bin/python3", test::PeerScript("fake_dns.py"), address, std::to_string(kDnsPort), file}) &&
         p.WaitLine("ready");
}

std::vector<std::string> FilesIn(const std::string& dir, const std::string& ext = "") {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && (ext.empty() || e.path().extension() == ext)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class GateTest : public test::StoreTest {
 protected:
  void SetUp() override {
    // A local account for the notices.
    store.put("Domains/example.com/Domain.ini", "Enabled=True\r\n");
    store.put("Domains/example.com/Users/zs/User.ini", "MailNumQuota=-1\r\nSpaceQuota=-1\r\nCreatedDate=40000\r\n");
    fs::create_directories(store.path("Domains/example.com/Users/zs/Mail/Inbox"));
    fs::create_directories(store.path("Queue"));
    fs::create_directories(store.path("log"));
    peerDir = store.path("peer");
  }

  void Ini(const std::map<std::string, std::string>& values) {
    std::string text = "DefaultDomainName=example.com\r\nUseSystemDNS=False\r\n";
    for (const auto& [k, v] : values) text += k + "=" + v + "\r\n";
    store.put("Quorvex.ini", text);
  }

  // Settings for a master relay at `address` (no DNS involved).
  static TSmtpGateway::TSettings Master(const std::string& address) {
    TSmtpGateway::TSettings s;
    s.forwardToMaster = true;
    s.masterAddress = address;
    s.masterPort = kSmtpPort;
    s.connectionTimeoutSeconds = 5;
    s.interval1 = 60;
    s.interval2 = 120;
    s.interval3 = 300;
    s.intervalOther = 3600;
    return s;
  }
  static TSmtpGateway::TSettings Direct(const std::string& dnsServer) {
    TSmtpGateway::TSettings s = Master("");
    s.forwardToMaster = false;
    s.dnsServers = {dnsServer, ""};
    s.dnsTimeoutSeconds = 1;
    s.smtpPort = kSmtpPort;
    s.dnsPort = kDnsPort;
    return s;
  }

  std::string Enqueue(const std::string& from, const std::string& to, const std::string& message = kMessage,
                      TDateTime start = Now()) {
    TQueueFile q;
    q.from = from;
    q.to = to;
    q.start = start;
    q.message = message;
    std::string id = NewMessageId();
    EXPECT_TRUE(WriteQueueFile(id, q));
    return id;
  }
  std::string QueueText(const std::string& id) const { return store.get("Queue/" + id); }
  TQueueFile Queued(const std::string& id) const {
    TQueueFile q;
    EXPECT_TRUE(ParseQueueFile(QueueText(id), q)) << id;
    return q;
  }
  std::vector<std::string> QueueNames() const { return store::ListFiles(store.path("Queue")); }

  std::string Log() const { return GbkToUtf8(store::ReadFile(TinternalLog().CurrentFile())); }

  std::string peerDir;
};

// ---- The SMTP client --------------------------------------------------------------

TEST(GateSmtpText, DotStuffingAndBase64) {
  struct {
    const char* in;
    const char* out;
  } stuffing[] = {
      {"", ".\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a\nb", "a\r\nb\r\n.\r\n"},               // bare LF and a last line without an end
      {"a\rb\r\n", "a\r\nb\r\n.\r\n"},           // bare CR ends a line too
      {".\r\n..x\r\n", "..\r\n...x\r\n.\r\n"},  // leading dots doubled
      {"x.\r\n\r\n.", "x.\r\n\r\n..\r\n.\r\n"},
      {"a\r\r\n.b\n\r.", "a\r\n\r\n..b\r\n\r\n..\r\n.\r\n"},
  };
  for (const auto& c : stuffing) {
    EXPECT_EQ(service::DotStuff(c.in), c.out) << c.in;
    // Large messages are sent and requeued in pieces: a piece may end inside
    // a CR LF pair or right before a leading dot, with the same result.
    const std::string in = c.in;
    for (std::size_t cut1 = 0; cut1 <= in.size(); ++cut1)
      for (std::size_t cut2 = cut1; cut2 <= in.size(); ++cut2) {
        TLineEndNormaliser lines(true);
        std::string out;
        lines.Feed(std::string_view(in).substr(0, cut1), out);
        lines.Feed(std::string_view(in).substr(cut1, cut2 - cut1), out);
        lines.Feed(std::string_view(in).substr(cut2), out);
        lines.Finish(out);
        EXPECT_EQ(out + ".\r\n", c.out) << in << " cut at " << cut1 << "," << cut2;
      }
  }

  struct {
    const char* in;
    const char* out;
  } b64[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user@例子", "dXNlckDkvovlrZA="}};
  for (const auto& c : b64) EXPECT_EQ(service::Base64Encode(c.in), c.out) << c.in;
}

TEST_F(GateTest, ClientAgainstAiosmtpd) {
  PeerProcess auth, slow;
  ASSERT_TRUE(StartAiosmtpd(auth, Addr(1, 1), peerDir + "/auth", {"--auth", "relay:Pa55-word"}));
  ASSERT_TRUE(StartAiosmtpd(slow, Addr(1, 2), peerDir + "/slow", {"--slow", "3"}));

  std::vector<std::string> trace;
  TSmtpClient c;
  c.SetTimeoutSeconds(5);
  c.SetTrace([&trace](char d, std::string_view line) { trace.push_back(std::string(1, d) + " " + std::string(line)); });
  ASSERT_TRUE(c.Connect(Addr(1, 1), kSmtpPort)) << c.LastReply();
  EXPECT_EQ(c.LastCode(), 220);
  ASSERT_TRUE(c.Ehlo("example.com"));
  EXPECT_NE(c.LastReply().find("\r\n250"), std::string::npos);  // the whole multi-line reply is kept
  ASSERT_TRUE(c.AuthLogin("relay", "Pa55-word")) << c.LastReply();
  EXPECT_EQ(c.LastCode(), 235);
  ASSERT_TRUE(c.MailFrom("zs@example.com"));
  ASSERT_TRUE(c.RcptTo("user@remote.test"));
  ASSERT_TRUE(c.Data(kMessage)) << c.LastReply();
  EXPECT_TRUE(c.Quit());
  EXPECT_FALSE(c.Connected());

  ASSERT_TRUE(WaitFor([&] { return FilesIn(peerDir + "/auth", ".eml").size() == 1; }));
  EXPECT_EQ(ReadAll(peerDir + "/auth/1.eml"), kMessage);  // dot-stuffing undone, nothing added
  EXPECT_EQ(ReadAll(peerDir + "/auth/1.env"),
            "HELO example.com\nMAIL zs@example.com\nRCPT user@remote.test\nAUTH relay\n");
  // The trace never shows the credentials.
  for (const std::string& t : trace) {
    EXPECT_EQ(t.find("Pa55-word"), std::string::npos) << t;
    EXPECT_EQ(t.find(service::Base64Encode("Pa55-word")), std::string::npos) << t;
    EXPECT_EQ(t.find(service::Base64Encode("relay")), std::string::npos) << t;
  }

  // A wrong password: the server's refusal is the last reply.
  ASSERT_TRUE(c.Connect(Addr(1, 1), kSmtpPort));
  ASSERT_TRUE(c.Ehlo("example.com"));
  EXPECT_FALSE(c.AuthLogin("relay", "wrong"));
  EXPECT_EQ(c.LastCode(), 535);
  c.Close();

  // A step that outlasts the timeout fails with "426 Timeout" in time.
  TSmtpClient s;
  s.SetTimeoutSeconds(1);
  ASSERT_TRUE(s.Connect(Addr(1, 2), kSmtpPort));
  ASSERT_TRUE(s.Helo("example.com") && s.MailFrom("a@example.com") && s.RcptTo("b@remote.test"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Data(kMessage));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(s.LastReply(), "426 Timeout");
  EXPECT_LT(ms, 2500);
  EXPECT_FALSE(s.Connected());

  // Nothing listening.
  EXPECT_FALSE(s.Connect(Addr(1, 9), kSmtpPort));
  EXPECT_EQ(s.LastReply().substr(0, 3), "421");
}

// ---- Direct delivery -------------------------------------------------------------------

TEST_F(GateTest, ExchangersByPreference) {
  PeerProcess dnsPeer, mxa, mxb;
  ASSERT_TRUE(StartFakeDns(dnsPeer, Addr(2, 1),
                           "remote.test MX answer 20:mxb.remote.test 5:ghost.remote.test 10:mxa.remote.test "
                           "20:MXB.remote.test\n"
                           "ghost.remote.test A nodata\n"
                           "mxa.remote.test A answer " + Addr(2, 2) + "\n"
                           "mxb.remote.test A answer " + Addr(2, 3) + "\n"));
  ASSERT_TRUE(StartAiosmtpd(mxa, Addr(2, 2), peerDir + "/a"));
  ASSERT_TRUE(StartAiosmtpd(mxb, Addr(2, 3), peerDir + "/b"));

  const std::string id = Enqueue("zs@example.com", "user@remote.test");
  TSmtpGateway::DeliverNow(Direct(Addr(2, 1)), id);

  EXPECT_FALSE(store.exists("Queue/" + id));
  ASSERT_EQ(FilesIn(peerDir + "/a", ".eml").size(), 1u);
  EXPECT_TRUE(FilesIn(peerDir + "/b", ".eml").empty());  // the backup exchanger was not used
  EXPECT_EQ(ReadAll(peerDir + "/a/1.eml"), kMessage);
  EXPECT_EQ(ReadAll(peerDir + "/a/1.env"), "HELO example.com\nMAIL zs@example.com\nRCPT user@remote.test\n");

  std::string log = Log();
  EXPECT_NE(log.find("正在连接对方的邮件服务器: mxa.remote.test, IP: " + Addr(2, 2)), std::string::npos) << log;
  EXPECT_NE(log.find("开始发送邮件"), std::string::npos);
  EXPECT_NE(log.find("邮件发送成功, 将其从队列中删除"), std::string::npos);
  EXPECT_EQ(log.find("ghost"), std::string::npos);  // an exchanger without an address is skipped silently
  // Every line of a delivery carries "<GATE" + 8 upper-case hex digits + ">".
  EXPECT_TRUE(std::regex_search(log, std::regex(" <GATE[0-9A-F]{8}> 开始发送邮件")));

  // The preferred exchanger is down: the next one is tried.
  mxa.Stop();
  const std::string id2 = Enqueue("", "user@remote.test");
  TSmtpGateway::DeliverNow(Direct(Addr(2, 1)), id2);
  EXPECT_FALSE(store.exists("Queue/" + id2));
  ASSERT_TRUE(WaitFor([&] { return FilesIn(peerDir + "/b", ".eml").size() == 1; }));
  // An empty sender: the HELO name is the host's own name, MAIL FROM is empty.
  std::string env = ReadAll(peerDir + "/b/1.env");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(env, "HELO " + std::string(host) + "\nMAIL <>\nRCPT user@remote.test\n");
}

TEST_F(GateTest, DnsmasqAndSmtpSink) {
  PeerProcess dnsmasq, sink;
  const std::string dnsAddress = Addr(3, 1), sinkAddress = Addr(3, 2);
  ASSERT_TRUE(dnsmasq.Start({"dnsmasq", "--no-daemon", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                             "--bind-interfaces", "--pid-file=", "--listen-address=" + dnsAddress,
                             "--port=" + std::to_string(kDnsPort), "--local=/remote.test/",
                             "--mx-host=remote.test,mx1.remote.test,10",
                             "--host-record=mx1.remote.test," + sinkAddress,
                             "--host-record=aonly.remote.test," + sinkAddress}));
  ASSERT_TRUE(WaitFor([&] { return dns::Query(dnsAddress, "remote.test", dns::TQueryType::MX, 1, kDnsPort).ok; }));
  ASSERT_TRUE(StartSmtpSink(sink, sinkAddress));

  const std::string viaMx = Enqueue("zs@example.com", "user@remote.test");
  const std::string viaA = Enqueue("zs@example.com", "user@aonly.remote.test");
  const std::string missing = Enqueue("zs@example.com", "user@missing.remote.test");
  for (const std::string& id : {viaMx, viaA, missing}) TSmtpGateway::DeliverNow(Direct(dnsAddress), id);

  EXPECT_FALSE(store.exists("Queue/" + viaMx)) << Log();
  EXPECT_FALSE(store.exists("Queue/" + viaA));
  ASSERT_TRUE(WaitFor([&] { return FilesIn(SinkDir(sinkAddress)).size() == 2; }));
  std::string dumps;
  for (const std::string& f : FilesIn(SinkDir(sinkAddress))) dumps += ReadAll(f);
  EXPECT_NE(dumps.find("X-Rcpt-Args: <user@remote.test>"), std::string::npos);
  EXPECT_NE(dumps.find("X-Rcpt-Args: <user@aonly.remote.test>"), std::string::npos);
  EXPECT_NE(dumps.find("X-Helo-Args: example.com"), std::string::npos);
  EXPECT_NE(dumps.find("secret body line"), std::string::npos);

  std::string log = Log();
  // A domain without MX records is delivered to its own address.
  EXPECT_NE(log.find("正在连接对方的邮件服务器: " + sinkAddress + ", IP: " + sinkAddress), std::string::npos) << log;
  // NXDOMAIN: no exchanger, the file waits for its next attempt.
  EXPECT_NE(log.find("找不到域 missing.remote.test 的MX或A记录"), std::string::npos);
  EXPECT_NE(log.find("邮件发送失败, 再放入队列"), std::string::npos);
  EXPECT_EQ(Queued(missing).retriedCount, 1);
}

// ---- The master relay ---------------------------------------------------------------------

TEST_F(GateTest, MasterRelayWithAuthLogin) {
  PeerProcess dnsPeer, relay, sink;
  ASSERT_TRUE(StartFakeDns(dnsPeer, Addr(4, 1), ""));
  ASSERT_TRUE(StartAiosmtpd(relay, Addr(4, 2), peerDir + "/relay", {"--auth", "relayuser:Gw-Secret-77"}));
  ASSERT_TRUE(StartSmtpSink(sink, Addr(4, 3)));
  auto ini = [&](const std::string& address, bool auth, const std::string& password) {
    Ini({{"Gateway_ForwardToMasterSMTP", "True"},
         {"Gateway_MasterSMTPServerIPAddress", address},
         {"Gateway_MasterSMTPServerPort", std::to_string(kSmtpPort)},
         {"Gateway_MasterSMTPServerNeedAuth", auth ? "True" : "False"},
         {"Gateway_MasterSMTPServerAuthUser", "relayuser"},
         {"Gateway_MasterSMTPServerAuthPass", password},
         {"PrimaryDNSServer", Addr(4, 1)},
         {"Gateway_Interval_Other", "3600"}});
  };
  TSmtpGateway gateway(TSmtpGateway::TOptions{.smtpPort = kSmtpPort, .dnsPort = kDnsPort});

  ini(Addr(4, 2), true, "Gw-Secret-77");
  const std::string ok = Enqueue("zs@example.com", "user@remote.test");
  TSmtpGateway::DeliverNow(gateway.ReadSettings(), ok);
  EXPECT_FALSE(store.exists("Queue/" + ok));
  ASSERT_EQ(FilesIn(peerDir + "/relay", ".eml").size(), 1u);
  EXPECT_EQ(ReadAll(peerDir + "/relay/1.env"),
            "HELO example.com\nMAIL zs@example.com\nRCPT user@remote.test\nAUTH relayuser\n");

  // A refused password: the refusal is logged, the file waits.
  ini(Addr(4, 2), true, "wrong-Secret");
  const std::string refused = Enqueue("zs@example.com", "user@remote.test");
  TSmtpGateway::DeliverNow(gateway.ReadSettings(), refused);
  EXPECT_EQ(Queued(refused).retriedCount, 1);

  // Without authentication, to smtp-sink.
  ini(Addr(4, 3), false, "Gw-Secret-77");
  const std::string plain = Enqueue("zs@example.com", "user@remote.test");
  TSmtpGateway::DeliverNow(gateway.ReadSettings(), plain);
  EXPECT_FALSE(store.exists("Queue/" + plain));
  ASSERT_TRUE(WaitFor([&] { return FilesIn(SinkDir(Addr(4, 3))).size() == 1; }));
  EXPECT_NE(ReadAll(FilesIn(SinkDir(Addr(4, 3)))[0]).find("X-Helo-Args: example.com"), std::string::npos);

  std::string log = Log();
  EXPECT_NE(log.find("ForwardToMasterSMTP"), std::string::npos);
  EXPECT_NE(log.find("邮件发送失败, 最后返回信息: 535"), std::string::npos) << log;
  // The password never reaches the log, plain or encoded.
  for (const char* secret : {"Gw-Secret-77", "wrong-Secret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(log.find(service::Base64Encode(secret)), std::string::npos);
  }
  // No DNS query in this mode.
  for (const std::string& line : dnsPeer.Lines()) EXPECT_NE(line.substr(0, 2), "Q ") << line;
}

TEST_F(GateTest, RefusalsAndSlowPeers) {
  struct Case {
    std::vector<std::string> aiosmtpd;  // empty: smtp-sink with `sink`
    std::vector<std::string> sink;
    int timeoutSeconds;
    const char* logged;
  } cases[] = {
      {{"--rcpt", "550"}, {}, 5, "邮件发送失败, 最后返回信息: 550"},
      {{"--rcpt", "451"}, {}, 5, "邮件发送失败, 最后返回信息: 451"},
      {{"--data", "554"}, {}, 5, "邮件发送失败, 最后返回信息: 554"},
      {{"--slow", "3"}, {}, 1, "邮件发送失败, 最后返回信息: 426 Timeout"},
      {{"--greet", "554"}, {}, 5, "与对方邮件主机连接失败! 域: remote.test, IP: "},
      {{}, {"-f", "RCPT"}, 5, "邮件发送失败, 最后返回信息: 5"},
      {{}, {"-r", "RCPT"}, 5, "邮件发送失败, 最后返回信息: 4"},
      {{}, {"-w", "3"}, 1, "邮件发送失败, 最后返回信息: 426 Timeout"},
  };
  int i = 0;
  for (const Case& c : cases) {
    ++i;
    const std::string address = Addr(5, i);
    PeerProcess peer;
    if (!c.aiosmtpd.empty())
      ASSERT_TRUE(StartAiosmtpd(peer, address, peerDir + "/" + std::to_string(i), c.aiosmtpd));
    else
      ASSERT_TRUE(StartSmtpSink(peer, address, c.sink));
    fs::remove(TinternalLog().CurrentFile());
    TSmtpGateway::TSettings s = Master(address);
    s.connectionTimeoutSeconds = c.timeoutSeconds;
    const std::string id = Enqueue("zs@example.com", "user@remote.test");
    TSmtpGateway::DeliverNow(s, id);
    EXPECT_EQ(Queued(id).retriedCount, 1) << i;
    EXPECT_NE(Log().find(c.logged), std::string::npos) << i << "\n" << Log();
    EXPECT_NE(Log().find("邮件发送失败, 再放入队列"), std::string::npos) << i;
  }
}

// ---- Retry schedule, rewrite and expiry --------------------------------------------------

TEST_F(GateTest, RetrySchedule) {
  PeerProcess peer;
  ASSERT_TRUE(StartAiosmtpd(peer, Addr(6, 1), peerDir + "/p", {"--rcpt", "550"}));
  const TDateTime start = Now() - 0.01;
  const std::string message = "Subject: retry\r\n\r\nline\nbare LF\r\nno end";
  const std::string id = Enqueue("zs@example.com", "user@remote.test", message, start);
  const std::string startLine = "Start=" + DateTimeToText(start) + "\r\n";

  const int waits[] = {3600, 60, 120, 300, 3600};
  for (int attempt = 0; attempt < 5; ++attempt) {
    TSmtpGateway::DeliverNow(Master(Addr(6, 1)), id);
    const TDateTime now = Now();
    std::string text = QueueText(id);
    EXPECT_EQ(text, "[Reverse Path]\r\nFrom=zs@example.com\r\n\r\n[Forward Path]\r\nTo=user@remote.test\r\n\r\n"
                    "[Retry]\r\nRetriedCount=" + std::to_string(attempt + 1) + "\r\n" + startLine +
                        "\r\n[Message]\r\nSubject: retry\r\n\r\nline\r\nbare LF\r\nno end\r\n");
    const double wait = (store::FileTime(store.path("Queue/" + id)) - now) * 86400.0;
    EXPECT_NEAR(wait, waits[attempt], 3.0) << attempt;
    // Move the file's time back instead of waiting.
    ASSERT_TRUE(store::SetFileTime(store.path("Queue/" + id), Now() - 1.0 / 86400));
  }
}

TEST_F(GateTest, RewriteOnFullDiskKeepsTheFile) {
  const std::string queueDir = store.path("Queue");
  if (::mount("tmpfs", queueDir.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a small tmpfs";
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{queueDir};

  const std::string body(100 * 1024, 'x');
  const std::string id = Enqueue("zs@example.com", "user@remote.test", "Subject: big\r\n\r\n" + body + "\r\n");
  const std::string before = QueueText(id);
  ASSERT_FALSE(before.empty());
  const TDateTime oldTime = Now() - 1.0;
  ASSERT_TRUE(store::SetFileTime(store.path("Queue/" + id), oldTime));
  // Fill the disk so that a second copy of the message does not fit.
  {
    std::ofstream filler(queueDir + "/.filler", std::ios::binary);
    const std::string chunk(4096, 'f');
    for (int i = 0; i < 64 && filler; ++i) filler.write(chunk.data(), chunk.size());
  }
  ASSERT_LT(fs::space(queueDir).available, body.size());

  TSmtpGateway::DeliverNow(Direct(""), id);  // no DNS server: fails, not expired

  EXPECT_EQ(QueueText(id), before);
  EXPECT_NEAR(store::FileTime(store.path("Queue/" + id)), oldTime, 3.0 / 86400);
  EXPECT_NE(Log().find("Save message to queue failed!"), std::string::npos);
}

TEST_F(GateTest, ExpiryAndNotice) {
  TSmtpGateway::TSettings s = Direct("");  // no exchanger can be found
  s.deliverFailedTimeout = 3600;
  const TDateTime old = Now() - 2.0 / 24;

  // Not yet expired: requeued.
  const std::string young = Enqueue("zs@example.com", "user@remote.test", kMessage, Now() - 0.5 / 24);
  TSmtpGateway::DeliverNow(s, young);
  EXPECT_EQ(Queued(young).retriedCount, 1);

  const std::string id = Enqueue("zs@example.com", "user@remote.test", kMessage, old);
  TSmtpGateway::DeliverNow(s, id);
  EXPECT_FALSE(store.exists("Queue/" + id));
  EXPECT_NE(Log().find("邮件在队列中已放置太长的时间. 超期, 删除"), std::string::npos);

  const std::string inbox = store.path("Domains/example.com/Users/zs/Mail/Inbox");
  auto files = store::ListFiles(inbox);
  ASSERT_EQ(files.size(), 1u);
  auto notice = MakeRef<TMessage>("example.com", "zs", inbox, files[0]);
  EXPECT_EQ(notice->get_Subject(), "无法投递的退信");
  EXPECT_EQ(notice->get_ReturnPath(), "");  // notices leave with an empty reverse path
  const std::string text = notice->get_Text();
  EXPECT_NE(text.find("无法投递到以下地址:\r\nuser@remote.test\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("----- 原邮件头信息 ----- \r\nFrom: zs@example.com\r\nTo: user@remote.test\r\n"
                      "Subject: gateway test\r\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret body line"), std::string::npos);  // only the header block is quoted

  // No notice to an empty or "<>" sender, and none from a notice.
  for (const char* from : {"", "<>", " "}) {
    const std::string n = Enqueue(from, "user@remote.test", kMessage, old);
    TSmtpGateway::DeliverNow(s, n);
    EXPECT_FALSE(store.exists("Queue/" + n)) << from;
  }
  EXPECT_EQ(store::ListFiles(inbox).size(), 1u);
  EXPECT_EQ(QueueNames(), std::vector<std::string>{young});

  // A remote sender's notice is queued with an empty sender.
  const std::string remote = Enqueue("far@far.test", "user@remote.test", kMessage, old);
  TSmtpGateway::DeliverNow(s, remote);
  auto names = QueueNames();
  ASSERT_EQ(names.size(), 2u);
  const std::string noticeId = names[0] == young ? names[1] : names[0];
  TQueueFile q = Queued(noticeId);
  EXPECT_EQ(q.from, "");
  EXPECT_EQ(q.to, "far@far.test");

  // A missing queue file (delivered or removed meanwhile) is left alone.
  TSmtpGateway::DeliverNow(s, "20990101000000000" + std::string(32, 'A'));
  EXPECT_FALSE(store.exists("Queue/20990101000000000" + std::string(32, 'A')));
}

// The notice of an expired file is written before the file goes: a notice
// that cannot be written (disk full) keeps the file for the next pass.
TEST_F(GateTest, AnExpiredFileStaysUntilItsNoticeIsWritten) {
  TSmtpGateway::TSettings s = Direct("");
  s.deliverFailedTimeout = 3600;
  const std::string id = Enqueue("zs@example.com", "user@remote.test", kMessage, Now() - 2.0 / 24);
  const std::string inbox = store.path("Domains/example.com/Users/zs/Mail/Inbox");
  test::TFaultFileSystem faults;
  faults.FailAt(test::TFaultFileSystem::kSync, 1, ENOSPC);  // the notice's staged file
  {
    test::TFaultScope scope(faults);
    TSmtpGateway::DeliverNow(s, id);
  }
  EXPECT_TRUE(faults.fired());
  EXPECT_TRUE(store.exists("Queue/" + id));
  EXPECT_TRUE(store::ListFiles(inbox).empty());
  EXPECT_NE(Log().find("退信无法写入, 邮件留在队列中"), std::string::npos);
  TSmtpGateway::DeliverNow(s, id);
  EXPECT_FALSE(store.exists("Queue/" + id));
  EXPECT_EQ(store::ListFiles(inbox).size(), 1u);
}

// ---- Queue scan, sessions, timer and switching -----------------------------------------------

TEST_F(GateTest, ScanRespectsTimesAndSessionLimit) {
  PeerProcess peer;
  ASSERT_TRUE(StartAiosmtpd(peer, Addr(7, 1), peerDir + "/p", {"--slow", "1"}));
  Ini({{"Gateway_ForwardToMasterSMTP", "True"},
       {"Gateway_MasterSMTPServerIPAddress", Addr(7, 1)},
       {"Gateway_MasterSMTPServerPort", std::to_string(kSmtpPort)},
       {"Gateway_MaxSessionsNum", "2"},
       {"Gateway_PollingInterval", "120"}});
  std::vector<std::string> due;
  for (int i = 0; i < 5; ++i) due.push_back(Enqueue("zs@example.com", "u" + std::to_string(i) + "@remote.test"));
  const std::string later = Enqueue("zs@example.com", "later@remote.test");
  ASSERT_TRUE(store::SetFileTime(store.path("Queue/" + later), Now() + 1.0 / 24));
  fs::create_directories(store.path("Queue/subdir"));  // directories are not queue files

  TSmtpGateway gateway;
  EXPECT_EQ(gateway.IntervalMs(), TSmtpGateway::kInitialIntervalMs);
  gateway.Tick();
  EXPECT_EQ(gateway.IntervalMs(), 120000);  // taken from Gateway_PollingInterval
  EXPECT_EQ(gateway.RunningCount(), 2);
  EXPECT_EQ(gateway.PendingCount(), 3u);  // the file due later is not listed
  gateway.Tick();                          // at the limit: nothing starts
  EXPECT_EQ(gateway.RunningCount(), 2);
  EXPECT_EQ(gateway.PendingCount(), 3u);

  // The two threads take the pending names as they finish a file (over the
  // session they have open): never more than two at once.
  int maxRunning = 0;
  auto drain = [&] {
    return WaitFor([&] {
      maxRunning = std::max(maxRunning, gateway.RunningCount());
      return gateway.RunningCount() == 0;
    });
  };
  ASSERT_TRUE(WaitFor([&] {
    maxRunning = std::max(maxRunning, gateway.RunningCount());
    return gateway.PendingCount() == 0u;
  }));
  // A refill while the last files are in progress lists neither them nor the later file.
  gateway.Tick();
  EXPECT_EQ(gateway.PendingCount(), 0u);
  ASSERT_TRUE(drain());
  EXPECT_LE(maxRunning, 2);
  EXPECT_EQ(QueueNames(), std::vector<std::string>{later});
  EXPECT_EQ(FilesIn(peerDir + "/p", ".eml").size(), 5u);

  // Once its time has come the later file is taken by the next refill.
  ASSERT_TRUE(store::SetFileTime(store.path("Queue/" + later), Now() - 1.0 / 86400));
  gateway.Tick();
  EXPECT_EQ(gateway.RunningCount(), 1);
  ASSERT_TRUE(drain());
  EXPECT_TRUE(QueueNames().empty());
}

TEST_F(GateTest, TimerSwitchingAndControlChannel) {
  PeerProcess peer, slow;
  ASSERT_TRUE(StartAiosmtpd(peer, Addr(8, 1), peerDir + "/p"));
  ASSERT_TRUE(StartAiosmtpd(slow, Addr(8, 2), peerDir + "/slow", {"--slow", "1.5"}));
  auto ini = [&](const std::string& address) {
    Ini({{"Gateway_ForwardToMasterSMTP", "True"},
         {"Gateway_MasterSMTPServerIPAddress", address},
         {"Gateway_MasterSMTPServerPort", std::to_string(kSmtpPort)},
         {"Gateway_MaxSessionsNum", "3"}});
  };
  ini(Addr(8, 1));
  for (int i = 0; i < 12; ++i) Enqueue("zs@example.com", "u" + std::to_string(i) + "@remote.test");

  // A long poll interval: after the first tick, threads that end start the
  // next names at once, without waiting for the timer.
  auto gateway = std::make_unique<TSmtpGateway>(TSmtpGateway::TOptions{.pollIntervalMs = 60000});
  TSmtpGateway* g = gateway.get();
  std::array<std::unique_ptr<service::TServerComponent>, 5> components;
  components[static_cast<int>(service::TComponentId::Gateway)] = std::move(gateway);
  service::TMailService host(std::move(components), "127.0.0.1", 0);
  EXPECT_EQ(host.Command(7, false), 1009);
  EXPECT_EQ(host.Command(8, true), 1008);
  EXPECT_TRUE(g->Active());
  // The host learns of the change through OnActiveChange.
  EXPECT_EQ(host.Tray().image[2], 1);
  EXPECT_TRUE(host.Tray().stopEnabled[2]);
  EXPECT_NE(host.Tray().hint.find("SMTP网关已启动"), std::string::npos);
  g->Tick();  // the first tick, instead of waiting a minute
  ASSERT_TRUE(WaitFor([&] { return QueueNames().empty(); }, 15000));
  EXPECT_EQ(FilesIn(peerDir + "/p", ".eml").size(), 12u);

  // Switching off waits for a delivery in progress, which runs to its end.
  ini(Addr(8, 2));
  const std::string id = Enqueue("zs@example.com", "slow@remote.test");
  g->Tick();
  // In progress: its session begun (the threads that waited with the old
  // settings have ended).
  auto begun = [&] {
    const std::string log = Log();
    std::size_t n = 0;
    for (std::size_t p = log.find("开始发送邮件"); p != std::string::npos; p = log.find("开始发送邮件", p + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return g->RunningCount() == 1 && begun() >= 13; })) << Log();
  EXPECT_EQ(host.Command(9, true), 1009);
  EXPECT_EQ(g->RunningCount(), 0);
  EXPECT_FALSE(store.exists("Queue/" + id));
  EXPECT_EQ(FilesIn(peerDir + "/slow", ".eml").size(), 1u);
  EXPECT_EQ(host.Command(7, false), 1009);

  EXPECT_EQ(host.Tray().image[2], 0);
  EXPECT_TRUE(host.Tray().startEnabled[2]);
  EXPECT_NE(host.Tray().hint.find("SMTP网关已停止"), std::string::npos);
  std::string log = Log();
  EXPECT_NE(log.find(" SMTP网关已启动\r\n"), std::string::npos);
  EXPECT_NE(log.find(" SMTP网关已停止\r\n"), std::string::npos);
}

// ---- Sessions kept for the next file --------------------------------------------------

// A scripted relay that tells its sessions apart: it numbers every
// transaction ("X-Seq: n" in the message names the test's queue file n),
// notes on which connection it came, whether that file was still queued when
// its data ended, and whether the file before it on the same connection was
// gone by the next MAIL FROM (removed after its own 250, not later).
class TScriptedRelay {
 public:
  struct TOptions {
    int refuseDataOf = 0;         // answer the end of this transaction's data (1-based) with 451
    bool dropAfterEach = false;   // close the connection after each accepted message
    bool refuseSecondMail = false;  // answer the second MAIL FROM of a connection with 421 and close
  };
  struct TTransaction {
    int connection = 0;
    int seq = 0;
    bool queuedAtEnd = false;  // its queue file still there when the data ended
    bool previousGone = true;  // the file accepted before it on this connection gone at MAIL FROM
  };

  TScriptedRelay(const test::TempStore& store, const std::vector<std::string>& ids, TOptions options)
      : store_(store), ids_(ids), options_(options), server_("relay") {}
  ~TScriptedRelay() { server_.Stop(1000); }

  bool Start(const std::string& address) {
    return server_.Start(address, kSmtpPort, [this](net::TSocketStream& s) { Serve(s); });
  }
  std::vector<TTransaction> Transactions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transactions_;
  }
  int Connections() const { return connections_.load(); }
  int Quits() const { return quits_.load(); }

 private:
  void Serve(net::TSocketStream& s) {
    s.SetTimeout(5000);
    const int connection = ++connections_;
    int mails = 0, lastSeq = 0;
    s.WriteLine("220 relay ready");
    std::string line;
    while (s.ReadLine(line) == net::IoStatus::Ok) {
      const std::string verb = line.substr(0, 4);
      if (verb == "EHLO") {
        s.WriteLine("250-relay\r\n250 8BITMIME");
      } else if (verb == "MAIL") {
        if (++mails == 2 && options_.refuseSecondMail) {
          s.WriteLine("421 too many messages on one connection");
          return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        previousGone_ = !Known(lastSeq) || !store_.exists("Queue/" + ids_[static_cast<std::size_t>(lastSeq - 1)]);
        s.WriteLine("250 ok");
      } else if (verb == "RCPT" || verb == "RSET") {
        s.WriteLine("250 ok");
      } else if (verb == "DATA") {
        s.WriteLine("354 go on");
        std::string body;
        bool tooBig = false;
        if (net::ReadDotData(s, 1 << 20, body, tooBig) != net::IoStatus::Ok) return;
        const std::size_t at = body.find("X-Seq: ");
        TTransaction t;
        t.connection = connection;
        t.seq = at == std::string::npos ? 0 : std::atoi(body.c_str() + at + 7);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          t.queuedAtEnd = Known(t.seq) && store_.exists("Queue/" + ids_[static_cast<std::size_t>(t.seq - 1)]);
          t.previousGone = previousGone_;
          transactions_.push_back(t);
        }
        if (static_cast<int>(transactions_.size()) == options_.refuseDataOf) {
          s.WriteLine("451 try again later");
          continue;
        }
        lastSeq = t.seq;
        s.WriteLine("250 accepted");
        if (options_.dropAfterEach) return;
      } else if (verb == "QUIT") {
        ++quits_;
        s.WriteLine("221 bye");
        return;
      } else {
        s.WriteLine("502 not here");
      }
    }
  }

  bool Known(int seq) const { return seq > 0 && static_cast<std::size_t>(seq) <= ids_.size(); }

  const test::TempStore& store_;
  const std::vector<std::string>& ids_;  // the queue file of X-Seq n is ids_[n - 1]; fixed while the relay runs
  TOptions options_;
  net::TTcpServer server_;
  mutable std::mutex mutex_;
  std::vector<TTransaction> transactions_;
  bool previousGone_ = true;
  std::atomic<int> connections_{0}, quits_{0};
};

// With one session allowed, one delivery thread sends every due file for the
// master relay over one connection: each file removed right after its own
// 250 and before the next MAIL FROM. A relay that ends the session meanwhile
// (without a word, or with 421 to the next MAIL FROM) costs a new connection,
// never a failed delivery. A refusal in the middle fails that one file (its
// retry count raised, its time moved on), closes the session and ends the
// thread: the files after it stay queued as they were, due, and the next
// tick sends them.
TEST_F(GateTest, OneSessionCarriesTheQueueForTheMasterRelay) {
  struct Case {
    const char* name;
    TScriptedRelay::TOptions relay;
    int files;
    int connections;  // after the first tick's thread
    int delivered;    // by then
  } cases[] = {
      {"kept", {}, 5, 1, 5},
      {"dropped by the relay", {.dropAfterEach = true}, 3, 3, 3},
      {"421 to the next MAIL FROM", {.refuseSecondMail = true}, 3, 3, 3},
      {"refused in the middle", {.refuseDataOf = 3}, 5, 1, 2},
  };
  int k = 0;
  for (const Case& c : cases) {
    ++k;
    SCOPED_TRACE(c.name);
    fs::remove(TinternalLog().CurrentFile());
    std::vector<std::string> ids;
    TScriptedRelay relay(store, ids, c.relay);
    ASSERT_TRUE(relay.Start(Addr(11, k)));
    Ini({{"Gateway_ForwardToMasterSMTP", "True"},
         {"Gateway_MasterSMTPServerIPAddress", Addr(11, k)},
         {"Gateway_MasterSMTPServerPort", std::to_string(kSmtpPort)},
         {"Gateway_MaxSessionsNum", "1"},
         {"Gateway_PollingInterval", "120"},
         {"Gateway_Interval_Other", "3600"}});
    for (int i = 1; i <= c.files; ++i) {
      // A millisecond apart: names sort in the order written (the gateway's order).
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ids.push_back(Enqueue("zs@example.com", "u" + std::to_string(i) + "@remote.test",
                            "X-Seq: " + std::to_string(i) + "\r\n\r\nbody\r\n"));
    }
    ASSERT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    std::map<std::string, std::string> before;
    for (const std::string& id : ids) before[id] = QueueText(id);

    TSmtpGateway gateway;
    gateway.Tick();
    EXPECT_EQ(gateway.RunningCount(), 1);
    ASSERT_TRUE(WaitFor([&] { return gateway.RunningCount() == 0; })) << Log();
    EXPECT_EQ(relay.Connections(), c.connections) << Log();
    const auto ts = relay.Transactions();
    int accepted = 0;
    for (const auto& t : ts) {
      EXPECT_TRUE(t.queuedAtEnd) << "file " << t.seq << " went before the relay's answer";
      EXPECT_TRUE(t.previousGone) << "the file before " << t.seq << " was still queued";
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const bool sent = static_cast<int>(i) < c.delivered;
      EXPECT_EQ(!store.exists("Queue/" + ids[i]), sent) << i;
      accepted += sent;
    }
    EXPECT_EQ(accepted, c.delivered);
    const std::string log = Log();
    if (c.relay.refuseDataOf == 0) {
      EXPECT_EQ(log.find("邮件发送失败"), std::string::npos) << log;
      EXPECT_EQ(relay.Quits(), c.relay.dropAfterEach ? 0 : 1);  // the last session ends with QUIT
      continue;
    }
    // The refused file waits for its retry; the ones after it are untouched.
    const std::string& refused = ids[static_cast<std::size_t>(c.relay.refuseDataOf - 1)];
    EXPECT_EQ(Queued(refused).retriedCount, 1);
    EXPECT_NEAR((store::FileTime(store.path("Queue/" + refused)) - Now()) * 86400.0, 3600, 5);
    EXPECT_NE(log.find("邮件发送失败, 最后返回信息: 451 try again later"), std::string::npos) << log;
    EXPECT_NE(log.find("邮件发送失败, 再放入队列"), std::string::npos);
    EXPECT_EQ(relay.Quits(), 0);  // closed without QUIT after the failure
    for (std::size_t i = static_cast<std::size_t>(c.relay.refuseDataOf); i < ids.size(); ++i) {
      EXPECT_EQ(QueueText(ids[i]), before[ids[i]]) << i;
      EXPECT_LE(store::FileTime(store.path("Queue/" + ids[i])), Now());
    }
    // The next tick sends the rest over a new session; the refused file waits.
    gateway.Tick();
    ASSERT_TRUE(WaitFor([&] { return gateway.RunningCount() == 0; }));
    EXPECT_EQ(relay.Connections(), 2);
    EXPECT_EQ(QueueNames(), std::vector<std::string>{refused});
    EXPECT_EQ(relay.Quits(), 1);
  }
}

// While the gateway is on, a thread with nothing left to send keeps its
// session a while: files that come one by one go over it (one connection).
// New settings end the waiting threads, so the next file goes by them; and
// switching off does not wait for the idle time.
TEST_F(GateTest, AnIdleSessionTakesTheNextFilesUntilTheSettingsChange) {
  // The files are sent while they are written here: the relays are not told
  // their names (nothing they look at changes under them).
  const std::vector<std::string> unnamed;
  std::vector<std::string> ids;
  TScriptedRelay first(store, unnamed, {}), second(store, unnamed, {});
  ASSERT_TRUE(first.Start(Addr(12, 1)));
  ASSERT_TRUE(second.Start(Addr(12, 2)));
  auto ini = [&](const std::string& address) {
    Ini({{"Gateway_ForwardToMasterSMTP", "True"},
         {"Gateway_MasterSMTPServerIPAddress", address},
         {"Gateway_MasterSMTPServerPort", std::to_string(kSmtpPort)},
         {"Gateway_PollingInterval", "600"}});
  };
  ini(Addr(12, 1));
  TSmtpGateway gateway;
  gateway.SetActive(true);
  for (int i = 1; i <= 4; ++i) {
    ids.push_back(Enqueue("zs@example.com", "u@remote.test", "X-Seq: " + std::to_string(i) + "\r\n\r\nbody\r\n"));
    ASSERT_TRUE(WaitFor([&] { return !store.exists("Queue/" + ids.back()); }, 5000)) << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(first.Connections(), 1);
  EXPECT_EQ(first.Transactions().size(), 4u);
  EXPECT_EQ(gateway.RunningCount(), 1);  // waiting with its session open
  EXPECT_EQ(first.Quits(), 0);

  // The master relay moved: the waiting thread ends (QUIT), the file goes to the new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // a settings file changed at once is read anew
  ini(Addr(12, 2));
  ids.push_back(Enqueue("zs@example.com", "u@remote.test", "X-Seq: 5\r\n\r\nbody\r\n"));
  ASSERT_TRUE(WaitFor([&] { return !store.exists("Queue/" + ids.back()); }, 5000)) << Log();
  EXPECT_EQ(first.Transactions().size(), 4u);
  ASSERT_EQ(second.Transactions().size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return first.Quits() == 1; }, 3000));

  const auto t0 = std::chrono::steady_clock::now();
  gateway.SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(gateway.RunningCount(), 0);
  EXPECT_EQ(second.Quits(), 1);
}

// ---- TLS -----------------------------------------------------------------------------

// A test CA and certificates it signed, as files in `dir`.
struct TTestPki {
  explicit TTestPki(const std::string& dir) : dir(dir) {
    fs::create_directories(dir);
    tls::TCertRequest r;
    r.commonName = "Gateway Test CA";
    r.ca = true;
    ca = tls::MakeCertificate(r);
    std::ofstream(dir + "/ca.pem") << ca.chain;
  }
  // Writes <name>.crt / <name>.key and answers "crt:key" for the peer.
  std::string Leaf(const std::string& name, const std::vector<std::string>& names, long from = -3600,
                   long to = 86400) {
    tls::TCertRequest r;
    r.commonName = names.front();
    r.names = names;
    r.validFromSeconds = from;
    r.validToSeconds = to;
    const tls::TPemPair p = tls::MakeCertificate(r, &ca);
    std::ofstream(dir + "/" + name + ".crt") << p.chain;
    std::ofstream(dir + "/" + name + ".key") << p.key;
    return dir + "/" + name + ".crt:" + dir + "/" + name + ".key";
  }
  std::string dir;
  tls::TPemPair ca;
};

// Opportunistic STARTTLS with SIZE= and BODY=8BITMIME; for the master relay
// TLS required and its certificate checked: the right name, a wrong name, an
// expired certificate, an unknown CA, a relay without STARTTLS.
TEST_F(GateTest, StartTlsAndTheVerifiedMasterRelay) {
  TTestPki pki(peerDir + "/pki");
  PeerProcess good, expired, plain;
  ASSERT_TRUE(StartAiosmtpd(good, Addr(20, 1), peerDir + "/good",
                            {"--tls", pki.Leaf("good", {"relay.test"}), "--options"}));
  ASSERT_TRUE(StartAiosmtpd(expired, Addr(20, 2), peerDir + "/expired",
                            {"--tls", pki.Leaf("expired", {"relay.test"}, -2 * 86400, -86400)}));
  ASSERT_TRUE(StartAiosmtpd(plain, Addr(20, 3), peerDir + "/plain", {"--no-esmtp-size", "--options"}));

  struct Case {
    const char* name;
    int peer;              // Addr(20, peer)
    bool require;
    const char* tlsName;
    bool ownCa;
    bool delivered;
    const char* logPart;   // in the log when not delivered
  } cases[] = {
      {"opportunistic", 1, false, "", false, true, ""},
      {"required, verified", 1, true, "relay.test", true, true, ""},
      {"required, wrong name", 1, true, "other.test", true, false, "TLS: certificate"},
      {"required, expired", 2, true, "relay.test", true, false, "certificate has expired"},
      {"required, unknown CA", 1, true, "relay.test", false, false, "TLS: certificate"},
      {"required, no STARTTLS", 3, true, "relay.test", true, false, "没有提供 STARTTLS"},
      {"opportunistic, no STARTTLS", 3, false, "", false, true, ""},
  };
  for (const Case& c : cases) {
    TSmtpGateway::TSettings s = Master(Addr(20, c.peer));
    s.masterRequireTls = c.require;
    s.masterTlsName = c.tlsName;
    if (c.ownCa) s.tlsCaFile = pki.dir + "/ca.pem";
    const std::string id = Enqueue("zs@example.com", "user@remote.test");
    TSmtpGateway::DeliverNow(s, id);
    EXPECT_EQ(!store.exists("Queue/" + id), c.delivered) << c.name;
    if (!c.delivered) {
      EXPECT_EQ(Queued(id).retriedCount, 1) << c.name;
      EXPECT_NE(Log().find(c.logPart), std::string::npos) << c.name;
      ASSERT_TRUE(store::DeleteFile(store.path("Queue/" + id))) << c.name;
    }
  }
  // What the peers saw: TLS 1.3 and the ESMTP parameters on the good relay,
  // nothing on the expired one, plain text on the one without STARTTLS.
  const auto goodEnv = FilesIn(peerDir + "/good", ".env");
  ASSERT_EQ(goodEnv.size(), 2u);
  for (const std::string& env : goodEnv) {
    const std::string e = ReadAll(env);
    EXPECT_NE(e.find("TLS TLSv1.3"), std::string::npos) << e;
    EXPECT_NE(e.find("MAILOPT SIZE=" + std::to_string(std::string(kMessage).size())), std::string::npos) << e;
    EXPECT_NE(e.find("MAILOPT BODY=8BITMIME"), std::string::npos) << e;
    EXPECT_NE(e.find("HELO example.com"), std::string::npos) << e;
  }
  EXPECT_TRUE(FilesIn(peerDir + "/expired", ".eml").empty());
  const auto plainEnv = FilesIn(peerDir + "/plain", ".env");
  ASSERT_EQ(plainEnv.size(), 1u);
  EXPECT_EQ(ReadAll(plainEnv[0]).find("TLS "), std::string::npos);
  // SIZE= only where SIZE is offered.
  EXPECT_EQ(ReadAll(plainEnv[0]).find("MAILOPT SIZE="), std::string::npos);
  EXPECT_NE(ReadAll(plainEnv[0]).find("MAILOPT BODY=8BITMIME"), std::string::npos);
  // The message arrived unchanged over TLS.
  EXPECT_EQ(ReadAll(FilesIn(peerDir + "/good", ".eml")[0]), kMessage);
}

// A TLS handshake that fails with the first exchanger is a failed connection:
// the next exchanger, reached over IPv6 (AAAA only), takes the message.
TEST_F(GateTest, TlsFailureMovesOnAndAaaaExchangers) {
  TTestPki pki(peerDir + "/pki");
  PeerProcess dns, old, six;
  ASSERT_TRUE(StartFakeDns(dns, Addr(21, 1),
                           "remote.test MX answer 10:mx1.remote.test 20:mx2.remote.test\n"
                           "mx1.remote.test A answer " + Addr(21, 2) + "\n"
                           "mx1.remote.test AAAA nodata\n"
                           "mx2.remote.test A nodata\n"
                           "mx2.remote.test AAAA answer ::1\n"));
  ASSERT_TRUE(StartAiosmtpd(old, Addr(21, 2), peerDir + "/old",
                            {"--tls", pki.Leaf("old", {"mx1.remote.test"}), "--tls-max", "1.1"}));
  ASSERT_TRUE(StartAiosmtpd(six, "::1", peerDir + "/six", {"--tls", pki.Leaf("six", {"mx2.remote.test"})}));
  const std::string id = Enqueue("zs@example.com", "user@remote.test");
  TSmtpGateway::DeliverNow(Direct(Addr(21, 1)), id);
  EXPECT_FALSE(store.exists("Queue/" + id));
  EXPECT_TRUE(FilesIn(peerDir + "/old", ".eml").empty());
  const auto env = FilesIn(peerDir + "/six", ".env");
  ASSERT_EQ(env.size(), 1u);
  EXPECT_NE(ReadAll(env[0]).find("TLS TLSv1.3"), std::string::npos);
  const std::string log = Log();
  EXPECT_NE(log.find("与 mx1.remote.test 的 TLS 握手失败"), std::string::npos) << log;
  EXPECT_NE(log.find("正在连接对方的邮件服务器: mx2.remote.test, IP: ::1"), std::string::npos) << log;
  EXPECT_NE(log.find("邮件发送成功"), std::string::npos);
}

// A new queue file wakes an idle gateway at once, whether this process wrote
// it or another one did; the poll interval (ten minutes here) never comes
// into it, and the first poll waits for that interval too.
TEST_F(GateTest, NewQueueFilesWakeTheIdleGateway) {
  PeerProcess peer;
  ASSERT_TRUE(StartAiosmtpd(peer, Addr(10, 1), peerDir + "/w"));
  Ini({{"Gateway_ForwardToMasterSMTP", "True"},
       {"Gateway_MasterSMTPServerIPAddress", Addr(10, 1)},
       {"Gateway_MasterSMTPServerPort", std::to_string(kSmtpPort)},
       {"Gateway_PollingInterval", "600"}});
  TSmtpGateway gateway;
  gateway.SetActive(true);
  EXPECT_EQ(gateway.IntervalMs(), 600000);  // the configured interval from the start

  // Written in this process.
  auto t0 = std::chrono::steady_clock::now();
  const std::string own = Enqueue("zs@example.com", "own@remote.test");
  ASSERT_TRUE(WaitFor([&] { return !store.exists("Queue/" + own); }, 5000)) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  // Written by another program: staged beside and renamed in, as the store does.
  TQueueFile q;
  q.from = "zs@example.com";
  q.to = "other@remote.test";
  q.start = Now();
  q.message = kMessage;
  const std::string other = NewMessageId();
  store.put("elsewhere.tmp", ComposeQueueFile(q));
  t0 = std::chrono::steady_clock::now();
  fs::rename(store.path("elsewhere.tmp"), store.path("Queue/" + other));
  ASSERT_TRUE(WaitFor([&] { return !store.exists("Queue/" + other); }, 5000)) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  // A file due later (its time is its next attempt) is left for its time.
  const std::string later = NewMessageId();
  store.put("later.tmp", ComposeQueueFile(q));
  ASSERT_TRUE(store::SetFileTime(store.path("later.tmp"), Now() + 1.0 / 24));
  fs::rename(store.path("later.tmp"), store.path("Queue/" + later));
  const std::string now = Enqueue("zs@example.com", "now@remote.test");
  ASSERT_TRUE(WaitFor([&] { return !store.exists("Queue/" + now); }, 5000));
  gateway.SetActive(false);
  EXPECT_TRUE(store.exists("Queue/" + later));
  EXPECT_EQ(FilesIn(peerDir + "/w", ".eml").size(), 3u);
}

}  // namespace
// Switching off is bounded: a session that hangs (a relay that never
// answers, with the 180 s timeout) is cut after the grace, and its message
// stays queued untouched.
TEST_F(GateTest, StopCutsHangingSessionsAfterTheGrace) {
  net::TTcpServer mute("mute");
  ASSERT_TRUE(mute.Start(Addr(9, 1), kSmtpPort, [](net::TSocketStream& s) {
    s.SetTimeout(0);
    std::string line;
    s.ReadLine(line);  // never greets; ends when the gateway goes
  }));
  Ini({{"Gateway_ForwardToMasterSMTP", "True"},
       {"Gateway_MasterSMTPServerIPAddress", Addr(9, 1)},
       {"Gateway_MasterSMTPServerPort", std::to_string(kSmtpPort)}});
  const std::string id = Enqueue("zs@example.com", "hang@remote.test");
  const std::string before = store.get("Queue/" + id);
  TSmtpGateway gateway(TSmtpGateway::TOptions{.pollIntervalMs = 60000, .stopGraceMs = 300});
  gateway.SetActive(true);
  gateway.Tick();
  ASSERT_TRUE(WaitFor([&] { return gateway.RunningCount() == 1 && mute.ConnectionCount() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  gateway.SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(gateway.RunningCount(), 0);
  EXPECT_EQ(store.get("Queue/" + id), before);
  mute.Stop(1000);
}

// Services that drain one Queue (processes on one store, hosts on a shared
// file system) claim a file before they send it: a file another service
// holds (a flock on QueueClaims/<name>) is left alone, and one that is free
// is sent and its claim removed.
TEST_F(GateTest, AQueueFileClaimedByAnotherServiceIsLeftAlone) {
  PeerProcess sink;
  ASSERT_TRUE(StartSmtpSink(sink, Addr(10, 1)));
  Ini({{"Gateway_ForwardToMasterSMTP", "True"},
       {"Gateway_MasterSMTPServerIPAddress", Addr(10, 1)},
       {"Gateway_MasterSMTPServerPort", std::to_string(kSmtpPort)}});
  TSmtpGateway gateway(TSmtpGateway::TOptions{.smtpPort = kSmtpPort, .dnsPort = kDnsPort});
  const std::string id = Enqueue("zs@example.com", "user@remote.test");
  const std::string before = store.get("Queue/" + id);

  std::filesystem::create_directories(store.path("QueueClaims"));
  const std::string claim = store.path("QueueClaims/" + id);
  const int other = ::open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  TSmtpGateway::DeliverNow(gateway.ReadSettings(), id);
  EXPECT_EQ(store.get("Queue/" + id), before);  // neither sent nor rewritten
  EXPECT_TRUE(FilesIn(SinkDir(Addr(10, 1))).empty());

  ::close(other);
  TSmtpGateway::DeliverNow(gateway.ReadSettings(), id);
  EXPECT_FALSE(store.exists("Queue/" + id));
  EXPECT_FALSE(store.exists("QueueClaims/" + id));
  ASSERT_TRUE(WaitFor([&] { return FilesIn(SinkDir(Addr(10, 1))).size() == 1; }));
}

}  // namespace qv
