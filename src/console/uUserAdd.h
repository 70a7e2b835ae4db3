// The add-user dialog "添加新用户": name, password pair, rights and quotas
// (opened with the domain's defaults for new accounts, which "保存为缺省值"
// stores).
#pragma once

#include "console/uListPage.h"

class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace qv::console {

struct TConsoleContext;
class TfdaUsers;

class TfUserAdd : public TModalDialog {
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
  QLineEdit* edFullName;
  QLineEdit* edPassword;
  QLineEdit* edConfirmpassword;
  QLineEdit* edComment;
  QCheckBox* ckUseRTE;
  QCheckBox* ckEnabled;
  QCheckBox* ckAllowPOP3;
  QCheckBox* ckAllowSMTP;
  QCheckBox* ckAllowWeb;
  QCheckBox* ckAllowSend;
  QSpinBox* edMailboxQuota;
  QSpinBox* edMessageNumQuota;
  QPushButton* bnSaveDefault;
};

// Fields of a quota in megabytes and of a message count (-1: no limit).
QSpinBox* NewQuotaSpin(const QString& objectName, QWidget* parent);
QSpinBox* NewCountSpin(const QString& objectName, QWidget* parent);

}  // namespace qv::console
