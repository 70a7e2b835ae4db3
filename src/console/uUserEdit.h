// The user dialog "修改用户属性": general settings, auto-reply and forwarding
// of one account, and a new password (masked; stored only when given twice).
#pragma once

#include "automation/Automation.h"
#include "console/uListPage.h"
#include "console/uUserAdd.h"
#include "directory/ucUser.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;
class QTabWidget;

namespace qv::console {

class TfdaUsers;

class TfUserEdit : public TModalDialog, private TUserFields {
  Q_OBJECT
 public:
  explicit TfUserEdit(TfdaUsers* page);
  // Fills the dialog from `user`; false (after "没有选择要修改的用户!") without one.
  bool Prepare(TRef<TUser> user);

 protected:
  bool Accept() override;

 private:
  TfdaUsers* page_;
  TRef<TUser> user_;
  QTabWidget* pcUser;
  QLabel* lbUserName;
  QCheckBox* ckAllowAutoReply;
  QPlainTextEdit* mReplyMessage;
  QCheckBox* ckAllowAutoForward;
  QCheckBox* ckRetainLocalCopy;
  QPlainTextEdit* mForwardTo;
};

}  // namespace qv::console
