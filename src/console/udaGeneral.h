// The domain general settings page "常规设置" (tabs "限制", "域签名", "其它").
#pragma once

#include "console/uDomainPage.h"

// Forward declarations are enough here because the class only holds pointers to these widgets.
class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;

namespace qv::console {

class TfdaGeneral : public TDomainSettingsPage {
  Q_OBJECT
 public:
  explicit TfdaGeneral(TConsoleContext& ctx, QWidget* parent = nullptr);

 protected:
  // Fills the controls from d, with the space quota in MB.
  void LoadDomain(TDomain& d) override;
  // Writes the controls back into d; the space quota is written only when its MB value was
  // changed.
  void StoreDomain(TDomain& d) override;

 private:
  QCheckBox* ckAllowSMTPSendMail;
  QCheckBox* ckAllowPOP3Access;
  QCheckBox* ckLoginPOP3BeforeSMTP;
  // Its check state decides whether munknownMailTo is enabled.
  QCheckBox* ckAcceptunknownMail;
  QCheckBox* ckAllowForward;
  QCheckBox* ckAllowAutoDispositionNotification;
  QPlainTextEdit* munknownMailTo;
  QSpinBox* edMaxUserNum;
  QSpinBox* edSpaceQuota;
  QCheckBox* ckAllowDomainSignature;
  QPlainTextEdit* mSignature;
  QLineEdit* edPostofficeName;
  QLineEdit* edPostofficeAdministratorName;
  QLineEdit* edPostofficeAdministratorEmail;
  QPlainTextEdit* mDomainAdmin;
};

}  // namespace qv::console
