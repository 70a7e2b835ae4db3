// The service administration page: its states from a service backend, the
// control channel's framing against a fake control server, the process
// backend's guards, and one run against the real qvservice.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>

#include <filesystem>
#include <fstream>

#include "ConsoleTestSupport.h"
#include "console/uConsoleContext.h"
#include "console/uControlChannel.h"
#include "console/usaServerAdministration.h"
#include "service/uControlProtocol.h"
#include "service/uPidFile.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using console::TServiceState;
using console::TServiceStatus;

// Query reports whatever next holds, so a test sets next and then calls Tick. Start and Stop only
// count calls and report nothing, which leaves the page in whatever state it set itself.
class TFakeControl : public console::TServiceControl {
 public:
  TServiceStatus next{true, TServiceState::Stopped, {}};
  int starts = 0, stops = 0;
  void Query() override { Report(next); }
  void Start() override { ++starts; }
  void Stop() override { ++stops; }
};

// A control server that records the commands and answers through `answer`.
class TFakeControlServer : public QObject {
 public:
  TFakeControlServer() {
    // Port 0 lets the system pick a free port, which Port() returns.
    server.listen(QHostAddress::LocalHost, 0);
    connect(&server, &QTcpServer::newConnection, this, [this] {
      // Takes every pending connection; socket keeps the most recent one, which the reconnect test
      // later drops.
      while (QTcpSocket* s = server.nextPendingConnection()) {
        ++connections;
        socket = s;
        connect(s, &QTcpSocket::readyRead, this, [this, s] {
          buffer.append(s->readAll());
          // Frames are 4 bytes. The loop takes each whole frame from the buffer, so one read
          // holding several frames gives several commands, and a partial frame stays in buffer
          // until the next read completes it.
          while (buffer.size() >= 4) {
            const std::int32_t c = control::Decode(std::string_view(buffer.constData(), 4));
            buffer.remove(0, 4);
            commands << c;
            // answer is optional and runs for each command inside the read handler, so its replies
            // go out on the same socket.
            if (answer) answer(s, c);
          }
        });
      }
    });
  }
  int Port() const { return server.serverPort(); }
  // Encodes each value as its 4-byte frame and sends all of them in one write.
  static void Write(QTcpSocket* s, std::initializer_list<std::int32_t> values) {
    QByteArray bytes;
    for (auto v : values) {
      const auto f = control::Encode(v);
      bytes.append(f.data(), 4);
    }
    s->write(bytes);
  }

  QTcpServer server;
  QTcpSocket* socket = nullptr;
  QByteArray buffer;
  QList<std::int32_t> commands;
  int connections = 0;
  std::function<void(QTcpSocket*, std::int32_t)> answer;
};

class ServicePageTest : public ConsoleTest {
 protected:
  // The channel is made without a parent and then parented to the page, so it is deleted with the
  // page. PageShow starts monitoring as showing the page would, and processEvents lets the first
  // results arrive before the test checks.
  console::TfsaServerAdministration* MakePage(std::unique_ptr<console::TServiceControl> control, int port) {
    channel_ = new console::TControlChannel(port);
    page_ = std::make_unique<console::TfsaServerAdministration>(ctx_, std::move(control), channel_);
    channel_->setParent(page_.get());
    page_->resize(600, 400);
    page_->show();
    page_->PageShow();
    QCoreApplication::processEvents();
    return page_.get();
  }
  // Looks the name up as a label first and then as a button. A missing control fails the test and
  // yields an empty string.
  QString Text(const char* name) {
    if (auto* l = page_->findChild<QLabel*>(QString::fromLatin1(name))) return l->text();
    if (auto* b = page_->findChild<QPushButton*>(QString::fromLatin1(name))) return b->text();
    ADD_FAILURE() << "no control " << name;
    return {};
  }
  QPushButton* Button(const char* name) { return Child<QPushButton>(page_.get(), name); }
  void TearDown() override {
    // The page, and with it the channel and the backend, is destroyed before the base teardown
    // runs.
    page_.reset();
    ConsoleTest::TearDown();
  }

  console::TConsoleContext ctx_;
  console::TControlChannel* channel_ = nullptr;
  std::unique_ptr<console::TfsaServerAdministration> page_;
};

