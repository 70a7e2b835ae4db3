/*
 * Maps one mail account, stored as a directory under Domains/<domain>/Users/<user>, onto an
 * automation object. BindTo or BindUser set the names through TakeNames and then call GetInfo,
 * which loads User.ini through the SettingKeys table plus six side files into fields. Setters
 * change only those fields until SetInfo writes them back. A failed load sets loadFailed_ so that
 * SetInfo refuses to write. Mailbox and net-storage sizes are measured lazily and cached until the
 * next reset, and quota changes consult the domain's Domain.ini and the quotas of the domain's
 * other accounts.
 */
#include "directory/ucUser.h"
#include "messages/ucMessage.h"
#include "messages/ucNewMail.h"
#include "messages/ucFolders.h"
#include "directory/ucAddressBook.h"
#include "directory/ucOutPOP3s.h"
#include "web/ucNetStorage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "automation/Registry.h"
#include "automation/WebHost.h"
#include "store/uCommon.h"
#include "store/uFunction.h"
#include "store/uPassword.h"
#include "store/uSettings.h"
#include "store/uMailbox.h"
#include "store/uStore.h"
#include "store/ucLog.h"

namespace qv {

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// On overflow, the sign of b picks the bound. For example, kInt64Max + 1 gives kInt64Max, and the
// minimum plus -1 gives the minimum.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? kInt64Max : std::numeric_limits<std::int64_t>::min();
  return r;
}

// The older `MailboxQuota` key holds MiB.
std::int64_t MiBQuota(std::int64_t mib) {
  // A negative count stays negative after scaling: -1 becomes -1048576. An overflowing count is
  // pinned to the bound that matches its sign.
  std::int64_t r;
  if (__builtin_mul_overflow(mib, kMiB, &r))
    return mib > 0 ? kInt64Max : std::numeric_limits<std::int64_t>::min();
  return r;
}

// The quota an account's User.ini holds: `SpaceQuota`, or the older
// `MailboxQuota` in MiB when `SpaceQuota` is 0 or absent.
std::int64_t StoredQuota(const TSettingsFile& ini) {
  // With SpaceQuota absent and MailboxQuota=10, this returns 10485760. With both keys absent, it
  // returns 0.
  std::int64_t q = ini.GetInt64("SpaceQuota", 0);
  if (q == 0) q = MiBQuota(ini.GetInt64("MailboxQuota", 0));
  return q;
}

