// The general server settings page "服务器常规设置".
#pragma once

#include "console/uPage.h"

class QTabWidget;
class QWidget;

namespace qv::console {

class TfDNSTest;

// Overrides the TSettingsPage hooks Load and Store; the values it edits live in the raw widget
// pointers declared below.
class TfsaGeneral : public TSettingsPage {
  Q_OBJECT
 public:
  // Takes a TfDNSTest pointer beside the shared console context; nothing in this header shows the
  // page owning it.
  TfsaGeneral(TConsoleContext& ctx, TfDNSTest* dnsTest, QWidget* parent = nullptr);

  // The first entry of the two IP lists, saved as "0.0.0.0".
  static QString AllAddressesText() { return QStringLiteral("服务器所有 IP 地址"); }

 protected:
  void Load() override;
  void Store() override;

 private:
  void UpdateGroups();
  void RunDnsTest(const QString& server);

  TfDNSTest* dnsTest_;
  // These two start as null, but the widget pointers from cbDefaultDomainName onward have no
  // initializer. They hold indeterminate values until the constructor assigns each one and must
  // not be read before that.
  QTabWidget* tabs_ = nullptr;
  QWidget* virusTab_ = nullptr;

  QComboBox* cbDefaultDomainName;
  QComboBox* cbSMTPIP;
  QSpinBox* edSMTPPort;
  QSpinBox* edSMTPTimeout;
  QSpinBox* edSMTPMaxConnectionNum;
  QCheckBox* ckUseESMTPAuthentication;
  QComboBox* cbPOP3IP;
  QSpinBox* edPOP3Port;
  QSpinBox* edPOP3Timeout;
  QSpinBox* edPOP3MaxConnectionNum;
  QCheckBox* ckUseSystemDNS;
  QLineEdit* edPrimaryDNS;
  QLineEdit* edSecondDNS;
  QSpinBox* edDNSTimeout;
  QCheckBox* ckUseARecord;
  QCheckBox* ckSendToNextHost;
  QCheckBox* ckAllowScanVirus;
  QLineEdit* edAntiVirusApplication;
  QCheckBox* ckAntiVirus_FileDeletedChecking;
  QCheckBox* ckUseVerifyCode;
  QSpinBox* edIdleTimeout;
  QSpinBox* edMaxRecipientsNum;
  QSpinBox* edMessageMaxSize;
  QSpinBox* edSingleAttachmentMaxSize;
  QSpinBox* edTotalAttachmentsMaxSize;
  QCheckBox* ckAllowDomainOutPOP3;
  QSpinBox* edDomainOutPOP3MaxConnectionNum;
  QSpinBox* edDomainOutPOP3ConnectionTimeout;
  QSpinBox* edDomainOutPOP3Interval;
  QCheckBox* ckAllowUserOutPOP3;
  QSpinBox* edUserOutPOP3MaxConnectionNum;
  QSpinBox* edUserOutPOP3ConnectionTimeout;
  QSpinBox* edUserOutPOP3Interval;
  QCheckBox* ckAllowArchive;
  QPlainTextEdit* mArchiveTo;
  QPlainTextEdit* mServerAdmin;
  QLineEdit* edPostofficeName;
  QLineEdit* edPostofficeAdministratorName;
  QLineEdit* edPostofficeAdministratorEmail;
  QLineEdit* edLoginURL;
  QPlainTextEdit* mTrustIPAddresses;
};

}  // namespace qv::console
