#include "console/usaRelay.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"

namespace qv::console {

TfsaRelay::TfsaRelay(TConsoleContext& ctx, QWidget* parent) : TSettingsPage(ctx, QStringLiteral("转发"), parent) {
  setObjectName(QStringLiteral("TfsaRelay"));
  ckNoRelayForeignMail = new QCheckBox(QStringLiteral("不转发外部邮件"), this);
  ckNoRelayForeignMail->setObjectName(QStringLiteral("ckNoRelayForeignMail"));
  Body()->addWidget(ckNoRelayForeignMail);
  auto* tip = NewLabel(QStringLiteral("一般来说不要转发外部邮件,除非您为某些关系友好的无法直接投递邮件的域投递邮件"), this);
  tip->setObjectName(QStringLiteral("lbRelayTip"));
  tip->setWordWrap(true);
  QPalette red = tip->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  tip->setPalette(red);
  Body()->addWidget(tip);
  gbRelayedDomains = new QGroupBox(QStringLiteral("仅为以下域转发邮件"), this);
  gbRelayedDomains->setObjectName(QStringLiteral("gbRelayedDomains"));
  auto* v = new QVBoxLayout(gbRelayedDomains);
  memoRelayedDomains = new QPlainTextEdit(gbRelayedDomains);
  memoRelayedDomains->setObjectName(QStringLiteral("memoRelayedDomains"));
  memoRelayedDomains->setLineWrapMode(QPlainTextEdit::NoWrap);
  v->addWidget(memoRelayedDomains, 1);
  v->addWidget(NewLabel(QStringLiteral("请直接输入域名,每行一个域名"), gbRelayedDomains));
  Body()->addWidget(gbRelayedDomains, 1);
  AddSaveRow();
  Watch(ckNoRelayForeignMail);
  Watch(memoRelayedDomains);
  connect(ckNoRelayForeignMail, &QCheckBox::toggled, this, [this] { UpdateGroups(); });
  UpdateGroups();
}

void TfsaRelay::UpdateGroups() {
  const bool on = !ckNoRelayForeignMail->isChecked();
  gbRelayedDomains->setEnabled(on);
  QPalette p = memoRelayedDomains->palette();
  p.setColor(QPalette::Base, on ? palette().color(QPalette::Active, QPalette::Base) : QColor(0xC0, 0xC0, 0xC0));
  p.setColor(QPalette::Disabled, QPalette::Base, on ? palette().color(QPalette::Active, QPalette::Base) : QColor(0xC0, 0xC0, 0xC0));
  memoRelayedDomains->setPalette(p);
}

void TfsaRelay::Load() {
  TServer& s = *ctx_.server;
  s.GetInfo();
  ckNoRelayForeignMail->setChecked(s.get_NoRelayForeignMail());
  memoRelayedDomains->setPlainText(MemberToLines(s.get_RelayedDomains()));
  UpdateGroups();
}

void TfsaRelay::Store() {
  // Re-read first like the other pages: settings changed elsewhere since the
  // show (another page, the web pages) must not be written back stale.
  TServer& s = *ctx_.server;
  s.GetInfo();
  s.put_NoRelayForeignMail(ckNoRelayForeignMail->isChecked());
  s.put_RelayedDomains(LinesToMember(memoRelayedDomains->toPlainText()));
  s.SetInfo();
}

}  // namespace qv::console
