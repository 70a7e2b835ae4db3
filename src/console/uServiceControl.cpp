#include "console/uServiceControl.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QProcess>
#include <QVariantMap>

#include <cerrno>
#include <cstring>

#include "console/uConsoleCommon.h"
#include "service/uPidFile.h"
#include "store/uStore.h"

namespace qv::console {

// ---- TServiceControl --------------------------------------------------------

void TServiceControl::Report(const TServiceStatus& s) {
  if (!commandError_.isEmpty()) {
    if (s.ok && s.state == stateAtCommand_) {
      emit status(TServiceStatus{false, s.state, commandError_});
      return;
    }
    commandError_.clear();
  }
  emit status(s);
}

void TServiceControl::CommandFailed(const QString& error, TServiceState stateAtCommand) {
  commandError_ = error;
  stateAtCommand_ = stateAtCommand;
}

QString StatusText(const TServiceStatus& s) {
  if (!s.ok) return s.error;
  switch (s.state) {
    case TServiceState::Stopped: return QStringLiteral("服务已停止");
    case TServiceState::StartPending: return QStringLiteral("正在启动服务");
    case TServiceState::StopPending: return QStringLiteral("正在停止服务");
    case TServiceState::Running: return QStringLiteral("服务已启动");
    case TServiceState::ContinuePending: return QStringLiteral("正在恢复服务");
    case TServiceState::PausePending: return QStringLiteral("正在暂停服务");
    case TServiceState::Paused: return QStringLiteral("服务已暂停");
  }
  return {};
}

// ---- Process backend ----------------------------------------------------------

TProcessServiceControl::TProcessServiceControl(QString program, QString pidFile, int timeoutMs, QObject* parent)
    : TServiceControl(parent), program_(std::move(program)), pidFile_(std::move(pidFile)), timeoutMs_(timeoutMs) {}

void TProcessServiceControl::Query() {
  const auto pid = service::LockedPid(S(pidFile_));
  const bool expired = pending_ != TPending::None && since_.hasExpired(timeoutMs_);
  TServiceStatus s{true, TServiceState::Stopped, {}};
  if (pid) {
    s.state = TServiceState::Running;
    if (pending_ == TPending::Stop) {
      if (expired) {
        pending_ = TPending::None;
        CommandFailed(QStringLiteral("停止服务超时"), TServiceState::Running);
      } else {
        s.state = TServiceState::StopPending;
      }
    } else {
      pending_ = TPending::None;
    }
  } else if (pending_ == TPending::Start) {
    const bool gone = startedPid_ > 0 && ::kill(static_cast<pid_t>(startedPid_), 0) != 0 && errno == ESRCH;
    if (gone || expired) {
      pending_ = TPending::None;
      CommandFailed(gone ? QStringLiteral("服务启动失败") : QStringLiteral("启动服务超时"), TServiceState::Stopped);
    } else {
      s.state = TServiceState::StartPending;
    }
  } else {
    pending_ = TPending::None;
  }
  Report(s);
}

void TProcessServiceControl::Start() {
  if (pending_ != TPending::None) return;
  const QFileInfo info(program_);
  if (!info.isFile() || !info.isExecutable()) {
    CommandFailed(QStringLiteral("找不到服务程序: ") + program_, TServiceState::Stopped);
  } else {
    QProcess p;
    p.setProgram(program_);
    p.setArguments({QStringLiteral("--debug")});
    p.setWorkingDirectory(info.absolutePath());
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (p.startDetached(&pid)) {
      pending_ = TPending::Start;
      startedPid_ = pid;
      since_.start();
    } else {
      CommandFailed(QStringLiteral("服务启动失败: ") + p.errorString(), TServiceState::Stopped);
    }
  }
  Query();
}

void TProcessServiceControl::Stop() {
  if (pending_ != TPending::None) return;
  // Only a pid whose file is locked belongs to a running service.
  if (const auto pid = service::LockedPid(S(pidFile_))) {
    if (::kill(*pid, SIGTERM) == 0) {
      pending_ = TPending::Stop;
      since_.start();
    } else {
      CommandFailed(QStringLiteral("停止服务失败: ") + QString::fromLocal8Bit(std::strerror(errno)),
                    TServiceState::Running);
    }
  }
  Query();
}

// ---- systemd backend ------------------------------------------------------------

namespace {

const QString kSystemd = QStringLiteral("org.freedesktop.systemd1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManager = QStringLiteral("org.freedesktop.systemd1.Manager");
constexpr int kCallTimeoutMs = 5000;
// A start or stop may wait for the administrator's authorisation.
constexpr int kCommandTimeoutMs = 120000;

}  // namespace

TSystemdServiceControl::TSystemdServiceControl(const QDBusConnection& bus, QString unit, QObject* parent)
    : TServiceControl(parent), bus_(bus), unit_(std::move(unit)) {}

void TSystemdServiceControl::Query() {
  if (querying_) return;  // one query at a time; the next tick asks again
  querying_ = true;
  QDBusMessage m = QDBusMessage::createMethodCall(kSystemd, kManagerPath, kManager, QStringLiteral("LoadUnit"));
  m << unit_;
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(m, kCallTimeoutMs), this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    QDBusPendingReply<QDBusObjectPath> r = *call;
    if (r.isError()) {
      querying_ = false;
      Report(TServiceStatus{false, last_, r.error().message()});
      return;
    }
    ReadUnit(r.value().path());
  });
}

