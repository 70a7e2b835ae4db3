// The automation class User (interface IUser): one mail account.
//
// The object holds the account's settings from User.ini, its forwarding,
// auto-reply and signature texts and its personal access lists; it checks and
// changes the password, records web, SMTP and POP3 logins, measures the
// mailbox, keeps the account quota inside the domain's space and decides
// whether a new message still fits.
//
// Binding: an object made by the class factory is unbound (empty names) until
// BindUser; parents that hand out objects bind them with BindTo, which does not
// test that the account exists. Names become path components only when they
// pass the store's path guard; an object whose names fail it, or that is not
// bound, reads defaults and writes nothing anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automation/Dispatch.h"
#include "filters/ucFilter.h"
#include "store/uDateTime.h"
#include "store/uStore.h"

namespace qv {

class TAddressBook;
class TFolders;
class TOutPOP3s;
class TMessage;
class TNSFolder;

class TUser : public TAutoObject {
 public:
  TUser();

  const TInterfaceInfo& Interface() const override;

  // ---- C++ binding for parents (Users, Domain, delivery, services) --------------------
  // Binds to domain/user without testing that the account exists, then runs
  // GetInfo. Names that fail the path guard leave the object bound to no
  // directory: it holds the defaults and writes nothing.
  void BindTo(const std::string& domain, const std::string& user);
  // The account directory, empty when the names do not pass the path guard.
  const std::string& AccountDir() const { return accountDir_; }
  // True after a load that could not read the account's files (locked past the
  // retries, out of descriptors, I/O error). Such an object holds no settings:
  // SetInfo refuses to write, logins and deliveries fail temporarily.
  bool LoadFailed() const { return loadFailed_; }

  // The quota warnings as they are composed: {subject, content}.
  struct TWarning {
    std::string subject;
    std::string content;
  };
  static TWarning MessageCountWarning(std::int32_t maxCount, std::int64_t count);
  static TWarning SpaceWarning(std::int32_t percent, std::int64_t quota, std::int64_t used);

