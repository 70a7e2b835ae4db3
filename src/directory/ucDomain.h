// The automation class Domain (interface IDomain): one mail domain of the
// store, Domains/<name>/ under the store root.
//
// The object holds the settings of Domain.ini, the domain's access lists,
// reserved names, alias domain names, catch-all recipients, administrators and
// welcome text. GetInfo loads them, SetInfo writes them back; the setters
// change only the held copy. Signature, UserCount and the existence tests go
// to the files at each call.
//
// Binding. An object made by the class factory is unbound: its settings are
// zero / false / empty and it touches no file. BindDomain (or put DomainName)
// binds it to an existing domain and loads it; a name that is not a single
// safe path component never exists. Parents that hand out domain objects use
// BindTo. While unbound, the members that write (SetInfo, put Signature,
// LogEvent) and GetInfo raise "域 [] 不存在!"; the queries answer as for a
// missing domain (false, 0, empty).
//
// C++ callers (delivery, the SMTP receiver, the collections) use the public
// member functions directly; they are the same functions the member table
// binds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "filters/ucFilter.h"
#include "store/uDateTime.h"

namespace qv {

class TMessage;

class TAliases;
class TMaillists;
class TUsers;
class TAddressBook;
class TOutPOP3s;

class TDomain : public TAutoObject {
 public:
  TDomain() = default;

  const TInterfaceInfo& Interface() const override;

  // ---- C++ side -----------------------------------------------------------

  // Binds to `domain` without testing that its directory exists (for parents
  // that just listed or created it) and loads it. The name must still pass the
  // path guard, else "域 [%s] 不存在!".
  void BindTo(const std::string& domain);
  bool IsBound() const { return !domainDir_.empty(); }
  // True after a GetInfo that could not read the domain's files; SetInfo then
  // refuses to write and deliveries to the domain fail temporarily.
  bool LoadFailed() const { return loadFailed_; }
  // The name rule of account existence and delivery alike.
  static bool IsAccountName(const std::string& name);
  // The resolved domain directory; empty while unbound.
  const std::string& DomainDir() const { return domainDir_; }

  // ---- IDomain ------------------------------------------------------------

  std::string get_DomainName() const { return domainName_; }
  void put_DomainName(const std::string& value);

  std::string get_DomainAliases() const;
  void put_DomainAliases(const std::string& value);
  bool get_Enabled() const { return enabled_; }
  void put_Enabled(bool v) { enabled_ = v; }
  std::string get_HELO() const { return helo_; }
  void put_HELO(const std::string& v) { helo_ = v; }
  std::string get_DomainRootPath() const { return domainRootPath_; }
  void put_DomainRootPath(const std::string& value);  // accepted and ignored

  bool get_AllowSMTPSendMail() const { return allowSMTPSendMail_; }
  void put_AllowSMTPSendMail(bool v) { allowSMTPSendMail_ = v; }
  bool get_AllowPOP3Access() const { return allowPOP3Access_; }
  void put_AllowPOP3Access(bool v) { allowPOP3Access_ = v; }
  bool get_AllowDomainAdminWeb() const { return allowDomainAdminWeb_; }
  void put_AllowDomainAdminWeb(bool v) { allowDomainAdminWeb_ = v; }
  bool get_LoginPOP3BeforeSMTP() const { return loginPOP3BeforeSMTP_; }
  void put_LoginPOP3BeforeSMTP(bool v) { loginPOP3BeforeSMTP_ = v; }
  bool get_AcceptUnknownMail() const { return acceptUnknownMail_; }
  void put_AcceptUnknownMail(bool v) { acceptUnknownMail_ = v; }

  std::string get_UnknownMailTo() const;
  void put_UnknownMailTo(const std::string& value);
  std::string get_BannedIPAddresses() const;
  void put_BannedIPAddresses(const std::string& value);
  std::string get_BannedDomains() const;
  void put_BannedDomains(const std::string& value);

  bool get_AllowWebSignupAccount() const { return allowWebSignupAccount_; }
  void put_AllowWebSignupAccount(bool v) { allowWebSignupAccount_ = v; }
  bool get_AllowWelcome() const { return allowWelcome_; }
  void put_AllowWelcome(bool v) { allowWelcome_ = v; }
  bool get_UseInternalWelcome() const { return useInternalWelcome_; }
  void put_UseInternalWelcome(bool v) { useInternalWelcome_ = v; }
  std::string get_OutWelcomeFileName() const { return outWelcomeFileName_; }
  void put_OutWelcomeFileName(const std::string& v) { outWelcomeFileName_ = v; }
  std::string get_WelcomeSubject() const { return welcomeSubject_; }
  void put_WelcomeSubject(const std::string& v) { welcomeSubject_ = v; }
  std::string get_WelcomeBody() const { return welcomeBody_; }
  void put_WelcomeBody(const std::string& v) { welcomeBody_ = v; }

