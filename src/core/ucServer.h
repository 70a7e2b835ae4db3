// The Server object (interface IServer): the server-wide configuration of the
// store, its access lists, and the existence and identity questions.
//
// A Server object is a snapshot: GetInfo loads every setting, list and text
// from the store root, the setters change only the object, SetInfo writes it
// all back. A new object holds empty strings, zeros and false until GetInfo.
//
//   Quorvex.ini                 the settings (keys below, in this order)
//   RelayedDomains.ini, AcceptedDomains.ini, BannedMailBoxes.ini,
//   BannedDomains.ini, SmtpTrustIPAddresses.ini, BannedIPAddresses.ini,
//   ServerAdmin.ini             the lists, one entry a line
//   ArchiveTo.ini, WelcomeBody.ini   the two texts
//
// There is no internal lock: every caller uses its own object.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "filters/ucFilter.h"
#include "store/ucLog.h"

namespace qv {

// What became of one recipient of a delivery.
enum class TRecipientFate {
  Stored,      // filed into a local mailbox
  Queued,      // written to the queue for the gateway
  Notified,    // not delivered; the sender was sent a notice
  Dropped,     // taken and dropped on purpose (rules, banned sender, empty sender)
  TempFailed,  // not stored for a reason that may pass (disk full, I/O error, lock)
  Failed,      // refused (unknown user, invalid address, mailbox full)
};

struct TRecipientOutcome {
  std::string address;
  TRecipientFate fate = TRecipientFate::Failed;
  std::int32_t code = 0;  // 0 stored or queued, 451/452 temporary, 551, -1 mailbox full
  std::string text;
};

struct TDeliveryReport {
  std::vector<TRecipientOutcome> recipients;
};


// Trivial properties: the getter answers the held value, the setter keeps the
// new one unchanged.
#define QV_SERVER_STRING(Name)                       \
  std::string get_##Name() const { return Name##_; } \
  void put_##Name(const std::string& value) { Name##_ = value; }
#define QV_SERVER_INT(Name)                           \
  std::int32_t get_##Name() const { return Name##_; } \
  void put_##Name(std::int32_t value) { Name##_ = value; }
#define QV_SERVER_BOOL(Name)                  \
  bool get_##Name() const { return Name##_; } \
  void put_##Name(bool value) { Name##_ = value; }

class TMessage;

class TServer : public TAutoObject {
 public:
  TServer() = default;
  const TInterfaceInfo& Interface() const override;

  // Dispatch ids with fixed owners.
  static constexpr TDispId kDispIdGetInfo = 4;
  static constexpr TDispId kDispIdSetInfo = 49;
  static constexpr TDispId kDispIdDeliverMail = 64;  // the delivery engine

  // ---- Settings, lists and texts (in the order SetInfo writes them) --------
  QV_SERVER_STRING(DefaultLanguage)
  QV_SERVER_STRING(SMTP_BindAddress)
  QV_SERVER_INT(SMTP_Port)
  QV_SERVER_STRING(POP3_BindAddress)
  QV_SERVER_INT(POP3_Port)
  QV_SERVER_INT(SMTP_MaxConnectionNum)
  QV_SERVER_INT(POP3_MaxConnectionNum)
  QV_SERVER_STRING(DefaultDomainName)
  QV_SERVER_BOOL(UseSystemDNS)
  QV_SERVER_STRING(PrimaryDNS)
  QV_SERVER_STRING(SecondDNS)
  QV_SERVER_BOOL(UseARecordIfNoMX)
  QV_SERVER_BOOL(SendMailToNextHost)
  QV_SERVER_INT(SMTPServiceTimeout)
  QV_SERVER_INT(POP3ServiceTimeout)
  QV_SERVER_INT(DNSTimeout)
  QV_SERVER_BOOL(NoRelayForeignMail)
  QV_SERVER_INT(MaxRecipientsNum)
  QV_SERVER_INT(MessageMaxSize)  // the floor of 1 MiB applies on load only
  QV_SERVER_INT(SingleAttachmentMaxSize)
  QV_SERVER_INT(TotalAttachmentsMaxSize)
  QV_SERVER_BOOL(UseESMTPAuthentication)
  QV_SERVER_BOOL(MailFromEQ)

