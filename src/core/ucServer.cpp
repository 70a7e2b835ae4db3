// The Server object: server-wide settings, access lists, existence and
// identity questions.

#include "core/ucServer.h"
#include "messages/ucMessage.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include "automation/Registry.h"
#include "store/uFunction.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "store/uText.h"

namespace qv {

// ---- The settings of Quorvex.ini --------------------------------------------

// One key of Quorvex.ini and the field it loads into. The list and text files
// are written by SetInfo right after the keys, in the order of the lists
// there.
struct TServer::TKey {
  enum class Kind : std::uint8_t { String, TrimmedString, Int, Int64, Bool };
  const char* key;
  Kind kind;
  std::string TServer::*str = nullptr;
  std::int32_t TServer::*i32 = nullptr;
  std::int64_t TServer::*i64 = nullptr;
  bool TServer::*flag = nullptr;
  const char* defString = "";
  std::int64_t defNumber = 0;  // integers; booleans as 0 / 1

  void Load(TServer& self, const TSettingsFile& ini) const {
    switch (kind) {
      case Kind::String:
        self.*str = ini.GetString(key, defString);
        break;
      case Kind::TrimmedString:
        self.*str = Trim(ini.GetString(key, defString));
        break;
      case Kind::Int:
        self.*i32 = ini.GetInt(key, static_cast<std::int32_t>(defNumber));
        break;
      case Kind::Int64:
        self.*i64 = ini.GetInt64(key, defNumber);
        break;
      case Kind::Bool:
        self.*flag = ini.GetBool(key, defNumber != 0);
        break;
    }
  }