  std::string get_ReservedNames() const;
  void put_ReservedNames(const std::string& value);
  std::string get_BannedMailboxes() const;
  void put_BannedMailboxes(const std::string& value);

  void GetInfo();
  void SetInfo();

  TDate get_CreatedDate() const { return TDate{createdDate_}; }
  std::int32_t get_MaxUserNum() const { return maxUserNum_; }
  void put_MaxUserNum(std::int32_t v) { maxUserNum_ = v; }
  std::int32_t get_UserCount() const;
  double get_UsedSpace() const { return static_cast<double>(usedSpace_); }
  double get_AllocatedSpace() const { return static_cast<double>(allocatedSpace_); }
  double get_SpaceQuota() const { return static_cast<double>(spaceQuota_); }
  void put_SpaceQuota(double value);
  double get_WebNewUserSpaceQuota() const { return webNewUserSpaceQuota_; }
  void put_WebNewUserSpaceQuota(double value);
  std::int32_t get_WebNewUserMailNumQuota() const { return webNewUserMailNumQuota_; }
  void put_WebNewUserMailNumQuota(std::int32_t v) { webNewUserMailNumQuota_ = v; }

  void LogEvent(const std::string& msg);
  // Delivery to the name `userName` of this domain: account, alias, catch-all.
  // Defined with the delivery engine, in core/uDelivery.cpp.
  bool DeliverMail(const std::string& userName, const TRef<TMessage>& messageInfo, bool noFilter,
                   std::int32_t forwardCount, std::int32_t& errNo, std::string& errMsg);

  bool UserExists(const std::string& userName) const;
  // New collections bound to this domain (empty and unbound while the domain is).
  TRef<TAliases> Aliases() const;
  // A new Users collection bound to this domain (empty while unbound).
  TRef<TUsers> get_Users() const;
  TRef<TMaillists> Maillists() const;
  // The domain's shared address book (Address.ini) and external POP3 accounts
  // (OutPOP3List.ini); unbound and writing nothing while the domain is.
  TRef<TAddressBook> get_AddressBook() const;
  TRef<TOutPOP3s> GetOutPOP3List() const;
  bool AliasExists(const std::string& aliasName) const;
  bool MaillistExists(const std::string& maillistName) const;

  bool get_Prune_ExpireDate_Enable() const { return pruneExpireDateEnable_; }
  void put_Prune_ExpireDate_Enable(bool v) { pruneExpireDateEnable_ = v; }
  std::int32_t get_Prune_ExpireDate() const { return pruneExpireDate_; }
  void put_Prune_ExpireDate(std::int32_t v) { pruneExpireDate_ = v; }
  bool get_AllowSignature() const { return allowSignature_; }
  void put_AllowSignature(bool v) { allowSignature_ = v; }
  std::string get_Signature() const;
  void put_Signature(const std::string& value);
  bool get_Prune_DeleteUser_NologinExpireDays_Enable() const { return pruneNologinEnable_; }
  void put_Prune_DeleteUser_NologinExpireDays_Enable(bool v) { pruneNologinEnable_ = v; }
  std::int32_t get_Prune_DeleteUser_NologinExpireDays() const { return pruneNologinDays_; }
  void put_Prune_DeleteUser_NologinExpireDays(std::int32_t v) { pruneNologinDays_ = v; }

  // Reading adds "admin" to the held list when it is missing.
  std::string get_DomainAdmin();
  void put_DomainAdmin(const std::string& value);
  bool IsDomainAdmin(const std::string& userName) const;
  // A new Filter over the domain's rules file (Filter.ini in its directory).
  TRef<TFilter> get_Filter() const;
  bool NameExists(const std::string& name) const;
  bool IsReservedName(const std::string& name) const;
  bool IsBannedIPAddress(const std::string& candidate) const;
  bool IsBannedDomain(const std::string& candidate) const;
  bool IsBannedMailbox(const std::string& candidate) const;
  void BindDomain(const std::string& domainName);

