// The service host: start/stop order, the tray state model and the loopback
// control channel, with stand-in components.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "service/uMain.h"
#include "service/uNetwork.h"
#include "service/uServiceSetup.h"
#include "support/TempStore.h"

using namespace qv::service;
using qv::net::Connect;
using qv::net::IoStatus;

namespace {

std::mutex g_orderMutex;
std::vector<std::string> g_order;

class FakeComponent : public TServerComponent {
 public:
  explicit FakeComponent(std::string name, bool canStart = true) : TServerComponent(std::move(name)), canStart_(canStart) {}

 protected:
  bool DoStart() override {
    std::lock_guard<std::mutex> lock(g_orderMutex);
    g_order.push_back("+" + Name());
    return canStart_;
  }
  void DoStop() override {
    std::lock_guard<std::mutex> lock(g_orderMutex);
    g_order.push_back("-" + Name());
  }

 private:
  bool canStart_;
};

std::array<std::unique_ptr<TServerComponent>, 5> Components(bool pop3CanStart = true) {
  return {std::make_unique<FakeComponent>("smtp"), std::make_unique<FakeComponent>("pop3", pop3CanStart),
          std::make_unique<FakeComponent>("gate"), std::make_unique<FakeComponent>("users"),
          std::make_unique<FakeComponent>("domains")};
}

std::string Le(int v) {
  uint32_t u = static_cast<uint32_t>(v);
  return std::string{static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                     static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
}

int FromLe(const std::string& b) {
  return static_cast<int>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8 |
                          static_cast<uint8_t>(b[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24);
}

class HostTest : public qv::test::StoreTest {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_orderMutex);
    g_order.clear();
  }
};

}  // namespace

TEST_F(HostTest, StartAndStopInTheirOrdersAndTrayFollows) {
  TMailService host(Components(), "127.0.0.1", 0);
  ASSERT_TRUE(host.ControlChannelListening());
  EXPECT_EQ(host.Tray().hint, "SMTP服务已停止\r\nPOP3服务已停止\r\nSMTP网关已停止");
  host.Start(/*collectDomains=*/true, /*collectUsers=*/false);
  EXPECT_EQ(g_order, (std::vector<std::string>{"+smtp", "+pop3", "+gate", "+domains"}));
  TTrayState t = host.Tray();
  EXPECT_EQ(t.hint, "SMTP服务已启动\r\nPOP3服务已启动\r\nSMTP网关已启动");
  EXPECT_EQ(t.startEnabled, (std::array<bool, 3>{false, false, false}));
  EXPECT_EQ(t.stopEnabled, (std::array<bool, 3>{true, true, true}));
  EXPECT_EQ(t.image, (std::array<int, 3>{1, 1, 1}));
  g_order.clear();
  host.Stop();
  // Components that are off are not switched again.
  EXPECT_EQ(g_order, (std::vector<std::string>{"-smtp", "-pop3", "-gate", "-domains"}));
  EXPECT_EQ(host.Tray().image, (std::array<int, 3>{0, 0, 0}));
}

TEST_F(HostTest, ControlChannelAnswersAsLittleEndianIntegers) {
  TMailService host(Components(/*pop3CanStart=*/false), "127.0.0.1", 0);
  host.Start(false, false);
  auto c = Connect("127.0.0.1", host.ControlPort(), 2000);
  ASSERT_TRUE(c);
  c->SetTimeout(2000);
  std::string r;
  // The test runs as root (or as the trusted user): switching is allowed.
  host.SetTrustedUid(static_cast<long>(getuid()));
  ASSERT_TRUE(c->Write(std::string("\x01\x00\x00\x00", 4)));
  ASSERT_EQ(c->ReadExact(4, r), IoStatus::Ok);
  EXPECT_EQ(r, std::string("\xEA\x03\x00\x00", 4));  // 1002
  struct Step {
    int command;
    int reply;  // 0: none expected
  } steps[] = {
      {3, 1003}, {1, 1003}, {10, 0}, {0, 0}, {-1, 0}, {4, 1006},  // POP3 could not start
      {5, 1006}, {9, 1009}, {7, 1009}, {8, 1008}, {2, 1002},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(c->Write(Le(s.command)));
    if (!s.reply) continue;
    ASSERT_EQ(c->ReadExact(4, r), IoStatus::Ok) << s.command;
    EXPECT_EQ(FromLe(r), s.reply) << s.command;
  }
  EXPECT_TRUE(host.Tray().stopEnabled[0]);
  // A connection that sends fewer than 4 bytes and closes is dropped quietly.
  auto d = Connect("127.0.0.1", host.ControlPort(), 2000);
  ASSERT_TRUE(d->Write("\x01\x00"));
  d.reset();
  ASSERT_TRUE(c->Write(Le(7)));
  ASSERT_EQ(c->ReadExact(4, r), IoStatus::Ok);
  EXPECT_EQ(FromLe(r), 1008);
}

