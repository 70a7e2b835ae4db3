/*
 * Implements Domain over the folder Domains/<name>: a table of Domain.ini keys, TDomainKeys, maps
 * each key to a member with its default and says whether SetInfo writes it back. Binding sets the
 * name and folder and calls GetInfo, which fills the members from that table, loads the list files
 * into case-blind sorted vectors and raises a store error if any file cannot be read. The setters
 * change only these held copies; SetInfo first refuses while loadFailed_ is set, then writes
 * Domain.ini and each list file in a fixed order. The existence tests, Signature and UserCount go
 * to the disk at each call, and child collections are made fresh and bound to this domain.
 */
#include "directory/ucDomain.h"
#include "messages/ucMessage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "automation/Registry.h"
#include "directory/ucAliases.h"
#include "directory/ucAddressBook.h"
#include "directory/ucMaillists.h"
#include "directory/ucOutPOP3s.h"
#include "directory/ucUsers.h"
#include "store/uFunction.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "store/ucLog.h"

namespace qv {

namespace {

// Removes the bytes up to and including the space from both ends.
std::string TrimBlanks(std::string_view s) {
  // Every byte at or below the space (tab, CR, LF and other controls) counts as blank. The cast
  // keeps bytes above 0x7F, such as UTF-8 text, from being read as negative and trimmed. Example:
  // "\t ab \r" gives "ab"; an all-blank input gives "".
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// ---- Sorted lists: ascending without regard to case, no case-blind duplicates.

bool ListLess(const std::string& a, const std::string& b) {
  // Compares case-folded copies, so "Bob" and "bob" are equivalent under this order; SortedAdd
  // relies on that to find a case-blind duplicate with one binary search.
  return store::FoldCase(a) < store::FoldCase(b);
}

void SortedAdd(std::vector<std::string>& list, const std::string& entry) {
  // The list must already be in ListLess order; lower_bound lands where a case-blind duplicate of
  // entry would sit, which is also where entry goes to keep the order.
  auto it = std::lower_bound(list.begin(), list.end(), entry, ListLess);
  // The first spelling kept wins: adding "Admin" to {"admin"} leaves {"admin"}.
  if (it != list.end() && store::SameText(*it, entry)) return;
  list.insert(it, entry);
}

// Built by insertion, so the result is sorted and free of case-blind duplicates whatever order the
// lines come in. Lines are not trimmed, and an empty line is kept once, at the front. Example:
// "b", "a", "B" gives {"a", "b"}.
std::vector<std::string> SortedFrom(const std::vector<std::string>& lines) {
  std::vector<std::string> list;
  for (const auto& l : lines) SortedAdd(list, l);
  return list;
}

// A linear scan with SameText, so it gives the right answer on a list in any order.
bool ContainsNoCase(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return store::SameText(e, name); });
}

// A quota in bytes from the interface: negative means "no limit" (-1), any
// other value is truncated toward zero; values beyond the range are clamped.
template <class Int>
Int QuotaFromDouble(double value) {
  // Any negative value, -0.5 included, becomes -1; NaN fails this comparison and is caught by the
  // next test.
  if (value < 0) return -1;
  if (std::isnan(value)) return 0;
  constexpr Int kMax = std::numeric_limits<Int>::max();
  // 2^31 / 2^63 are exact doubles; anything at or above does not fit.
  if (value >= static_cast<double>(kMax) + 1.0) return kMax;
  // Within range the fraction is dropped toward zero: 1536.9 gives 1536, and -0.0 gives 0.
  return static_cast<Int>(std::trunc(value));
}

// The suffix of every not-found error in this file, after "域 [name]", for domains and users alike.
constexpr const char* kNotExists = " 不存在!";

}  // namespace

// ---- The keys of Domain.ini ----------------------------------------------------

struct TDomainKeys {
  using TMember = std::variant<bool TDomain::*, std::string TDomain::*, std::int32_t TDomain::*,
                               std::int64_t TDomain::*, TDateTime TDomain::*>;
  using TDefault = std::variant<bool, const char*, std::int32_t, std::int64_t, TDateTime>;
  // One row of Domain.ini.
  struct TKey {
    const char* key;
    // The member's alternative chooses the read and write calls. The default's alternative must be
    // the matching type, because Load reads it with std::get for the member's type and a mismatch
    // throws std::bad_variant_access.
    TMember member;
    TDefault def;  // a date-time key defaults to the current time
    bool written;  // false: SetInfo leaves the key as it is
  };

