// The add-user dialog "添加新用户": name, password pair, rights and quotas
// (opened with the domain's defaults for new accounts, which "保存为缺省值"
// stores).
#pragma once

#include "console/uListPage.h"

class QBoxLayout;
class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace qv {
class TUser;
}

namespace qv::console {

struct TConsoleContext;
class TfdaUsers;

// The account fields both user dialogs show: full name, password pair,
// comment, editor choice, rights and quotas (same object names in both, so
// the pages' tests find them the same way).
struct TUserFields {
  QLineEdit* edFullName = nullptr;
  QLineEdit* edPassword = nullptr;
  QLineEdit* edConfirmpassword = nullptr;
  QLineEdit* edComment = nullptr;
  QCheckBox* ckUseRTE = nullptr;
  QCheckBox* ckEnabled = nullptr;
  QCheckBox* ckAllowPOP3 = nullptr;
  QCheckBox* ckAllowSMTP = nullptr;
  QCheckBox* ckAllowWeb = nullptr;
  QCheckBox* ckAllowSend = nullptr;
  QSpinBox* edMailboxQuota = nullptr;
  QSpinBox* edMessageNumQuota = nullptr;

  // Makes the four text fields (captions go with them in the caller's grid).
  void NewTextFields(QWidget* parent);
  // The rights and quotas groups side by side, added to `into`.
  void AddRightsAndQuotas(QWidget* parent, QBoxLayout* into);
  // Field values from the account, and back (without the password).
  void ShowUser(TUser& u);
  void StoreUser(TUser& u) const;
};

class TfUserAdd : public TModalDialog, private TUserFields {
  Q_OBJECT
 public:
  TfUserAdd(TConsoleContext& ctx, TfdaUsers* page);
  // Clears the fields and fills the rights and quotas from the domain.
  void Prepare();
  QPushButton* SaveDefaultsButton() const { return bnSaveDefault; }

 protected:
  bool Accept() override;

 private:
  void SaveDefaults();

  TConsoleContext& ctx_;
  TfdaUsers* page_;
  QLineEdit* edUserName;
  QPushButton* bnSaveDefault;
};

// Fields of a quota in megabytes and of a message count (-1: no limit).
QSpinBox* NewQuotaSpin(const QString& objectName, QWidget* parent);
QSpinBox* NewCountSpin(const QString& objectName, QWidget* parent);

}  // namespace qv::console
