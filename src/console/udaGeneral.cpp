/*
 * Builds the domain general settings page and moves values between its controls and a TDomain. The
 * constructor lays out three tabs of check boxes, memos, line edits and spin boxes, registers each
 * control with Watch, and ends with the save row. LoadDomain copies the domain's values into the
 * controls, and StoreDomain writes them back through the put_ setters. When those two run is up to
 * TDomainSettingsPage. Multi-line lists pass through MemberToLines and LinesToMember, and the
 * space quota is shown in MB.
 */
#include "console/udaGeneral.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <limits>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"

namespace qv::console {

TfdaGeneral::TfdaGeneral(TConsoleContext& ctx, QWidget* parent)
    : TDomainSettingsPage(ctx, QStringLiteral("常规设置"), parent) {
  setObjectName(QStringLiteral("TfdaGeneral"));
  auto* tabs = new QTabWidget(this);
  tabs->setObjectName(QStringLiteral("pcGeneral"));
  // The check, memo and edit helpers each set the control's object name and register it with
  // Watch, so every input made through them is watched the same way.
  auto check = [this](const char* name, const QString& caption, QWidget* parent) {
    auto* c = new QCheckBox(caption, parent);
    c->setObjectName(QString::fromLatin1(name));
    Watch(c);
    return c;
  };
  auto memo = [this](const char* name, QWidget* parent) {
    auto* m = new QPlainTextEdit(parent);
    m->setObjectName(QString::fromLatin1(name));
    // No wrapping keeps each entry on one visible line, which matches the line-by-line conversion
    // done in LoadDomain and StoreDomain.
    m->setLineWrapMode(QPlainTextEdit::NoWrap);
    Watch(m);
    return m;
  };
  auto edit = [this](const char* name, QWidget* parent) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    Watch(e);
    return e;
  };

  // ---- 限制
  auto* limits = new QWidget(tabs);
  auto* lv = new QVBoxLayout(limits);
  ckAllowSMTPSendMail = check("ckAllowSMTPSendMail", QStringLiteral("允许 SMTP 发邮件"), limits);
  ckAllowPOP3Access = check("ckAllowPOP3Access", QStringLiteral("允许 POP3 收邮件"), limits);
  ckLoginPOP3BeforeSMTP = check("ckLoginPOP3BeforeSMTP", QStringLiteral("在 SMTP 发送邮件前必须使用 POP3 登录"), limits);
  ckAcceptunknownMail = check("ckAcceptunknownMail", QStringLiteral("接收发送给未知用户的邮件"), limits);
  ckAllowForward = check("ckAllowForward", QStringLiteral("允许用户转发邮件"), limits);
  ckAllowAutoDispositionNotification =
      check("ckAllowAutoDispositionNotification", QStringLiteral("允许自动发送[已阅]回执"), limits);
  for (QCheckBox* c : {ckAllowSMTPSendMail, ckAllowPOP3Access, ckLoginPOP3BeforeSMTP, ckAcceptunknownMail, ckAllowForward,
                       ckAllowAutoDispositionNotification})
    lv->addWidget(c);
  lv->addWidget(NewLabel(QStringLiteral("未知用户的邮件转发给"), limits));
  munknownMailTo = memo("munknownMailTo", limits);
  munknownMailTo->setFixedHeight(70);
  lv->addWidget(munknownMailTo);
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  // Both spin boxes accept values from -1 up to the int maximum. The user count goes straight to
  // put_MaxUserNum, and the quota goes through QuotaBytes.
  edMaxUserNum = NewSpin(QStringLiteral("edMaxUserNum"), -1, std::numeric_limits<int>::max(), limits);
  Watch(edMaxUserNum);
  edSpaceQuota = NewSpin(QStringLiteral("edSpaceQuota"), -1, std::numeric_limits<int>::max(), limits);
  Watch(edSpaceQuota);
  form->addRow(NewLabel(QStringLiteral("最大用户数"), limits), edMaxUserNum);
  form->addRow(NewLabel(QStringLiteral("空间限额(MB)"), limits), edSpaceQuota);
  lv->addLayout(form);
  lv->addStretch(1);
  tabs->addTab(limits, QStringLiteral("限制"));
  // The forward-to memo can only be edited while accepting mail for unknown users is checked.
  // LoadDomain also sets this state itself.
  connect(ckAcceptunknownMail, &QCheckBox::toggled, munknownMailTo, &QWidget::setEnabled);

  // ---- 域签名
  auto* sig = new QWidget(tabs);
  auto* sv = new QVBoxLayout(sig);
  ckAllowDomainSignature = check("ckAllowDomainSignature", QStringLiteral("添加域的签名在发送的邮件中"), sig);
  sv->addWidget(ckAllowDomainSignature);
  sv->addWidget(NewLabel(QStringLiteral("域签名"), sig));
  mSignature = memo("mSignature", sig);
  sv->addWidget(mSignature, 1);
  tabs->addTab(sig, QStringLiteral("域签名"));
  // The signature text is coupled to its check box in the same way.
  connect(ckAllowDomainSignature, &QCheckBox::toggled, mSignature, &QWidget::setEnabled);