  void Save(const TServer& self, TSettingsFile& ini) const {
    switch (kind) {
      case Kind::String:
      case Kind::TrimmedString:
        ini.SetString(key, self.*str);  // an empty value removes the line
        break;
      case Kind::Int:
        ini.SetInt(key, self.*i32);
        break;
      case Kind::Int64:
        ini.SetInt64(key, self.*i64);
        break;
      case Kind::Bool:
        ini.SetBool(key, self.*flag);
        break;
    }
  }
};

std::span<const TServer::TKey> TServer::Keys() {
  using K = TKey::Kind;
  auto s = [](const char* key, std::string TServer::*f, const char* def = "") {
    return TKey{key, K::String, f, nullptr, nullptr, nullptr, def, 0};
  };
  auto t = [](const char* key, std::string TServer::*f) {
    return TKey{key, K::TrimmedString, f, nullptr, nullptr, nullptr, "", 0};
  };
  auto i = [](const char* key, std::int32_t TServer::*f, std::int32_t def) {
    return TKey{key, K::Int, nullptr, f, nullptr, nullptr, "", def};
  };
  auto q = [](const char* key, std::int64_t TServer::*f, std::int64_t def) {
    return TKey{key, K::Int64, nullptr, nullptr, f, nullptr, "", def};
  };
  auto b = [](const char* key, bool TServer::*f, bool def) {
    return TKey{key, K::Bool, nullptr, nullptr, nullptr, f, "", def ? 1 : 0};
  };
  static const TKey keys[] = {
      s("DefaultLanguage", &TServer::DefaultLanguage_, "en"),
      s("SmtpServerBindAddress", &TServer::SMTP_BindAddress_, "0.0.0.0"),
      i("SmtpServerPort", &TServer::SMTP_Port_, 25),
      s("POP3ServerBindAddress", &TServer::POP3_BindAddress_, "0.0.0.0"),
      i("POP3ServerPort", &TServer::POP3_Port_, 110),
      i("SMTPMaxConnectionNum", &TServer::SMTP_MaxConnectionNum_, -1),
      i("POP3MaxConnectionNum", &TServer::POP3_MaxConnectionNum_, -1),
      s("DefaultDomain", &TServer::DefaultDomainName_, "localhost"),
      b("UseSystemDNS", &TServer::UseSystemDNS_, true),
      t("PrimaryDNSServer", &TServer::PrimaryDNS_),
      t("SecondDNSServer", &TServer::SecondDNS_),
      b("UseARecordIfNoMX", &TServer::UseARecordIfNoMX_, true),
      b("SendMailToNextHost", &TServer::SendMailToNextHost_, true),
      i("SMTPServiceTimeout", &TServer::SMTPServiceTimeout_, 20),
      i("POP3ServiceTimeout", &TServer::POP3ServiceTimeout_, 20),
      i("DNSServerTimeout", &TServer::DNSTimeout_, 20),
      b("SMTPServerNoRelayForeignMail", &TServer::NoRelayForeignMail_, true),
      i("SmtpServerMaxRecipientsNum", &TServer::MaxRecipientsNum_, 20),
      i("MessageMaxSize", &TServer::MessageMaxSize_, 104857600),
      i("SingleAttachmentMaxSize", &TServer::SingleAttachmentMaxSize_, 31457280),
      i("TotalAttachmentsMaxSize", &TServer::TotalAttachmentsMaxSize_, 31457280),
      b("SMTPServerUseESMTPAuthentication", &TServer::UseESMTPAuthentication_, true),
      b("SMTPServerMailFromEQ", &TServer::MailFromEQ_, false),
      // (the seven lists live in files of their own)
      i("Gateway_DeliverFailedTimeout", &TServer::Gateway_DeliverFailedTimeout_, 86400),
      i("Gateway_Interval_1", &TServer::Gateway_Interval_1_, 900),
      i("Gateway_Interval_2", &TServer::Gateway_Interval_2_, 900),
      i("Gateway_Interval_3", &TServer::Gateway_Interval_3_, 900),
      i("Gateway_Interval_Other", &TServer::Gateway_Interval_Other_, 900),
      i("Gateway_ConnectionTimeOut", &TServer::Gateway_ConnectionTimeout_, 180),
      i("Gateway_PollingInterval", &TServer::Gateway_PollingInterval_, 60),
      i("Gateway_MaxSessionsNum", &TServer::Gateway_MaxSessionsNum_, 20),
      b("Gateway_ForwardToMasterSMTP", &TServer::Gateway_ForwardToMasterSMTP_, false),
      s("Gateway_MasterSMTPServerIPAddress", &TServer::Gateway_MasterSMTPServerIPAddress_),
      i("Gateway_MasterSMTPServerPort", &TServer::Gateway_MasterSMTPServerPort_, 25),
      b("Gateway_MasterSMTPServerNeedAuth", &TServer::Gateway_MasterSMTPServerNeedAuth_, false),
      s("Gateway_MasterSMTPServerAuthUser", &TServer::Gateway_MasterSMTPServerAuthUser_),
      s("Gateway_MasterSMTPServerAuthPass", &TServer::Gateway_MasterSMTPServerAuthPass_),
      i("NewDomainUserNum", &TServer::NewDomainUserNum_, 1),
      q("NewDomainSpaceQuota", &TServer::NewDomainSpaceQuota_, 20971520),
      b("NewDomainAllowWebSignup", &TServer::NewDomainAllowWebSignup_, false),
      b("NewDomainAllowSMTP", &TServer::NewDomainAllowSMTP_, false),
      b("NewDomainAllowPOP3", &TServer::NewDomainAllowPOP3_, false),
      b("NewDomainEnabled", &TServer::NewDomainEnabled_, false),
      b("NewDomainAllowSendMail", &TServer::NewDomainAllowSendMail_, false),
      b("NewDomainAcceptunknownMail", &TServer::NewDomainAcceptUnknownMail_, false),
      i("Default_IdleTimeout", &TServer::Default_IdleTimeout_, 60),
      b("AllowArchive", &TServer::AllowArchive_, false),
      // (ArchiveTo.ini)
      b("AllowWelcome", &TServer::AllowWelcome_, false),
      s("WelcomeSubject", &TServer::WelcomeSubject_),
      // (WelcomeBody.ini)
      s("PostofficeName", &TServer::PostofficeName_),
      s("PostOfficeAdministratorName", &TServer::PostofficeAdministratorName_),
      s("PostOfficeAdministratorEmail", &TServer::PostofficeAdministratorEmail_),
      s("PostOfficeLogoImageURL", &TServer::PostofficeLogoImageURL_),
      s("LoginURL", &TServer::LoginURL_),
      i("DomainOutPOP3ConnectionTimeout", &TServer::DomainOutPOP3ConnectionTimeout_, 20),
      i("DomainOutPOP3MaxConnectionNum", &TServer::DomainOutPOP3MaxConnectionNum_, 20),
      i("DomainOutPOP3Interval", &TServer::DomainOutPOP3Interval_, 1200),
      i("UserOutPOP3ConnectionTimeout", &TServer::UserOutPOP3ConnectionTimeout_, 20),
      i("UserOutPOP3MaxConnectionNum", &TServer::UserOutPOP3MaxConnectionNum_, 20),
      i("UserOutPOP3Interval", &TServer::UserOutPOP3Interval_, 1200),
      b("AllowDomainOutPOP3", &TServer::AllowDomainOutPOP3_, false),
      b("AllowUserOutPOP3", &TServer::AllowUserOutPOP3_, false),
      b("UseVerifyCode", &TServer::UseVerifyCode_, true),
      b("AllowScanVirus", &TServer::AllowScanVirus_, true),
      s("AntiVirusApplication", &TServer::AntiVirusApplication_),
      b("AntiVirus_FileDeletedChecking", &TServer::AntiVirus_FileDeletedChecking_, true),
      b("AntiVirus_NotifySender", &TServer::AntiVirus_NotifySender_, true),
      // Not written while it holds nothing: the built-in password stands.
      s("NewDomainAdminPassword", &TServer::NewDomainAdminPassword_),
      // Secure connections.
      s("TlsCertificateFile", &TServer::TLS_CertificateFile_),
      s("TlsKeyFile", &TServer::TLS_KeyFile_),
      i("PlainTextLogin", &TServer::PlainTextLogin_, 1),
      b("SmtpServerStartTls", &TServer::SMTP_StartTLS_, true),
      b("SmtpsServerEnabled", &TServer::SMTPS_Enabled_, true),
      s("SmtpsServerBindAddress", &TServer::SMTPS_BindAddress_),
      i("SmtpsServerPort", &TServer::SMTPS_Port_, 465),
      b("SubmissionServerEnabled", &TServer::Submission_Enabled_, true),
      s("SubmissionServerBindAddress", &TServer::Submission_BindAddress_),
      i("SubmissionServerPort", &TServer::Submission_Port_, 587),
      b("POP3ServerStls", &TServer::POP3_StartTLS_, true),
      b("POP3SServerEnabled", &TServer::POP3S_Enabled_, true),
      s("POP3SServerBindAddress", &TServer::POP3S_BindAddress_),
      i("POP3SServerPort", &TServer::POP3S_Port_, 995),
      b("Gateway_StartTls", &TServer::Gateway_StartTLS_, true),
      b("Gateway_MasterSMTPServerRequireTls", &TServer::Gateway_MasterSMTPServerRequireTLS_, false),
      s("Gateway_MasterSMTPServerTlsName", &TServer::Gateway_MasterSMTPServerTLSName_),
      s("Gateway_TlsCAFile", &TServer::Gateway_TLSCAFile_),
  };
  return keys;
}

namespace {

constexpr std::int32_t kMessageMaxSizeFloor = 1048576;

// ---- DNS source -----------------------------------------------------------

std::mutex gDnsSourceMutex;
std::string gDnsSource;  // empty: the system's resolver configuration

std::string DnsSource() {
  std::lock_guard<std::mutex> lock(gDnsSourceMutex);
  return gDnsSource.empty() ? std::string("/etc/resolv.conf") : gDnsSource;
}

// ---- Lists ----------------------------------------------------------------

std::string ListPath(const char* file) { return store::Path({file}); }

bool LessNoCase(const std::string& a, const std::string& b) {
  return LowerAscii(a) < LowerAscii(b);
}

// Sorted without regard to case, duplicates (any case) dropped.
void SortUniqueNoCase(std::vector<std::string>& list) {
  std::stable_sort(list.begin(), list.end(), LessNoCase);
  list.erase(std::unique(list.begin(), list.end(),
                         [](const std::string& a, const std::string& b) { return SameText(a, b); }),
             list.end());
}

bool ContainsNoCase(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return SameText(e, name); });
}