TEST_F(ServicePageTest, StoppedServiceAndPendingStates) {
  auto control = std::make_unique<TFakeControl>();
  TFakeControl* fake = control.get();
  // Port 1 for the channel. The fake backend reports Stopped, so the service lines keep their
  // stopped text.
  MakePage(std::move(control), 1);
  EXPECT_TRUE(Text("lbVersion").startsWith(U("版本 : ")));
  EXPECT_TRUE(Text("lbCompileDate").startsWith(U("最后编译日期: ")));
  EXPECT_EQ(Text("lbServiceState"), U("服务已停止"));
  EXPECT_EQ(Child<QLabel>(page_.get(), "lbServiceState")->palette().color(QPalette::WindowText), QColor(Qt::red));
  EXPECT_EQ(Text("bnService"), U("启动"));
  EXPECT_TRUE(Button("bnService")->isEnabled());
  // While the service is stopped, only the service button is enabled.
  for (const char* b : {"bnSMTP", "bnPOP3", "bnGateway"}) EXPECT_FALSE(Button(b)->isEnabled()) << b;
  for (const char* l : {"lbSMTPState", "lbPOP3State", "lbGatewayState"}) EXPECT_EQ(Text(l), U("已停止")) << l;

  // The button disables itself and asks the backend; nothing waits.
  Button("bnService")->click();
  EXPECT_EQ(fake->starts, 1);
  // The fake's Start reports nothing, so the button stays disabled until a tick reports a state.
  EXPECT_FALSE(Button("bnService")->isEnabled());

  const struct {
    TServiceState state;
    const char* text;
  } pending[] = {{TServiceState::StartPending, "正在启动服务"},    {TServiceState::StopPending, "正在停止服务"},
                 {TServiceState::ContinuePending, "正在恢复服务"}, {TServiceState::PausePending, "正在暂停服务"},
                 {TServiceState::Paused, "服务已暂停"}};
  // Each tick pulls the state from the backend. In every pending or paused state, the service and
  // SMTP buttons stay disabled.
  for (const auto& p : pending) {
    fake->next = {true, p.state, {}};
    page_->Tick();
    EXPECT_EQ(Text("lbServiceState"), U(p.text));
    EXPECT_FALSE(Button("bnService")->isEnabled());
    EXPECT_FALSE(Button("bnSMTP")->isEnabled());
  }
  // An error is the state text; the buttons keep their state.
  fake->next = {false, TServiceState::Stopped, U("服务 QuorvexService 未安装")};
  // A status with ok false shows its error text in place of the state text.
  page_->Tick();
  EXPECT_EQ(Text("lbServiceState"), U("服务 QuorvexService 未安装"));
  // The timer runs only while the page is shown.
  EXPECT_TRUE(page_->MonitorTimer()->isActive());
  page_->PageHide();
  EXPECT_FALSE(page_->MonitorTimer()->isActive());
}

TEST_F(ServicePageTest, ControlChannelRepliesInAnyFramingAndReconnects) {
  TFakeControlServer server;
  // The queries are answered in one write holding two replies and a half,
  // the rest of the third following a moment later.
  server.answer = [&](QTcpSocket* s, std::int32_t c) {
    if (c == control::kGatewayQuery) {
      QByteArray bytes;
      for (auto v : {control::kSmtpRunning, control::kPop3Stopped, control::kGatewayRunning}) {
        const auto f = control::Encode(v);
        bytes.append(f.data(), 4);
      }
      // The three replies make 12 bytes. Writing 10 sends two whole frames and half of the third;
      // the last 2 bytes follow after 150 ms, so the channel must hold the partial frame.
      s->write(bytes.left(10));
      // The QPointer makes the delayed write do nothing if the socket has been deleted by then.
      QPointer<QTcpSocket> alive(s);
      QTimer::singleShot(150, [alive, rest = bytes.mid(10)] {
        if (alive) alive->write(rest);
      });
    } else if (c == control::kSmtpOff) {
      // Answers the SMTP off command with the stopped reply, which is what turns the SMTP line.
      TFakeControlServer::Write(s, {control::kSmtpStopped});
    }
  };
  auto control = std::make_unique<TFakeControl>();
  control->next = {true, TServiceState::Running, {}};
  MakePage(std::move(control), server.Port());

  ASSERT_TRUE(WaitFor([&] { return Text("lbGatewayState") == U("已启动"); })) << server.commands.size();
  EXPECT_EQ(Text("lbServiceState"), U("服务已启动"));
  // Running shows dark green (0, 128, 0), while stopped shows red.
  EXPECT_EQ(Child<QLabel>(page_.get(), "lbServiceState")->palette().color(QPalette::WindowText), QColor(0, 128, 0));
  EXPECT_EQ(Text("bnService"), U("停止"));
  EXPECT_EQ(Text("lbSMTPState"), U("已启动"));
  EXPECT_EQ(Text("bnSMTP"), U("停止"));
  EXPECT_EQ(Text("lbPOP3State"), U("已停止"));
  EXPECT_EQ(Text("bnPOP3"), U("启动"));
  ASSERT_GE(server.commands.size(), 3);
  // The first three commands the server receives, in this order.
  EXPECT_EQ(server.commands.mid(0, 3), (QList<std::int32_t>{1, 4, 7}));

  // The SMTP button sends 3 while the receiver runs; 1003 turns the line.
  server.commands.clear();
  Button("bnSMTP")->click();
  // The button is disabled from the click until the reply comes.
  EXPECT_FALSE(Button("bnSMTP")->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return Text("lbSMTPState") == U("已停止"); }));
  EXPECT_TRUE(server.commands.contains(control::kSmtpOff));
  EXPECT_EQ(Text("bnSMTP"), U("启动"));
  // The next tick enables it again.
  page_->Tick();
  EXPECT_TRUE(Button("bnSMTP")->isEnabled());

  // A dropped connection is made again on a later tick.
  server.socket->disconnectFromHost();
  ASSERT_TRUE(WaitFor([&] { return server.connections >= 2; }, 5000));
}

