#include "console/uUserEdit.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <limits>

#include "console/uConsoleCommon.h"
#include "console/uUserAdd.h"
#include "console/udaUsers.h"
#include "store/uText.h"

namespace qv::console {

TfUserEdit::TfUserEdit(TfdaUsers* page)
    : TModalDialog(QStringLiteral("TfUserEdit"), QStringLiteral("修改用户属性"), page), page_(page) {
  pcUser = new QTabWidget(this);
  pcUser->setObjectName(QStringLiteral("pcUser"));
  Body()->addWidget(pcUser, 1);

  // ---- 常规设置
  auto* general = new QWidget(pcUser);
  auto* gl = new QVBoxLayout(general);
  auto* g = new QGridLayout;
  lbUserName = NewLabel({}, general);
  lbUserName->setObjectName(QStringLiteral("lbUserName"));
  NewTextFields(general);
  g->addWidget(NewLabel(QStringLiteral("用户名"), general), 0, 0);
  g->addWidget(lbUserName, 0, 1);
  int row = 1;
  for (auto [caption, edit] : {std::pair{"全名", edFullName}, std::pair{"密码", edPassword},
                               std::pair{"确认密码", edConfirmpassword}, std::pair{"备注", edComment}}) {
    g->addWidget(NewLabel(QString::fromUtf8(caption), general), row, 0);
    g->addWidget(edit, row++, 1);
  }
  g->addWidget(ckUseRTE, row++, 0, 1, 2);
  gl->addLayout(g);
  AddRightsAndQuotas(general, gl);
  pcUser->addTab(general, QStringLiteral("常规设置"));

  // ---- 回复
  auto* reply = new QWidget(pcUser);
  auto* pl = new QVBoxLayout(reply);
  ckAllowAutoReply = NewCheck(QStringLiteral("ckAllowAutoReply"), QStringLiteral("允许自动回复"), reply);
  pl->addWidget(ckAllowAutoReply);
  auto* replyGroup = new QGroupBox(QStringLiteral("回复内容"), reply);
  auto* rgl = new QVBoxLayout(replyGroup);
  mReplyMessage = NewMemo(QStringLiteral("mReplyMessage"), replyGroup);
  rgl->addWidget(mReplyMessage);
  pl->addWidget(replyGroup, 1);
  pl->addWidget(NewLabel(QStringLiteral("说明: 可以在上述的回复信息中使用宏变量:\r\n%date% 表示当前日期\r\n%time% "
                                        "表示当前时间\r\n%sender% 表示来信的发送者, 即回复给的收件人\r\n%subject% "
                                        "表示来信的标题"),
                         reply));
  pcUser->addTab(reply, QStringLiteral("回复"));

  // ---- 转发
  auto* forward = new QWidget(pcUser);
  auto* fl = new QVBoxLayout(forward);
  ckAllowAutoForward = NewCheck(QStringLiteral("ckAllowAutoForward"), QStringLiteral("允许自动转发"), forward);
  ckRetainLocalCopy = NewCheck(QStringLiteral("ckRetainLocalCopy"), QStringLiteral("转发后在本地保存一个副本"), forward);
  fl->addWidget(ckAllowAutoForward);
  fl->addWidget(ckRetainLocalCopy);
  auto* forwardGroup = new QGroupBox(QStringLiteral("来信转发给"), forward);
  auto* fgl = new QVBoxLayout(forwardGroup);
  mForwardTo = NewMemo(QStringLiteral("mForwardTo"), forwardGroup);
  fgl->addWidget(mForwardTo);
  fl->addWidget(forwardGroup, 1);
  fl->addWidget(NewLabel(QStringLiteral("注意: 可以转发到多个邮件地址, 每行一个邮件地址\r\n如果转发出错, "
                                        "原发件人不会收到任何退信"),
                         forward));
  pcUser->addTab(forward, QStringLiteral("转发"));
  FinishLayout();
}

bool TfUserEdit::Prepare(TRef<TUser> user) {
  user_ = std::move(user);
  if (!user_) {
    ShowError(this, QStringLiteral("没有选择要修改的用户!"));
    return false;
  }
  pcUser->setCurrentIndex(0);
  edPassword->clear();
  edConfirmpassword->clear();
  TUser& u = *user_;
  lbUserName->setText(Q(u.get_UserName()));
  ShowUser(u);
  ckAllowAutoReply->setChecked(u.get_AllowAutoReply());
  mReplyMessage->setPlainText(MemberToLines(u.get_ReplyMessage()));
  ckAllowAutoForward->setChecked(u.get_AllowAutoForward());
  ckRetainLocalCopy->setChecked(u.get_RetainLocalCopy());
  mForwardTo->setPlainText(MemberToLines(u.get_ForwardTo()));
  return true;
}

bool TfUserEdit::Accept() {
  if (!user_) return true;
  TUser& u = *user_;
  if (!Guarded(this, [&] {
        u.GetInfo();
        StoreUser(u);
        u.put_AllowAutoReply(ckAllowAutoReply->isChecked());
        u.put_ReplyMessage(LinesToMember(mReplyMessage->toPlainText()));
        u.put_AllowAutoForward(ckAllowAutoForward->isChecked());
        u.put_RetainLocalCopy(ckRetainLocalCopy->isChecked());
        u.put_ForwardTo(LinesToMember(mForwardTo->toPlainText()));
        u.SetInfo();
      }))
    return false;
  const std::string password = Trim(S(edPassword->text()));
  const std::string confirm = Trim(S(edConfirmpassword->text()));
  if (!password.empty() || !confirm.empty()) {
    if (password != confirm) {
      ShowError(this, QStringLiteral("密码和确认密码不匹配!"));
      return true;
    }
    if (!Guarded(this, [&] { u.ChangePassword(password); })) return false;
  }
  page_->RefreshSelected(u);
  return true;
}

}  // namespace qv::console
