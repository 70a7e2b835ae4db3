#include "console/uUserAdd.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <limits>
#include <stdexcept>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"
#include "console/udaUsers.h"
#include "directory/ucUsers.h"
#include "store/uText.h"

namespace qv::console {

QSpinBox* NewQuotaSpin(const QString& objectName, QWidget* parent) {
  // Megabytes; the byte count stays far inside the 64-bit member.
  return NewSpin(objectName, -1, std::numeric_limits<int>::max(), parent);
}

QSpinBox* NewCountSpin(const QString& objectName, QWidget* parent) {
  return NewSpin(objectName, -1, std::numeric_limits<int>::max(), parent);
}

void TUserFields::NewTextFields(QWidget* parent) {
  edFullName = NewEdit(QStringLiteral("edFullName"), parent);
  edPassword = NewEdit(QStringLiteral("edPassword"), parent, true);
  edConfirmpassword = NewEdit(QStringLiteral("edConfirmpassword"), parent, true);
  edComment = NewEdit(QStringLiteral("edComment"), parent);
  ckUseRTE = NewCheck(QStringLiteral("ckUseRTE"), QStringLiteral("浏览器中使用HTML格式的邮件编辑器"), parent);
}

void TUserFields::AddRightsAndQuotas(QWidget* parent, QBoxLayout* into) {
  auto* rights = new QGroupBox(QStringLiteral("权限"), parent);
  auto* rl = new QVBoxLayout(rights);
  ckEnabled = NewCheck(QStringLiteral("ckEnabled"), QStringLiteral("激活此用户"), rights);
  ckAllowPOP3 = NewCheck(QStringLiteral("ckAllowPOP3"), QStringLiteral("允许 POP3 收邮件"), rights);
  ckAllowSMTP = NewCheck(QStringLiteral("ckAllowSMTP"), QStringLiteral("允许 SMTP 发邮件"), rights);
  ckAllowWeb = NewCheck(QStringLiteral("ckAllowWeb"), QStringLiteral("允许 Web 访问"), rights);
  ckAllowSend = NewCheck(QStringLiteral("ckAllowSend"), QStringLiteral("允许发送邮件"), rights);
  for (QCheckBox* c : {ckEnabled, ckAllowPOP3, ckAllowSMTP, ckAllowWeb, ckAllowSend}) rl->addWidget(c);
  auto* quotas = new QGroupBox(QStringLiteral("限额"), parent);
  auto* ql = new QGridLayout(quotas);
  edMailboxQuota = NewQuotaSpin(QStringLiteral("edMailboxQuota"), quotas);
  edMessageNumQuota = NewCountSpin(QStringLiteral("edMessageNumQuota"), quotas);
  ql->addWidget(NewLabel(QStringLiteral("空间"), quotas), 0, 0);
  ql->addWidget(edMailboxQuota, 0, 1);
  ql->addWidget(NewLabel(QStringLiteral("MB"), quotas), 0, 2);
  ql->addWidget(NewLabel(QStringLiteral("邮件数"), quotas), 1, 0);
  ql->addWidget(edMessageNumQuota, 1, 1);
  auto* groups = new QHBoxLayout;
  groups->addWidget(rights);
  groups->addWidget(quotas);
  into->addLayout(groups);
}

void TUserFields::ShowUser(TUser& u) {
  edFullName->setText(Q(u.get_FullName()));
  edComment->setText(Q(u.get_Comment()));
  ckUseRTE->setChecked(u.get_UseRTE());
  ckEnabled->setChecked(u.get_Enabled());
  ckAllowPOP3->setChecked(u.get_AllowPOP3());
  ckAllowSMTP->setChecked(u.get_AllowSMTP());
  ckAllowWeb->setChecked(u.get_AllowWeb());
  ckAllowSend->setChecked(u.get_AllowSend());
  edMailboxQuota->setValue(
      static_cast<int>(std::min<std::int64_t>(QuotaToMB(u.get_MailboxQuota()), std::numeric_limits<int>::max())));
  edMessageNumQuota->setValue(u.get_MailNumQuota());
}

void TUserFields::StoreUser(TUser& u) const {
  u.put_FullName(S(edFullName->text()));
  u.put_Comment(S(edComment->text()));
  u.put_UseRTE(ckUseRTE->isChecked());
  u.put_Enabled(ckEnabled->isChecked());
  u.put_AllowPOP3(ckAllowPOP3->isChecked());
  u.put_AllowSMTP(ckAllowSMTP->isChecked());
  u.put_AllowWeb(ckAllowWeb->isChecked());
  u.put_AllowSend(ckAllowSend->isChecked());
  u.put_MailboxQuota(MBToQuota(edMailboxQuota->value()));
  u.put_MailNumQuota(edMessageNumQuota->value());
}

TfUserAdd::TfUserAdd(TConsoleContext& ctx, TfdaUsers* page)
    : TModalDialog(QStringLiteral("TfUserAdd"), QStringLiteral("添加新用户"), page), ctx_(ctx), page_(page) {
  auto* g = new QGridLayout;
  edUserName = NewEdit(QStringLiteral("edUserName"), this);
  NewTextFields(this);
  int row = 0;
  for (auto [caption, edit] : {std::pair{"用户名", edUserName}, std::pair{"全名", edFullName},
                               std::pair{"密码", edPassword}, std::pair{"确认密码", edConfirmpassword},
                               std::pair{"备注", edComment}}) {
    g->addWidget(NewLabel(QString::fromUtf8(caption), this), row, 0);
    g->addWidget(edit, row++, 1);
  }
  g->addWidget(ckUseRTE, row++, 0, 1, 2);
  Body()->addLayout(g);
  AddRightsAndQuotas(this, Body());

  bnSaveDefault = NewButton(QStringLiteral("bnSaveDefault"), QStringLiteral("保存为缺省值"), this);
  connect(bnSaveDefault, &QPushButton::clicked, this, [this] { SaveDefaults(); });
  FinishLayout(bnSaveDefault);
}

void TfUserAdd::Prepare() {
  for (QLineEdit* e : {edUserName, edFullName, edPassword, edConfirmpassword, edComment}) e->clear();
  ckUseRTE->setChecked(true);
  Guarded(this, [this] {
    TDomain& d = *ctx_.currentDomain;
    ckEnabled->setChecked(d.get_NewUserEnabled());
    ckAllowPOP3->setChecked(d.get_NewUserAllowPOP3());
    ckAllowSMTP->setChecked(d.get_NewUserAllowSMTP());
    ckAllowWeb->setChecked(d.get_NewUserAllowWeb());
    ckAllowSend->setChecked(d.get_NewUserAllowSend());
    edMailboxQuota->setValue(static_cast<int>(
        std::min<std::int64_t>(QuotaToMB(d.get_NewUserSpaceQuota()), std::numeric_limits<int>::max())));
    edMessageNumQuota->setValue(d.get_NewUserMessageNumQuota());
  });
  edUserName->setFocus();
}

bool TfUserAdd::Accept() {
  const std::string password = Trim(S(edPassword->text()));
  if (password.empty()) {
    ShowError(this, QStringLiteral("密码不能为空!"));
    edPassword->setFocus();
    return false;
  }
  if (password != Trim(S(edConfirmpassword->text()))) {
    ShowError(this, QStringLiteral("密码和确认密码不匹配!"));
    edPassword->setFocus();
    return false;
  }
  TRef<TUser> user;
  const bool ok = GuardedAdd(this, [&] {
    TRef<TUsers> users = page_->Users() ? page_->Users() : ctx_.currentDomain->get_Users();
    user = users->Add(Trim(S(edUserName->text())), password, false);
    if (!user) throw std::runtime_error("无法建立用户目录!");
    StoreUser(*user);
    user->SetInfo();
  });
  if (!ok) {
    edPassword->setFocus();
    return false;
  }
  page_->AddUserItem(*user);
  return true;
}

void TfUserAdd::SaveDefaults() {
  Guarded(this, [this] {
    TDomain& d = *ctx_.currentDomain;
    d.GetInfo();
    d.put_NewUserEnabled(ckEnabled->isChecked());
    d.put_NewUserAllowPOP3(ckAllowPOP3->isChecked());
    d.put_NewUserAllowSMTP(ckAllowSMTP->isChecked());
    d.put_NewUserAllowWeb(ckAllowWeb->isChecked());
    d.put_NewUserAllowSend(ckAllowSend->isChecked());
    d.put_NewUserSpaceQuota(MBToQuota(edMailboxQuota->value()));
    d.put_NewUserMessageNumQuota(edMessageNumQuota->value());
    d.SetInfo();
  });
}

}  // namespace qv::console