TEST(ProcessBackendTest, NeverSignalsAnUnlockedPidAndNeverWaits) {
  TempStore store;
  // A live process whose pid is in the file, but nobody holds the lock.
  QProcess sleeper;
  sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
  ASSERT_TRUE(sleeper.waitForStarted());
  const std::string pidFile = store.path("qvservice.pid");
  store.put("qvservice.pid", std::to_string(sleeper.processId()) + "\n");
  // LockedPid gives a pid only while the file's lock is held. With the pid written but no lock
  // held, it gives nullopt.
  EXPECT_EQ(service::LockedPid(pidFile), std::nullopt);

  console::TProcessServiceControl backend(U(store.path("missing-qvservice").c_str()), U(pidFile.c_str()), 2000);
  QList<TServiceStatus> seen;
  QObject::connect(&backend, &console::TServiceControl::status, [&](const TServiceStatus& s) { seen << s; });
  // With no locked pid, Stop reports Stopped and signals nothing, so the sleeper keeps running.
  backend.Stop();
  ASSERT_FALSE(seen.isEmpty());
  EXPECT_TRUE(seen.last().ok);
  EXPECT_EQ(seen.last().state, TServiceState::Stopped);
  EXPECT_EQ(sleeper.state(), QProcess::Running);  // not signalled
  // After waiting 200 ms, the process has still not ended.
  EXPECT_FALSE(sleeper.waitForFinished(200));

  // A start that cannot work is reported at once as the state text.
  QElapsedTimer t;
  t.start();
  // The program path does not exist, and Start reports this as an error status within a second.
  backend.Start();
  EXPECT_LT(t.elapsed(), 1000);
  EXPECT_FALSE(seen.last().ok);
  EXPECT_TRUE(seen.last().error.startsWith(U("找不到服务程序"))) << seen.last().error.toStdString();

  // A program that ends at once: an error within the bound, never a hang.
  const std::string script = store.path("qvservice");
  store.put("qvservice", "#!/bin/sh\nexit 1\n");
  // Owner read, write and execute, so the script can be started.
  fs::permissions(script, fs::perms::owner_all);
  console::TProcessServiceControl failing(U(script.c_str()), U(pidFile.c_str()), 1500);
  QObject::connect(&failing, &console::TServiceControl::status, [&](const TServiceStatus& s) { seen << s; });
  t.restart();
  // Start does not wait for the program. It reports StartPending in under a second, and only later
  // Query calls find that the program ended.
  failing.Start();
  EXPECT_LT(t.elapsed(), 1000);
  EXPECT_TRUE(seen.last().ok);
  EXPECT_EQ(seen.last().state, TServiceState::StartPending);
  ASSERT_TRUE(WaitFor(
      [&] {
        // Each poll calls Query, which emits a status. The wait ends on the first status with ok
        // false.
        failing.Query();
        return !seen.last().ok;
      },
      5000));
  EXPECT_TRUE(seen.last().error == U("服务启动失败") || seen.last().error == U("启动服务超时"))
      << seen.last().error.toStdString();
  sleeper.kill();
  sleeper.waitForFinished();
}

bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class ServiceEndToEndTest : public ServicePageTest {
 protected:
  // After the page and its backend are gone, any service still holding the pid-file lock is killed
  // with SIGKILL. Teardown then waits up to 5 s for the lock to go, so a failed run leaves no
  // service behind.
  void TearDown() override {
    ServicePageTest::TearDown();
    if (auto pid = service::LockedPid(store.path("qvservice.pid"))) {
      ::kill(*pid, SIGKILL);
      WaitFor([&] { return !service::LockedPid(store.path("qvservice.pid")); }, 5000);
    }
  }
};

TEST_F(ServiceEndToEndTest, StartSwitchAndStopTheRealService) {
  // The programs find their store beside themselves: install a copy here.
  const fs::path bin = QV_TEST_TOOLS_DIR;
  fs::copy_file(bin / "qvservice", fs::path(store.root()) / "qvservice");
  for (const auto& e : fs::directory_iterator(bin)) {
    const std::string name = e.path().filename().string();
    // Copies every file whose name starts with libquorvex.so. copy_symlinks copies symlinks as
    // links instead of copying their targets again.
    if (name.rfind("libquorvex.so", 0) == 0)
      fs::copy(e.path(), fs::path(store.root()) / name, fs::copy_options::copy_symlinks);
  }
  store.put("Quorvex.ini",
            "SmtpServerBindAddress=127.0.0.67\r\nSmtpServerPort=2567\r\n"
            "POP3ServerBindAddress=127.0.0.67\r\nPOP3ServerPort=1167\r\n");
  // The control port is fixed. The test waits up to 20 s for it to be free and skips if it is
  // still in use.
  if (!WaitFor([] { return PortFree(control::kPort); }, 20000))
    GTEST_SKIP() << "another service holds the control port " << control::kPort;

  const std::string pidFile = store.path("qvservice.pid");
  MakePage(std::make_unique<console::TProcessServiceControl>(U(store.path("qvservice").c_str()),
                                                              U(pidFile.c_str()), 30000),
           control::kPort);
  ASSERT_TRUE(WaitFor([&] { return Text("lbServiceState") == U("服务已停止"); }));

  Button("bnService")->click();
  EXPECT_FALSE(Button("bnService")->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return Text("lbServiceState") == U("服务已启动"); }, 30000))
      << Text("lbServiceState").toStdString();
  // The running service holds the pid-file lock.
  ASSERT_TRUE(service::LockedPid(pidFile).has_value());
  ASSERT_TRUE(WaitFor(
      [&] {
        return Text("lbSMTPState") == U("已启动") && Text("lbPOP3State") == U("已启动") &&
               Text("lbGatewayState") == U("已启动");
      },
      10000));
  EXPECT_EQ(Text("bnService"), U("停止"));

  // Switch the receiver off and on through the channel.
  auto smtpAnswers = [] {
    // True only when something accepts a connection on the receiver's address within 1 s.
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.67"), 2567);
    return s.waitForConnected(1000);
  };
  EXPECT_TRUE(smtpAnswers());
  Button("bnSMTP")->click();
  ASSERT_TRUE(WaitFor([&] { return Text("lbSMTPState") == U("已停止"); }));
  EXPECT_EQ(Text("bnSMTP"), U("启动"));
  EXPECT_FALSE(smtpAnswers());
  // The button comes back only on a later tick, so the test waits for it before clicking again.
  ASSERT_TRUE(WaitFor([&] { return Button("bnSMTP")->isEnabled(); }, 3000));
  Button("bnSMTP")->click();
  ASSERT_TRUE(WaitFor([&] { return Text("lbSMTPState") == U("已启动"); }));
  EXPECT_TRUE(smtpAnswers());

  // Stop: the service ends, its lock goes, the lines fall back.
  Button("bnService")->click();
  ASSERT_TRUE(WaitFor([&] { return Text("lbServiceState") == U("服务已停止"); }, 30000))
      << Text("lbServiceState").toStdString();
  // Once the service has ended, the pid-file lock is no longer held.
  EXPECT_FALSE(service::LockedPid(pidFile).has_value());
  EXPECT_EQ(Text("lbSMTPState"), U("已停止"));
  EXPECT_EQ(Text("bnService"), U("启动"));
}

}  // namespace
}  // namespace qv::test
