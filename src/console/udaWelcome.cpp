#include "console/udaWelcome.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"

namespace qv::console {

TfdaWelcome::TfdaWelcome(TConsoleContext& ctx, QWidget* parent)
    : TDomainSettingsPage(ctx, QStringLiteral("欢迎信"), parent) {
  setObjectName(QStringLiteral("TfdaWelcome"));
  ckAllowWelcome = new QCheckBox(QStringLiteral("允许自动发送欢迎信给新用户"), this);
  ckAllowWelcome->setObjectName(QStringLiteral("ckAllowWelcome"));
  edWelcomeSubject = new QLineEdit(this);
  edWelcomeSubject->setObjectName(QStringLiteral("edWelcomeSubject"));
  mWelcomeBody = new QPlainTextEdit(this);
  mWelcomeBody->setObjectName(QStringLiteral("mWelcomeBody"));
  Watch(ckAllowWelcome);
  Watch(edWelcomeSubject);
  Watch(mWelcomeBody);
  Body()->addWidget(ckAllowWelcome);
  Body()->addWidget(NewLabel(QStringLiteral("欢迎信的标题"), this));
  Body()->addWidget(edWelcomeSubject);
  Body()->addWidget(NewLabel(QStringLiteral("欢迎信正文"), this));
  Body()->addWidget(mWelcomeBody, 1);
  AddSaveRow();
  auto enable = [this](bool on) {
    edWelcomeSubject->setEnabled(on);
    mWelcomeBody->setEnabled(on);
  };
  connect(ckAllowWelcome, &QCheckBox::toggled, this, enable);
  enable(false);
}

void TfdaWelcome::LoadDomain(TDomain& d) {
  ckAllowWelcome->setChecked(d.get_AllowWelcome());
  edWelcomeSubject->setEnabled(ckAllowWelcome->isChecked());
  mWelcomeBody->setEnabled(ckAllowWelcome->isChecked());
  edWelcomeSubject->setText(Q(d.get_WelcomeSubject()));
  mWelcomeBody->setPlainText(MemberToLines(d.get_WelcomeBody()));
}

void TfdaWelcome::StoreDomain(TDomain& d) {
  d.put_AllowWelcome(ckAllowWelcome->isChecked());
  d.put_WelcomeSubject(S(edWelcomeSubject->text()));
  d.put_WelcomeBody(LinesToMember(mWelcomeBody->toPlainText()));
}

}  // namespace qv::console