  // In the order of the settings table (SetInfo writes them in this order).
  static const std::vector<TKey>& Table() {
    using D = TDomain;
    // Built once on first use. The key texts are what Domain.ini holds, and some differ from the
    // interface names (AcceptunknownMail, FAllowForward, NewUserMailNumQuota). Renaming a key here
    // makes Load return its default in place of the value already stored.
    static const std::vector<TKey> table = {
        {"Enabled", &D::enabled_, true, true},
        {"HELO", &D::helo_, "Localhost", true},
        {"DomainRootPath", &D::domainRootPath_, "", true},
        {"AllowSMTPSendMail", &D::allowSMTPSendMail_, true, true},
        {"AllowPOP3Access", &D::allowPOP3Access_, true, true},
        {"AllowDomainAdminWeb", &D::allowDomainAdminWeb_, false, true},
        {"AllowWebSignupAccount", &D::allowWebSignupAccount_, false, true},
        {"LoginPOP3BeforeSMTP", &D::loginPOP3BeforeSMTP_, false, true},
        {"AcceptunknownMail", &D::acceptUnknownMail_, true, true},
        {"FAllowForward", &D::allowForward_, true, true},
        {"AllowWelcome", &D::allowWelcome_, false, true},
        {"WelcomeSubject", &D::welcomeSubject_, "", true},
        {"UseInternalWelcome", &D::useInternalWelcome_, false, true},
        {"WebNewUserMailNumQuota", &D::webNewUserMailNumQuota_, std::int32_t{0}, true},
        {"WebNewUserSpaceQuota", &D::webNewUserSpaceQuota_, std::int64_t{0}, true},
        {"OutWelcomeFileName", &D::outWelcomeFileName_, "", true},
        {"NewUserEnabled", &D::newUserEnabled_, true, true},
        {"NewUserAllowPOP3", &D::newUserAllowPOP3_, true, true},
        {"NewUserAllowSMTP", &D::newUserAllowSMTP_, true, true},
        {"NewUserAllowWeb", &D::newUserAllowWeb_, true, true},
        {"NewUserAllowSend", &D::newUserAllowSend_, true, true},
        {"NewUserGroup", &D::newUserGroup_, std::int32_t{-1}, true},
        {"NewUserMailNumQuota", &D::newUserMessageNumQuota_, std::int32_t{0}, true},
        {"NewUserSpaceQuota", &D::newUserSpaceQuota_, std::int64_t{0}, true},
        {"CreatedDate", &D::createdDate_, TDateTime{0}, false},
        {"MaxUserNum", &D::maxUserNum_, std::int32_t{0}, true},
        {"SpaceQuota", &D::spaceQuota_, std::int64_t{0}, true},
        {"UsedSpace", &D::usedSpace_, std::int64_t{0}, false},
        {"AllocatedSpace", &D::allocatedSpace_, std::int64_t{0}, true},
        {"AllowSignature", &D::allowSignature_, false, true},
        {"Prune_ExpireDate_Enable", &D::pruneExpireDateEnable_, false, true},
        {"Prune_ExpireDate", &D::pruneExpireDate_, std::int32_t{0}, true},
        {"Prune_DeleteUser_NologinExpireDays_Enable", &D::pruneNologinEnable_, false, true},
        {"Prune_DeleteUser_NologinExpireDays", &D::pruneNologinDays_, std::int32_t{0}, true},
        {"PostofficeName", &D::postofficeName_, "", true},
        {"PostOfficeAdministratorName", &D::postofficeAdministratorName_, "", true},
        {"PostOfficeAdministratorEmail", &D::postofficeAdministratorEmail_, "", true},
        {"PostOfficeLogoImageURL", &D::postofficeLogoImageURL_, "", true},
        {"AllowAutoDispositionNotification", &D::allowAutoDisposition_, false, true},
    };
    return table;
  }

  static void Load(TDomain& d, const TSettingsFile& f) {
    // Taken once before the loop, so all date-time keys missing from the file share one instant.
    const TDateTime now = Now();
    for (const TKey& k : Table()) {
      std::visit(
          [&](auto m) {
            using V = std::remove_reference_t<decltype(d.*m)>;
            if constexpr (std::is_same_v<V, bool>) {
              d.*m = f.GetBool(k.key, std::get<bool>(k.def));
            } else if constexpr (std::is_same_v<V, std::string>) {
              d.*m = f.GetString(k.key, std::get<const char*>(k.def));
            } else if constexpr (std::is_same_v<V, std::int32_t>) {
              d.*m = f.GetInt(k.key, std::get<std::int32_t>(k.def));
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
              d.*m = f.GetInt64(k.key, std::get<std::int64_t>(k.def));
            } else {
              d.*m = f.GetDateTime(k.key, now);
            }
          },
          k.member);
    }
  }