  // ---- IUser, in member-table order ---------------------------------------------------
  std::string get_DomainName() const { return domain_; }
  std::string get_UserName() const { return user_; }
  std::string get_FullName() const { return fullName_; }
  void put_FullName(const std::string& v) { fullName_ = v; }
  bool get_IsServerAdmin() const;
  bool get_IsDomainAdmin() const;
  bool get_Enabled() const { return enabled_; }
  void put_Enabled(bool v) { enabled_ = v; }
  TDate get_CreatedDate() const { return TDate{created_}; }
  TDate get_LastAccessDate() const { return TDate{lastAccessDate_}; }
  void put_LastAccessDate(TDate v) { lastAccessDate_ = v.value; }
  std::int32_t get_LoginTimes() const { return loginTimes_; }
  void put_LoginTimes(std::int32_t v) { loginTimes_ = v; }
  bool get_AutoDeleteMail() const { return autoDeleteMail_; }
  void put_AutoDeleteMail(bool v) { autoDeleteMail_ = v; }
  std::int32_t get_AutoDeleteMailDays() const { return 0; }  // inert
  void put_AutoDeleteMailDays(std::int32_t) {}
  std::string get_Signature() const { return signature_; }
  void put_Signature(const std::string& v) { signature_ = v; }
  bool get_Hide() const { return hide_; }
  void put_Hide(bool v) { hide_ = v; }
  bool get_AllowAutoForward() const { return allowAutoForward_; }
  void put_AllowAutoForward(bool v) { allowAutoForward_ = v; }
  std::string get_ForwardTo() const { return forwardTo_; }
  void put_ForwardTo(const std::string& v) { forwardTo_ = v; }
  bool get_RetainLocalCopy() const { return retainLocalCopy_; }
  void put_RetainLocalCopy(bool v) { retainLocalCopy_ = v; }
  bool get_AllowAutoReply() const { return allowAutoReply_; }
  void put_AllowAutoReply(bool v) { allowAutoReply_ = v; }
  std::string get_ReplyMessage() const { return replyMessage_; }
  void put_ReplyMessage(const std::string& v) { replyMessage_ = v; }
  bool get_AllowAutoRun() const { return allowAutoRun_; }
  void put_AllowAutoRun(bool v) { allowAutoRun_ = v; }
  std::string get_RunCMD() const { return runCmd_; }
  void put_RunCMD(const std::string& v) { runCmd_ = v; }
  bool get_SendRunResponse() const { return sendRunResponse_; }
  void put_SendRunResponse(bool v) { sendRunResponse_ = v; }
  bool get_AddSenderToList() const { return addSenderToList_; }
  void put_AddSenderToList(bool v) { addSenderToList_ = v; }
  std::string get_JoinList() const { return joinList_; }
  void put_JoinList(const std::string& v) { joinList_ = v; }
  bool get_RemoveSenderFromList() const { return removeSenderFromList_; }
  void put_RemoveSenderFromList(bool v) { removeSenderFromList_ = v; }
  std::string get_RemoveList() const { return removeList_; }
  void put_RemoveList(const std::string& v) { removeList_ = v; }
  double get_MailboxQuota() const { return static_cast<double>(spaceQuota_); }
  // The quota setter: keeps the account quota inside the domain's space.
  void put_MailboxQuota(double value);
  std::int32_t get_MailNumQuota() const { return mailNumQuota_; }
  void put_MailNumQuota(std::int32_t v) { mailNumQuota_ = v; }
  bool get_AllowPOP3() const { return allowPOP3_; }
  void put_AllowPOP3(bool v) { allowPOP3_ = v; }
  bool get_AllowSMTP() const { return allowSMTP_; }
  void put_AllowSMTP(bool v) { allowSMTP_ = v; }
  bool get_AllowWeb() const { return allowWeb_; }
  void put_AllowWeb(bool v) { allowWeb_ = v; }
  bool get_AllowSend() const { return allowSend_; }
  void put_AllowSend(bool v) { allowSend_ = v; }
  std::int32_t get_AddressBookList() const { return 0; }  // inert
  void put_AddressBookList(std::int32_t) {}
  bool get_AllowOutPOP3() const { return allowOutPOP3_; }
  void put_AllowOutPOP3(bool v) { allowOutPOP3_ = v; }
  std::int32_t get_OutPOP3List() const { return 0; }  // inert
  void put_OutPOP3List(std::int32_t) {}
  bool CheckPassword(const std::string& ps) const;
  // The password as received from a mail client (GBK or UTF-8 bytes).
  bool CheckWirePassword(const std::string& bytes) const;
  bool Rename(const std::string&) { return false; }  // inert: the account keeps its name
  void GetInfo();
  void SetInfo();
  std::string get_LastAccessIP() const { return lastAccessIP_; }
  void put_LastAccessIP(const std::string& v) { lastAccessIP_ = v; }
  void BindUser(const std::string& aUser);
  void ChangePassword(const std::string& value);
  std::string get_Comment() const { return comment_; }
  void put_Comment(const std::string& v) { comment_ = v; }
  bool Login(const std::string& password);
  void Logout(const TVariant& method);
  void LogEvent(const std::string& msg) const;
  std::string MessageLoad(const std::string& mailFolder, const std::string& mailId) const;
  std::string MessageList(const std::string& mailFolder) const;
  bool MessageDelete(const std::string& mailFolder, const std::string& mailId);
  std::int32_t MessageSize(const std::string& mailFolder, const std::string& mailId) const;
  // The message files of a folder with their sizes, sorted by name, in one
  // pass over the folder (what a POP3 session lists).
  std::vector<store::FileEntry> MessageFiles(const std::string& mailFolder) const;
  // The account's mailbox folder (".../Mail"), "" when unbound.
  std::string MailboxDir() const;
  // Mail/<folder> of the account, "" when refused.
  std::string MailFolderPath(const std::string& folder) const;
  std::string get_Language() const { return language_; }
  void put_Language(const std::string& v) { language_ = v; }
  std::string get_PasswordTipQuestion() const { return tipQuestion_; }
  void put_PasswordTipQuestion(const std::string& v) { tipQuestion_ = v; }
  std::string get_PasswordTipAnswer() const { return tipAnswer_; }
  void put_PasswordTipAnswer(const std::string& v) { tipAnswer_ = v; }
  bool get_AllowSignature() const { return allowSignature_; }
  void put_AllowSignature(bool v) { allowSignature_ = v; }
  std::int32_t get_Display_LinesPerPage() const { return linesPerPage_; }
  void put_Display_LinesPerPage(std::int32_t v) { linesPerPage_ = v; }
  std::int32_t get_WhenQuotaOut() const { return whenQuotaOut_; }
  void put_WhenQuotaOut(std::int32_t v) { whenQuotaOut_ = v; }
  std::int32_t get_QuotaWarning() const { return quotaWarning_; }
  void put_QuotaWarning(std::int32_t v) { quotaWarning_ = v; }
  bool get_ClearTrashWhenLogout() const { return clearTrashWhenLogout_; }
  void put_ClearTrashWhenLogout(bool v) { clearTrashWhenLogout_ = v; }
  bool get_SaveSentMessage() const { return saveSentMessage_; }
  void put_SaveSentMessage(bool v) { saveSentMessage_ = v; }
  std::string get_CustomProperty(const std::string& name) const;
  void put_CustomProperty(const std::string& name, const std::string& value);
  std::int32_t get_CustomPropertyDisplay() const { return 0; }  // inert
  void put_CustomPropertyDisplay(std::int32_t) {}
  // The ten Prune_ members are inert.
  bool get_Prune_Enable() const { return false; }
  void put_Prune_Enable(bool) {}
  bool get_Prune_UseDomainSetting() const { return false; }
  void put_Prune_UseDomainSetting(bool) {}
  bool get_Prune_Delete_AccountInactiveDays_Enable() const { return false; }
  void put_Prune_Delete_AccountInactiveDays_Enable(bool) {}
  std::int32_t get_Prune_Delete_AccountInactiveDays() const { return 0; }
  void put_Prune_Delete_AccountInactiveDays(std::int32_t) {}
  bool get_Prune_Delete_MessageOldDays_Enable() const { return false; }
  void put_Prune_Delete_MessageOldDays_Enable(bool) {}
  std::int32_t get_Prune_Delete_MessageOldDays() const { return 0; }
  void put_Prune_Delete_MessageOldDays(std::int32_t) {}
  bool get_Prune_Delete_TrashMessageOldDays_Enable() const { return false; }
  void put_Prune_Delete_TrashMessageOldDays_Enable(bool) {}
  std::int32_t get_Prune_Delete_TrashMessageOldDays() const { return 0; }
  void put_Prune_Delete_TrashMessageOldDays(std::int32_t) {}
  bool get_Prune_Disable_SendmailCount_Enable() const { return false; }
  void put_Prune_Disable_SendmailCount_Enable(bool) {}
  std::int32_t get_Prune_Disable_SendmailCount() const { return 0; }
  void put_Prune_Disable_SendmailCount(std::int32_t) {}
  double get_UsedSpace();
  std::int32_t get_MessageCount();
  std::int32_t get_UnreadMessageCount();
  TDate get_LastLogin() const;
  TDate get_LastWebLogin() const;
  // A new Filter over the account's rules file (Filter.ini in its directory).
  TRef<TFilter> get_Filter() const;
  bool IsBannedIPAddress(const std::string& aName) const;
  bool IsBannedDomain(const std::string& aName) const;
  bool IsBannedMailbox(const std::string& aName) const;
  std::string get_BannedIPAddresses() const;
  void put_BannedIPAddresses(const std::string& v);
  std::string get_BannedMailboxes() const;
  void put_BannedMailboxes(const std::string& v);
  std::string get_BannedDomains() const;
  void put_BannedDomains(const std::string& v);
  bool get_ShowBanFunc() const { return showBanFunc_; }
  void put_ShowBanFunc(bool v) { showBanFunc_ = v; }
  bool CheckQuota(std::int32_t newMessageSize);
  // Files a message into this account (rules, auto-reply, auto-forward, quota).
  // Defined with the delivery engine, in core/uDelivery.cpp.
  bool DeliverMail(const TRef<TMessage>& messageInfo, const std::string& toFolder, bool noFilter,
                   std::int32_t forwardCount, std::int32_t& errNo, std::string& errMsg);
  TDate get_LastSMTPLogin() const;
  void put_LastSMTPLogin(TDate ignored);
  TDate get_LastPOP3Login() const;
  void put_LastPOP3Login(TDate ignored);
  TDate get_Birth() const { return TDate{birth_}; }
  void put_Birth(TDate v) { birth_ = v.value; }
  std::string get_PersonalID() const { return personalID_; }
  void put_PersonalID(const std::string& v) { personalID_ = v; }
  std::string get_ConnectAddress() const { return connectAddress_; }
  void put_ConnectAddress(const std::string& v) { connectAddress_ = v; }
  std::string get_Zip() const { return zip_; }
  void put_Zip(const std::string& v) { zip_ = v; }
  double get_MessagesUsedSpace();
  double get_NetStorageUsedSpace();
  // Creates the account's NetStorage directory when missing, then the
  // network-storage folder for a "/" path in it.
  TRef<TNSFolder> GetNSFolder(const std::string& folderName);
  std::string get_AttachmentTempPath() const;
  // The account's mailbox folders (Mail is created when the account exists).
  TRef<TFolders> get_Folders() const;
  // The account's personal address book (Address.ini) and external POP3
  // accounts (OutPOP3List.ini); bound to no file when the names fail the path guard.
  TRef<TAddressBook> get_AddressBook() const;
  TRef<TOutPOP3s> GetOutPOP3List() const;
  std::int32_t get_Group() const { return 0; }  // inert
  void put_Group(std::int32_t) {}
  bool get_UseRTE() const { return useRTE_; }
  void put_UseRTE(bool v) { useRTE_ = v; }