  // Lists exchange one text with CR LF after every entry.
  std::string get_RelayedDomains() const;
  void put_RelayedDomains(const std::string& value);
  std::string get_SMTP_Access_AcceptedDomains() const;
  void put_SMTP_Access_AcceptedDomains(const std::string& value);  // ignored
  std::string get_SMTP_Access_BannedMailboxes() const;
  void put_SMTP_Access_BannedMailboxes(const std::string& value);
  std::string get_SMTP_Access_BannedDomains() const;
  void put_SMTP_Access_BannedDomains(const std::string& value);
  std::string get_TrustIPAddresses() const;
  void put_TrustIPAddresses(const std::string& value);  // the whole text trimmed first
  std::string get_SMTP_Access_BannedIPAddresses() const;
  void put_SMTP_Access_BannedIPAddresses(const std::string& value);
  // Reading adds admin@<default domain> to the object when missing. Writing
  // checks every non-empty line names an existing account ("用户 [%s] 不存在!").
  std::string get_ServerAdmin();
  void put_ServerAdmin(const std::string& value);

  // Ranged setters: a value outside the range is ignored.
  std::int32_t get_Gateway_DeliverFailedTimeout() const { return Gateway_DeliverFailedTimeout_; }
  void put_Gateway_DeliverFailedTimeout(std::int32_t value);  // 3600..864000
  std::int32_t get_Gateway_Interval_1() const { return Gateway_Interval_1_; }
  void put_Gateway_Interval_1(std::int32_t value);  // 60..86400
  std::int32_t get_Gateway_Interval_2() const { return Gateway_Interval_2_; }
  void put_Gateway_Interval_2(std::int32_t value);
  std::int32_t get_Gateway_Interval_3() const { return Gateway_Interval_3_; }
  void put_Gateway_Interval_3(std::int32_t value);
  std::int32_t get_Gateway_Interval_Other() const { return Gateway_Interval_Other_; }
  void put_Gateway_Interval_Other(std::int32_t value);
  std::int32_t get_Gateway_ConnectionTimeout() const { return Gateway_ConnectionTimeout_; }
  void put_Gateway_ConnectionTimeout(std::int32_t value);  // 20..600
  std::int32_t get_Gateway_PollingInterval() const { return Gateway_PollingInterval_; }
  void put_Gateway_PollingInterval(std::int32_t value);  // 60..300
  QV_SERVER_INT(Gateway_MaxSessionsNum)
  QV_SERVER_BOOL(Gateway_ForwardToMasterSMTP)
  QV_SERVER_STRING(Gateway_MasterSMTPServerIPAddress)
  QV_SERVER_INT(Gateway_MasterSMTPServerPort)
  QV_SERVER_BOOL(Gateway_MasterSMTPServerNeedAuth)
  QV_SERVER_STRING(Gateway_MasterSMTPServerAuthUser)
  // Kept in plain text in Quorvex.ini (mode 0660); never written to a log.
  QV_SERVER_STRING(Gateway_MasterSMTPServerAuthPass)

  QV_SERVER_INT(NewDomainUserNum)
  // Bytes; a negative value becomes -1 (no limit), others are truncated.
  double get_NewDomainSpaceQuota() const { return static_cast<double>(NewDomainSpaceQuota_); }
  void put_NewDomainSpaceQuota(double value);
  std::int64_t NewDomainSpaceQuotaBytes() const { return NewDomainSpaceQuota_; }
  QV_SERVER_BOOL(NewDomainAllowWebSignup)
  QV_SERVER_BOOL(NewDomainAllowSMTP)
  QV_SERVER_BOOL(NewDomainAllowPOP3)
  QV_SERVER_BOOL(NewDomainEnabled)
  QV_SERVER_BOOL(NewDomainAllowSendMail)
  QV_SERVER_BOOL(NewDomainAcceptUnknownMail)
  QV_SERVER_INT(Default_IdleTimeout)  // minutes
  QV_SERVER_BOOL(AllowArchive)
  // user@domain lines; writing checks them like ServerAdmin and keeps them in order.
  std::string get_ArchiveTo() const { return ArchiveTo_; }
  void put_ArchiveTo(const std::string& value);
  QV_SERVER_BOOL(AllowWelcome)
  QV_SERVER_STRING(WelcomeSubject)
  QV_SERVER_STRING(WelcomeBody)
  QV_SERVER_STRING(PostofficeName)
  QV_SERVER_STRING(PostofficeAdministratorName)
  QV_SERVER_STRING(PostofficeAdministratorEmail)
  QV_SERVER_STRING(PostofficeLogoImageURL)
  QV_SERVER_STRING(LoginURL)