  // ---- 其它
  auto* other = new QWidget(tabs);
  auto* ov = new QVBoxLayout(other);
  auto* post = new QGroupBox(QStringLiteral("电子邮局信息设置"), other);
  auto* pf = new QFormLayout(post);
  edPostofficeName = edit("edPostofficeName", post);
  edPostofficeAdministratorName = edit("edPostofficeAdministratorName", post);
  edPostofficeAdministratorEmail = edit("edPostofficeAdministratorEmail", post);
  pf->addRow(NewLabel(QStringLiteral("邮局名称"), post), edPostofficeName);
  pf->addRow(NewLabel(QStringLiteral("邮局管理员姓名"), post), edPostofficeAdministratorName);
  pf->addRow(NewLabel(QStringLiteral("邮局管理员邮件地址"), post), edPostofficeAdministratorEmail);
  ov->addWidget(post);
  auto* admins = new QGroupBox(QStringLiteral("域管理员"), other);
  auto* av = new QVBoxLayout(admins);
  av->addWidget(NewLabel(QStringLiteral("以下用户是本域的“域管理员”:"), admins));
  mDomainAdmin = memo("mDomainAdmin", admins);
  av->addWidget(mDomainAdmin, 1);
  auto* note = NewLabel(QStringLiteral("(每行一个人, 直接输入用户名, 用户必须是本域中存在的用户; "
                                       "缺省域的“域管理员”总是“服务器管理员”, “服务器管理员”总是所有域的“域管理员”)"),
                        admins);
  note->setWordWrap(true);
  av->addWidget(note);
  ov->addWidget(admins, 1);
  tabs->addTab(other, QStringLiteral("其它"));

  Body()->addWidget(tabs, 1);
  AddSaveRow();
}

void TfdaGeneral::LoadDomain(TDomain& d) {
  ckAllowSMTPSendMail->setChecked(d.get_AllowSMTPSendMail());
  ckAllowPOP3Access->setChecked(d.get_AllowPOP3Access());
  ckLoginPOP3BeforeSMTP->setChecked(d.get_LoginPOP3BeforeSMTP());
  ckAcceptunknownMail->setChecked(d.get_AcceptUnknownMail());
  // setChecked emits toggled only when the state actually changes. The enabled state is therefore
  // set explicitly here; otherwise a box already in the loaded state would leave the memo as it
  // was for the previously loaded domain.
  munknownMailTo->setEnabled(ckAcceptunknownMail->isChecked());
  ckAllowForward->setChecked(d.get_AllowForward());
  ckAllowAutoDispositionNotification->setChecked(d.get_AllowAutoDispositionNotification());
  munknownMailTo->setPlainText(MemberToLines(d.get_UnknownMailTo()));
  edMaxUserNum->setValue(d.get_MaxUserNum());
  // The spin box holds whole MB from QuotaMBRoundedUp, not the stored byte count.
  edSpaceQuota->setValue(QuotaMBRoundedUp(d.get_SpaceQuota()));
  ckAllowDomainSignature->setChecked(d.get_AllowSignature());
  // This is set explicitly for the same reason as the forward-to memo above.
  mSignature->setEnabled(ckAllowDomainSignature->isChecked());
  mSignature->setPlainText(MemberToLines(d.get_Signature()));
  edPostofficeName->setText(Q(d.get_PostofficeName()));
  edPostofficeAdministratorName->setText(Q(d.get_PostofficeAdministratorName()));
  edPostofficeAdministratorEmail->setText(Q(d.get_PostofficeAdministratorEmail()));
  mDomainAdmin->setPlainText(MemberToLines(d.get_DomainAdmin()));
}

void TfdaGeneral::StoreDomain(TDomain& d) {
  d.put_AllowSMTPSendMail(ckAllowSMTPSendMail->isChecked());
  d.put_AllowPOP3Access(ckAllowPOP3Access->isChecked());
  d.put_LoginPOP3BeforeSMTP(ckLoginPOP3BeforeSMTP->isChecked());
  d.put_AcceptUnknownMail(ckAcceptunknownMail->isChecked());
  d.put_AllowForward(ckAllowForward->isChecked());
  d.put_AllowAutoDispositionNotification(ckAllowAutoDispositionNotification->isChecked());
  d.put_UnknownMailTo(LinesToMember(munknownMailTo->toPlainText()));
  // The user limit is written exactly as entered, including -1.
  d.put_MaxUserNum(edMaxUserNum->value());
  // The quota is written only when the MB value differs from what LoadDomain would show. An
  // untouched spin box therefore leaves the stored byte value as it is, rather than replacing it
  // with QuotaBytes of the MB figure.
  if (edSpaceQuota->value() != QuotaMBRoundedUp(d.get_SpaceQuota()))
    d.put_SpaceQuota(QuotaBytes(edSpaceQuota->value()));
  d.put_AllowSignature(ckAllowDomainSignature->isChecked());
  d.put_Signature(LinesToMember(mSignature->toPlainText()));
  d.put_PostofficeName(S(edPostofficeName->text()));
  d.put_PostofficeAdministratorName(S(edPostofficeAdministratorName->text()));
  d.put_PostofficeAdministratorEmail(S(edPostofficeAdministratorEmail->text()));
  // The admin list is converted line by line with LinesToMember, like the other memos.
  d.put_DomainAdmin(LinesToMember(mDomainAdmin->toPlainText()));
}

}  // namespace qv::console