  static void Store(const TDomain& d, TSettingsFile& f) {
    for (const TKey& k : Table()) {
      // Rows not written (CreatedDate, UsedSpace) are skipped, so the file's values for them
      // survive SetInfo even though Load filled the members.
      if (!k.written) continue;
      std::visit(
          [&](auto m) {
            using V = std::remove_cvref_t<decltype(d.*m)>;
            if constexpr (std::is_same_v<V, bool>) {
              f.SetBool(k.key, d.*m);
            } else if constexpr (std::is_same_v<V, std::string>) {
              f.SetString(k.key, d.*m);  // an empty text removes the key
            } else if constexpr (std::is_same_v<V, std::int32_t>) {
              f.SetInt(k.key, d.*m);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
              f.SetInt64(k.key, d.*m);
            } else {
              f.SetDateTime(k.key, d.*m);
            }
          },
          k.member);
    }
  }
};

// ---- Member table ----------------------------------------------------------------
//
// Dispatch ids are given explicitly, one per name in table order, so that the
// members still to come keep their places and the ids stay stable.

const TInterfaceInfo& TDomain::Interface() const {
  using D = TDomain;
  // Built once and shared by every Domain; the ids run from 1 to 70, once each, in table order.
  // Setting DomainName goes through BindDomain, so it rebinds and reloads. CreatedDate, UserCount,
  // UsedSpace, AllocatedSpace, Users, AddressBook and Filter have getters only.
  static const TInterfaceInfo info =
      TInterfaceBuilder<D>("IDomain", "{1B9782A3-ABA3-4602-9D82-55FC1C74C7D6}")
          .Property<&D::get_DomainName, &D::put_DomainName>("DomainName", 1)
          .Property<&D::get_DomainAliases, &D::put_DomainAliases>("DomainAliases", 2)
          .Property<&D::get_Enabled, &D::put_Enabled>("Enabled", 3)
          .Property<&D::get_HELO, &D::put_HELO>("HELO", 4)
          .Property<&D::get_DomainRootPath, &D::put_DomainRootPath>("DomainRootPath", 5)
          .Property<&D::get_AllowSMTPSendMail, &D::put_AllowSMTPSendMail>("AllowSMTPSendMail", 6)
          .Property<&D::get_AllowPOP3Access, &D::put_AllowPOP3Access>("AllowPOP3Access", 7)
          .Property<&D::get_AllowDomainAdminWeb, &D::put_AllowDomainAdminWeb>(
              "AllowDomainAdminWeb", 8)
          .Property<&D::get_LoginPOP3BeforeSMTP, &D::put_LoginPOP3BeforeSMTP>(
              "LoginPOP3BeforeSMTP", 9)
          .Property<&D::get_AcceptUnknownMail, &D::put_AcceptUnknownMail>("AcceptUnknownMail", 10)
          .Property<&D::get_UnknownMailTo, &D::put_UnknownMailTo>("UnknownMailTo", 11)
          .Property<&D::get_BannedIPAddresses, &D::put_BannedIPAddresses>("BannedIPAddresses", 12)
          .Property<&D::get_BannedDomains, &D::put_BannedDomains>("BannedDomains", 13)
          .Property<&D::get_AllowWebSignupAccount, &D::put_AllowWebSignupAccount>(
              "AllowWebSignupAccount", 14)
          .Property<&D::get_AllowWelcome, &D::put_AllowWelcome>("AllowWelcome", 15)
          .Property<&D::get_UseInternalWelcome, &D::put_UseInternalWelcome>("UseInternalWelcome",
                                                                            16)
          .Property<&D::get_OutWelcomeFileName, &D::put_OutWelcomeFileName>("OutWelcomeFileName",
                                                                            17)
          .Property<&D::get_WelcomeSubject, &D::put_WelcomeSubject>("WelcomeSubject", 18)
          .Property<&D::get_WelcomeBody, &D::put_WelcomeBody>("WelcomeBody", 19)
          .Property<&D::get_ReservedNames, &D::put_ReservedNames>("ReservedNames", 20)
          .Property<&D::get_BannedMailboxes, &D::put_BannedMailboxes>("BannedMailboxes", 21)
          .Method<&D::GetInfo>("GetInfo", 22)
          .Method<&D::SetInfo>("SetInfo", 23)
          .Get<&D::get_CreatedDate>("CreatedDate", 24)
          .Property<&D::get_MaxUserNum, &D::put_MaxUserNum>("MaxUserNum", 25)
          .Get<&D::get_UserCount>("UserCount", 26)
          .Get<&D::get_UsedSpace>("UsedSpace", 27)
          .Get<&D::get_AllocatedSpace>("AllocatedSpace", 28)
          .Property<&D::get_SpaceQuota, &D::put_SpaceQuota>("SpaceQuota", 29)
          .Property<&D::get_WebNewUserSpaceQuota, &D::put_WebNewUserSpaceQuota>(
              "WebNewUserSpaceQuota", 30)
          .Property<&D::get_WebNewUserMailNumQuota, &D::put_WebNewUserMailNumQuota>(
              "WebNewUserMailNumQuota", 31)
          .Get<&D::get_Users>("Users", 32)
          .Get<&D::get_AddressBook>("AddressBook", 33)
          .Method<&D::LogEvent>("LogEvent", {P("Msg")}, 34)
          .Method<&D::DeliverMail>("DeliverMail", {P("UserName"), P("MessageInfo"), P("NoFilter"), P("ForwardCount"), P("ErrNo"), P("ErrMsg")}, 35)
          .Method<&D::UserExists>("UserExists", {P("AUserName")}, 36)
          .Method<&D::Aliases>("Aliases", 37)
          .Method<&D::Maillists>("Maillists", 38)
          .Method<&D::AliasExists>("AliasExists", {P("aAliasName")}, 39)
          .Method<&D::MaillistExists>("MaillistExists", {P("aMaillistName")}, 40)
          .Property<&D::get_Prune_ExpireDate_Enable, &D::put_Prune_ExpireDate_Enable>(
              "Prune_ExpireDate_Enable", 41)
          .Property<&D::get_Prune_ExpireDate, &D::put_Prune_ExpireDate>("Prune_ExpireDate", 42)
          .Property<&D::get_AllowSignature, &D::put_AllowSignature>("AllowSignature", 43)
          .Property<&D::get_Signature, &D::put_Signature>("Signature", 44)
          .Property<&D::get_Prune_DeleteUser_NologinExpireDays_Enable,
                    &D::put_Prune_DeleteUser_NologinExpireDays_Enable>(
              "Prune_DeleteUser_NologinExpireDays_Enable", 45)
          .Property<&D::get_Prune_DeleteUser_NologinExpireDays,
                    &D::put_Prune_DeleteUser_NologinExpireDays>(
              "Prune_DeleteUser_NologinExpireDays", 46)
          .Get<&D::get_Filter>("Filter", 47)
          .Property<&D::get_DomainAdmin, &D::put_DomainAdmin>("DomainAdmin", 48)
          .Method<&D::IsDomainAdmin>("IsDomainAdmin", {P("AUserName")}, 49)
          .Method<&D::NameExists>("NameExists", {P("aName")}, 50)
          .Method<&D::IsReservedName>("IsReservedName", {P("aName")}, 51)
          .Method<&D::IsBannedIPAddress>("IsBannedIPAddress", {P("aName")}, 52)
          .Method<&D::IsBannedDomain>("IsBannedDomain", {P("aName")}, 53)
          .Method<&D::IsBannedMailbox>("IsBannedMailbox", {P("aName")}, 54)
          .Method<&D::BindDomain>("BindDomain", {P("aDomainName")}, 55)
          .Property<&D::get_NewUserSpaceQuota, &D::put_NewUserSpaceQuota>("NewUserSpaceQuota", 56)
          .Property<&D::get_NewUserMessageNumQuota, &D::put_NewUserMessageNumQuota>(
              "NewUserMessageNumQuota", 57)
          .Property<&D::get_PostofficeName, &D::put_PostofficeName>("PostofficeName", 58)
          .Property<&D::get_PostofficeAdministratorName, &D::put_PostofficeAdministratorName>(
              "PostofficeAdministratorName", 59)
          .Property<&D::get_PostofficeAdministratorEmail, &D::put_PostofficeAdministratorEmail>(
              "PostofficeAdministratorEmail", 60)
          .Property<&D::get_PostofficeLogoImageURL, &D::put_PostofficeLogoImageURL>(
              "PostofficeLogoImageURL", 61)
          .Method<&D::GetOutPOP3List>("GetOutPOP3List", 62)
          .Property<&D::get_AllowForward, &D::put_AllowForward>("AllowForward", 63)
          .Property<&D::get_AllowAutoDispositionNotification,
                    &D::put_AllowAutoDispositionNotification>("AllowAutoDispositionNotification",
                                                              64)
          .Property<&D::get_NewUserEnabled, &D::put_NewUserEnabled>("NewUserEnabled", 65)
          .Property<&D::get_NewUserAllowPOP3, &D::put_NewUserAllowPOP3>("NewUserAllowPOP3", 66)
          .Property<&D::get_NewUserAllowSMTP, &D::put_NewUserAllowSMTP>("NewUserAllowSMTP", 67)
          .Property<&D::get_NewUserAllowWeb, &D::put_NewUserAllowWeb>("NewUserAllowWeb", 68)
          .Property<&D::get_NewUserAllowSend, &D::put_NewUserAllowSend>("NewUserAllowSend", 69)
          .Property<&D::get_NewUserGroup, &D::put_NewUserGroup>("NewUserGroup", 70)
          .Build();
  return info;
}