  // Clamping setters: a value outside the range stores the nearest bound.
  std::int32_t get_DomainOutPOP3ConnectionTimeout() const {
    return DomainOutPOP3ConnectionTimeout_;
  }
  void put_DomainOutPOP3ConnectionTimeout(std::int32_t value);  // 5..300
  std::int32_t get_DomainOutPOP3MaxConnectionNum() const { return DomainOutPOP3MaxConnectionNum_; }
  void put_DomainOutPOP3MaxConnectionNum(std::int32_t value);  // 1..200
  std::int32_t get_DomainOutPOP3Interval() const { return DomainOutPOP3Interval_; }
  void put_DomainOutPOP3Interval(std::int32_t value);  // 120..86400
  std::int32_t get_UserOutPOP3ConnectionTimeout() const { return UserOutPOP3ConnectionTimeout_; }
  void put_UserOutPOP3ConnectionTimeout(std::int32_t value);
  std::int32_t get_UserOutPOP3MaxConnectionNum() const { return UserOutPOP3MaxConnectionNum_; }
  void put_UserOutPOP3MaxConnectionNum(std::int32_t value);
  std::int32_t get_UserOutPOP3Interval() const { return UserOutPOP3Interval_; }
  void put_UserOutPOP3Interval(std::int32_t value);
  QV_SERVER_BOOL(AllowDomainOutPOP3)
  QV_SERVER_BOOL(AllowUserOutPOP3)
  QV_SERVER_BOOL(UseVerifyCode)
  QV_SERVER_BOOL(AllowScanVirus)
  QV_SERVER_STRING(AntiVirusApplication)  // a command line
  QV_SERVER_BOOL(AntiVirus_FileDeletedChecking)
  QV_SERVER_BOOL(AntiVirus_NotifySender)

  // The first password of the administrator account that every new domain
  // gets (key NewDomainAdminPassword; when absent or empty the built-in one).
  // Kept in plain text in Quorvex.ini (mode 0660); never written to a log.
  static constexpr const char* kBuiltInDomainAdminPassword = "Vantorila7";
  std::string get_NewDomainAdminPassword() const {
    return NewDomainAdminPassword_.empty() ? std::string(kBuiltInDomainAdminPassword)
                                           : NewDomainAdminPassword_;
  }
  void put_NewDomainAdminPassword(const std::string& value) { NewDomainAdminPassword_ = value; }

  // ---- Secure connections (TLS) -----------------------------------------------
  // The server certificate: a PEM chain (leaf first) and its key; relative
  // paths are taken from the store root. Empty: a self-signed certificate for
  // the host name, made at the first start and kept in the store (Tls/).
  QV_SERVER_STRING(TLS_CertificateFile)
  QV_SERVER_STRING(TLS_KeyFile)  // empty: the key follows the chain in its file
  // Passwords in the clear (SMTP AUTH, POP3 USER/PASS) before TLS: 0 never,
  // 1 only from loopback clients (127.0.0.0/8, ::1), 2 from everyone.
  QV_SERVER_INT(PlainTextLogin)
  // STARTTLS on the SMTP port (25) and on submission.
  QV_SERVER_BOOL(SMTP_StartTLS)
  // Implicit TLS (465): on/off, address (empty: SMTP_BindAddress) and port.
  QV_SERVER_BOOL(SMTPS_Enabled)
  QV_SERVER_STRING(SMTPS_BindAddress)
  QV_SERVER_INT(SMTPS_Port)
  // Submission (587): AUTH before MAIL; relay for authenticated users only.
  QV_SERVER_BOOL(Submission_Enabled)
  QV_SERVER_STRING(Submission_BindAddress)
  QV_SERVER_INT(Submission_Port)
  // STLS on the POP3 port; implicit TLS (995) like SMTPS.
  QV_SERVER_BOOL(POP3_StartTLS)
  QV_SERVER_BOOL(POP3S_Enabled)
  QV_SERVER_STRING(POP3S_BindAddress)
  QV_SERVER_INT(POP3S_Port)
  // The gateway: STARTTLS whenever an exchanger offers it; for the master
  // relay TLS required with its certificate checked (against the system's
  // roots or Gateway_TLSCAFile, for the name Gateway_MasterSMTPServerTLSName
  // or else the relay's address).
  QV_SERVER_BOOL(Gateway_StartTLS)
  QV_SERVER_BOOL(Gateway_MasterSMTPServerRequireTLS)
  QV_SERVER_STRING(Gateway_MasterSMTPServerTLSName)
  QV_SERVER_STRING(Gateway_TLSCAFile)