// ---- Existence ------------------------------------------------------------

// Both parts of user@domain (split at the first '@'), or false when either is
// empty or fails the path guard.
bool SplitStoreAddress(std::string_view address, std::string& local, std::string& domain,
                       bool safeNames) {
  auto [l, d] = SplitAddress(address);
  if (l.empty() || d.empty()) return false;
  if (safeNames && (!IsSafeName(l) || !IsSafeName(d))) return false;
  if (!store::IsSafePathName(l) || !store::IsSafePathName(d)) return false;
  local = std::move(l);
  domain = std::move(d);
  return true;
}

bool AccountDirectoryExists(std::string_view address, bool safeNames) {
  std::string user, domain;
  if (!SplitStoreAddress(address, user, domain, safeNames)) return false;
  return store::DirectoryExists(store::Path({"Domains", domain, "Users", user}));
}

// The check of the account lists (ServerAdmin, ArchiveTo): scanning from the
// last line to the first, lines that are empty after trimming are dropped and
// every other line must name an existing account. Returns the remaining lines
// as given and in their order; throws at the first line that fails.
std::vector<std::string> CheckAccountLines(const std::string& text) {
  std::vector<std::string> lines = SplitLines(text);
  std::vector<std::string> kept;
  for (std::size_t i = lines.size(); i-- > 0;) {
    std::string line = Trim(lines[i]);
    if (line.empty()) continue;
    if (!AccountDirectoryExists(line, false)) {
      auto [user, domain] = SplitAddress(line);
      throw EQuorvexError("用户 [" + user + "@" + domain + "] 不存在!");
    }
    kept.push_back(lines[i]);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::int32_t Clamp(std::int32_t value, std::int32_t low, std::int32_t high) {
  return std::clamp(value, low, high);
}

void PutInRange(std::int32_t& field, std::int32_t value, std::int32_t low, std::int32_t high) {
  if (value >= low && value <= high) field = value;
}

// Dispatch ids in table order, stepping around the ids that have fixed owners.
class TDispIdSequence {
 public:
  explicit TDispIdSequence(std::initializer_list<TDispId> fixed) : fixed_(fixed) {}
  TDispId Next() {
    do ++next_;
    while (fixed_.count(next_) != 0);
    return next_;
  }

 private:
  std::set<TDispId> fixed_;
  TDispId next_ = 0;
};

}  // namespace

// ---- Member table -------------------------------------------------------------

const TInterfaceInfo& TServer::Interface() const {
  static const TInterfaceInfo info = [] {
    using S = TServer;
    // Every member carries its id explicitly so that the members added later
    // (DeliverMail with its fixed id, Filter in its reserved place) never move
    // the ids of the others.
    TDispIdSequence id({kDispIdGetInfo, kDispIdSetInfo, kDispIdDeliverMail});
    TInterfaceBuilder<S> b("IServer", "{65D08C9F-2AAF-428D-A17E-8FC7FC357371}");
    b.Property<&S::get_DefaultLanguage, &S::put_DefaultLanguage>("DefaultLanguage", id.Next());
    b.Property<&S::get_SMTP_BindAddress, &S::put_SMTP_BindAddress>("SMTP_BindAddress", id.Next());
    b.Property<&S::get_SMTP_Port, &S::put_SMTP_Port>("SMTP_Port", id.Next());
    b.Property<&S::get_POP3_BindAddress, &S::put_POP3_BindAddress>("POP3_BindAddress", id.Next());
    b.Property<&S::get_POP3_Port, &S::put_POP3_Port>("POP3_Port", id.Next());
    b.Property<&S::get_SMTP_MaxConnectionNum, &S::put_SMTP_MaxConnectionNum>(
        "SMTP_MaxConnectionNum", id.Next());
    b.Property<&S::get_POP3_MaxConnectionNum, &S::put_POP3_MaxConnectionNum>(
        "POP3_MaxConnectionNum", id.Next());
    b.Property<&S::get_DefaultDomainName, &S::put_DefaultDomainName>("DefaultDomainName",
                                                                     id.Next());
    b.Property<&S::get_UseSystemDNS, &S::put_UseSystemDNS>("UseSystemDNS", id.Next());
    b.Property<&S::get_PrimaryDNS, &S::put_PrimaryDNS>("PrimaryDNS", id.Next());
    b.Property<&S::get_SecondDNS, &S::put_SecondDNS>("SecondDNS", id.Next());
    b.Property<&S::get_UseARecordIfNoMX, &S::put_UseARecordIfNoMX>("UseARecordIfNoMX", id.Next());
    b.Property<&S::get_SendMailToNextHost, &S::put_SendMailToNextHost>("SendMailToNextHost",
                                                                       id.Next());
    b.Property<&S::get_SMTPServiceTimeout, &S::put_SMTPServiceTimeout>("SMTPServiceTimeout",
                                                                       id.Next());
    b.Property<&S::get_POP3ServiceTimeout, &S::put_POP3ServiceTimeout>("POP3ServiceTimeout",
                                                                       id.Next());
    b.Property<&S::get_DNSTimeout, &S::put_DNSTimeout>("DNSTimeout", id.Next());
    b.Property<&S::get_NoRelayForeignMail, &S::put_NoRelayForeignMail>("NoRelayForeignMail",
                                                                       id.Next());
    b.Property<&S::get_MaxRecipientsNum, &S::put_MaxRecipientsNum>("MaxRecipientsNum", id.Next());
    b.Property<&S::get_MessageMaxSize, &S::put_MessageMaxSize>("MessageMaxSize", id.Next());
    b.Property<&S::get_SingleAttachmentMaxSize, &S::put_SingleAttachmentMaxSize>(
        "SingleAttachmentMaxSize", id.Next());
    b.Property<&S::get_TotalAttachmentsMaxSize, &S::put_TotalAttachmentsMaxSize>(
        "TotalAttachmentsMaxSize", id.Next());
    b.Property<&S::get_UseESMTPAuthentication, &S::put_UseESMTPAuthentication>(
        "UseESMTPAuthentication", id.Next());
    b.Property<&S::get_MailFromEQ, &S::put_MailFromEQ>("MailFromEQ", id.Next());
    b.Property<&S::get_RelayedDomains, &S::put_RelayedDomains>("RelayedDomains", id.Next());
    b.Property<&S::get_SMTP_Access_AcceptedDomains, &S::put_SMTP_Access_AcceptedDomains>(
        "SMTP_Access_AcceptedDomains", id.Next());
    b.Property<&S::get_SMTP_Access_BannedMailboxes, &S::put_SMTP_Access_BannedMailboxes>(
        "SMTP_Access_BannedMailboxes", id.Next());
    b.Property<&S::get_SMTP_Access_BannedDomains, &S::put_SMTP_Access_BannedDomains>(
        "SMTP_Access_BannedDomains", id.Next());
    b.Property<&S::get_TrustIPAddresses, &S::put_TrustIPAddresses>("TrustIPAddresses", id.Next());
    b.Property<&S::get_SMTP_Access_BannedIPAddresses, &S::put_SMTP_Access_BannedIPAddresses>(
        "SMTP_Access_BannedIPAddresses", id.Next());
    b.Property<&S::get_ServerAdmin, &S::put_ServerAdmin>("ServerAdmin", id.Next());
    b.Property<&S::get_Gateway_DeliverFailedTimeout, &S::put_Gateway_DeliverFailedTimeout>(
        "Gateway_DeliverFailedTimeout", id.Next());
    b.Property<&S::get_Gateway_Interval_1, &S::put_Gateway_Interval_1>("Gateway_Interval_1",
                                                                       id.Next());
    b.Property<&S::get_Gateway_Interval_2, &S::put_Gateway_Interval_2>("Gateway_Interval_2",
                                                                       id.Next());
    b.Property<&S::get_Gateway_Interval_3, &S::put_Gateway_Interval_3>("Gateway_Interval_3",
                                                                       id.Next());
    b.Property<&S::get_Gateway_Interval_Other, &S::put_Gateway_Interval_Other>(
        "Gateway_Interval_Other", id.Next());
    b.Property<&S::get_Gateway_ConnectionTimeout, &S::put_Gateway_ConnectionTimeout>(
        "Gateway_ConnectionTimeout", id.Next());
    b.Property<&S::get_Gateway_PollingInterval, &S::put_Gateway_PollingInterval>(
        "Gateway_PollingInterval", id.Next());
    b.Property<&S::get_Gateway_MaxSessionsNum, &S::put_Gateway_MaxSessionsNum>(
        "Gateway_MaxSessionsNum", id.Next());
    b.Property<&S::get_Gateway_ForwardToMasterSMTP, &S::put_Gateway_ForwardToMasterSMTP>(
        "Gateway_ForwardToMasterSMTP", id.Next());
    b.Property<&S::get_Gateway_MasterSMTPServerIPAddress,
               &S::put_Gateway_MasterSMTPServerIPAddress>("Gateway_MasterSMTPServerIPAddress",
                                                          id.Next());
    b.Property<&S::get_Gateway_MasterSMTPServerPort, &S::put_Gateway_MasterSMTPServerPort>(
        "Gateway_MasterSMTPServerPort", id.Next());
    b.Property<&S::get_Gateway_MasterSMTPServerNeedAuth, &S::put_Gateway_MasterSMTPServerNeedAuth>(
        "Gateway_MasterSMTPServerNeedAuth", id.Next());
    b.Property<&S::get_Gateway_MasterSMTPServerAuthUser, &S::put_Gateway_MasterSMTPServerAuthUser>(
        "Gateway_MasterSMTPServerAuthUser", id.Next());
    b.Property<&S::get_Gateway_MasterSMTPServerAuthPass, &S::put_Gateway_MasterSMTPServerAuthPass>(
        "Gateway_MasterSMTPServerAuthPass", id.Next());
    b.Property<&S::get_NewDomainUserNum, &S::put_NewDomainUserNum>("NewDomainUserNum", id.Next());
    b.Property<&S::get_NewDomainSpaceQuota, &S::put_NewDomainSpaceQuota>("NewDomainSpaceQuota",
                                                                         id.Next());
    b.Property<&S::get_NewDomainAllowWebSignup, &S::put_NewDomainAllowWebSignup>(
        "NewDomainAllowWebSignup", id.Next());
    b.Property<&S::get_NewDomainAllowSMTP, &S::put_NewDomainAllowSMTP>("NewDomainAllowSMTP",
                                                                       id.Next());
    b.Property<&S::get_NewDomainAllowPOP3, &S::put_NewDomainAllowPOP3>("NewDomainAllowPOP3",
                                                                       id.Next());
    b.Property<&S::get_NewDomainEnabled, &S::put_NewDomainEnabled>("NewDomainEnabled", id.Next());
    b.Property<&S::get_NewDomainAllowSendMail, &S::put_NewDomainAllowSendMail>(
        "NewDomainAllowSendMail", id.Next());
    b.Property<&S::get_NewDomainAcceptUnknownMail, &S::put_NewDomainAcceptUnknownMail>(
        "NewDomainAcceptUnknownMail", id.Next());
    b.Property<&S::get_Default_IdleTimeout, &S::put_Default_IdleTimeout>("Default_IdleTimeout",
                                                                         id.Next());
    b.Property<&S::get_AllowArchive, &S::put_AllowArchive>("AllowArchive", id.Next());
    b.Property<&S::get_ArchiveTo, &S::put_ArchiveTo>("ArchiveTo", id.Next());
    b.Property<&S::get_AllowWelcome, &S::put_AllowWelcome>("AllowWelcome", id.Next());
    b.Property<&S::get_WelcomeSubject, &S::put_WelcomeSubject>("WelcomeSubject", id.Next());
    b.Property<&S::get_WelcomeBody, &S::put_WelcomeBody>("WelcomeBody", id.Next());
    b.Property<&S::get_PostofficeName, &S::put_PostofficeName>("PostofficeName", id.Next());
    b.Property<&S::get_PostofficeAdministratorName, &S::put_PostofficeAdministratorName>(
        "PostofficeAdministratorName", id.Next());
    b.Property<&S::get_PostofficeAdministratorEmail, &S::put_PostofficeAdministratorEmail>(
        "PostofficeAdministratorEmail", id.Next());
    b.Property<&S::get_PostofficeLogoImageURL, &S::put_PostofficeLogoImageURL>(
        "PostofficeLogoImageURL", id.Next());
    b.Property<&S::get_LoginURL, &S::put_LoginURL>("LoginURL", id.Next());
    b.Property<&S::get_DomainOutPOP3ConnectionTimeout, &S::put_DomainOutPOP3ConnectionTimeout>(
        "DomainOutPOP3ConnectionTimeout", id.Next());
    b.Property<&S::get_DomainOutPOP3MaxConnectionNum, &S::put_DomainOutPOP3MaxConnectionNum>(
        "DomainOutPOP3MaxConnectionNum", id.Next());
    b.Property<&S::get_DomainOutPOP3Interval, &S::put_DomainOutPOP3Interval>(
        "DomainOutPOP3Interval", id.Next());
    b.Property<&S::get_UserOutPOP3ConnectionTimeout, &S::put_UserOutPOP3ConnectionTimeout>(
        "UserOutPOP3ConnectionTimeout", id.Next());
    b.Property<&S::get_UserOutPOP3MaxConnectionNum, &S::put_UserOutPOP3MaxConnectionNum>(
        "UserOutPOP3MaxConnectionNum", id.Next());
    b.Property<&S::get_UserOutPOP3Interval, &S::put_UserOutPOP3Interval>("UserOutPOP3Interval",
                                                                         id.Next());
    b.Property<&S::get_AllowDomainOutPOP3, &S::put_AllowDomainOutPOP3>("AllowDomainOutPOP3",
                                                                       id.Next());
    b.Property<&S::get_AllowUserOutPOP3, &S::put_AllowUserOutPOP3>("AllowUserOutPOP3", id.Next());
    b.Property<&S::get_UseVerifyCode, &S::put_UseVerifyCode>("UseVerifyCode", id.Next());
    b.Property<&S::get_AllowScanVirus, &S::put_AllowScanVirus>("AllowScanVirus", id.Next());
    b.Property<&S::get_AntiVirusApplication, &S::put_AntiVirusApplication>("AntiVirusApplication",
                                                                           id.Next());
    b.Property<&S::get_AntiVirus_FileDeletedChecking, &S::put_AntiVirus_FileDeletedChecking>(
        "AntiVirus_FileDeletedChecking", id.Next());
    b.Property<&S::get_AntiVirus_NotifySender, &S::put_AntiVirus_NotifySender>(
        "AntiVirus_NotifySender", id.Next());

    b.Method<&S::GetInfo>("GetInfo", kDispIdGetInfo);
    b.Method<&S::SetInfo>("SetInfo", kDispIdSetInfo);
    b.Method<&S::LocalIPs>("LocalIPs", id.Next());
    b.Method<&S::DomainExists>("DomainExists", {P("dn")}, id.Next());
    b.Method<&S::UserExists>("UserExists", {P("AUserName")}, id.Next());
    b.Method<&S::AliasExists>("AliasExists", {P("aName")}, id.Next());
    b.Method<&S::MaillistExists>("MaillistExists", {P("aName")}, id.Next());
    b.Method<&S::CheckUserPassword>("CheckUserPassword", {P("User"), P("Password")}, id.Next());
    b.Method<&S::Version>("Version", id.Next());
    b.Method<&S::CompileDateTime>("CompileDateTime", id.Next());
    b.Get<&S::get_Filter>("Filter", id.Next());
    b.Method<&S::IsSMTPBannedIPAddress>("IsSMTPBannedIPAddress", {P("Value")}, id.Next());
    b.Method<&S::IsSMTPBannedMailbox>("IsSMTPBannedMailbox", {P("Value")}, id.Next());
    b.Method<&S::IsSMTPBannedDomain>("IsSMTPBannedDomain", {P("Value")}, id.Next());
    b.Method<&S::IsTrustIPAddress>("IsTrustIPAddress", {P("Value")}, id.Next());
    b.Method<&S::IsSMTPAcceptedDomain>("IsSMTPAcceptedDomain", {P("Value")}, id.Next());
    b.Method<&S::GetTrueDomainName>("GetTrueDomainName", {P("Value")}, id.Next());
    b.Method<&S::IsServerAdmin>("IsServerAdmin", {P("AUserName")}, id.Next());
    b.Method<&S::LogEvent>("LogEvent", {P("Msg")}, id.Next());
    b.Method<&S::DeliverMail>("DeliverMail",
                              {P("RecipientList"), P("MessageInfo"), P("NoFilter"), P("ForwardCount"), P("ErrNo"),
                               P("ErrMsg")},
                              kDispIdDeliverMail);
    // Settings added after the type library's members, at the end so that no
    // id of theirs moves.
    b.Property<&S::get_NewDomainAdminPassword, &S::put_NewDomainAdminPassword>(
        "NewDomainAdminPassword", id.Next());
    b.Property<&S::get_TLS_CertificateFile, &S::put_TLS_CertificateFile>("TLS_CertificateFile", id.Next());
    b.Property<&S::get_TLS_KeyFile, &S::put_TLS_KeyFile>("TLS_KeyFile", id.Next());
    b.Property<&S::get_PlainTextLogin, &S::put_PlainTextLogin>("PlainTextLogin", id.Next());
    b.Property<&S::get_SMTP_StartTLS, &S::put_SMTP_StartTLS>("SMTP_StartTLS", id.Next());
    b.Property<&S::get_SMTPS_Enabled, &S::put_SMTPS_Enabled>("SMTPS_Enabled", id.Next());
    b.Property<&S::get_SMTPS_BindAddress, &S::put_SMTPS_BindAddress>("SMTPS_BindAddress", id.Next());
    b.Property<&S::get_SMTPS_Port, &S::put_SMTPS_Port>("SMTPS_Port", id.Next());
    b.Property<&S::get_Submission_Enabled, &S::put_Submission_Enabled>("Submission_Enabled", id.Next());
    b.Property<&S::get_Submission_BindAddress, &S::put_Submission_BindAddress>("Submission_BindAddress", id.Next());
    b.Property<&S::get_Submission_Port, &S::put_Submission_Port>("Submission_Port", id.Next());
    b.Property<&S::get_POP3_StartTLS, &S::put_POP3_StartTLS>("POP3_StartTLS", id.Next());
    b.Property<&S::get_POP3S_Enabled, &S::put_POP3S_Enabled>("POP3S_Enabled", id.Next());
    b.Property<&S::get_POP3S_BindAddress, &S::put_POP3S_BindAddress>("POP3S_BindAddress", id.Next());
    b.Property<&S::get_POP3S_Port, &S::put_POP3S_Port>("POP3S_Port", id.Next());
    b.Property<&S::get_Gateway_StartTLS, &S::put_Gateway_StartTLS>("Gateway_StartTLS", id.Next());
    b.Property<&S::get_Gateway_MasterSMTPServerRequireTLS, &S::put_Gateway_MasterSMTPServerRequireTLS>("Gateway_MasterSMTPServerRequireTLS", id.Next());
    b.Property<&S::get_Gateway_MasterSMTPServerTLSName, &S::put_Gateway_MasterSMTPServerTLSName>("Gateway_MasterSMTPServerTLSName", id.Next());
    b.Property<&S::get_Gateway_TLSCAFile, &S::put_Gateway_TLSCAFile>("Gateway_TLSCAFile", id.Next());
    return b.Build();
  }();
  return info;
}

// ---- GetInfo / SetInfo ------------------------------------------------------

namespace {
constexpr std::int32_t kMaxSeconds = INT32_MAX / 1000;
}  // namespace

void TServer::GetInfo() {
  // A missing Quorvex.ini reads as empty: every key its default. One that
  // cannot be read (locked past the retries, I/O error) is an error: the
  // object then holds nothing it could write back.
  loadFailed_ = false;
  bool ok[10];
  // One look at the store's folder for all the server's files (most are optional).
  const store::TFolderLookup folder(store::Root());
  auto file = [&folder](const char* name) { return folder.Resolve(name); };
  std::fill(std::begin(ok), std::end(ok), true);
  const TSettingsFile ini = TSettingsFile::Load(file("Quorvex.ini"), &ok[0]);
  if (!ok[0]) {
    loadFailed_ = true;
    ThrowStoreError("服务器设置暂时无法读取, 请稍后再试!");
  }
  for (const TKey& key : Keys()) key.Load(*this, ini);
  if (MessageMaxSize_ < kMessageMaxSizeFloor) MessageMaxSize_ = kMessageMaxSizeFloor;
  // Times in seconds that the service turns into milliseconds must stay
  // inside a 32-bit count of milliseconds.
  for (std::int32_t* seconds : {&SMTPServiceTimeout_, &POP3ServiceTimeout_, &DNSTimeout_,
                                &Gateway_ConnectionTimeout_, &Gateway_PollingInterval_, &Default_IdleTimeout_,
                                &DomainOutPOP3ConnectionTimeout_, &UserOutPOP3ConnectionTimeout_})
    *seconds = std::min(*seconds, kMaxSeconds);

  // The host's DNS servers stand in for a primary server that is not set
  // (whatever UseSystemDNS says).
  if (PrimaryDNS_.empty()) {
    const std::vector<std::string> dns = DnsServers(DnsSource());
    if (!dns.empty()) PrimaryDNS_ = dns[0];
    if (dns.size() > 1) SecondDNS_ = dns[1];
  }

  relayedDomains_ = LoadListFile(file("RelayedDomains.ini"), &ok[1]);
  acceptedDomains_ = LoadListFile(file("AcceptedDomains.ini"), &ok[2]);
  bannedMailboxes_ = LoadListFile(file("BannedMailBoxes.ini"), &ok[3]);
  bannedDomains_ = LoadListFile(file("BannedDomains.ini"), &ok[4]);
  bannedIPAddresses_ = LoadListFile(file("BannedIPAddresses.ini"), &ok[5]);
  trustIPAddresses_ = LoadListFile(file("SmtpTrustIPAddresses.ini"), &ok[6]);
  // Without ServerAdmin.ini the object keeps the administrators it holds.
  const std::string admins = file("ServerAdmin.ini");
  if (folder.MayExist("ServerAdmin.ini") && store::FileExists(admins)) {
    serverAdmins_ = LoadListFile(admins, &ok[7]);
    SortUniqueNoCase(serverAdmins_);
  }
  ArchiveTo_ = LoadTextFile(file("ArchiveTo.ini"), &ok[8]);
  WelcomeBody_ = LoadTextFile(file("WelcomeBody.ini"), &ok[9]);
  for (bool b : ok) {
    if (!b) {
      loadFailed_ = true;
      ThrowStoreError("服务器设置暂时无法读取, 请稍后再试!");
    }
  }
}

void TServer::ThrowStoreError(const std::string& text) const {
  log_.Write(text);
  throw EQuorvexError(text, errc::kStoreUnavailable);
}

// The Server object is bound to the store root itself, so every object may
// write. SetInfo writes what the object holds, lists and texts included: an
// object that never ran GetInfo writes its empty values over the store. Every
// caller in the system runs GetInfo first; that order is the caller's part.
// An object whose GetInfo could not read the store writes nothing; a file
// that cannot be written keeps its old content and the failure is raised.
void TServer::SetInfo() {
  if (loadFailed_) ThrowStoreError("服务器设置暂时无法读取, 请稍后再试!");
  const struct {
    const char* name;
    const std::vector<std::string>* list;
  } lists[] = {{"RelayedDomains.ini", &relayedDomains_},
               {"AcceptedDomains.ini", &acceptedDomains_},
               {"BannedMailBoxes.ini", &bannedMailboxes_},
               {"BannedDomains.ini", &bannedDomains_},
               {"SmtpTrustIPAddresses.ini", &trustIPAddresses_},
               {"BannedIPAddresses.ini", &bannedIPAddresses_},
               {"ServerAdmin.ini", &serverAdmins_}};
  for (const auto& l : lists)
    if (!SaveListFile(ListPath(l.name), *l.list)) ThrowStoreError(std::string("服务器设置保存失败: ") + l.name);
  if (!SaveTextFile(ListPath("ArchiveTo.ini"), ArchiveTo_)) ThrowStoreError("服务器设置保存失败: ArchiveTo.ini");
  if (!SaveTextFile(ListPath("WelcomeBody.ini"), WelcomeBody_))
    ThrowStoreError("服务器设置保存失败: WelcomeBody.ini");

  // Quorvex.ini last, read, changed and written under one lock so that the
  // names this object does not know survive; a file that cannot be read is
  // left as it is rather than replaced by the object's names alone. It holds
  // the master relay password: store mode, nothing for others.
  if (!UpdateSettingsFile(
          store::Path({"Quorvex.ini"}),
          [this](TSettingsFile& ini) {
            for (const TKey& key : Keys()) key.Save(*this, ini);
          },
          store::kFileMode))
    ThrowStoreError("服务器设置保存失败: Quorvex.ini");
}

// ---- Lists ----------------------------------------------------------------------

std::string TServer::get_RelayedDomains() const { return ListToText(relayedDomains_); }
void TServer::put_RelayedDomains(const std::string& value) { relayedDomains_ = SplitLines(value); }

std::string TServer::get_SMTP_Access_AcceptedDomains() const {
  return ListToText(acceptedDomains_);
}
// The accepted-domain list changes only by editing AcceptedDomains.ini.
void TServer::put_SMTP_Access_AcceptedDomains(const std::string&) {}

std::string TServer::get_SMTP_Access_BannedMailboxes() const {
  return ListToText(bannedMailboxes_);
}
void TServer::put_SMTP_Access_BannedMailboxes(const std::string& value) {
  bannedMailboxes_ = SplitLines(value);
}

std::string TServer::get_SMTP_Access_BannedDomains() const { return ListToText(bannedDomains_); }
void TServer::put_SMTP_Access_BannedDomains(const std::string& value) {
  bannedDomains_ = SplitLines(value);
}

std::string TServer::get_TrustIPAddresses() const { return ListToText(trustIPAddresses_); }
void TServer::put_TrustIPAddresses(const std::string& value) {
  trustIPAddresses_ = SplitLines(TrimView(value));
}

std::string TServer::get_SMTP_Access_BannedIPAddresses() const {
  return ListToText(bannedIPAddresses_);
}
void TServer::put_SMTP_Access_BannedIPAddresses(const std::string& value) {
  bannedIPAddresses_ = SplitLines(value);
}

void TServer::EnsureDefaultAdmin() {
  std::string admin = "admin@" + DefaultDomainName_;
  if (ContainsNoCase(serverAdmins_, admin)) return;
  serverAdmins_.push_back(std::move(admin));
  SortUniqueNoCase(serverAdmins_);
}

std::string TServer::get_ServerAdmin() {
  EnsureDefaultAdmin();
  return ListToText(serverAdmins_);
}

void TServer::put_ServerAdmin(const std::string& value) {
  std::vector<std::string> admins = CheckAccountLines(value);  // throws, list unchanged
  SortUniqueNoCase(admins);
  serverAdmins_ = std::move(admins);
  EnsureDefaultAdmin();
}

void TServer::put_ArchiveTo(const std::string& value) {
  ArchiveTo_ = JoinLinesCRLF(CheckAccountLines(value));
}

// ---- Setters with rules ---------------------------------------------------------

void TServer::put_Gateway_DeliverFailedTimeout(std::int32_t value) {
  PutInRange(Gateway_DeliverFailedTimeout_, value, 3600, 864000);
}
void TServer::put_Gateway_Interval_1(std::int32_t value) {
  PutInRange(Gateway_Interval_1_, value, 60, 86400);
}
void TServer::put_Gateway_Interval_2(std::int32_t value) {
  PutInRange(Gateway_Interval_2_, value, 60, 86400);
}
void TServer::put_Gateway_Interval_3(std::int32_t value) {
  PutInRange(Gateway_Interval_3_, value, 60, 86400);
}
void TServer::put_Gateway_Interval_Other(std::int32_t value) {
  PutInRange(Gateway_Interval_Other_, value, 60, 86400);
}
void TServer::put_Gateway_ConnectionTimeout(std::int32_t value) {
  PutInRange(Gateway_ConnectionTimeout_, value, 20, 600);
}
void TServer::put_Gateway_PollingInterval(std::int32_t value) {
  PutInRange(Gateway_PollingInterval_, value, 60, 300);
}

void TServer::put_NewDomainSpaceQuota(double value) {
  if (std::isnan(value)) return;  // no byte count at all: left unchanged
  if (value < 0) {
    NewDomainSpaceQuota_ = -1;
  } else if (value >= 9223372036854775807.0) {
    NewDomainSpaceQuota_ = std::numeric_limits<std::int64_t>::max();
  } else {
    NewDomainSpaceQuota_ = static_cast<std::int64_t>(value);  // toward zero
  }
}

void TServer::put_DomainOutPOP3ConnectionTimeout(std::int32_t value) {
  DomainOutPOP3ConnectionTimeout_ = Clamp(value, 5, 300);
}
void TServer::put_DomainOutPOP3MaxConnectionNum(std::int32_t value) {
  DomainOutPOP3MaxConnectionNum_ = Clamp(value, 1, 200);
}
void TServer::put_DomainOutPOP3Interval(std::int32_t value) {
  DomainOutPOP3Interval_ = Clamp(value, 120, 86400);
}
void TServer::put_UserOutPOP3ConnectionTimeout(std::int32_t value) {
  UserOutPOP3ConnectionTimeout_ = Clamp(value, 5, 300);
}
void TServer::put_UserOutPOP3MaxConnectionNum(std::int32_t value) {
  UserOutPOP3MaxConnectionNum_ = Clamp(value, 1, 200);
}
void TServer::put_UserOutPOP3Interval(std::int32_t value) {
  UserOutPOP3Interval_ = Clamp(value, 120, 86400);
}

// ---- Host and build ---------------------------------------------------------------

TVariant TServer::LocalIPs() const {
  std::string result;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return TVariant(result);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return TVariant(result);
  std::vector<std::string> seen;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    seen.emplace_back(text);
    result += text;
    result += "\r\n";
  }
  freeaddrinfo(list);
  return TVariant(result);
}

