/*
 * Builds the delivery and gateway settings page: retry waits, timeouts, polling and session
 * limits, plus an optional relay through a master SMTP server with optional login. The constructor
 * lays out the fields, passes each one to Watch, and ties the two check boxes to UpdateGroups,
 * which enables or disables the dependent fields. Load pulls values from the server after GetInfo,
 * and Store pushes every field back and ends with SetInfo. The delivery waits are converted
 * between seconds on the server and minutes on screen.
 */
#include "console/usaQueue.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"

namespace qv::console {

namespace {

// Appends the caption in column 0 and the field in column 1 of the next row; the unit label goes
// in column 2 only when one is given.
void Row(QGridLayout* g, const QString& caption, QWidget* field, const QString& unit = {}) {
  const int r = g->rowCount();
  g->addWidget(NewLabel(caption), r, 0);
  g->addWidget(field, r, 1);
  if (!unit.isEmpty()) g->addWidget(NewLabel(unit), r, 2);
}

// Creates a plain line edit carrying only an object name; the password field's echo mode is set by
// the caller.
QLineEdit* NewEdit(const QString& name, QWidget* parent) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  return e;
}

}  // namespace

TfsaQueue::TfsaQueue(TConsoleContext& ctx, QWidget* parent) : TSettingsPage(ctx, QStringLiteral("网关"), parent) {
  setObjectName(QStringLiteral("TfsaQueue"));
  auto* g = new QGridLayout;
  // Column 3 takes all the spare width, so the caption, field and unit columns keep their natural
  // sizes.
  g->setColumnStretch(3, 1);
  // Every field but the port takes 1 to 1440 (minutes or seconds).
  edDeliverInterval1 = NewSpin(QStringLiteral("edDeliverInterval1"), 1, 1440, this);
  edDeliverInterval2 = NewSpin(QStringLiteral("edDeliverInterval2"), 1, 1440, this);
  edDeliverInterval3 = NewSpin(QStringLiteral("edDeliverInterval3"), 1, 1440, this);
  edDeliverIntervalOther = NewSpin(QStringLiteral("edDeliverIntervalOther"), 1, 1440, this);
  edDeliverFailedTimeout = NewSpin(QStringLiteral("edDeliverFailedTimeout"), 1, 1440, this);
  edGatewayConnectionTimeout = NewSpin(QStringLiteral("edGatewayConnectionTimeout"), 1, 1440, this);
  edGatewayPollInterval = NewSpin(QStringLiteral("edGatewayPollInterval"), 1, 1440, this);
  edGatewayMaxSessions = NewSpin(QStringLiteral("edGatewayMaxSessions"), 1, 1440, this);
  Row(g, QStringLiteral("第一次投递等待 "), edDeliverInterval1, QStringLiteral("分钟"));
  Row(g, QStringLiteral("第二次投递等待 "), edDeliverInterval2, QStringLiteral("分钟"));
  Row(g, QStringLiteral("第三次投递等待 "), edDeliverInterval3, QStringLiteral("分钟"));
  Row(g, QStringLiteral("其它投递等待 "), edDeliverIntervalOther, QStringLiteral("分钟"));
  Row(g, QStringLiteral("投递失败超时"), edDeliverFailedTimeout, QStringLiteral("分钟"));
  Row(g, QStringLiteral("连接失败超时"), edGatewayConnectionTimeout, QStringLiteral("秒"));
  Row(g, QStringLiteral("网关轮询周期"), edGatewayPollInterval, QStringLiteral("秒"));
  Row(g, QStringLiteral("最大外发连接数"), edGatewayMaxSessions);
  Body()->addLayout(g);

  ckForwardToMasterSMTP = new QCheckBox(QStringLiteral("投递到主SMTP服务器"), this);
  ckForwardToMasterSMTP->setObjectName(QStringLiteral("ckForwardToMasterSMTP"));
  Body()->addWidget(ckForwardToMasterSMTP);
  gbMaster = new QGroupBox(this);
  gbMaster->setObjectName(QStringLiteral("gbMaster"));
  auto* m = new QGridLayout(gbMaster);
  m->setColumnStretch(3, 1);
  edMasterServerIPAddress = NewEdit(QStringLiteral("edMasterServerIPAddress"), gbMaster);
  // Ports range over 0–65535; 25 is only the value before Load replaces it.
  edSMTPPort = NewSpin(QStringLiteral("edSMTPPort"), 0, 65535, gbMaster);
  edSMTPPort->setValue(25);
  Row(m, QStringLiteral("主SMTP服务器 IP地址"), edMasterServerIPAddress);
  Row(m, QStringLiteral("端口"), edSMTPPort);
  ckMasterSMTPServerNeedAuth = new QCheckBox(QStringLiteral("主SMTP服务器需要授权"), gbMaster);
  ckMasterSMTPServerNeedAuth->setObjectName(QStringLiteral("ckMasterSMTPServerNeedAuth"));
  // The check box spans the three columns that Row uses.
  m->addWidget(ckMasterSMTPServerNeedAuth, m->rowCount(), 0, 1, 3);
  edMasterSMTPServerAuthUser = NewEdit(QStringLiteral("edMasterSMTPServerAuthUser"), gbMaster);
  edMasterSMTPServerAuthPass = NewEdit(QStringLiteral("edMasterSMTPServerAuthPass"), gbMaster);
  // A password is never shown on screen.
  edMasterSMTPServerAuthPass->setEchoMode(QLineEdit::Password);
  Row(m, QStringLiteral("用户名"), edMasterSMTPServerAuthUser);
  Row(m, QStringLiteral("密码"), edMasterSMTPServerAuthPass);
  Body()->addWidget(gbMaster);
  Body()->addStretch(1);
  AddSaveRow();

  // Every editable widget is passed to Watch; the two check boxes below also rerun UpdateGroups
  // when toggled.
  for (QSpinBox* s : {edDeliverInterval1, edDeliverInterval2, edDeliverInterval3, edDeliverIntervalOther,
                      edDeliverFailedTimeout, edGatewayConnectionTimeout, edGatewayPollInterval, edGatewayMaxSessions,
                      edSMTPPort})
    Watch(s);
  for (QCheckBox* c : {ckForwardToMasterSMTP, ckMasterSMTPServerNeedAuth}) {
    Watch(c);
    connect(c, &QCheckBox::toggled, this, [this] { UpdateGroups(); });
  }
  for (QLineEdit* e : {edMasterServerIPAddress, edMasterSMTPServerAuthUser, edMasterSMTPServerAuthPass}) Watch(e);
  // Sets the enabled state once now to match the unchecked boxes, because toggled is emitted only
  // on a change.
  UpdateGroups();
}

