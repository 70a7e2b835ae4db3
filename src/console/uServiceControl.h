// Control of the mail service itself (start, stop, state), behind one
// interface with two backends chosen at start:
//   - systemd over D-Bus: the unit QuorvexService.service (LoadUnit, the
//     unit's LoadState / ActiveState, StartUnit / StopUnit with interactive
//     authorisation allowed), every call asynchronous;
//   - where systemd is not running, a process backend: starts
//     `qvservice --debug` detached beside the console and follows it through
//     the pid file that the running service keeps locked (a pid whose lock is
//     free is never signalled).
// Nothing here blocks the window: Query answers through `status` (at once or
// when the bus replies), Start and Stop return at once and the states that
// follow show the progress. A start or stop that does not reach its state in
// time, and a failed command, are reported as an error status, which stays
// until the service's state moves.
#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <memory>

namespace qv::console {

enum class TServiceState { Stopped, StartPending, StopPending, Running, ContinuePending, PausePending, Paused };

struct TServiceStatus {
  bool ok = false;  // false: `error` says why the state is not known
  TServiceState state = TServiceState::Stopped;
  QString error;
};

class TServiceControl : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void Query() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;

 signals:
  void status(const qv::console::TServiceStatus& status);

 protected:
  // Emits `s`, or the pending command error while the state has not moved.
  void Report(const TServiceStatus& s);
  void CommandFailed(const QString& error, TServiceState stateAtCommand);

 private:
  QString commandError_;
  TServiceState stateAtCommand_ = TServiceState::Stopped;
};

// The process backend. `program` is the service program, `pidFile` its pid
// file; a start or stop that has not arrived after `timeoutMs` is an error.
class TProcessServiceControl : public TServiceControl {
  Q_OBJECT
 public:
  TProcessServiceControl(QString program, QString pidFile, int timeoutMs = 30000, QObject* parent = nullptr);
  void Query() override;
  void Start() override;
  void Stop() override;

 private:
  enum class TPending { None, Start, Stop };
  QString program_;
  QString pidFile_;
  int timeoutMs_;
  TPending pending_ = TPending::None;
  qint64 startedPid_ = 0;
  QElapsedTimer since_;
};

// The systemd backend on `bus` (the system bus in the console, a private bus
// in tests).
class TSystemdServiceControl : public TServiceControl {
  Q_OBJECT
 public:
  explicit TSystemdServiceControl(const QDBusConnection& bus, QString unit = QStringLiteral("QuorvexService.service"),
                                  QObject* parent = nullptr);
  void Query() override;
  void Start() override;
  void Stop() override;

 private:
  void Command(const char* method);
  void ReadUnit(const QString& path);

  QDBusConnection bus_;
  QString unit_;
  bool querying_ = false;
  TServiceState last_ = TServiceState::Stopped;
};

// The name of the state a status shows ("服务已启动", ...), or its error.
QString StatusText(const TServiceStatus& s);

// The backend for this host: systemd when it runs (and the system bus
// answers), else the process backend for the service beside the program.
std::unique_ptr<TServiceControl> CreateServiceControl();

}  // namespace qv::console

Q_DECLARE_METATYPE(qv::console::TServiceStatus)