std::string TServer::Version() const { return VersionText(); }

TDate TServer::CompileDateTime() const { return TDate{::qv::CompileDateTime()}; }

TRef<TFilter> TServer::get_Filter() const { return MakeRef<TFilter>(store::Path({"Filter.ini"})); }

void TServer::SetDnsSourceForTesting(const std::string& resolvConf) {
  std::lock_guard<std::mutex> lock(gDnsSourceMutex);
  gDnsSource = resolvConf;
}

// ---- Existence --------------------------------------------------------------------

bool TServer::DomainExists(const std::string& dn) const {
  // The empty name asks whether there is a Domains folder at all.
  if (dn.empty()) return store::DirectoryExists(store::Path({"Domains"}));
  if (!store::IsSafePathName(dn)) return false;
  return store::DirectoryExists(store::Path({"Domains", dn}));
}

bool TServer::UserExists(const std::string& aUserName) const {
  return AccountDirectoryExists(aUserName, true);
}

bool TServer::AliasExists(const std::string& aName) const {
  std::string alias, domain;
  if (!SplitStoreAddress(aName, alias, domain, true)) return false;
  return store::FileExists(store::Path({"Domains", domain, "Aliases", alias}));
}

bool TServer::MaillistExists(const std::string& aName) const {
  std::string list, domain;
  if (!SplitStoreAddress(aName, list, domain, true)) return false;
  return store::DirectoryExists(store::Path({"Domains", domain, "Maillists", list}));
}