 private:
  struct TSettingKey;
  static const std::vector<TSettingKey>& SettingKeys();

  void ResetToDefaults();
  // Raises the error of an account whose files could not be read.
  [[noreturn]] void ThrowUnreadable() const;
  // Raises the error of a settings file that could not be written.
  [[noreturn]] void ThrowUnwritable(const std::string& file) const;
  // Points the object at domain/user; the account directory only when both
  // names pass the path guard.
  void TakeNames(const std::string& domain, const std::string& user);
  // True when the object may write into its account directory: bound to safe
  // names and the directory exists.
  bool CanWrite() const;
  std::string AccountFile(std::string_view name) const;
  std::string LogTag() const;
  void EnsureMailboxMeasured();
  // Deletes every file directly in Mail/<folder>; subdirectories stay.
  void EmptyMailFolder(std::string_view folder);
  TDateTime StatisticsDate(std::string_view key) const;
  void StampStatistics(std::string_view key);
  // The account quotas of the domain's other accounts, from their User.ini.
  std::int64_t OtherAccountsQuota() const;
  // The one place where a quota warning leaves the object. The warning mail
  // is composed and sent by the mail composition (NewMail.QuickSend) once it
  // exists; until then only the log line below is written.
  void SendQuotaWarning(const TWarning& warning) const;

