// The domain welcome mail page "欢迎信".
#pragma once

#include "console/uDomainPage.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;

namespace qv::console {

class TfdaWelcome : public TDomainSettingsPage {
  Q_OBJECT
 public:
  explicit TfdaWelcome(TConsoleContext& ctx, QWidget* parent = nullptr);

 protected:
  void LoadDomain(TDomain& d) override;
  void StoreDomain(TDomain& d) override;

 private:
  QCheckBox* ckAllowWelcome;
  QLineEdit* edWelcomeSubject;
  QPlainTextEdit* mWelcomeBody;
};

}  // namespace qv::console
