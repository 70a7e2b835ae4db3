// The new-domain dialog "新建域": the name and the first settings of a new
// domain, checked in the order the library's texts give; the domain is made
// by the shared Domains object.
#pragma once

#include "console/uListPage.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;

namespace qv::console {

struct TConsoleContext;

class TfDomainAdd : public TModalDialog {
  Q_OBJECT
 public:
  explicit TfDomainAdd(TConsoleContext& ctx, QWidget* parent = nullptr);
  // Back to the initial values.
  void Reset();

 protected:
  bool Accept() override;

 private:
  TConsoleContext& ctx_;
  QLineEdit* edDomainName;
  QCheckBox* ckAllowSMTPSendMail;
  QCheckBox* ckAllowPOP3Access;
  QCheckBox* ckLoginPOP3BeforeSMTP;
  QCheckBox* ckAcceptunknownMail;
  QPlainTextEdit* memounknownMailTo;
  QSpinBox* edMaxUserNum;
  QSpinBox* edSpaceQuota;
};

}  // namespace qv::console