// ---- Binding -----------------------------------------------------------------------

void TDomain::ThrowNotBound() const {
  // Uses the held name, which is empty whenever the object is unbound, because every path that
  // unbinds clears it together with the folder.
  throw EQuorvexError("域 [" + domainName_ + "]" + kNotExists);
}

void TDomain::RequireBound() const {
  if (!IsBound()) ThrowNotBound();
}

void TDomain::BindDomain(const std::string& domainName) {
  // A name that is not one plain path component never names a domain.
  std::string dir;
  if (store::IsSafePathName(domainName)) dir = store::Path({"Domains", domainName});
  // Both a refused name and a missing folder end here. Clearing name and folder means a failed
  // rebind leaves the object unbound, not bound to the domain it had before.
  if (dir.empty() || !store::DirectoryExists(dir)) {
    domainName_.clear();
    domainDir_.clear();  // unbound again: nothing is written to the old domain
    throw EQuorvexError("域 [" + domainName + "]" + kNotExists);
  }
  // Name and folder are set before GetInfo because GetInfo reads domainDir_ and needs IsBound to
  // be true.
  domainName_ = domainName;
  domainDir_ = dir;
  // A folder that exists but cannot be read still gets here: GetInfo then throws, and the object
  // stays bound with loadFailed_ set, so SetInfo refuses to write.
  GetInfo();
}

