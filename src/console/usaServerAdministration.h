// The service administration page "服务器管理": version, compile date, the
// state of the service and of its SMTP receiver, POP3 server and gateway,
// with a start / stop button each. While the page is shown a timer asks the
// service backend every second; while the service runs, the control channel
// asks the three components (commands 1, 4, 7) and switches them.
#pragma once

#include <QTimer>

#include <cstdint>
#include <memory>

#include "console/uPage.h"
#include "console/uServiceControl.h"

class QLabel;
class QPushButton;

namespace qv::console {

class TControlChannel;

class TfsaServerAdministration : public TPage {
  Q_OBJECT
 public:
  // `control` and `channel` may be given by tests; null makes the host's own.
  TfsaServerAdministration(TConsoleContext& ctx, std::unique_ptr<TServiceControl> control = nullptr,
                           TControlChannel* channel = nullptr, QWidget* parent = nullptr);
  ~TfsaServerAdministration() override;

  void PageShow() override;
  bool PageHide() override;

  TServiceControl* Control() const { return control_.get(); }
  TControlChannel* Channel() const { return channel_; }
  QTimer* MonitorTimer() { return &timer_; }
  // One tick of the monitor timer: asks the backend for the state.
  void Tick();

 private:
  struct TLine {
    QLabel* state;
    QPushButton* button;
    std::int32_t on, off;
  };
  void Apply(const TServiceStatus& s);
  void OnReply(std::int32_t value);
  void SetLine(TLine& line, bool running);
  void QueryComponents();

  std::unique_ptr<TServiceControl> control_;
  TControlChannel* channel_;
  QTimer timer_;
  QString serviceText_;
  QLabel* lbVersion;
  QLabel* lbCompileDate;
  QLabel* lbServiceState;
  QPushButton* bnService;
  TLine lines_[3];
};

}  // namespace qv::console