// A value truncated toward zero into the 64-bit range.
std::int64_t TruncToInt64(long double x) {
  // Values beyond the range are pinned to its ends, so 1e30 gives kInt64Max. Inside the range the
  // cast drops the fraction: 12.9 gives 12 and -12.9 gives -12. NaN passes both tests, so callers
  // reject it first, as put_MailboxQuota does.
  if (x >= static_cast<long double>(kInt64Max)) return kInt64Max;
  if (x <= static_cast<long double>(std::numeric_limits<std::int64_t>::min()))
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Example: a 3e9-byte file size is reported as 2147483647.
std::int32_t ClampToInt32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Blanks and control characters at both ends go.
std::string TrimBlanks(std::string_view s) {
  // Every byte up to 32 counts as a blank here, which covers space, tab, CR and LF. An all-blank
  // input yields an empty string, and blanks inside the text are kept.
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx). For example, "aé" is 3 bytes
// and counts as 2.
std::size_t CharCount(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// ---- Sorted lists: ascending without regard to case, no duplicates --------------------

void SortedAdd(std::vector<std::string>& list, const std::string& entry) {
  // Requires the list to be sorted by folded case already, because lower_bound relies on it. An
  // entry equal to an existing one apart from case is dropped, so the first spelling wins: adding
  // "Spam.com" after "spam.com" changes nothing.
  const std::string key = store::FoldCase(entry);
  auto it = std::lower_bound(
      list.begin(), list.end(), key,
      [](const std::string& a, const std::string& k) { return store::FoldCase(a) < k; });
  if (it != list.end() && store::FoldCase(*it) == key) return;
  list.insert(it, entry);
}

// Builds the list one insertion at a time, so the input order only decides which spelling of a
// case-duplicate survives.
std::vector<std::string> SortedFromLines(const std::vector<std::string>& lines) {
  std::vector<std::string> list;
  for (const std::string& l : lines) SortedAdd(list, l);
  return list;
}

// A CustomProperty name must fit a settings-file key.
bool IsPropertyName(std::string_view name) {
  // Rejects an empty name, and any name containing '=', CR or LF. Such a name could not round-trip
  // as a key=value line.
  return !name.empty() && name.find_first_of("=\r\n") == std::string_view::npos;
}

}  // namespace

// ---- The keys of User.ini, in the order SetInfo writes them ---------------------------

struct TUser::TSettingKey {
  using Field = std::variant<std::string TUser::*, bool TUser::*, std::int32_t TUser::*,
                             std::int64_t TUser::*, TDateTime TUser::*>;
  // Key name in User.ini.
  std::string_view key;
  // Pointer to the member that receives the value; its alternative decides which typed getter and
  // setter GetInfo and SetInfo use.
  Field field;
  double def = 0;  // default of a boolean, integer or date key (strings: empty)
};

// The vector is built once on first use and shared by ResetToDefaults, GetInfo and SetInfo. Two
// entries are overridden after the table loop in GetInfo: FullName falls back to the user name,
// and SpaceQuota falls back to MailboxQuota.
const std::vector<TUser::TSettingKey>& TUser::SettingKeys() {
  static const std::vector<TSettingKey> keys = {
      {"Password", &TUser::password_},
      {"FullName", &TUser::fullName_},  // default: the user name
      {"Enabled", &TUser::enabled_, 1},
      {"CreatedDate", &TUser::created_},
      {"LastAccessDate", &TUser::lastAccessDate_},
      {"LastAccessIP", &TUser::lastAccessIP_},
      {"LoginTimes", &TUser::loginTimes_},
      {"AutoDeleteMail", &TUser::autoDeleteMail_, 1},
      {"AutoDeleteMailDays", &TUser::autoDeleteMailDays_},
      {"Hide", &TUser::hide_, 1},
      {"AllowAutoForward", &TUser::allowAutoForward_},
      {"RetainLocalCopy", &TUser::retainLocalCopy_, 1},
      {"AllowAutoReply", &TUser::allowAutoReply_},
      {"AllowAutoRun", &TUser::allowAutoRun_},
      {"RunCMD", &TUser::runCmd_},
      {"SendRunResponse", &TUser::sendRunResponse_},
      {"AddSenderToList", &TUser::addSenderToList_},
      {"JoinList", &TUser::joinList_},
      {"RemoveSenderFromList", &TUser::removeSenderFromList_},
      {"RemoveList", &TUser::removeList_},
      {"SpaceQuota", &TUser::spaceQuota_},  // read with the older MailboxQuota
      {"MailNumQuota", &TUser::mailNumQuota_},
      {"AllowPOP3", &TUser::allowPOP3_, 1},
      {"AllowSMTP", &TUser::allowSMTP_, 1},
      {"AllowWeb", &TUser::allowWeb_, 1},
      {"AllowSend", &TUser::allowSend_, 1},
      {"AllowOutPOP3", &TUser::allowOutPOP3_, 1},
      {"FComment", &TUser::comment_},
      {"Language", &TUser::language_},
      {"GetPasswordQuestion", &TUser::tipQuestion_},
      {"GetPasswordAnswer", &TUser::tipAnswer_},
      {"Birth", &TUser::birth_},
      {"PersonalID", &TUser::personalID_},
      {"ConnectAddress", &TUser::connectAddress_},
      {"Zip", &TUser::zip_},
      {"AllowSignature", &TUser::allowSignature_},
      {"DisplayLinesPerPage", &TUser::linesPerPage_, 20},
      {"WhenQuotaOut", &TUser::whenQuotaOut_, 3},
      {"QuotaWarning", &TUser::quotaWarning_, 100},
      {"ClearTrashWhenLogout", &TUser::clearTrashWhenLogout_},
      {"SaveSentMessage", &TUser::saveSentMessage_, 1},
      {"ShowBanFunc", &TUser::showBanFunc_},
      {"UseRTE", &TUser::useRTE_, 1},
  };
  return keys;
}

// ---- Member table ---------------------------------------------------------------------
// Dispatch ids follow the positions of the type library, so members added
// later (marked below) take their own ids without moving the others.

const TInterfaceInfo& TUser::Interface() const {
  // Built once, on the first call. Each name is bound to a getter, a getter/setter pair or a
  // method together with its fixed id. Logout's only parameter carries a TVariant default, and
  // CustomProperty is an indexed property that takes PropertyName.
  static const TInterfaceInfo info =
      TInterfaceBuilder<TUser>("IUser", "{F2FF397D-8EBA-4D2E-BE87-C3905C128F77}")
          .Get<&TUser::get_DomainName>("DomainName", 1)
          .Get<&TUser::get_UserName>("UserName", 2)
          .Property<&TUser::get_FullName, &TUser::put_FullName>("FullName", 3)
          .Get<&TUser::get_IsServerAdmin>("IsServerAdmin", 4)
          .Get<&TUser::get_IsDomainAdmin>("IsDomainAdmin", 5)
          .Property<&TUser::get_Enabled, &TUser::put_Enabled>("Enabled", 6)
          .Get<&TUser::get_CreatedDate>("CreatedDate", 7)
          .Property<&TUser::get_LastAccessDate, &TUser::put_LastAccessDate>("LastAccessDate", 8)
          .Property<&TUser::get_LoginTimes, &TUser::put_LoginTimes>("LoginTimes", 9)
          .Property<&TUser::get_AutoDeleteMail, &TUser::put_AutoDeleteMail>("AutoDeleteMail", 10)
          .Property<&TUser::get_AutoDeleteMailDays, &TUser::put_AutoDeleteMailDays>(
              "AutoDeleteMailDays", 11)
          .Property<&TUser::get_Signature, &TUser::put_Signature>("Signature", 12)
          .Property<&TUser::get_Hide, &TUser::put_Hide>("Hide", 13)
          .Property<&TUser::get_AllowAutoForward, &TUser::put_AllowAutoForward>("AllowAutoForward",
                                                                                14)
          .Property<&TUser::get_ForwardTo, &TUser::put_ForwardTo>("ForwardTo", 15)
          .Property<&TUser::get_RetainLocalCopy, &TUser::put_RetainLocalCopy>("RetainLocalCopy", 16)
          .Property<&TUser::get_AllowAutoReply, &TUser::put_AllowAutoReply>("AllowAutoReply", 17)
          .Property<&TUser::get_ReplyMessage, &TUser::put_ReplyMessage>("ReplyMessage", 18)
          .Property<&TUser::get_AllowAutoRun, &TUser::put_AllowAutoRun>("AllowAutoRun", 19)
          .Property<&TUser::get_RunCMD, &TUser::put_RunCMD>("RunCMD", 20)
          .Property<&TUser::get_SendRunResponse, &TUser::put_SendRunResponse>("SendRunResponse", 21)
          .Property<&TUser::get_AddSenderToList, &TUser::put_AddSenderToList>("AddSenderToList", 22)
          .Property<&TUser::get_JoinList, &TUser::put_JoinList>("JoinList", 23)
          .Property<&TUser::get_RemoveSenderFromList, &TUser::put_RemoveSenderFromList>(
              "RemoveSenderFromList", 24)
          .Property<&TUser::get_RemoveList, &TUser::put_RemoveList>("RemoveList", 25)
          .Property<&TUser::get_MailboxQuota, &TUser::put_MailboxQuota>("MailboxQuota", 26)
          .Property<&TUser::get_MailNumQuota, &TUser::put_MailNumQuota>("MailNumQuota", 27)
          .Property<&TUser::get_AllowPOP3, &TUser::put_AllowPOP3>("AllowPOP3", 28)
          .Property<&TUser::get_AllowSMTP, &TUser::put_AllowSMTP>("AllowSMTP", 29)
          .Property<&TUser::get_AllowWeb, &TUser::put_AllowWeb>("AllowWeb", 30)
          .Property<&TUser::get_AllowSend, &TUser::put_AllowSend>("AllowSend", 31)
          .Property<&TUser::get_AddressBookList, &TUser::put_AddressBookList>("AddressBookList", 32)
          .Property<&TUser::get_AllowOutPOP3, &TUser::put_AllowOutPOP3>("AllowOutPOP3", 33)
          .Property<&TUser::get_OutPOP3List, &TUser::put_OutPOP3List>("OutPOP3List", 34)
          .Method<&TUser::CheckPassword>("CheckPassword", {P("ps")}, 35)
          .Method<&TUser::Rename>("Rename", {P("NewName")}, 36)
          .Method<&TUser::GetInfo>("GetInfo", 37)
          .Method<&TUser::SetInfo>("SetInfo", 38)
          .Property<&TUser::get_LastAccessIP, &TUser::put_LastAccessIP>("LastAccessIP", 39)
          .Method<&TUser::BindUser>("BindUser", {P("aUser")}, 40)
          .Method<&TUser::ChangePassword>("ChangePassword", {P("Value")}, 41)
          .Property<&TUser::get_Comment, &TUser::put_Comment>("Comment", 42)
          .Get<&TUser::get_AddressBook>("AddressBook", 43)
          .Get<&TUser::get_Folders>("Folders", 44)
          .Method<&TUser::Login>("Login", {P("Password")}, 45)
          .Method<&TUser::Logout>("Logout", {P("method", TVariant())}, 46)
          .Method<&TUser::LogEvent>("LogEvent", {P("Msg")}, 47)
          .Method<&TUser::DeliverMail>("DeliverMail", {P("MessageInfo"), P("ToFolder"), P("NoFilter"), P("ForwardCount"), P("ErrNo"), P("ErrMsg")}, 48)
          .Method<&TUser::MessageLoad>("MessageLoad", {P("MailFolder"), P("MailID")}, 49)
          .Method<&TUser::MessageList>("MessageList", {P("MailFolder")}, 50)
          .Method<&TUser::MessageDelete>("MessageDelete", {P("MailFolder"), P("MailID")}, 51)
          .Method<&TUser::MessageSize>("MessageSize", {P("MailFolder"), P("MailID")}, 52)
          .Property<&TUser::get_Language, &TUser::put_Language>("Language", 53)
          .Property<&TUser::get_PasswordTipQuestion, &TUser::put_PasswordTipQuestion>(
              "PasswordTipQuestion", 54)
          .Property<&TUser::get_PasswordTipAnswer, &TUser::put_PasswordTipAnswer>(
              "PasswordTipAnswer", 55)
          .Property<&TUser::get_AllowSignature, &TUser::put_AllowSignature>("AllowSignature", 56)
          .Property<&TUser::get_Display_LinesPerPage, &TUser::put_Display_LinesPerPage>(
              "Display_LinesPerPage", 57)
          .Property<&TUser::get_WhenQuotaOut, &TUser::put_WhenQuotaOut>("WhenQuotaOut", 58)
          .Property<&TUser::get_QuotaWarning, &TUser::put_QuotaWarning>("QuotaWarning", 59)
          .Property<&TUser::get_ClearTrashWhenLogout, &TUser::put_ClearTrashWhenLogout>(
              "ClearTrashWhenLogout", 60)
          .Property<&TUser::get_SaveSentMessage, &TUser::put_SaveSentMessage>("SaveSentMessage", 61)
          .Property<&TUser::get_CustomProperty, &TUser::put_CustomProperty>("CustomProperty",
                                                                            {P("PropertyName")}, 62)
          .Property<&TUser::get_CustomPropertyDisplay, &TUser::put_CustomPropertyDisplay>(
              "CustomPropertyDisplay", 63)
          .Property<&TUser::get_Prune_Enable, &TUser::put_Prune_Enable>("Prune_Enable", 64)
          .Property<&TUser::get_Prune_UseDomainSetting, &TUser::put_Prune_UseDomainSetting>(
              "Prune_UseDomainSetting", 65)
          .Property<&TUser::get_Prune_Delete_AccountInactiveDays_Enable,
                    &TUser::put_Prune_Delete_AccountInactiveDays_Enable>(
              "Prune_Delete_AccountInactiveDays_Enable", 66)
          .Property<&TUser::get_Prune_Delete_AccountInactiveDays,
                    &TUser::put_Prune_Delete_AccountInactiveDays>(
              "Prune_Delete_AccountInactiveDays", 67)
          .Property<&TUser::get_Prune_Delete_MessageOldDays_Enable,
                    &TUser::put_Prune_Delete_MessageOldDays_Enable>(
              "Prune_Delete_MessageOldDays_Enable", 68)
          .Property<&TUser::get_Prune_Delete_MessageOldDays,
                    &TUser::put_Prune_Delete_MessageOldDays>("Prune_Delete_MessageOldDays", 69)
          .Property<&TUser::get_Prune_Delete_TrashMessageOldDays_Enable,
                    &TUser::put_Prune_Delete_TrashMessageOldDays_Enable>(
              "Prune_Delete_TrashMessageOldDays_Enable", 70)
          .Property<&TUser::get_Prune_Delete_TrashMessageOldDays,
                    &TUser::put_Prune_Delete_TrashMessageOldDays>(
              "Prune_Delete_TrashMessageOldDays", 71)
          .Property<&TUser::get_Prune_Disable_SendmailCount_Enable,
                    &TUser::put_Prune_Disable_SendmailCount_Enable>(
              "Prune_Disable_SendmailCount_Enable", 72)
          .Property<&TUser::get_Prune_Disable_SendmailCount,
                    &TUser::put_Prune_Disable_SendmailCount>("Prune_Disable_SendmailCount", 73)
          .Get<&TUser::get_UsedSpace>("UsedSpace", 74)
          .Get<&TUser::get_MessageCount>("MessageCount", 75)
          .Get<&TUser::get_UnreadMessageCount>("UnreadMessageCount", 76)
          .Get<&TUser::get_LastLogin>("LastLogin", 77)
          .Get<&TUser::get_LastWebLogin>("LastWebLogin", 78)
          .Get<&TUser::get_Filter>("Filter", 79)
          .Method<&TUser::IsBannedIPAddress>("IsBannedIPAddress", {P("aName")}, 80)
          .Method<&TUser::IsBannedDomain>("IsBannedDomain", {P("aName")}, 81)
          .Method<&TUser::IsBannedMailbox>("IsBannedMailbox", {P("aName")}, 82)
          .Property<&TUser::get_BannedIPAddresses, &TUser::put_BannedIPAddresses>(
              "BannedIPAddresses", 83)
          .Property<&TUser::get_BannedMailboxes, &TUser::put_BannedMailboxes>("BannedMailboxes", 84)
          .Property<&TUser::get_BannedDomains, &TUser::put_BannedDomains>("BannedDomains", 85)
          .Property<&TUser::get_ShowBanFunc, &TUser::put_ShowBanFunc>("ShowBanFunc", 86)
          .Method<&TUser::CheckQuota>("CheckQuota", {P("NewMessageSize")}, 87)
          .Property<&TUser::get_LastSMTPLogin, &TUser::put_LastSMTPLogin>("LastSMTPLogin", 88)
          .Property<&TUser::get_LastPOP3Login, &TUser::put_LastPOP3Login>("LastPOP3Login", 89)
          .Property<&TUser::get_Birth, &TUser::put_Birth>("Birth", 90)
          .Property<&TUser::get_PersonalID, &TUser::put_PersonalID>("PersonalID", 91)
          .Property<&TUser::get_ConnectAddress, &TUser::put_ConnectAddress>("ConnectAddress", 92)
          .Property<&TUser::get_Zip, &TUser::put_Zip>("Zip", 93)
          .Method<&TUser::GetNSFolder>("GetNSFolder", {P("aFolderName")}, 94)
          .Get<&TUser::get_MessagesUsedSpace>("MessagesUsedSpace", 95)
          .Get<&TUser::get_NetStorageUsedSpace>("NetStorageUsedSpace", 96)
          .Method<&TUser::GetOutPOP3List>("GetOutPOP3List", 97)
          .Get<&TUser::get_AttachmentTempPath>("AttachmentTempPath", 98)
          .Property<&TUser::get_Group, &TUser::put_Group>("Group", 99)
          .Property<&TUser::get_UseRTE, &TUser::put_UseRTE>("UseRTE", 100)
          .Build();
  return info;
}

// ---- Binding --------------------------------------------------------------------------

TUser::TUser() { ResetToDefaults(); }

// Each table field gets its type's default: strings become empty, booleans become def != 0, and
// numbers and dates are cast from def (for example, WhenQuotaOut becomes 3). Fields outside the
// table and the measurement caches are then reset by hand.
void TUser::ResetToDefaults() {
  for (const TSettingKey& k : SettingKeys()) {
    std::visit(
        [&](auto member) {
          using V = std::remove_reference_t<decltype(this->*member)>;
          if constexpr (std::is_same_v<V, std::string>)
            this->*member = std::string();
          else if constexpr (std::is_same_v<V, bool>)
            this->*member = k.def != 0;
          else
            this->*member = static_cast<V>(k.def);
        },
        k.field);
  }
  // Relies on user_ being set already, which is why callers run TakeNames before GetInfo.
  fullName_ = user_;
  forwardTo_.clear();
  replyMessage_.clear();
  signature_.clear();
  bannedIPs_.clear();
  bannedDomains_.clear();
  bannedMailboxes_.clear();
  // Clearing these flags makes the next size or count getter measure the mailbox again instead of
  // returning figures from an earlier account.
  mailMeasured_ = false;
  netStorageMeasured_ = false;
  mailFiles_ = mailUnread_ = mailBytes_ = netStorageBytes_ = 0;
}

// The account path is built only when both names pass IsSafePathName. Otherwise accountDir_ stays
// empty, and the file methods then do nothing or return empty values.
void TUser::TakeNames(const std::string& domain, const std::string& user) {
  domain_ = domain;
  user_ = user;
  if (store::IsSafePathName(domain) && store::IsSafePathName(user))
    accountDir_ = store::Path({"Domains", domain, "Users", user});
  else
    accountDir_.clear();
}

// Both conditions are needed: a path for a name whose directory does not exist still refuses
// writes.
bool TUser::CanWrite() const { return !accountDir_.empty() && store::DirectoryExists(accountDir_); }

std::string TUser::AccountFile(std::string_view name) const {
  return store::Resolve(accountDir_, {name});
}

std::string TUser::MailboxDir() const {
  return accountDir_.empty() ? std::string() : store::Resolve(accountDir_, {"Mail"});
}

// The folder name is checked like the other path parts. For example, "Trash" resolves to
// <account>/Mail/Trash, and an unsafe name gives "".
std::string TUser::MailFolderPath(const std::string& folder) const {
  if (accountDir_.empty() || !store::IsSafePathName(folder)) return {};
  return store::Resolve(accountDir_, {"Mail", folder});
}

std::string TUser::LogTag() const { return "User: [" + user_ + "@" + domain_ + "]"; }

// Unlike BindUser, this does not check that the account exists before loading.
void TUser::BindTo(const std::string& domain, const std::string& user) {
  TakeNames(domain, user);
  GetInfo();
}

void TUser::BindUser(const std::string& aUser) {
  // SplitAddress yields the user part first and the domain second.
  auto [user, domain] = SplitAddress(aUser);
  TakeNames(domain, user);
  // Until a bind succeeds the object writes nowhere.
  const std::string dir = std::exchange(accountDir_, std::string());
  if (domain.empty()) throw EQuorvexError("用户名必须带有域名!");
  if (user.empty()) throw EQuorvexError("用户名为空?");
  // Each throw above and here leaves the names set but accountDir_ empty, so the object cannot
  // touch any account.
  if (dir.empty() || !store::DirectoryExists(dir))
    throw EQuorvexError("用户 [" + user + "@" + domain + "] 不存在!");
  // Restored only after every check passes.
  accountDir_ = dir;
  GetInfo();
}

// ---- Load and save --------------------------------------------------------------------

void TUser::GetInfo() {
  // Resetting first guarantees that no value from an earlier binding survives a key that is absent
  // from this account's files.
  ResetToDefaults();
  loadFailed_ = false;
  // An unbound object only gets a creation time; it has nothing to read.
  if (accountDir_.empty()) {
    created_ = Now();
    return;
  }
  bool loaded = true;
  // One look at the account's folder for all its files (most are optional).
  const store::TFolderLookup folder(accountDir_);
  auto file = [&folder](std::string_view name) { return folder.Resolve(name); };
  // The loaded flag reports a file that exists but could not be read. That case is treated
  // differently from a file that is absent and simply yields defaults.
  const TSettingsFile ini = TSettingsFile::Load(file("User.ini"), &loaded);
  if (!loaded) {
    // Never defaults in place of an unreadable file: a later SetInfo would
    // write them over the account.
    loadFailed_ = true;
    // ThrowUnreadable always throws, so nothing below runs after a failed read.
    ThrowUnreadable();
  }
  for (const TSettingKey& k : SettingKeys()) {
    std::visit(
        [&](auto member) {
          using V = std::remove_reference_t<decltype(this->*member)>;
          if constexpr (std::is_same_v<V, std::string>)
            this->*member = ini.GetString(k.key);
          else if constexpr (std::is_same_v<V, bool>)
            this->*member = ini.GetBool(k.key, k.def != 0);
          else if constexpr (std::is_same_v<V, std::int32_t>)
            this->*member = ini.GetInt(k.key, static_cast<std::int32_t>(k.def));
          else if constexpr (std::is_same_v<V, std::int64_t>)
            this->*member = ini.GetInt64(k.key, static_cast<std::int64_t>(k.def));
          else
            this->*member = ini.GetDateTime(k.key, k.def);
        },
        k.field);
  }
  // Overrides the table's empty default with the user name.
  fullName_ = ini.GetString("FullName", user_);
  // Re-reads the quota so that the older MailboxQuota key, given in MiB, applies when SpaceQuota
  // is 0 or absent.
  spaceQuota_ = StoredQuota(ini);

  // One flag per side file, in the order of the loads below. Every file is read before the first
  // failure found raises the error.
  bool ok[6] = {true, true, true, true, true, true};
  forwardTo_ = LoadTextFile(file("ForwardTo.ini"), &ok[0]);
  replyMessage_ = LoadTextFile(file("ReplyMessage.ini"), &ok[1]);
  signature_ = LoadTextFile(file("Signature.ini"), &ok[2]);
  bannedIPs_ = SortedFromLines(LoadListFile(file("BannedIPAddresses.ini"), &ok[3]));
  bannedDomains_ = SortedFromLines(LoadListFile(file("BannedDomains.ini"), &ok[4]));
  bannedMailboxes_ = SortedFromLines(LoadListFile(file("BannedMailboxes.ini"), &ok[5]));
  for (bool b : ok) {
    if (!b) {
      loadFailed_ = true;
      ThrowUnreadable();
    }
  }

  // Written as a negation so that NaN counts as missing too. Any stored value below 10, including
  // an absent key read as 0, is treated as unset.
  if (!(created_ >= 10)) {
    // A new account (or one from an older store) gets its creation time now.
    const TDateTime now = Now();
    created_ = now;
    if (CanWrite()) {
      // Best effort: a creation date that cannot be stored now is stored by
      // the next load.
      static_cast<void>(UpdateSettingsFile(AccountFile("User.ini"), [&](TSettingsFile& f) {
        // Re-reads inside the update, so a date that another writer stored first is adopted rather
        // than overwritten.
        const TDateTime current = f.GetDateTime("CreatedDate", 0);
        if (current >= 10)
          created_ = current;  // another writer was first
        else
          f.SetDateTime("CreatedDate", now);
      }));
    }
  }
}

// Logs under the account's tag and throws with kStoreUnavailable, so callers can tell a store
// fault from a bad request.
void TUser::ThrowUnreadable() const {
  const std::string text = "用户 [" + user_ + "@" + domain_ + "] 的设置暂时无法读取, 请稍后再试!";
  TinternalLog().Write(LogTag(), text);
  throw EQuorvexError(text, errc::kStoreUnavailable);
}

void TUser::ThrowUnwritable(const std::string& file) const {
  const std::string text = "用户 [" + user_ + "@" + domain_ + "] 的设置保存失败: " + file;
  TinternalLog().Write(LogTag(), text);
  throw EQuorvexError(text, errc::kStoreUnavailable);
}

// Writes every table key in table order, then the six side files. It may throw at either stage.
void TUser::SetInfo() {
  // An object that could not read the account holds no settings of it.
  if (loadFailed_) ThrowUnreadable();
  // An unbound object, or an account whose directory is gone, saves nothing and raises no error.
  if (!CanWrite()) return;
  // The MailboxQuota key is removed because StoredQuota falls back to it when SpaceQuota is 0.
  // Without the removal, a quota of 0 saved here would come back on the next load as MailboxQuota
  // MiB: a leftover 10 would become 10485760.
  const store::IoResult saved = UpdateSettingsFile(AccountFile("User.ini"), [&](TSettingsFile& f) {
    for (const TSettingKey& k : SettingKeys()) {
      std::visit(
          [&](auto member) {
            using V = std::remove_reference_t<decltype(this->*member)>;
            const V& value = this->*member;
            if constexpr (std::is_same_v<V, std::string>)
              f.SetString(k.key, value);
            else if constexpr (std::is_same_v<V, bool>)
              f.SetBool(k.key, value);
            else if constexpr (std::is_same_v<V, std::int32_t>)
              f.SetInt(k.key, value);
            else if constexpr (std::is_same_v<V, std::int64_t>)
              f.SetInt64(k.key, value);
            else
              f.SetDateTime(k.key, value);
          },
          k.field);
    }
    while (f.Has("MailboxQuota")) f.Remove("MailboxQuota");
  });
  // A failure here stops the save before any side file is touched.
  if (!saved) ThrowUnwritable("User.ini");
  // All six side files are written first; the name of the first one that failed is then reported.
  const struct {
    const char* name;
    bool ok;
  } files[] = {
      {"ForwardTo.ini", SaveTextFile(AccountFile("ForwardTo.ini"), forwardTo_).ok()},
      {"ReplyMessage.ini", SaveTextFile(AccountFile("ReplyMessage.ini"), replyMessage_).ok()},
      {"Signature.ini", SaveTextFile(AccountFile("Signature.ini"), signature_).ok()},
      {"BannedIPAddresses.ini", SaveListFile(AccountFile("BannedIPAddresses.ini"), bannedIPs_).ok()},
      {"BannedDomains.ini", SaveListFile(AccountFile("BannedDomains.ini"), bannedDomains_).ok()},
      {"BannedMailboxes.ini", SaveListFile(AccountFile("BannedMailboxes.ini"), bannedMailboxes_).ok()},
  };
  for (const auto& f : files)
    if (!f.ok) ThrowUnwritable(f.name);
}

// ---- Administrators -------------------------------------------------------------------

bool TUser::get_IsServerAdmin() const {
  // Reads ServerAdmin.ini again on every call and compares the full user@domain address without
  // regard to case.
  if (user_.empty() || domain_.empty()) return false;
  const std::string address = user_ + "@" + domain_;
  for (const std::string& e : LoadListFile(store::Path({"ServerAdmin.ini"})))
    if (store::SameText(e, address)) return true;
  return false;
}

bool TUser::get_IsDomainAdmin() const {
  // A user whose name folds to "admin" counts as domain admin without any file being read.
  if (store::FoldCase(user_) == "admin") return true;
  if (get_IsServerAdmin()) return true;
  // The domain name becomes a path part, so it must pass the same check TakeNames applies.
  if (user_.empty() || !store::IsSafePathName(domain_)) return false;
  for (const std::string& e : LoadListFile(store::Path({"Domains", domain_, "DomainAdmin.ini"})))
    if (store::SameText(e, user_)) return true;
  return false;
}

// ---- Passwords and web login ----------------------------------------------------------

bool TUser::CheckPassword(const std::string& ps) const {
  // Any std::exception thrown while matching reports a mismatch instead of propagating.
  try {
    return PasswordMatches(ps, password_);
  } catch (const std::exception&) {
    return false;
  }
}

// Same rule as CheckPassword, applied to raw password bytes instead of text.
bool TUser::CheckWirePassword(const std::string& bytes) const {
  try {
    return WirePasswordMatches(bytes, password_);
  } catch (const std::exception&) {
    return false;
  }
}

void TUser::ChangePassword(const std::string& value) {
  // The limit counts characters before trimming. For example, 125 characters plus 5 trailing
  // spaces makes 130 and is rejected. The stored value is a digest of the trimmed text, saved at
  // once, so SetInfo's errors reach the caller.
  if (CharCount(value) > 128) throw EQuorvexError("密码太长, 最多只能有128个字符!");
  password_ = PasswordDigest(TrimBlanks(value));
  SetInfo();
}

bool TUser::Login(const std::string& password) {
  // Outside a web request this fails before anything is touched.
  const TWebHost& web = CurrentWebHost();
  // The session and request are taken up front, so a missing web host fails before any state
  // changes.
  IWebSession& session = web.Session();
  IWebRequest& request = web.Request();

  bool result = false;
  std::string loginId;
  // Clearing the session first means a failed attempt also ends any login already held in this
  // session.
  session.Set("UserName", TVariant(std::string()));
  session.Set("DomainName", TVariant(std::string()));
  try {
    // A disabled account, or one without web access, fails like a wrong password.
    if (enabled_ && allowWeb_ && PasswordMatches(password, password_)) {
      // loginId and result are set only after both session writes succeed, so a throw partway
      // through leaves no id behind.
      std::string id = NewGuidName();
      session.Set("UserName", TVariant(user_));
      session.Set("DomainName", TVariant(domain_));
      loginId = std::move(id);
      result = true;
    }
  } catch (const std::exception&) {
    // On any exception the attempt counts as failed and the session is cleared again. Errors from
    // that second clearing are ignored.
    result = false;
    loginId.clear();
    try {
      session.Set("UserName", TVariant(std::string()));
      session.Set("DomainName", TVariant(std::string()));
    } catch (const std::exception&) {
    }
  }

  // Written on failure too, with an empty id, which replaces any earlier login id. A write error
  // throws.
  if (CanWrite()) ThrowIfFailed(SaveTextFile(AccountFile("LoggedID.ini"), loginId));
  // Cookie errors are swallowed because the result is already decided.
  try {
    web.Response().SetCookie("LoggedIn", "id", loginId);
  } catch (const std::exception&) {
  }
  // The login time, the client address and the settings are stored on every attempt, successful or
  // not.
  StampStatistics("LastWebLogin");
  lastAccessIP_ = request.ServerVariable("REMOTE_ADDR");
  SetInfo();
  return result;
}

// The argument is accepted for the interface and otherwise unused.
void TUser::Logout(const TVariant&) {
  IWebSession& session = CurrentWebHost().Session();
  session.Set("UserName", TVariant(std::string()));
  session.Set("DomainName", TVariant(std::string()));
  // Only the session and the Trash folder are affected; LoggedID.ini and the cookie stay as they
  // are.
  if (clearTrashWhenLogout_) EmptyMailFolder("Trash");
}

void TUser::LogEvent(const std::string& msg) const { TinternalLog().Write(LogTag(), msg); }

// ---- Messages (POP3) ------------------------------------------------------------------

std::string TUser::MessageLoad(const std::string& mailFolder, const std::string& mailId) const {
  // An unsafe folder or id, or a file that does not exist, gives an empty string, the same result
  // as an empty message file.
  const std::string dir = MailFolderPath(mailFolder);
  if (dir.empty() || !store::IsSafePathName(mailId)) return {};
  const std::string path = store::Resolve(dir, {mailId});
  if (!store::FileExists(path)) return {};
  return store::ReadFile(path);  // message bytes as they are
}

// Each file name is followed by CRLF, so an empty or unknown folder gives "".
std::string TUser::MessageList(const std::string& mailFolder) const {
  const std::string dir = MailFolderPath(mailFolder);
  if (dir.empty()) return {};
  std::string out;
  for (const std::string& name : store::ListFiles(dir)) {
    out += name;
    out += "\r\n";
  }
  return out;
}

// Same folder rules as MessageList, but returns each entry with its file time instead of joined
// text.
std::vector<store::FileEntry> TUser::MessageFiles(const std::string& mailFolder) const {
  const std::string dir = MailFolderPath(mailFolder);
  if (dir.empty()) return {};
  return store::ListFilesWithTime(dir);
}

bool TUser::MessageDelete(const std::string& mailFolder, const std::string& mailId) {
  const std::string dir = MailFolderPath(mailFolder);
  if (dir.empty() || !store::IsSafePathName(mailId)) return false;
  const std::string path = store::Resolve(dir, {mailId});
  // The existence check makes the result false for a missing message instead of leaving it to
  // DeleteMessageFile. The mailbox root is passed along with the file's path.
  return store::FileExists(path) && store::DeleteMessageFile(MailboxDir(), path);
}

std::int32_t TUser::MessageSize(const std::string& mailFolder, const std::string& mailId) const {
  const std::string dir = MailFolderPath(mailFolder);
  if (dir.empty() || !store::IsSafePathName(mailId)) return 0;
  // An unsafe folder or id gives 0. Sizes above the 32-bit range are pinned to its maximum.
  return ClampToInt32(store::FileSize(store::Resolve(dir, {mailId})));
}

// Deletion runs under the mailbox lock.
void TUser::EmptyMailFolder(std::string_view folder) {
  const std::string dir = MailFolderPath(std::string(folder));
  if (dir.empty()) return;
  store::TMailboxLock lock(MailboxDir());
  for (const std::string& name : store::ListFiles(dir)) {
    const std::string path = dir + "/" + name;
    // The size is read before deletion, since the file is gone afterwards. Only files actually
    // deleted are reported to lock.Removed, and failures are logged and skipped.
    const std::int64_t size = store::FileSize(path);
    if (store::IoResult r = store::DeleteFile(path); !r)
      LogEvent("邮件删除失败: " + r.Text());
    else
      lock.Removed(size);
  }
}

// ---- Custom properties ----------------------------------------------------------------

std::string TUser::get_CustomProperty(const std::string& name) const {
  // Values are stored dollar-encoded and decoded here. Unbound objects and invalid names read as
  // "".
  if (accountDir_.empty() || !IsPropertyName(name)) return {};
  return DollarDecode(TSettingsFile::Load(AccountFile("CustomProperty.ini")).GetString(name));
}

void TUser::put_CustomProperty(const std::string& name, const std::string& value) {
  // A name with "=" or a line break cannot be a key: such names hold nothing.
  if (!IsPropertyName(name) || !CanWrite()) return;
  // An empty value removes the key instead of storing an empty one, so reading it back still gives
  // "".
  ThrowIfFailed(UpdateSettingsFile(AccountFile("CustomProperty.ini"), [&](TSettingsFile& f) {
    if (value.empty())
      f.Remove(name);
    else
      f.SetString(name, DollarEncode(value));
  }));
}

// ---- Measurement ----------------------------------------------------------------------

void TUser::EnsureMailboxMeasured() {
  // The measurement stays cached until ResetToDefaults clears the flag. Deliveries or deletions
  // made in the meantime are not reflected.
  if (mailMeasured_) return;
  store::TreeMeasure m;
  // When unbound, m stays default-constructed and its counts are used as they are.
  if (!accountDir_.empty()) m = store::MeasureTree(store::Resolve(accountDir_, {"Mail"}));
  mailFiles_ = m.files;
  mailUnread_ = m.unreadFiles;
  mailBytes_ = m.bytes;
  mailMeasured_ = true;
}

double TUser::get_MessagesUsedSpace() {
  EnsureMailboxMeasured();
  return static_cast<double>(mailBytes_);
}

double TUser::get_NetStorageUsedSpace() {
  // Cached separately from the mailbox figures, with the same invalidation in ResetToDefaults.
  if (!netStorageMeasured_) {
    netStorageBytes_ = accountDir_.empty()
                           ? 0
                           : store::MeasureTree(store::Resolve(accountDir_, {"NetStorage"})).bytes;
    netStorageMeasured_ = true;
  }
  return static_cast<double>(netStorageBytes_);
}

TRef<TNSFolder> TUser::GetNSFolder(const std::string& folderName) {
  // NetStorage is created on demand, but only inside an account directory that exists.
  if (accountDir_.empty() || !store::DirectoryExists(accountDir_))
    throw EQuorvexError("用户 [" + user_ + "@" + domain_ + "] 不存在!");
  const std::string root = store::Resolve(accountDir_, {"NetStorage"});
  if (!store::DirectoryExists(root)) ThrowIfFailed(store::ForceDirectories(root));
  return TNSFolder::Make(root, folderName);
}

// Both parts come from their caches after the first call.
double TUser::get_UsedSpace() {
  const double mail = get_MessagesUsedSpace();
  return mail + get_NetStorageUsedSpace();
}

std::int32_t TUser::get_MessageCount() {
  EnsureMailboxMeasured();
  return ClampToInt32(mailFiles_);
}

std::int32_t TUser::get_UnreadMessageCount() {
  EnsureMailboxMeasured();
  return ClampToInt32(mailUnread_);
}

std::string TUser::get_AttachmentTempPath() const {
  if (accountDir_.empty()) return {};
  // Resolves to <account>/temp.
  const std::string path = store::Resolve(accountDir_, {"temp"});
  // Only inside an existing account: a missing account gets no directory.
  if (!store::DirectoryExists(path) && store::DirectoryExists(accountDir_))
    ThrowIfFailed(store::ForceDirectories(path));
  return path;
}

// ---- Statistics -----------------------------------------------------------------------

TDateTime TUser::StatisticsDate(std::string_view key) const {
  // Returns 0 when unbound or when the key is absent.
  if (accountDir_.empty()) return 0;
  return TSettingsFile::Load(AccountFile("Statistics.ini")).GetDateTime(key, 0);
}

void TUser::StampStatistics(std::string_view key) {
  // The time is taken once, before the update, so the stored value does not depend on how long the
  // update waits.
  if (!CanWrite()) return;
  const TDateTime now = Now();
  ThrowIfFailed(UpdateSettingsFile(AccountFile("Statistics.ini"),
                                   [&](TSettingsFile& f) { f.SetDateTime(key, now); }));
}

TDate TUser::get_LastLogin() const {
  if (accountDir_.empty()) return TDate{0};
  const TSettingsFile f = TSettingsFile::Load(AccountFile("Statistics.ini"));
  // Example: web 100, SMTP 200 and POP3 absent (0) give 200.
  return TDate{std::max({f.GetDateTime("LastWebLogin", 0), f.GetDateTime("LastSMTPLogin", 0),
                         f.GetDateTime("LastPOP3Login", 0)})};
}

TDate TUser::get_LastWebLogin() const { return TDate{StatisticsDate("LastWebLogin")}; }

TRef<TFilter> TUser::get_Filter() const {
  // An unbound object has no Filter.ini, so this throws instead of returning an empty filter.
  if (accountDir_.empty()) throw EQuorvexError("用户 [" + user_ + "@" + domain_ + "] 不存在!");
  return MakeRef<TFilter>(store::Resolve(accountDir_, {"Filter.ini"}));
}
TDate TUser::get_LastSMTPLogin() const { return TDate{StatisticsDate("LastSMTPLogin")}; }
// The passed date is ignored; the current time is stored instead.
void TUser::put_LastSMTPLogin(TDate) { StampStatistics("LastSMTPLogin"); }
TDate TUser::get_LastPOP3Login() const { return TDate{StatisticsDate("LastPOP3Login")}; }
void TUser::put_LastPOP3Login(TDate) { StampStatistics("LastPOP3Login"); }

// ---- Personal access lists ------------------------------------------------------------

bool TUser::IsBannedIPAddress(const std::string& aName) const {
  // Each list uses its own match rule: IP addresses by prefix, domains by suffix and mailboxes by
  // MailboxMatch.
  return MatchesAny(aName, bannedIPs_, &PrefixMatch);
}
bool TUser::IsBannedDomain(const std::string& aName) const {
  return MatchesAny(aName, bannedDomains_, &SuffixMatch);
}
bool TUser::IsBannedMailbox(const std::string& aName) const {
  return MatchesAny(aName, bannedMailboxes_, &MailboxMatch);
}

std::string TUser::get_BannedIPAddresses() const { return ListToText(bannedIPs_); }
void TUser::put_BannedIPAddresses(const std::string& v) {
  // The whole list is replaced by the text's lines, sorted and deduplicated by case. It stays in
  // memory until SetInfo saves it.
  bannedIPs_ = SortedFromLines(SplitLines(v));
}
std::string TUser::get_BannedMailboxes() const { return ListToText(bannedMailboxes_); }
void TUser::put_BannedMailboxes(const std::string& v) {
  bannedMailboxes_ = SortedFromLines(SplitLines(v));
}
std::string TUser::get_BannedDomains() const { return ListToText(bannedDomains_); }
void TUser::put_BannedDomains(const std::string& v) {
  bannedDomains_ = SortedFromLines(SplitLines(v));
}

// ---- Quotas ---------------------------------------------------------------------------

std::int64_t TUser::OtherAccountsQuota() const {
  // Sums only positive quotas of the other account directories, without overflow. For example,
  // other quotas of 100, -1 and 0 give 100.
  if (!store::IsSafePathName(domain_)) return 0;
  const std::string users = store::Path({"Domains", domain_, "Users"});
  // This account's directory as the store resolved it (empty: no such name).
  const std::string self =
      accountDir_.empty() ? std::string() : accountDir_.substr(accountDir_.rfind('/') + 1);
  std::int64_t total = 0;
  for (const std::string& account : store::ListSubdirectories(users)) {
    if (account == self) continue;
    const std::int64_t q = StoredQuota(TSettingsFile::Load(users + "/" + account + "/User.ini"));
    if (q > 0) total = SaturatingAdd(total, q);
  }
  return total;
}

// NaN is ignored. Any negative request becomes -1 before the checks below.
void TUser::put_MailboxQuota(double value) {
  if (std::isnan(value)) return;
  long double x = value < 0 ? -1.0L : static_cast<long double>(value);

  const bool haveDomain = !accountDir_.empty();
  std::string domainIni;
  std::int64_t limit = -1;  // no domain to consult: no limit
  std::int64_t others = 0;
  if (haveDomain) {
    domainIni = store::Path({"Domains", domain_, "Domain.ini"});
    // The domain's SpaceQuota, read as 0 when absent; only a negative value lifts the limit.
    limit = TSettingsFile::Load(domainIni).GetInt64("SpaceQuota", 0);
    others = OtherAccountsQuota();
  }

  if (limit < 0) {
    spaceQuota_ = TruncToInt64(x);
  } else {
    // Inside a limited domain, a request for no limit becomes 32767.
    if (x < 0) x = 32767;
    // Example: limit 1000000 and others 600000 leave 400000 free. A request for 500000 is applied
    // only when the current quota is above 500000, which makes it a lowering; otherwise the quota
    // stays.
    if (static_cast<long double>(limit - others) >= x)
      spaceQuota_ = TruncToInt64(x);
    else if (static_cast<long double>(spaceQuota_) > x)
      spaceQuota_ = TruncToInt64(x);  // lowering is always allowed
    // else: the request does not fit the domain; the quota stays.
  }

  // AllocatedSpace is rewritten as others plus this account's positive quota, even when the
  // request left the quota unchanged.
  if (haveDomain && CanWrite()) {
    const std::int64_t allocated = SaturatingAdd(others, spaceQuota_ > 0 ? spaceQuota_ : 0);
    ThrowIfFailed(UpdateSettingsFile(domainIni,
                                     [&](TSettingsFile& f) { f.SetInt64("AllocatedSpace", allocated); }));
  }
}

// Subject and body of the notice sent when the message count passes the warning level.
TUser::TWarning TUser::MessageCountWarning(std::int32_t maxCount, std::int64_t count) {
  return {"提醒: 您的邮箱中的邮件数量太多",
          "根据您设置的邮箱报警: 您的邮箱中的邮件数量太多, 请删除不需要的邮件, "
          "否则有可能无法再接收新邮件。\r\n您的邮箱可保存的最多邮件数是: " +
              std::to_string(maxCount) +
              "\r\n目前您的邮箱中的邮件数量是: " + std::to_string(count) + "\r\n"};
}

// Reports the percent and both byte figures in the body; the subject repeats the percent.
TUser::TWarning TUser::SpaceWarning(std::int32_t percent, std::int64_t quota, std::int64_t used) {
  const std::string p = std::to_string(percent);
  return {"提醒: 您的邮箱中的空间使用量已超过 " + p + "%",
          "根据您设置的邮箱报警: 您的邮箱中的空间使用量已超过 " + p +
              "%, 请删除不需要的邮件, 否则有可能无法再接收新邮件。\r\n您的邮箱空间是 " +
              std::to_string(quota) + " 字节\r\n目前您的邮件已占用 " + std::to_string(used) +
              " 字节\r\n"};
}

void TUser::SendQuotaWarning(const TWarning& warning) const {
  TNewMail::QuickSendNotice(user_ + "@" + domain_, "postmaster@server", warning.subject, warning.content, true, 1, true);
}

// Returns false when the incoming message would exceed either quota. A negative quota means no
// limit of that kind.
bool TUser::CheckQuota(std::int32_t newMessageSize) {
  const std::int64_t q = spaceQuota_;
  const std::int32_t n = mailNumQuota_;
  // With both limits off, the mailbox totals are not read at all.
  if (q < 0 && n < 0) return true;

  // The mailbox record knows the totals: no walk of the mailbox per delivery.
  store::MailboxTotals m;
  if (!accountDir_.empty()) m = store::MailboxSize(MailboxDir());
  // Counts include the incoming message. For example, with n=100 and 100 stored files, count is
  // 101 and the mailbox is full.
  const std::int64_t count = m.files + 1;
  const std::int64_t size = SaturatingAdd(m.bytes, newMessageSize);

  const bool full = (n >= 0 && count > n) || (q >= 0 && size > q);
  if (full) {
    // With WhenQuotaOut 1, Trash is emptied; with 2, Trash and Sent are emptied. Other values,
    // including the default 3, free nothing. The delivery is refused in every case.
    if (whenQuotaOut_ == 1 || whenQuotaOut_ == 2) EmptyMailFolder("Trash");
    if (whenQuotaOut_ == 2) EmptyMailFolder("Sent");
    return false;
  }

  const std::int32_t p = quotaWarning_;
  // Example: n=1000 and p=90 give a threshold of 900, so the 901st message triggers a warning.
  // With p=100, the warning needs count > n, which the full check above has already refused.
  if (n >= 0 && static_cast<std::int64_t>(n) * p / 100 < count)
    SendQuotaWarning(MessageCountWarning(n, count));
  // The 128-bit product keeps size*100 from overflowing. For example, q=1000 and p=80 warn once
  // size exceeds 800. A quota of 0 sends no space warning.
  if (q > 0 && static_cast<__int128>(size) * 100 > static_cast<__int128>(q) * p)
    SendQuotaWarning(SpaceWarning(p, q, size));
  return true;
}

TRef<TFolders> TUser::get_Folders() const {
  // Unbound or unsafe names give an empty collection that writes nothing.
  return TFolders::ForMailbox(domain_, user_);
}

TRef<TAddressBook> TUser::get_AddressBook() const {
  // An unbound object gets an address book that is not bound to any directory.
  auto book = MakeRef<TAddressBook>();
  if (!accountDir_.empty()) book->BindTo(accountDir_);
  return book;
}

TRef<TOutPOP3s> TUser::GetOutPOP3List() const {
  auto list = MakeRef<TOutPOP3s>();
  // The list is bound to the account's OutPOP3List.ini only when an account directory is known.
  if (!accountDir_.empty()) list->BindTo(AccountFile("OutPOP3List.ini"));
  return list;
}

}  // namespace qv

// Makes TUser available to the automation registry under the name "User".
QV_REGISTER_CLASS(qv::TUser, "User");