void TDomain::BindTo(const std::string& domain) {
  // A refused name unbinds the object exactly as in BindDomain, even if it was bound before.
  if (!store::IsSafePathName(domain)) {
    domainName_.clear();
    domainDir_.clear();
    throw EQuorvexError("域 [" + domain + "]" + kNotExists);
  }
  domainName_ = domain;
  domainDir_ = store::Path({"Domains", domain});
  GetInfo();
}

void TDomain::put_DomainName(const std::string& value) { BindDomain(value); }

std::string TDomain::FilePath(const std::string& name) const {
  return store::Resolve(domainDir_, {name});
}

// ---- GetInfo / SetInfo ---------------------------------------------------------------

void TDomain::GetInfo() {
  RequireBound();
  // Cleared first, so a reload that succeeds lifts the write refusal left by an earlier failed
  // one.
  loadFailed_ = false;
  // One flag per file read below; a loader reports a failure by clearing its flag.
  bool ok[10] = {true, true, true, true, true, true, true, true, true, true};
  // One look at the domain's folder for all its files (most are optional).
  const store::TFolderLookup folder(domainDir_);
  // Resolves a name through the folder listing read once above; used for the files that are only
  // read.
  auto file = [&folder](std::string_view name) { return folder.Resolve(name); };
  const TSettingsFile ini = TSettingsFile::Load(file("Domain.ini"), &ok[0]);
  if (!ok[0]) {
    // Never defaults in place of an unreadable file.
    loadFailed_ = true;
    ThrowStoreError("的设置暂时无法读取, 请稍后再试!");
  }
  // Reached only with a readable file; keys missing from it take the table's defaults.
  TDomainKeys::Load(*this, ini);

  // Each list is sorted and freed of case-blind duplicates on load, whatever the file's order.
  // Entries are not trimmed.
  bannedIPAddresses_ = SortedFrom(LoadListFile(file("BannedIPAddresses.ini"), &ok[1]));
  bannedDomains_ = SortedFrom(LoadListFile(file("BannedDomains.ini"), &ok[2]));
  bannedMailboxes_ = SortedFrom(LoadListFile(file("BannedMailboxes.ini"), &ok[3]));
  reservedNames_ = SortedFrom(LoadListFile(file("ReservedNames.ini"), &ok[4]));
  domainAliases_ = SortedFrom(LoadListFile(file("DomainAliases.ini"), &ok[5]));

  // Older stores name the catch-all list UnknowMailTo.ini. Moving it never
  // replaces a file of the new name; then the old one stays and is ignored.
  const bool oldList = folder.MayExist("UnknowMailTo.ini");
  // The listing's answer is checked again with FileExists, so a stale listing cannot cause a
  // rename of a file that is gone.
  if (oldList) {
    const std::string oldName = FilePath("UnknowMailTo.ini");
    // A failed rename is only logged, not raised; loading goes on with the file under the new
    // name, if there is one.
    if (store::FileExists(oldName) && !store::RenameNoReplace(oldName, FilePath("UnknownMailTo.ini")))
      LogEvent("UnknowMailTo.ini 无法改名为 UnknownMailTo.ini");
  }

  // After a rename the folder listing may be stale, so the new name is resolved afresh through
  // FilePath and not through the listing.
  TList unknown = LoadListFile(oldList ? FilePath("UnknownMailTo.ini") : file("UnknownMailTo.ini"), &ok[6]);
  // Sorted only while this object has never had UnknownMailTo set; after that, reloads keep the
  // file's order and its duplicates.
  unknownMailTo_ = unknownMailToSorted_ ? SortedFrom(unknown) : std::move(unknown);
  welcomeBody_ = LoadTextFile(file("WelcomeBody.ini"), &ok[7]);
  domainAdmin_ = SortedFrom(LoadListFile(file("DomainAdmin.ini"), &ok[8]));
  // Checked only after every file has been tried, so all readable lists are filled before one
  // error covers all failures.
  for (bool b : ok) {
    if (!b) {
      loadFailed_ = true;
      ThrowStoreError("的设置暂时无法读取, 请稍后再试!");
    }
  }
}

