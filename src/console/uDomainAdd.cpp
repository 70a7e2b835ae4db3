/*
 * Builds the new-domain dialog and, on OK, validates its fields, has the shared Domains object
 * create the domain, then writes the chosen settings to it. Reset fills the initial values, and
 * Accept stops at the first failing check with a message and focus on that field.
 */
#include "console/uDomainAdd.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include <limits>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"
#include "console/uDomainPage.h"
#include "store/uStore.h"

namespace qv::console {

TfDomainAdd::TfDomainAdd(TConsoleContext& ctx, QWidget* parent)
    : TModalDialog(QStringLiteral("TfDomainAdd"), QStringLiteral("新建域"), parent), ctx_(ctx) {
  auto* form = new QFormLayout;
  edDomainName = NewEdit(QStringLiteral("edDomainName"), this);
  form->addRow(NewLabel(QStringLiteral("域名"), this), edDomainName);
  Body()->addLayout(form);
  auto check = [this](const char* name, const QString& caption) {
    auto* c = new QCheckBox(caption, this);
    c->setObjectName(QString::fromLatin1(name));
    Body()->addWidget(c);
    return c;
  };
  ckAllowSMTPSendMail = check("ckAllowSMTPSendMail", QStringLiteral("允许 SMTP 发邮件"));
  ckAllowPOP3Access = check("ckAllowPOP3Access", QStringLiteral("允许 POP3 收邮件"));
  ckLoginPOP3BeforeSMTP = check("ckLoginPOP3BeforeSMTP", QStringLiteral("在 SMTP 发送邮件前必须使用 POP3 登录"));
  ckAcceptunknownMail = check("ckAcceptunknownMail", QStringLiteral("接收发送给未知用户的邮件"));
  auto* note = NewLabel(QStringLiteral("未知用户的邮件转发给:(新建的域,系统会自动建立第一个帐号,用户名为admin)"), this);
  note->setWordWrap(true);
  Body()->addWidget(note);
  memounknownMailTo = new QPlainTextEdit(this);
  memounknownMailTo->setObjectName(QStringLiteral("memounknownMailTo"));
  memounknownMailTo->setFixedHeight(60);
  Body()->addWidget(memounknownMailTo);
  auto* limits = new QFormLayout;
  limits->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  // Both fields take -1 up to the largest int; -1 means unlimited and must be confirmed on OK,
  // while 0 is refused outright.
  edMaxUserNum = NewSpin(QStringLiteral("edMaxUserNum"), -1, std::numeric_limits<int>::max(), this);
  edSpaceQuota = NewSpin(QStringLiteral("edSpaceQuota"), -1, std::numeric_limits<int>::max(), this);
  limits->addRow(NewLabel(QStringLiteral("最大用户数"), this), edMaxUserNum);
  limits->addRow(NewLabel(QStringLiteral("空间限额(MB)"), this), edSpaceQuota);
  Body()->addLayout(limits);
  FinishLayout();
  // Construction ends with Reset, so a new dialog opens with the initial values.
  Reset();
}

void TfDomainAdd::Reset() {
  edDomainName->clear();
  ckAllowSMTPSendMail->setChecked(true);
  ckAllowPOP3Access->setChecked(true);
  ckLoginPOP3BeforeSMTP->setChecked(false);
  ckAcceptunknownMail->setChecked(true);
  // The forward target starts as admin, the first account the note says a new domain gets.
  memounknownMailTo->setPlainText(QStringLiteral("admin"));
  edMaxUserNum->setValue(-1);
  edSpaceQuota->setValue(-1);
  // Focus lands on the name, the first field checked on OK.
  edDomainName->setFocus();
}

bool TfDomainAdd::Accept() {
  const QString name = edDomainName->text().trimmed();
  auto refuse = [this](QWidget* field, const QString& text) {
    ShowError(this, text);
    field->setFocus();
    return false;
  };
  if (name.isEmpty()) return refuse(edDomainName, QStringLiteral("请输入域名!"));
  // Runs after the empty check; names that store::IsSafePathName rejects are refused.
  if (!store::IsSafePathName(S(name))) return refuse(edDomainName, QStringLiteral("您输入的域名无效!"));
  if (edMaxUserNum->value() == 0) return refuse(edMaxUserNum, QStringLiteral("这个域允许的最大用户数不能为 0 !"));
  if (edSpaceQuota->value() == 0) return refuse(edSpaceQuota, QStringLiteral("这个域的空间限额不能为 0 MB!"));
  // Answering no to the unlimited question keeps the dialog open on that field; the user count is
  // asked about before the quota.
  if (edMaxUserNum->value() == -1 && !AskYesNo(this, QStringLiteral("这个域允许的最大用户数无限?"))) {
    edMaxUserNum->setFocus();
    return false;
  }
  if (edSpaceQuota->value() == -1 && !AskYesNo(this, QStringLiteral("这个域的空间限额为无限?"))) {
    edSpaceQuota->setFocus();
    return false;
  }
  // What the library creates stays even when a later step fails (its error
  // is shown); the dialog ends with OK either way.
  Guarded(this, [&] {
    TRef<TDomain> d = ctx_.domains->Add(S(name));
    // A null result from Add leaves nothing to configure; the dialog still closes.
    if (!d) return;
    // The new domain is read before any put, and SetInfo stores the dialog's settings together at
    // the end.
    d->GetInfo();
    d->put_AllowSMTPSendMail(ckAllowSMTPSendMail->isChecked());
    d->put_AllowPOP3Access(ckAllowPOP3Access->isChecked());
    d->put_LoginPOP3BeforeSMTP(ckLoginPOP3BeforeSMTP->isChecked());
    d->put_AcceptUnknownMail(ckAcceptunknownMail->isChecked());
    d->put_UnknownMailTo(LinesToMember(memounknownMailTo->toPlainText()));
    d->put_MaxUserNum(edMaxUserNum->value());
    // Megabytes to bytes: 100 becomes 104857600, and -1 stays -1 for unlimited.
    d->put_SpaceQuota(QuotaBytes(edSpaceQuota->value()));
    d->SetInfo();
  });
  return true;
}

}  // namespace qv::console