TEST_F(HostTest, OnlyTrustedPeersMaySwitchButAnyoneMayAsk) {
  TMailService host(Components(), "127.0.0.1", 0);
  host.Start(false, false);
  // Pretend the peer is someone else: no switching, queries still answered.
  EXPECT_EQ(host.Command(3, /*mayControl=*/false), std::nullopt);
  EXPECT_EQ(host.Command(1, false), 1002);
  EXPECT_TRUE(host.Component(TComponentId::Smtp)->Active());
  EXPECT_EQ(host.Command(3, true), 1003);
  EXPECT_FALSE(host.Component(TComponentId::Smtp)->Active());
}

// Any local user may connect to the control channel: connections are few
// and do not live for ever.
TEST_F(HostTest, ControlChannelLimitsConnectionsAndClosesIdleOnes) {
  TMailService host(Components(), "127.0.0.1", 0, TControlLimits{2, 1});
  host.Start(false, false);
  auto a = Connect("127.0.0.1", host.ControlPort(), 2000);
  auto b = Connect("127.0.0.1", host.ControlPort(), 2000);
  ASSERT_TRUE(a && b);
  a->SetTimeout(3000);
  b->SetTimeout(3000);
  std::string r;
  ASSERT_TRUE(a->Write(Le(1)));
  ASSERT_EQ(a->ReadExact(4, r), IoStatus::Ok);
  ASSERT_TRUE(b->Write(Le(1)));
  ASSERT_EQ(b->ReadExact(4, r), IoStatus::Ok);
  // A third is closed without a reply.
  auto c = Connect("127.0.0.1", host.ControlPort(), 2000);
  ASSERT_TRUE(c);
  c->SetTimeout(3000);
  c->Write(Le(1));
  EXPECT_EQ(c->ReadExact(4, r), IoStatus::Closed);
  // A silent connection is closed after the idle time, and so is one that
  // sends a byte now and then without finishing a command.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    b->Write(std::string(1, '\x01'));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  EXPECT_EQ(a->ReadExact(4, r), IoStatus::Closed);
  EXPECT_EQ(b->ReadExact(4, r), IoStatus::Closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  // Room again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto d = Connect("127.0.0.1", host.ControlPort(), 2000);
  ASSERT_TRUE(d);
  d->SetTimeout(3000);
  ASSERT_TRUE(d->Write(Le(1)));
  EXPECT_EQ(d->ReadExact(4, r), IoStatus::Ok);
}

// The service raises its descriptor limit to what the listener caps need (a
// socket per SMTP connection, a socket and a mailbox lock per POP3 one, room
// for the rest), or as far as it may when a listener has no cap.
TEST_F(HostTest, DescriptorLimitFitsTheListenerCaps) {
  TListenerCaps caps;
  EXPECT_EQ(DescriptorsNeeded(caps), 1024u + 3 * 1000u + 2 * 2 * 1000u);
  caps.pop3s = 0;
  EXPECT_EQ(DescriptorsNeeded(caps), 0u);

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 4096) GTEST_SKIP() << "hard descriptor limit " << before.rlim_max;
  rlimit low{256, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  store.put("Quorvex.ini", "SMTPListenerMaxConnections=100\r\nSubmissionListenerMaxConnections=100\r\n"
                           "SMTPSListenerMaxConnections=100\r\nPOP3ListenerMaxConnections=100\r\n"
                           "POP3SListenerMaxConnections=100\r\n");
  TDescriptorLimit got = RaiseDescriptorLimit();
  EXPECT_EQ(got.needed, 1024u + 300u + 400u);
  EXPECT_EQ(got.soft, 1724u);
  EXPECT_TRUE(got.enough());
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, 1724u);

  store.put("Quorvex.ini", "POP3ListenerMaxConnections=0\r\n");
  got = RaiseDescriptorLimit();
  EXPECT_EQ(got.needed, 0u);
  EXPECT_FALSE(got.enough());
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, std::min<rlim_t>(before.rlim_max, 1 << 20));
  setrlimit(RLIMIT_NOFILE, &before);
}