// Logs the full text under the domain's name before throwing, so the failure is recorded even if
// the caller drops the exception. The error carries errc::kStoreUnavailable, which the not-found
// errors do not.
void TDomain::ThrowStoreError(const std::string& what) const {
  const std::string text = "域 [" + domainName_ + "] " + what;
  TinternalLog().Write("域: [" + domainName_ + "]", text);
  throw EQuorvexError(text, errc::kStoreUnavailable);
}

void TDomain::SetInfo() {
  RequireBound();
  // An object that could not read the domain holds none of its settings.
  if (loadFailed_) ThrowStoreError("的设置暂时无法读取, 请稍后再试!");
  // Keys this object does not know stay; CreatedDate and UsedSpace are left
  // as they are. A file that cannot be written keeps its old content and the
  // failure is raised.
  if (!UpdateSettingsFile(FilePath("Domain.ini"), [this](TSettingsFile& f) { TDomainKeys::Store(*this, f); }))
    ThrowStoreError("的设置保存失败: Domain.ini");

  // Written one after another after Domain.ini, then WelcomeBody.ini and DomainAdmin.ini. A
  // failure stops at that file: the files before it are already saved, and those after it keep
  // their old content.
  const struct {
    const char* name;
    const TList* list;
  } lists[] = {{"BannedIPAddresses.ini", &bannedIPAddresses_}, {"BannedDomains.ini", &bannedDomains_},
               {"BannedMailboxes.ini", &bannedMailboxes_},     {"ReservedNames.ini", &reservedNames_},
               {"DomainAliases.ini", &domainAliases_},         {"UnknownMailTo.ini", &unknownMailTo_}};
  for (const auto& l : lists)
    if (!SaveListFile(FilePath(l.name), *l.list)) ThrowStoreError(std::string("的设置保存失败: ") + l.name);
  if (!SaveTextFile(FilePath("WelcomeBody.ini"), welcomeBody_)) ThrowStoreError("的设置保存失败: WelcomeBody.ini");
  if (!SaveListFile(FilePath("DomainAdmin.ini"), domainAdmin_)) ThrowStoreError("的设置保存失败: DomainAdmin.ini");
}

// ---- Held lists ------------------------------------------------------------------------

std::string TDomain::get_DomainAliases() const { return ListToText(domainAliases_); }
// The put side of these lists changes only the held copy; nothing reaches the disk until SetInfo.
// Lines are sorted and made free of case-blind duplicates but not trimmed: "b\na\nB" is held as a,
// b.
void TDomain::put_DomainAliases(const std::string& value) {
  domainAliases_ = SortedFrom(SplitLines(value));
}

std::string TDomain::get_BannedIPAddresses() const { return ListToText(bannedIPAddresses_); }
void TDomain::put_BannedIPAddresses(const std::string& value) {
  bannedIPAddresses_ = SortedFrom(SplitLines(value));
}

std::string TDomain::get_BannedDomains() const { return ListToText(bannedDomains_); }
void TDomain::put_BannedDomains(const std::string& value) {
  bannedDomains_ = SortedFrom(SplitLines(value));
}