// Disabling gbMaster also disables every child, whatever the auth box says. With forwarding on and
// auth off, the IP and port are editable while user and password are not; with forwarding off, the
// whole group is disabled.
void TfsaQueue::UpdateGroups() {
  gbMaster->setEnabled(ckForwardToMasterSMTP->isChecked());
  edMasterSMTPServerAuthUser->setEnabled(ckMasterSMTPServerNeedAuth->isChecked());
  edMasterSMTPServerAuthPass->setEnabled(ckMasterSMTPServerNeedAuth->isChecked());
}

// QSpinBox clamps setValue, so a stored value that converts outside 1–1440 shows as the nearest
// bound and is saved that way by the next Store. The explicit UpdateGroups covers the case where
// setChecked changes nothing and so emits no toggled.
void TfsaQueue::Load() {
  TServer& s = *ctx_.server;
  s.GetInfo();
  edDeliverInterval1->setValue(SecondsToMinutes(s.get_Gateway_Interval_1()));
  edDeliverInterval2->setValue(SecondsToMinutes(s.get_Gateway_Interval_2()));
  edDeliverInterval3->setValue(SecondsToMinutes(s.get_Gateway_Interval_3()));
  edDeliverIntervalOther->setValue(SecondsToMinutes(s.get_Gateway_Interval_Other()));
  edDeliverFailedTimeout->setValue(SecondsToMinutes(s.get_Gateway_DeliverFailedTimeout()));
  edGatewayConnectionTimeout->setValue(s.get_Gateway_ConnectionTimeout());
  edGatewayPollInterval->setValue(s.get_Gateway_PollingInterval());
  edGatewayMaxSessions->setValue(s.get_Gateway_MaxSessionsNum());
  ckForwardToMasterSMTP->setChecked(s.get_Gateway_ForwardToMasterSMTP());
  edMasterServerIPAddress->setText(Q(s.get_Gateway_MasterSMTPServerIPAddress()));
  edSMTPPort->setValue(s.get_Gateway_MasterSMTPServerPort());
  ckMasterSMTPServerNeedAuth->setChecked(s.get_Gateway_MasterSMTPServerNeedAuth());
  edMasterSMTPServerAuthUser->setText(Q(s.get_Gateway_MasterSMTPServerAuthUser()));
  edMasterSMTPServerAuthPass->setText(Q(s.get_Gateway_MasterSMTPServerAuthPass()));
  UpdateGroups();
}

// Every field is written, including those in a disabled group, so the master server, port and
// login are kept even while forwarding is off. The connection timeout and polling interval are
// stored as entered, without the minute conversion.
void TfsaQueue::Store() {
  TServer& s = *ctx_.server;
  s.GetInfo();
  s.put_Gateway_Interval_1(MinutesToSeconds(edDeliverInterval1->value()));
  s.put_Gateway_Interval_2(MinutesToSeconds(edDeliverInterval2->value()));
  s.put_Gateway_Interval_3(MinutesToSeconds(edDeliverInterval3->value()));
  s.put_Gateway_Interval_Other(MinutesToSeconds(edDeliverIntervalOther->value()));
  s.put_Gateway_DeliverFailedTimeout(MinutesToSeconds(edDeliverFailedTimeout->value()));
  s.put_Gateway_ConnectionTimeout(edGatewayConnectionTimeout->value());
  s.put_Gateway_PollingInterval(edGatewayPollInterval->value());
  s.put_Gateway_MaxSessionsNum(edGatewayMaxSessions->value());
  s.put_Gateway_ForwardToMasterSMTP(ckForwardToMasterSMTP->isChecked());
  s.put_Gateway_MasterSMTPServerIPAddress(S(edMasterServerIPAddress->text()));
  s.put_Gateway_MasterSMTPServerPort(edSMTPPort->value());
  s.put_Gateway_MasterSMTPServerNeedAuth(ckMasterSMTPServerNeedAuth->isChecked());
  s.put_Gateway_MasterSMTPServerAuthUser(S(edMasterSMTPServerAuthUser->text()));
  s.put_Gateway_MasterSMTPServerAuthPass(S(edMasterSMTPServerAuthPass->text()));
  s.SetInfo();
}

}  // namespace qv::console
