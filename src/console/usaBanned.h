// The server ban lists page "禁止".
#pragma once

#include "console/uPage.h"

namespace qv::console {

class TfsaBanned : public TSettingsPage {
  Q_OBJECT
 public:
  explicit TfsaBanned(TConsoleContext& ctx, QWidget* parent = nullptr);

 protected:
  void Load() override;
  void Store() override;

 private:
  QPlainTextEdit* mBannedIPs;
  QPlainTextEdit* mBannedDomains;
  QPlainTextEdit* mBannedMailboxes;
};

}  // namespace qv::console
