#include "console/usaServerAdministration.h"

#include <QGridLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"
#include "console/uControlChannel.h"
#include "service/uControlProtocol.h"
#include "store/uDateTime.h"

namespace qv::console {

namespace {

void Paint(QLabel* l, bool green) {
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, green ? QColor(0, 128, 0) : QColor(Qt::red));
  l->setPalette(p);
}

}  // namespace

TfsaServerAdministration::TfsaServerAdministration(TConsoleContext& ctx, std::unique_ptr<TServiceControl> control,
                                                   TControlChannel* channel, QWidget* parent)
    : TPage(ctx, QStringLiteral("服务器管理"), parent),
      control_(control ? std::move(control) : CreateServiceControl()),
      channel_(channel ? channel : new TControlChannel(control::kPort, this)) {
  setObjectName(QStringLiteral("TfsaServerAdministration"));
  lbVersion = NewLabel({}, this);
  lbVersion->setObjectName(QStringLiteral("lbVersion"));
  lbCompileDate = NewLabel({}, this);
  lbCompileDate->setObjectName(QStringLiteral("lbCompileDate"));
  Body()->addWidget(lbVersion);
  Body()->addWidget(lbCompileDate);

  auto* g = new QGridLayout;
  g->setColumnStretch(3, 1);
  auto row = [&](int r, const QString& caption, const QString& stateName, const QString& buttonName,
                 QLabel*& state, QPushButton*& button) {
    g->addWidget(NewLabel(caption, this), r, 0);
    state = NewLabel(QStringLiteral("已停止"), this);
    state->setObjectName(stateName);
    state->setMinimumWidth(120);
    Paint(state, false);
    g->addWidget(state, r, 1);
    button = new QPushButton(QStringLiteral("启动"), this);
    button->setObjectName(buttonName);
    button->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    g->addWidget(button, r, 2);
  };
  row(0, QStringLiteral("Quorvex 服务状态:"), QStringLiteral("lbServiceState"), QStringLiteral("bnService"),
      lbServiceState, bnService);
  lbServiceState->clear();
  const char* names[3][2] = {{"lbSMTPState", "bnSMTP"}, {"lbPOP3State", "bnPOP3"}, {"lbGatewayState", "bnGateway"}};
  const QString captions[3] = {QStringLiteral("SMTP 服务状态:"), QStringLiteral("POP3 服务状态:"),
                               QStringLiteral("SMTP 网关服务状态:")};
  const std::int32_t on[3] = {control::kSmtpOn, control::kPop3On, control::kGatewayOn};
  const std::int32_t off[3] = {control::kSmtpOff, control::kPop3Off, control::kGatewayOff};
  for (int i = 0; i < 3; ++i) {
    TLine& line = lines_[i];
    row(i + 1, captions[i], QString::fromLatin1(names[i][0]), QString::fromLatin1(names[i][1]), line.state,
        line.button);
    line.on = on[i];
    line.off = off[i];
    line.button->setEnabled(false);
    connect(line.button, &QPushButton::clicked, this, [this, i] {
      TLine& l = lines_[i];
      l.button->setEnabled(false);
      channel_->Send(l.button->text() == QStringLiteral("启动") ? l.on : l.off);
    });
  }
  Body()->addLayout(g);
  Body()->addStretch(1);

  connect(bnService, &QPushButton::clicked, this, [this] {
    bnService->setEnabled(false);
    if (bnService->text() == QStringLiteral("启动"))
      control_->Start();
    else
      control_->Stop();
  });
  connect(control_.get(), &TServiceControl::status, this, &TfsaServerAdministration::Apply);
  connect(channel_, &TControlChannel::reply, this, &TfsaServerAdministration::OnReply);
  connect(channel_, &TControlChannel::connected, this, &TfsaServerAdministration::QueryComponents);
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, &TfsaServerAdministration::Tick);
}

TfsaServerAdministration::~TfsaServerAdministration() = default;

void TfsaServerAdministration::PageShow() {
  Guarded(this, [this] {
    lbVersion->setText(QStringLiteral("版本 : ") + Q(ctx_.server->Version()));
    lbCompileDate->setText(QStringLiteral("最后编译日期: ") + Q(FormatDateTime(ctx_.server->CompileDateTime().value)));
  });
  timer_.start();
  Tick();
}

bool TfsaServerAdministration::PageHide() {
  timer_.stop();
  return true;
}

void TfsaServerAdministration::Tick() { control_->Query(); }

void TfsaServerAdministration::Apply(const TServiceStatus& s) {
  const QString text = StatusText(s);
  const bool running = s.ok && s.state == TServiceState::Running;
  if (text != serviceText_) {
    serviceText_ = text;
    lbServiceState->setText(text);
    Paint(lbServiceState, running);
  }
  if (!s.ok) return;  // the buttons keep their last state
  switch (s.state) {
    case TServiceState::Stopped:
      bnService->setEnabled(true);
      bnService->setText(QStringLiteral("启动"));
      bnService->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
      for (TLine& l : lines_) {
        l.button->setEnabled(false);
        SetLine(l, false);
      }
      channel_->Close();
      break;
    case TServiceState::Running:
      bnService->setEnabled(true);
      bnService->setText(QStringLiteral("停止"));
      bnService->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
      for (TLine& l : lines_) l.button->setEnabled(true);
      channel_->Open();
      if (channel_->IsConnected()) QueryComponents();
      break;
    default:
      bnService->setEnabled(false);
      for (TLine& l : lines_) l.button->setEnabled(false);
      break;
  }
}

void TfsaServerAdministration::QueryComponents() {
  channel_->Send(control::kSmtpQuery);
  channel_->Send(control::kPop3Query);
  channel_->Send(control::kGatewayQuery);
}

void TfsaServerAdministration::SetLine(TLine& line, bool running) {
  line.state->setText(running ? QStringLiteral("已启动") : QStringLiteral("已停止"));
  Paint(line.state, running);
  line.button->setText(running ? QStringLiteral("停止") : QStringLiteral("启动"));
  line.button->setIcon(style()->standardIcon(running ? QStyle::SP_MediaStop : QStyle::SP_MediaPlay));
}

void TfsaServerAdministration::OnReply(std::int32_t value) {
  const auto r = control::DecodeReply(value);
  if (!r) return;
  SetLine(lines_[static_cast<int>(r->target)], r->running);
}

}  // namespace qv::console