  double get_NewUserSpaceQuota() const { return static_cast<double>(newUserSpaceQuota_); }
  void put_NewUserSpaceQuota(double value);
  std::int32_t get_NewUserMessageNumQuota() const { return newUserMessageNumQuota_; }
  void put_NewUserMessageNumQuota(std::int32_t v) { newUserMessageNumQuota_ = v; }
  std::string get_PostofficeName() const { return postofficeName_; }
  void put_PostofficeName(const std::string& v) { postofficeName_ = v; }
  std::string get_PostofficeAdministratorName() const { return postofficeAdministratorName_; }
  void put_PostofficeAdministratorName(const std::string& v) { postofficeAdministratorName_ = v; }
  std::string get_PostofficeAdministratorEmail() const { return postofficeAdministratorEmail_; }
  void put_PostofficeAdministratorEmail(const std::string& v) {
    postofficeAdministratorEmail_ = v;
  }
  std::string get_PostofficeLogoImageURL() const { return postofficeLogoImageURL_; }
  void put_PostofficeLogoImageURL(const std::string& v) { postofficeLogoImageURL_ = v; }
  bool get_AllowForward() const { return allowForward_; }
  void put_AllowForward(bool v) { allowForward_ = v; }
  bool get_AllowAutoDispositionNotification() const { return allowAutoDisposition_; }
  void put_AllowAutoDispositionNotification(bool v) { allowAutoDisposition_ = v; }
  bool get_NewUserEnabled() const { return newUserEnabled_; }
  void put_NewUserEnabled(bool v) { newUserEnabled_ = v; }
  bool get_NewUserAllowPOP3() const { return newUserAllowPOP3_; }
  void put_NewUserAllowPOP3(bool v) { newUserAllowPOP3_ = v; }
  bool get_NewUserAllowSMTP() const { return newUserAllowSMTP_; }
  void put_NewUserAllowSMTP(bool v) { newUserAllowSMTP_ = v; }
  bool get_NewUserAllowWeb() const { return newUserAllowWeb_; }
  void put_NewUserAllowWeb(bool v) { newUserAllowWeb_ = v; }
  bool get_NewUserAllowSend() const { return newUserAllowSend_; }
  void put_NewUserAllowSend(bool v) { newUserAllowSend_ = v; }
  std::int32_t get_NewUserGroup() const { return newUserGroup_; }
  void put_NewUserGroup(std::int32_t v) { newUserGroup_ = v; }

 private:
  using TList = std::vector<std::string>;

  [[noreturn]] void ThrowNotBound() const;
  void RequireBound() const;
  [[noreturn]] void ThrowStoreError(const std::string& what) const;
  // domainDir_ + '/' + name, resolved without regard to case.
  std::string FilePath(const std::string& name) const;
  // True when `name` may be joined into a path below the domain directory.
  static bool IsUsableName(const std::string& name);
  bool EntryIsDirectory(const char* folder, const std::string& name) const;
  bool EntryIsFile(const char* folder, const std::string& name) const;

  // The table of Domain.ini keys (in the .cpp) points at the members below.
  friend struct TDomainKeys;

  std::string domainName_;
  std::string domainDir_;
  bool loadFailed_ = false;

  // Settings of Domain.ini (zero / false / empty until loaded).
  bool enabled_ = false;
  std::string helo_;
  std::string domainRootPath_;
  bool allowSMTPSendMail_ = false;
  bool allowPOP3Access_ = false;
  bool allowDomainAdminWeb_ = false;
  bool allowWebSignupAccount_ = false;
  bool loginPOP3BeforeSMTP_ = false;
  bool acceptUnknownMail_ = false;
  bool allowForward_ = false;
  bool allowWelcome_ = false;
  std::string welcomeSubject_;
  bool useInternalWelcome_ = false;
  std::int32_t webNewUserMailNumQuota_ = 0;
  std::int64_t webNewUserSpaceQuota_ = 0;
  std::string outWelcomeFileName_;
  bool newUserEnabled_ = false;
  bool newUserAllowPOP3_ = false;
  bool newUserAllowSMTP_ = false;
  bool newUserAllowWeb_ = false;
  bool newUserAllowSend_ = false;
  std::int32_t newUserGroup_ = 0;
  std::int32_t newUserMessageNumQuota_ = 0;
  std::int64_t newUserSpaceQuota_ = 0;
  TDateTime createdDate_ = 0;
  std::int32_t maxUserNum_ = 0;
  std::int64_t spaceQuota_ = 0;
  std::int64_t usedSpace_ = 0;  // read as 64 bits: a larger value is shown as it is
  std::int64_t allocatedSpace_ = 0;
  bool allowSignature_ = false;
  bool pruneExpireDateEnable_ = false;
  std::int32_t pruneExpireDate_ = 0;
  bool pruneNologinEnable_ = false;
  std::int32_t pruneNologinDays_ = 0;
  std::string postofficeName_;
  std::string postofficeAdministratorName_;
  std::string postofficeAdministratorEmail_;
  std::string postofficeLogoImageURL_;
  bool allowAutoDisposition_ = false;

  // Lists and texts.
  TList bannedIPAddresses_;
  TList bannedDomains_;
  TList bannedMailboxes_;
  TList reservedNames_;
  TList domainAliases_;
  TList unknownMailTo_;
  bool unknownMailToSorted_ = true;  // cleared for good by put UnknownMailTo
  TList domainAdmin_;
  std::string welcomeBody_;
};

}  // namespace qv
