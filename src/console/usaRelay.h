// The relay settings page "转发".
#pragma once

#include "console/uPage.h"

class QGroupBox;

namespace qv::console {

class TfsaRelay : public TSettingsPage {
  Q_OBJECT
 public:
  explicit TfsaRelay(TConsoleContext& ctx, QWidget* parent = nullptr);

 protected:
  void Load() override;
  void Store() override;

 private:
  void UpdateGroups();

  QCheckBox* ckNoRelayForeignMail;
  QGroupBox* gbRelayedDomains;
  QPlainTextEdit* memoRelayedDomains;
};

}  // namespace qv::console
