// The domain web access page "Web访问": web sign-up and its presets.
#pragma once

#include "console/uDomainPage.h"

class QCheckBox;
class QPlainTextEdit;
class QSpinBox;

namespace qv::console {

class TfdaWebAccess : public TDomainSettingsPage {
  Q_OBJECT
 public:
  explicit TfdaWebAccess(TConsoleContext& ctx, QWidget* parent = nullptr);

 protected:
  void LoadDomain(TDomain& d) override;
  void StoreDomain(TDomain& d) override;

 private:
  QCheckBox* ckAllowWebSignupAccount;
  QSpinBox* edWebNewUserSpaceQuota;
  QSpinBox* edWebNewUserMailNumQuota;
  QPlainTextEdit* mReservedNames;
};

// The web sign-up quota is a 32-bit byte count: megabytes shown with the
// fraction dropped (a negative quota as -1), at most 2047.
int WebQuotaMB(double bytes);

}  // namespace qv::console
