// The systemd backend against a fake systemd on a private session bus: the
// test runs itself again under dbus-run-session, where the fake manager and
// unit are served on a second connection of the same process.
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>

#include "ConsoleTestSupport.h"
#include "console/uConsoleContext.h"
#include "console/uControlChannel.h"
#include "console/usaServerAdministration.h"

namespace qv::test {

class TFakeUnit : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Unit")
  Q_PROPERTY(QString ActiveState READ ActiveState)
  Q_PROPERTY(QString LoadState READ LoadState)
 public:
  QString active = QStringLiteral("inactive");
  QString load = QStringLiteral("loaded");
  QString ActiveState() const { return active; }
  QString LoadState() const { return load; }
};

class TFakeManager : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Manager")
 public:
  TFakeUnit* unit = nullptr;
  bool deny = false;
  bool interactive = false;
  QStringList calls;

 public slots:
  QDBusObjectPath LoadUnit(const QString& name) {
    calls << QStringLiteral("LoadUnit ") + name;
    return QDBusObjectPath(name == QStringLiteral("QuorvexService.service")
                               ? QStringLiteral("/org/freedesktop/systemd1/unit/QuorvexService_2eservice")
                               : QStringLiteral("/org/freedesktop/systemd1/unit/missing"));
  }
  QDBusObjectPath StartUnit(const QString& name, const QString& mode) {
    return Job(QStringLiteral("StartUnit ") + name + QLatin1Char(' ') + mode, QStringLiteral("activating"),
               QStringLiteral("active"));
  }
  QDBusObjectPath StopUnit(const QString& name, const QString& mode) {
    return Job(QStringLiteral("StopUnit ") + name + QLatin1Char(' ') + mode, QStringLiteral("deactivating"),
               QStringLiteral("inactive"));
  }

 private:
  QDBusObjectPath Job(const QString& call, const QString& during, const QString& after) {
    calls << call;
    interactive = message().isInteractiveAuthorizationAllowed();
    if (deny) {
      sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Access denied"));
      return {};
    }
    unit->active = during;
    QTimer::singleShot(1500, this, [this, after] { unit->active = after; });
    return QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/1"));
  }
};

namespace {

bool OnPrivateBus() { return qEnvironmentVariable("QV_PRIVATE_BUS") == QStringLiteral("1"); }

// Runs this one test again inside dbus-run-session; true when it ran there.
bool RunUnderPrivateBus() {
  const QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QV_PRIVATE_BUS"), QStringLiteral("1"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral("dbus-run-session"),
          {QStringLiteral("--"), self,
           QStringLiteral("--gtest_filter=%1.%2").arg(QString::fromUtf8(info->test_suite_name()), QString::fromUtf8(info->name()))});
  if (!p.waitForStarted(5000)) return false;
  p.waitForFinished(120000);
  const QString out = QString::fromUtf8(p.readAll());
  EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << out.toStdString();
  return true;
}

class SystemdBackendTest : public ConsoleTest {
 protected:
  void SetUpBus() {
    bus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-systemd"));
    ASSERT_TRUE(bus_.isConnected());
    manager_.unit = &unit_;
    missing_.load = QStringLiteral("not-found");
    ASSERT_TRUE(bus_.registerObject(QStringLiteral("/org/freedesktop/systemd1"), &manager_,
                                    QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus_.registerObject(QStringLiteral("/org/freedesktop/systemd1/unit/QuorvexService_2eservice"),
                                    &unit_, QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(bus_.registerObject(QStringLiteral("/org/freedesktop/systemd1/unit/missing"), &missing_,
                                    QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(bus_.registerService(QStringLiteral("org.freedesktop.systemd1")));
  }
  console::TfsaServerAdministration* MakePage(const QString& unit) {
    auto* channel = new console::TControlChannel(1);  // no control server: ignored
    page_ = std::make_unique<console::TfsaServerAdministration>(
        ctx_, std::make_unique<console::TSystemdServiceControl>(QDBusConnection::sessionBus(), unit), channel);
    channel->setParent(page_.get());
    page_->show();
    page_->PageShow();
    return page_.get();
  }
  QString State() { return Child<QLabel>(page_.get(), "lbServiceState")->text(); }
  QPushButton* ServiceButton() { return Child<QPushButton>(page_.get(), "bnService"); }
  void TearDown() override {
    page_.reset();
    if (bus_.isConnected()) {
      bus_.unregisterService(QStringLiteral("org.freedesktop.systemd1"));
      QDBusConnection::disconnectFromBus(QStringLiteral("fake-systemd"));
    }
    ConsoleTest::TearDown();
  }

  QDBusConnection bus_{QString()};
  TFakeManager manager_;
  TFakeUnit unit_;
  TFakeUnit missing_;
  console::TConsoleContext ctx_;
  std::unique_ptr<console::TfsaServerAdministration> page_;
};

TEST_F(SystemdBackendTest, StartsAndStopsTheUnitWithoutBlocking) {
  if (!OnPrivateBus()) {
    if (!RunUnderPrivateBus()) GTEST_SKIP() << "dbus-run-session is installed by the bootstrap (package dbus)";
    return;
  }
  SetUpBus();
  MakePage(QStringLiteral("QuorvexService.service"));
  ASSERT_TRUE(WaitFor([&] { return State() == U("服务已停止"); })) << State().toStdString();
  EXPECT_EQ(ServiceButton()->text(), U("启动"));

  ServiceButton()->click();
  EXPECT_FALSE(ServiceButton()->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return State() == U("正在启动服务"); })) << State().toStdString();
  ASSERT_TRUE(WaitFor([&] { return State() == U("服务已启动"); })) << State().toStdString();
  EXPECT_TRUE(manager_.calls.contains(U("StartUnit QuorvexService.service replace")));
  EXPECT_TRUE(manager_.interactive);
  EXPECT_EQ(ServiceButton()->text(), U("停止"));
  EXPECT_TRUE(ServiceButton()->isEnabled());

  ServiceButton()->click();
  ASSERT_TRUE(WaitFor([&] { return State() == U("正在停止服务"); })) << State().toStdString();
  ASSERT_TRUE(WaitFor([&] { return State() == U("服务已停止"); })) << State().toStdString();
  EXPECT_TRUE(manager_.calls.contains(U("StopUnit QuorvexService.service replace")));

  // A refused start: the bus error is the state text until the state moves.
  manager_.deny = true;
  ServiceButton()->click();
  ASSERT_TRUE(WaitFor([&] { return State() == U("Access denied"); })) << State().toStdString();
  page_->Tick();
  Spin(300);
  EXPECT_EQ(State(), U("Access denied"));
}

TEST_F(SystemdBackendTest, AMissingUnitOrManagerIsTheStateText) {
  if (!OnPrivateBus()) {
    if (!RunUnderPrivateBus()) GTEST_SKIP() << "dbus-run-session is installed by the bootstrap (package dbus)";
    return;
  }
  // No systemd on the bus at all: the bus's own error, nothing hangs.
  MakePage(QStringLiteral("QuorvexService.service"));
  ASSERT_TRUE(WaitFor([&] { return !State().isEmpty(); }, 8000));
  EXPECT_NE(State(), U("服务已停止"));
  page_.reset();

  SetUpBus();
  MakePage(QStringLiteral("Missing.service"));
  ASSERT_TRUE(WaitFor([&] { return State() == U("服务 QuorvexService 未安装"); })) << State().toStdString();
}

}  // namespace
}  // namespace qv::test

#include "test_console_dbus.moc"
