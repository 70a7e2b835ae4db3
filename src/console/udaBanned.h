// The domain ban lists page "禁止".
#pragma once

#include "console/uDomainPage.h"

class QPlainTextEdit;

namespace qv::console {

class TfdaBanned : public TDomainSettingsPage {
  Q_OBJECT
 public:
  explicit TfdaBanned(TConsoleContext& ctx, QWidget* parent = nullptr);

 protected:
  void LoadDomain(TDomain& d) override;
  void StoreDomain(TDomain& d) override;

 private:
  QPlainTextEdit* mBannedIPs;
  QPlainTextEdit* mBannedDomains;
  QPlainTextEdit* mBannedMailboxes;
};

}  // namespace qv::console