std::string TDomain::get_BannedMailboxes() const { return ListToText(bannedMailboxes_); }
void TDomain::put_BannedMailboxes(const std::string& value) {
  bannedMailboxes_ = SortedFrom(SplitLines(value));
}

std::string TDomain::get_ReservedNames() const { return ListToText(reservedNames_); }
void TDomain::put_ReservedNames(const std::string& value) {
  reservedNames_ = SortedFrom(SplitLines(value));
}

std::string TDomain::get_UnknownMailTo() const { return ListToText(unknownMailTo_); }

void TDomain::put_UnknownMailTo(const std::string& value) {
  // Trimmed, empty entries dropped, sorted once; duplicates stay, and from
  // now on this object keeps the list in the order it is given or loaded.
  TList list;
  for (const std::string& line : SplitLines(value)) {
    std::string entry = TrimBlanks(line);
    if (!entry.empty()) list.push_back(std::move(entry));
  }
  // stable_sort keeps entries that are equal but for case in the order given, so "Bob" before
  // "bob" stays that way.
  std::stable_sort(list.begin(), list.end(), ListLess);
  unknownMailTo_ = std::move(list);
  unknownMailToSorted_ = false;
}

void TDomain::put_DomainRootPath(const std::string&) {
  // The stored value stays as loaded.
}

// The added "admin" stays in the held list, so a later SetInfo writes it to DomainAdmin.ini even
// if the file lacked it.
std::string TDomain::get_DomainAdmin() {
  SortedAdd(domainAdmin_, "admin");
  return ListToText(domainAdmin_);
}

void TDomain::put_DomainAdmin(const std::string& value) {
  TList lines = SplitLines(value);
  // Walks backward so that erasing a blank line does not shift the lines still to be checked. The
  // trimmed name is what gets checked, but the kept lines stay untrimmed.
  for (std::size_t i = lines.size(); i-- > 0;) {
    std::string name = TrimBlanks(lines[i]);
    if (name.empty()) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // Throws before the held list is touched, so a refused value leaves the old administrators in
    // place. UserExists is false while unbound, so an unbound object refuses any list with a name
    // in it.
    if (!UserExists(name)) throw EQuorvexError("用户 [" + name + "]" + kNotExists);
  }
  domainAdmin_ = SortedFrom(lines);
  // "admin" is always in the held list, even when the value leaves it out.
  SortedAdd(domainAdmin_, "admin");
}

// ---- Quotas --------------------------------------------------------------------------

void TDomain::put_SpaceQuota(double value) { spaceQuota_ = QuotaFromDouble<std::int64_t>(value); }

// Example: 1048576.7 is held as 1048576, and any negative value as -1; the getter returns the held
// integer as a double.
void TDomain::put_WebNewUserSpaceQuota(double value) {
  webNewUserSpaceQuota_ = QuotaFromDouble<std::int64_t>(value);
}

void TDomain::put_NewUserSpaceQuota(double value) {
  newUserSpaceQuota_ = QuotaFromDouble<std::int64_t>(value);
}

// ---- Files read at each call ---------------------------------------------------------------

std::int32_t TDomain::get_UserCount() const {
  // Counts the folders under Users at each call; an unbound domain answers 0 without touching the
  // disk.
  if (!IsBound()) return 0;
  return static_cast<std::int32_t>(
      store::ListSubdirectories(store::Resolve(domainDir_, {"Users"})).size());
}

// Read from Signature.ini at each call and never held; GetInfo and SetInfo do not touch it.
std::string TDomain::get_Signature() const {
  if (!IsBound()) return {};
  return LoadTextFile(FilePath("Signature.ini"));
}

void TDomain::put_Signature(const std::string& value) {
  // Written at once, not at SetInfo; ThrowIfFailed raises when the save reports failure.
  RequireBound();
  ThrowIfFailed(SaveTextFile(FilePath("Signature.ini"), value));
}

void TDomain::LogEvent(const std::string& msg) {
  // The binding supplies the log category "域: [name]", the same one ThrowStoreError writes under.
  RequireBound();
  TinternalLog().Write("域: [" + domainName_ + "]", msg);
}

// ---- Existence -----------------------------------------------------------------------------

bool TDomain::IsUsableName(const std::string& name) {
  // Both tests must pass: the path guard keeps the name within one path component, and IsSafeName
  // applies the name rule.
  return store::IsSafePathName(name) && IsSafeName(name);
}