bool TServer::CheckUserPassword(const std::string& user, const std::string& password) const {
  // Late bound: the User object answers with its own binding errors.
  TRef<TAutoObject> account = CreateObject("Quorvex.User");
  Call(*account, "BindUser", user);
  return Call(*account, "CheckPassword", password).AsBool();
}

// ---- Access questions ---------------------------------------------------------------

bool TServer::IsSMTPBannedIPAddress(const std::string& value) const {
  return MatchesAny(value, bannedIPAddresses_, &PrefixMatch);
}

bool TServer::IsSMTPBannedMailbox(const std::string& value) const {
  return MatchesAny(value, bannedMailboxes_, &MailboxMatch);
}

bool TServer::IsSMTPBannedDomain(const std::string& value) const {
  return MatchesAny(value, bannedDomains_, &SuffixMatch);
}

bool TServer::IsTrustIPAddress(const std::string& value) const {
  return MatchesAny(value, trustIPAddresses_, &PrefixMatch);
}

bool TServer::IsSMTPAcceptedDomain(const std::string&) const { return true; }

std::string TServer::GetTrueDomainName(const std::string&) const { return {}; }

bool TServer::IsServerAdmin(const std::string& aUserName) const {
  return ContainsNoCase(serverAdmins_, aUserName);
}

void TServer::LogEvent(const std::string& msg) const { log_.Write(msg); }

}  // namespace qv

QV_REGISTER_CLASS(qv::TServer, "Server");