  std::string domain_;
  std::string user_;
  std::string accountDir_;  // empty: unbound or names refused by the path guard
  bool loadFailed_ = false;  // the last GetInfo could not read the account

  // User.ini
  std::string password_;  // the digest, never the password
  std::string fullName_;
  bool enabled_ = true;
  TDateTime created_ = 0;
  TDateTime lastAccessDate_ = 0;
  std::string lastAccessIP_;
  std::int32_t loginTimes_ = 0;
  bool autoDeleteMail_ = true;
  std::int32_t autoDeleteMailDays_ = 0;  // loaded and written back unchanged
  bool hide_ = true;
  bool allowAutoForward_ = false;
  bool retainLocalCopy_ = true;
  bool allowAutoReply_ = false;
  bool allowAutoRun_ = false;
  std::string runCmd_;
  bool sendRunResponse_ = false;
  bool addSenderToList_ = false;
  std::string joinList_;
  bool removeSenderFromList_ = false;
  std::string removeList_;
  std::int64_t spaceQuota_ = 0;
  std::int32_t mailNumQuota_ = 0;
  bool allowPOP3_ = true;
  bool allowSMTP_ = true;
  bool allowWeb_ = true;
  bool allowSend_ = true;
  bool allowOutPOP3_ = true;
  std::string comment_;
  std::string language_;
  std::string tipQuestion_;
  std::string tipAnswer_;
  TDateTime birth_ = 0;
  std::string personalID_;
  std::string connectAddress_;
  std::string zip_;
  bool allowSignature_ = false;
  std::int32_t linesPerPage_ = 20;
  std::int32_t whenQuotaOut_ = 3;
  std::int32_t quotaWarning_ = 100;
  bool clearTrashWhenLogout_ = false;
  bool saveSentMessage_ = true;
  bool showBanFunc_ = false;
  bool useRTE_ = true;

  // Texts and lists of the account directory.
  std::string forwardTo_;
  std::string replyMessage_;
  std::string signature_;
  std::vector<std::string> bannedIPs_;  // sorted without regard to case
  std::vector<std::string> bannedDomains_;
  std::vector<std::string> bannedMailboxes_;

  // Measurement cache, cleared by GetInfo.
  bool mailMeasured_ = false;
  std::int64_t mailFiles_ = 0;
  std::int64_t mailUnread_ = 0;
  std::int64_t mailBytes_ = 0;
  bool netStorageMeasured_ = false;
  std::int64_t netStorageBytes_ = 0;
};

}  // namespace qv