  // ---- Methods --------------------------------------------------------------
  void GetInfo();
  void SetInfo();
  // True after a GetInfo that could not read the server's files: SetInfo then
  // refuses to write and deliveries fail temporarily.
  bool LoadFailed() const { return loadFailed_; }

  // The IPv4 addresses the host's own name resolves to, each followed by CR LF.
  TVariant LocalIPs() const;

  // Existence questions; a name that fails the path guard does not exist, and
  // no question creates anything.
  bool DomainExists(const std::string& dn) const;
  bool UserExists(const std::string& aUserName) const;
  bool AliasExists(const std::string& aName) const;
  bool MaillistExists(const std::string& aName) const;

  // Binds a new User object to `user` and asks it to check the password; the
  // binding errors of the User object escape unchanged.
  bool CheckUserPassword(const std::string& user, const std::string& password) const;

  std::string Version() const;
  TDate CompileDateTime() const;
  // A new Filter over the server-wide rules file (Filter.ini in the store root).
  TRef<TFilter> get_Filter() const;

  // The access questions of the SMTP receiver, answered from the lists held.
  bool IsSMTPBannedIPAddress(const std::string& value) const;
  bool IsSMTPBannedMailbox(const std::string& value) const;
  bool IsSMTPBannedDomain(const std::string& value) const;
  bool IsTrustIPAddress(const std::string& value) const;
  bool IsSMTPAcceptedDomain(const std::string& value) const;      // every domain is accepted
  std::string GetTrueDomainName(const std::string& value) const;  // resolves nothing: ""
  bool IsServerAdmin(const std::string& aUserName) const;

  void LogEvent(const std::string& msg) const;

  // The delivery engine: the single entry through which every message enters
  // the mailboxes or the outbound queue. `recipientList` holds one address per
  // line. Uses this object's settings and lists (call GetInfo first).
  // The delivery engine with what became of each recipient (beside the
  // summary in the result, errNo and errMsg). Defined in core/uDelivery.cpp.
  bool DeliverMailReport(const std::string& recipientList, const TRef<TMessage>& messageInfo, bool noFilter,
                         std::int32_t forwardCount, std::int32_t& errNo, std::string& errMsg,
                         TDeliveryReport& report);
  bool DeliverMail(const std::string& recipientList, const TRef<TMessage>& messageInfo, bool noFilter,
                   std::int32_t forwardCount, std::int32_t& errNo, std::string& errMsg);

  // Internal API for tests: where GetInfo finds the host's DNS servers (a
  // resolver configuration file). Empty restores the system's file.
  static void SetDnsSourceForTesting(const std::string& resolvConf);

 private:
  struct TKey;
  static std::span<const TKey> Keys();

  void EnsureDefaultAdmin();
  [[noreturn]] void ThrowStoreError(const std::string& text) const;

  bool loadFailed_ = false;

  TinternalLog log_;

  std::string DefaultLanguage_;
  std::string SMTP_BindAddress_;
  std::int32_t SMTP_Port_ = 0;
  std::string POP3_BindAddress_;
  std::int32_t POP3_Port_ = 0;
  std::int32_t SMTP_MaxConnectionNum_ = 0;
  std::int32_t POP3_MaxConnectionNum_ = 0;
  std::string DefaultDomainName_;
  bool UseSystemDNS_ = false;
  std::string PrimaryDNS_;
  std::string SecondDNS_;
  bool UseARecordIfNoMX_ = false;
  bool SendMailToNextHost_ = false;
  std::int32_t SMTPServiceTimeout_ = 0;
  std::int32_t POP3ServiceTimeout_ = 0;
  std::int32_t DNSTimeout_ = 0;
  bool NoRelayForeignMail_ = false;
  std::int32_t MaxRecipientsNum_ = 0;
  std::int32_t MessageMaxSize_ = 0;
  std::int32_t SingleAttachmentMaxSize_ = 0;
  std::int32_t TotalAttachmentsMaxSize_ = 0;
  bool UseESMTPAuthentication_ = false;
  bool MailFromEQ_ = false;