void TSystemdServiceControl::ReadUnit(const QString& path) {
  QDBusMessage m = QDBusMessage::createMethodCall(kSystemd, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("GetAll"));
  m << QStringLiteral("org.freedesktop.systemd1.Unit");
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(m, kCallTimeoutMs), this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    querying_ = false;
    QDBusPendingReply<QVariantMap> r = *call;
    if (r.isError()) {
      Report(TServiceStatus{false, last_, r.error().message()});
      return;
    }
    const QVariantMap props = r.value();
    const QString load = props.value(QStringLiteral("LoadState")).toString();
    const QString active = props.value(QStringLiteral("ActiveState")).toString();
    if (load == QStringLiteral("not-found")) {
      Report(TServiceStatus{false, last_, QStringLiteral("服务 QuorvexService 未安装")});
      return;
    }
    TServiceStatus s{true, TServiceState::Stopped, {}};
    if (active == QStringLiteral("active") || active == QStringLiteral("reloading"))
      s.state = TServiceState::Running;
    else if (active == QStringLiteral("activating"))
      s.state = TServiceState::StartPending;
    else if (active == QStringLiteral("deactivating"))
      s.state = TServiceState::StopPending;
    else if (active == QStringLiteral("inactive") || active == QStringLiteral("failed"))
      s.state = TServiceState::Stopped;
    else {
      Report(TServiceStatus{false, last_, QStringLiteral("服务状态未知: ") + active});
      return;
    }
    last_ = s.state;
    Report(s);
  });
}

void TSystemdServiceControl::Command(const char* method) {
  QDBusMessage m = QDBusMessage::createMethodCall(kSystemd, kManagerPath, kManager, QString::fromLatin1(method));
  m << unit_ << QStringLiteral("replace");
  m.setInteractiveAuthorizationAllowed(true);
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(m, kCommandTimeoutMs), this);
  const TServiceState before = last_;
  connect(w, &QDBusPendingCallWatcher::finished, this, [this, before](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    QDBusPendingReply<QDBusObjectPath> r = *call;
    if (r.isError()) CommandFailed(r.error().message(), before);
    Query();  // show the job's effect without waiting for the next tick
  });
}

void TSystemdServiceControl::Start() { Command("StartUnit"); }
void TSystemdServiceControl::Stop() { Command("StopUnit"); }

// ---- Choice of backend ------------------------------------------------------------

std::unique_ptr<TServiceControl> CreateServiceControl() {
  if (::access("/run/systemd/system", F_OK) == 0) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()) return std::make_unique<TSystemdServiceControl>(bus, QStringLiteral("QuorvexService.service"));
  }
  const QString dir = QCoreApplication::applicationDirPath();
  return std::make_unique<TProcessServiceControl>(dir + QStringLiteral("/qvservice"),
                                                  Q(store::Root()) + QLatin1Char('/') + QString::fromLatin1(service::kPidFileName),
                                                  30000);
}

}  // namespace qv::console