bool TDomain::EntryIsDirectory(const char* folder, const std::string& name) const {
  // Resolves domainDir_/folder/name; an unbound domain or a refused name answers false without a
  // disk check.
  if (!IsBound() || !IsUsableName(name)) return false;
  return store::DirectoryExists(store::Resolve(domainDir_, {folder, name}));
}

bool TDomain::EntryIsFile(const char* folder, const std::string& name) const {
  if (!IsBound() || !IsUsableName(name)) return false;
  return store::FileExists(store::Resolve(domainDir_, {folder, name}));
}

bool TDomain::IsAccountName(const std::string& name) {
  // The safe-name test, except that an apostrophe (o'brien, legal in an
  // address) is allowed: such accounts are imported or made by hand and bind.
  std::string probe = name;
  // Only the copy given to IsSafeName has its apostrophes replaced; the path guard still checks
  // the real name. Example: "o'brien" is tested as "o_brien".
  std::replace(probe.begin(), probe.end(), '\'', '_');
  return store::IsSafePathName(name) && IsSafeName(probe);
}

bool TDomain::UserExists(const std::string& userName) const {
  // Uses the account rule rather than IsUsableName, so a name with an apostrophe can exist as a
  // user while AliasExists and MaillistExists refuse it.
  if (!IsBound() || !IsAccountName(userName)) return false;
  return store::DirectoryExists(store::Resolve(domainDir_, {"Users", userName}));
}

TRef<TAliases> TDomain::Aliases() const {
  // A new object on every call. The collection is bound by domain name, not folder, and stays
  // empty and unbound while this domain is.
  auto aliases = MakeRef<TAliases>();
  if (IsBound()) aliases->BindTo(domainName_);
  return aliases;
}

TRef<TUsers> TDomain::get_Users() const {
  auto users = MakeRef<TUsers>();
  if (IsBound()) users->BindTo(domainName_);
  return users;
}

TRef<TMaillists> TDomain::Maillists() const {
  auto lists = MakeRef<TMaillists>();
  if (IsBound()) lists->BindTo(domainName_);
  return lists;
}

TRef<TAddressBook> TDomain::get_AddressBook() const {
  auto book = MakeRef<TAddressBook>();
  // The address book gets the domain folder, not the name.
  if (IsBound()) book->BindTo(domainDir_);
  return book;
}

TRef<TOutPOP3s> TDomain::GetOutPOP3List() const {
  auto list = MakeRef<TOutPOP3s>();
  // Bound to the file path, whether or not the file exists yet.
  if (IsBound()) list->BindTo(FilePath("OutPOP3List.ini"));
  return list;
}

bool TDomain::AliasExists(const std::string& aliasName) const {
  return EntryIsFile("Aliases", aliasName);
}

bool TDomain::MaillistExists(const std::string& maillistName) const {
  return EntryIsDirectory("Maillists", maillistName);
}

bool TDomain::NameExists(const std::string& name) const {
  // A name IsSafeName refuses throws here instead of answering false. A name that passes is tried
  // as a user, then an alias file, then a mailing-list folder, stopping at the first hit.
  if (!IsSafeName(name)) throw EQuorvexError("用户名无效!");
  return UserExists(name) || AliasExists(name) || MaillistExists(name);
}

// ---- Predicates over the held lists -----------------------------------------------------------

TRef<TFilter> TDomain::get_Filter() const {
  // Unlike the other queries, this one throws while unbound instead of returning an empty answer.
  RequireBound();
  return MakeRef<TFilter>(store::Resolve(domainDir_, {"Filter.ini"}));
}

bool TDomain::IsDomainAdmin(const std::string& userName) const {
  // Checks the held list, not DomainAdmin.ini; "admin" is in it only after a loaded file, get
  // DomainAdmin or put DomainAdmin has put it there.
  return ContainsNoCase(domainAdmin_, userName);
}

bool TDomain::IsReservedName(const std::string& name) const {
  return ContainsNoCase(reservedNames_, name);
}

bool TDomain::IsBannedIPAddress(const std::string& candidate) const {
  // These three tests run against the held lists, so changes made through the setters apply at
  // once, before SetInfo saves them.
  return MatchesAny(candidate, bannedIPAddresses_, &PrefixMatch);
}

bool TDomain::IsBannedDomain(const std::string& candidate) const {
  return MatchesAny(candidate, bannedDomains_, &SuffixMatch);
}

bool TDomain::IsBannedMailbox(const std::string& candidate) const {
  return MatchesAny(candidate, bannedMailboxes_, &MailboxMatch);
}

}  // namespace qv

// Registers the class with the factory under the name Domain; objects made this way start unbound.
QV_REGISTER_CLASS(qv::TDomain, "Domain");