  std::vector<std::string> relayedDomains_;
  std::vector<std::string> acceptedDomains_;
  std::vector<std::string> bannedMailboxes_;
  std::vector<std::string> bannedDomains_;
  std::vector<std::string> trustIPAddresses_;
  std::vector<std::string> bannedIPAddresses_;
  std::vector<std::string> serverAdmins_;  // sorted, no duplicates (any case)

  std::int32_t Gateway_DeliverFailedTimeout_ = 0;
  std::int32_t Gateway_Interval_1_ = 0;
  std::int32_t Gateway_Interval_2_ = 0;
  std::int32_t Gateway_Interval_3_ = 0;
  std::int32_t Gateway_Interval_Other_ = 0;
  std::int32_t Gateway_ConnectionTimeout_ = 0;
  std::int32_t Gateway_PollingInterval_ = 0;
  std::int32_t Gateway_MaxSessionsNum_ = 0;
  bool Gateway_ForwardToMasterSMTP_ = false;
  std::string Gateway_MasterSMTPServerIPAddress_;
  std::int32_t Gateway_MasterSMTPServerPort_ = 0;
  bool Gateway_MasterSMTPServerNeedAuth_ = false;
  std::string Gateway_MasterSMTPServerAuthUser_;
  std::string Gateway_MasterSMTPServerAuthPass_;

  std::int32_t NewDomainUserNum_ = 0;
  std::int64_t NewDomainSpaceQuota_ = 0;
  bool NewDomainAllowWebSignup_ = false;
  bool NewDomainAllowSMTP_ = false;
  bool NewDomainAllowPOP3_ = false;
  bool NewDomainEnabled_ = false;
  bool NewDomainAllowSendMail_ = false;
  bool NewDomainAcceptUnknownMail_ = false;
  std::int32_t Default_IdleTimeout_ = 0;
  bool AllowArchive_ = false;
  std::string ArchiveTo_;
  bool AllowWelcome_ = false;
  std::string WelcomeSubject_;
  std::string WelcomeBody_;
  std::string PostofficeName_;
  std::string PostofficeAdministratorName_;
  std::string PostofficeAdministratorEmail_;
  std::string PostofficeLogoImageURL_;
  std::string LoginURL_;

  std::int32_t DomainOutPOP3ConnectionTimeout_ = 0;
  std::int32_t DomainOutPOP3MaxConnectionNum_ = 0;
  std::int32_t DomainOutPOP3Interval_ = 0;
  std::int32_t UserOutPOP3ConnectionTimeout_ = 0;
  std::int32_t UserOutPOP3MaxConnectionNum_ = 0;
  std::int32_t UserOutPOP3Interval_ = 0;
  bool AllowDomainOutPOP3_ = false;
  bool AllowUserOutPOP3_ = false;
  bool UseVerifyCode_ = false;
  bool AllowScanVirus_ = false;
  std::string AntiVirusApplication_;
  bool AntiVirus_FileDeletedChecking_ = false;
  bool AntiVirus_NotifySender_ = false;
  std::string NewDomainAdminPassword_;  // empty: the built-in password
  std::string TLS_CertificateFile_;
  std::string TLS_KeyFile_;
  std::int32_t PlainTextLogin_ = 0;
  bool SMTP_StartTLS_ = false;
  bool SMTPS_Enabled_ = false;
  std::string SMTPS_BindAddress_;
  std::int32_t SMTPS_Port_ = 0;
  bool Submission_Enabled_ = false;
  std::string Submission_BindAddress_;
  std::int32_t Submission_Port_ = 0;
  bool POP3_StartTLS_ = false;
  bool POP3S_Enabled_ = false;
  std::string POP3S_BindAddress_;
  std::int32_t POP3S_Port_ = 0;
  bool Gateway_StartTLS_ = false;
  bool Gateway_MasterSMTPServerRequireTLS_ = false;
  std::string Gateway_MasterSMTPServerTLSName_;
  std::string Gateway_TLSCAFile_;
};

#undef QV_SERVER_STRING
#undef QV_SERVER_INT
#undef QV_SERVER_BOOL

}  // namespace qv
