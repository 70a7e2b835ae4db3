// The gateway settings page "网关".
#pragma once

#include "console/uPage.h"

class QGroupBox;

namespace qv::console {

class TfsaQueue : public TSettingsPage {
  Q_OBJECT
 public:
  explicit TfsaQueue(TConsoleContext& ctx, QWidget* parent = nullptr);

 protected:
  void Load() override;
  void Store() override;

 private:
  void UpdateGroups();

  QSpinBox* edDeliverInterval1;
  QSpinBox* edDeliverInterval2;
  QSpinBox* edDeliverInterval3;
  QSpinBox* edDeliverIntervalOther;
  QSpinBox* edDeliverFailedTimeout;
  QSpinBox* edGatewayConnectionTimeout;
  QSpinBox* edGatewayPollInterval;
  QSpinBox* edGatewayMaxSessions;
  QCheckBox* ckForwardToMasterSMTP;
  QGroupBox* gbMaster;
  QLineEdit* edMasterServerIPAddress;
  QSpinBox* edSMTPPort;
  QCheckBox* ckMasterSMTPServerNeedAuth;
  QLineEdit* edMasterSMTPServerAuthUser;
  QLineEdit* edMasterSMTPServerAuthPass;
};

}  // namespace qv::console
