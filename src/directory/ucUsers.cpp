/*
 * Lists a domain's accounts and hands out bound TUser objects for them. Reload scans
 * Domains/<domain>/Users and caches one record per account directory: full name, creation date,
 * quotas, last address, and the latest of the web, SMTP and POP3 logins in Statistics.ini. Sort
 * orders the cache by the one-letter SortMode. Add and Delete change the disk and then call
 * Reload, which also rewinds the cursor. Enumerators hold a pointer to the collection's cursor_,
 * so Item-by-enumeration, Reset and clones all move one shared position.
 */
#include "directory/ucUsers.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "automation/Registry.h"
#include "messages/ucNewMail.h"
#include "store/uFunction.h"
#include "store/uPassword.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "store/uText.h"

namespace qv {

// ---- Enumerator over a collection's cursor ----------------------------------------

const TInterfaceInfo& TCursorEnumerator::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TCursorEnumerator>("IEnumVARIANT", "{00020404-0000-0000-C000-000000000046}")
          .Method<&TCursorEnumerator::Next>("Next", {P("Count"), P("Items"), P("Fetched")})
          .Method<&TCursorEnumerator::Skip>("Skip", {P("Count")})
          .Method<&TCursorEnumerator::Reset>("Reset")
          .Method<&TCursorEnumerator::Clone>("Clone")
          .Build();
  return info;
}

// Fetches from the shared cursor until count items are taken or the cursor leaves [0, Count).
// count_ is re-read on each pass, so a list that shrinks ends the loop. The result is true only
// for a full batch: with 3 items left and count 5, fetched is 3, the result is false and the
// cursor ends at Count. A count of 0 returns true, and a negative count returns false.
bool TCursorEnumerator::Next(std::int32_t count, TVariant& items, std::int32_t& fetched) {
  TVariant::TArray got;
  while (static_cast<std::int32_t>(got.size()) < count && *cursor_ >= 0 && *cursor_ < count_()) {
    const std::int32_t at = (*cursor_)++;
    got.push_back(item_(at));
  }
  fetched = static_cast<std::int32_t>(got.size());
  items = TVariant(std::move(got));
  return fetched == count;
}

// Advances one step at a time and fails once the cursor reaches the total, so it never steps past
// Count. A count of 0 or less moves nothing and returns true.
bool TCursorEnumerator::Skip(std::int32_t count) {
  const std::int32_t total = count_();
  for (std::int32_t i = 0; i < count; ++i) {
    if (*cursor_ >= total) return false;
    ++*cursor_;
  }
  return true;
}

void TCursorEnumerator::Reset() { *cursor_ = 0; }

// The clone gets the same cursor pointer, so advancing either enumerator moves both.
TRef<TCursorEnumerator> TCursorEnumerator::Clone() {
  return MakeRef<TCursorEnumerator>(owner_, cursor_, count_, item_);
}

// Matches against a lowered copy but copies from the original at the same offsets, which holds
// because LowerAscii changes only A to Z byte for byte. Hits are replaced left to right without
// overlap: "Hi %USERNAME%" with key "%username%" and value "bob" gives "Hi bob". An empty key
// returns the text unchanged; without that check find would match at every position forever.
std::string ReplaceTextNoCase(std::string_view text, std::string_view key, std::string_view value) {
  if (key.empty()) return std::string(text);
  const std::string lower = LowerAscii(text), k = LowerAscii(key);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = lower.find(k, pos);
    if (hit == std::string::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(value);
    pos = hit + k.size();
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

// Error texts raised by Add for the limit, name and web-signup checks.
constexpr const char* kLimitReached = "用户数量超过本域允许的最大用户数!";
constexpr const char* kInvalidName = "用户名无效!";
constexpr const char* kNameTooLong = "用户名太长, 最多只能有128个字符!";
constexpr const char* kNameInUse = "此用户名已在使用中!";
constexpr const char* kWebSignupRefused = "本域不允许在网页上注册新用户!";
constexpr std::size_t kMaxNameChars = 128;

// Characters of a UTF-8 text (continuation bytes are not counted).
std::size_t CharCount(std::string_view s) {
  // Counts the bytes that are not of the form 10xxxxxx. A three-byte character such as 张 therefore
  // counts once.
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first character of a UTF-8 text, whole.
std::string FirstChar(std::string_view s) {
  // Takes the lead byte plus the continuation bytes that follow it, so a multibyte character is
  // never cut.
  if (s.empty()) return {};
  std::size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return std::string(s.substr(0, n));
}

// A quota kept in megabytes by older accounts, in bytes; saturates instead of
// overflowing.
std::int64_t MegabytesToBytes(std::int64_t mb) {
  // Converts megabytes to bytes, for example 50 MB to 52428800.
  std::int64_t bytes = 0;
  if (__builtin_mul_overflow(mb, std::int64_t{1048576}, &bytes))
    return mb < 0 ? std::numeric_limits<std::int64_t>::min()
                  : std::numeric_limits<std::int64_t>::max();
  return bytes;
}

template <class T>
int Compare3(const T& a, const T& b) {
  // Needs only operator<, so it works for strings, integers and dates alike.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Letters A to Z without regard to case, other bytes by value.
int CompareNoCase(const std::string& a, const std::string& b) {
  return Compare3(LowerAscii(a), LowerAscii(b));
}

}  // namespace

// ---- Member table -------------------------------------------------------------------

const TInterfaceInfo& TUsers::Interface() const {
  using U = TUsers;
  static const TInterfaceInfo info =
      TInterfaceBuilder<U>("IUsers", "{EB47AED4-77B3-4834-8D18-D28FED4C14FC}")
          .Get<&U::get_Count>("Count")
          .Get<&U::get_Item>("Item", {P("Index")})
          .NewEnum<&U::get__NewEnum>()
          .Get<&U::get_GetUser>("GetUser", {P("AUserName")})
          .Get<&U::get_UserExists>("UserExists", {P("AUserName")})
          .Method<&U::Add>("Add", {P("AUserName"), P("APassword"), P("IsWebSignup")})
          .Method<&U::Delete>("Delete", {P("AUserName")})
          .Property<&U::get_SortMode, &U::put_SortMode>("SortMode")
          .Build();
  return info;
}

// ---- Binding and the name list ------------------------------------------------------------

void TUsers::BindTo(const std::string& domain) {
  // The directory is set only for a name the path guard accepts. Otherwise the object stays
  // unbound and Reload leaves the list empty.
  domainName_ = domain;
  domainDir_.clear();
  if (store::IsSafePathName(domain)) domainDir_ = store::Path({"Domains", domain});
  Reload();
}

// Rebuilds the whole list from disk on each call; an unbound object ends with an empty list and
// cursor 0.
void TUsers::Reload() {
  records_.clear();
  cursor_ = 0;
  if (!IsBound()) return;
  const std::string usersDir = store::Resolve(domainDir_, {"Users"});
  for (std::string& name : store::ListSubdirectories(usersDir)) {
    const std::string dir = usersDir + "/" + name;
    const TSettingsFile ini = TSettingsFile::Load(dir + "/User.ini");
    const TSettingsFile stats = TSettingsFile::Load(store::Resolve(dir, {"Statistics.ini"}));
    TRecord r;
    r.fullName = ini.GetString("FullName");
    // An account without FullName shows its directory name.
    if (r.fullName.empty()) r.fullName = name;
    r.created = ini.GetDateTime("CreatedDate", 0);
    r.spaceQuota = ini.GetInt64("SpaceQuota", 0);
    // A SpaceQuota of 0 falls back to the older MailboxQuota, which is kept in megabytes.
    if (r.spaceQuota == 0) r.spaceQuota = MegabytesToBytes(ini.GetInt64("MailboxQuota", 0));
    r.messageQuota = ini.GetInt("MailNumQuota", 0);
    r.lastAddress = ini.GetString("LastAccessIP");
    r.lastLogin =
        std::max({stats.GetDateTime("LastWebLogin", 0), stats.GetDateTime("LastSMTPLogin", 0),
                  stats.GetDateTime("LastPOP3Login", 0)});
    r.name = std::move(name);
    records_.push_back(std::move(r));
  }
  Sort();
}

void TUsers::Sort() {
  // An empty letter, or one whose first character is multibyte (size above 1), falls back to 'N'.
  // Known upper-case keys sort ascending and known lower-case keys descending: "Q" is quota
  // ascending, "q" quota descending, "n" name descending. An unknown key such as "x" compares
  // equal and so sorts by name ascending.
  const char letter = sortLetter_.size() == 1 ? sortLetter_[0] : 'N';
  const char key = AsciiLower(letter);
  const bool known = key == 'c' || key == 'f' || key == 'i' || key == 'l' || key == 'm' ||
                     key == 'q' || key == 'n';
  // A lower-case letter of the table sorts descending, tie-break included;
  // every other character sorts by name ascending.
  const bool descending = known && letter >= 'a' && letter <= 'z';
  auto keyCompare = [key](const TRecord& a, const TRecord& b) -> int {
    switch (key) {
      case 'c':
        return Compare3(a.created, b.created);
      case 'f':
        return CompareNoCase(a.fullName, b.fullName);
      case 'i':
        return Compare3(a.lastAddress, b.lastAddress);
      case 'l':
        return Compare3(a.lastLogin, b.lastLogin);
      case 'm':
        return Compare3(a.messageQuota, b.messageQuota);
      case 'q':
        return Compare3(a.spaceQuota, b.spaceQuota);
      default:
        return 0;
    }
  };
  // The ties fall to the name without case and then to its exact bytes, which makes the order
  // total. descending flips the whole comparison, tie-breaks included.
  std::sort(records_.begin(), records_.end(), [&](const TRecord& a, const TRecord& b) {
    int c = keyCompare(a, b);
    if (c == 0) c = CompareNoCase(a.name, b.name);
    if (c == 0) c = Compare3(a.name, b.name);  // names differing in case only
    return descending ? c > 0 : c < 0;
  });
}

std::vector<std::string> TUsers::Names() const {
  std::vector<std::string> names;
  names.reserve(records_.size());
  for (const TRecord& r : records_) names.push_back(r.name);
  return names;
}

void TUsers::put_SortMode(const std::string& value) {
  // Stores the whole first character; an empty value restores "N". Sort runs at once, so Item
  // indexes follow the new order.
  sortLetter_ = value.empty() ? std::string("N") : FirstChar(value);
  Sort();
}

// ---- Members that hand out accounts ------------------------------------------------------------

TRef<TUser> TUsers::get_Item(std::int32_t index) const {
  // A negative index throws, while one past the end returns an empty reference. Each call builds a
  // new TUser that reads the account's files through BindTo.
  if (index < 0) throw EQuorvexError("List index out of bounds (" + std::to_string(index) + ")");
  if (index >= get_Count()) return {};
  auto user = MakeRef<TUser>();
  user->BindTo(domainName_, records_[static_cast<std::size_t>(index)].name);
  return user;
}

TRef<TCursorEnumerator> TUsers::get__NewEnum() {
  // Rewinds the shared cursor. Both lambdas hold a reference to the collection, which keeps it
  // alive as long as the enumerator, and they read Count and Item live, so a Reload during
  // enumeration changes what is returned.
  cursor_ = 0;
  TRef<TUsers> self(this);
  return MakeRef<TCursorEnumerator>(
      self, &cursor_, [self] { return self->get_Count(); },
      [self](std::int32_t i) { return TVariant(self->get_Item(i)); });
}

TRef<TUser> TUsers::get_GetUser(const std::string& userName) const {
  // Only the empty name is refused. Any other name yields an object, which holds defaults when the
  // account is absent.
  if (userName.empty()) return {};
  auto user = MakeRef<TUser>();
  user->BindTo(domainName_, userName);  // the account's existence is not tested
  return user;
}

bool TUsers::get_UserExists(const std::string& userName) const {
  // An account exists exactly when its directory exists under Users.
  if (!IsBound() || !store::IsSafePathName(userName)) return false;
  return store::DirectoryExists(store::Resolve(domainDir_, {"Users", userName}));
}

// ---- Creation -----------------------------------------------------------------------------

TRef<TUser> TUsers::Add(const std::string& userName, const std::string& password,
                        bool isWebSignup) {
  // Checks run in this order: domain present, settings readable, web-signup right, account limit,
  // name validity, name length, name conflicts. A full domain therefore reports the limit even for
  // an invalid name.
  if (!IsBound() || !store::DirectoryExists(domainDir_))
    throw EQuorvexError("域 [" + domainName_ + "] 不存在!");

  // The new-account settings, straight from Domain.ini.
  bool loaded = true;
  const TSettingsFile ini = TSettingsFile::Load(store::Resolve(domainDir_, {"Domain.ini"}), &loaded);
  // A new account never takes its quotas and rights from an unreadable file.
  if (!loaded) throw EQuorvexError("域 [" + domainName_ + "] 的设置暂时无法读取, 请稍后再试!", errc::kStoreUnavailable);
  const std::int32_t newMailNumQuota = ini.GetInt("NewUserMailNumQuota", 0);
  const std::int64_t newSpaceQuota = ini.GetInt64("NewUserSpaceQuota", 0);
  const std::int32_t webMailNumQuota = ini.GetInt("WebNewUserMailNumQuota", 0);
  const std::int64_t webSpaceQuota = ini.GetInt64("WebNewUserSpaceQuota", 0);
  const bool allowWelcome = ini.GetBool("AllowWelcome", false);
  const std::string welcomeSubject = ini.GetString("WelcomeSubject");
  // MaxUserNum defaults to 1 when absent; 0 or less lifts the limit. The count is the number of
  // subdirectories of Users.
  const std::int32_t maxUserNum = ini.GetInt("MaxUserNum", 1);

  // Signing up on the web is a right of the domain.
  if (isWebSignup && !ini.GetBool("AllowWebSignupAccount", false))
    throw EQuorvexError(kWebSignupRefused);

  const std::string usersDir = store::Resolve(domainDir_, {"Users"});
  if (maxUserNum > 0 &&
      store::ListSubdirectories(usersDir).size() >= static_cast<std::size_t>(maxUserNum))
    throw EQuorvexError(kLimitReached);
  // The empty name and "." would name the Users directory itself.
  if (!IsSafeName(userName) || !store::IsSafePathName(userName)) throw EQuorvexError(kInvalidName);
  // The length is counted in characters, not bytes, so up to 128 are allowed.
  if (CharCount(userName) > kMaxNameChars) throw EQuorvexError(kNameTooLong);
  // A name is in use when it is taken by an account directory, an alias file or a mailing-list
  // directory.
  if (store::DirectoryExists(store::Resolve(usersDir, {userName})) ||
      store::FileExists(store::Resolve(domainDir_, {"Aliases", userName})) ||
      store::DirectoryExists(store::Resolve(domainDir_, {"Maillists", userName})))
    throw EQuorvexError(kNameInUse);

  // Everything after this point uses the lowered name, so "Bob" creates and binds the account
  // "bob".
  const std::string name = LowerAscii(userName);

  // The account directory is claimed with one mkdir: of two creators of the
  // same name exactly one gets it, and nothing of the other is written.
  if (!store::ForceDirectories(usersDir)) return {};
  const std::string accountDir = usersDir + "/" + name;
  // EEXIST means another creator claimed the name first and is reported as in use. Any other error
  // is raised by ThrowIfFailed.
  if (store::IoResult r = store::CreateDirectoryExclusive(accountDir); !r) {
    if (r.error == EEXIST) throw EQuorvexError(kNameInUse);
    ThrowIfFailed(r);
  }
  for (const char* sub :
       {"Mail", "Mail/Inbox", "Mail/Sent", "Mail/Draft", "Mail/Trash", "NetStorage"})
    if (!store::ForceDirectories(accountDir + "/" + sub)) return {};

  // The account's quotas. A quota of 0 in the domain's new-account settings
  // means "no limit" for the new account (a 0 in User.ini would refuse every
  // message), and an account meant to have no limit starts with none, so
  // that a domain space check that cannot grant the request leaves it so.
  std::int64_t spaceQuota = isWebSignup ? webSpaceQuota : newSpaceQuota;
  std::int32_t mailNumQuota = isWebSignup ? webMailNumQuota : newMailNumQuota;
  // -1 marks no limit, so a 0 from Domain.ini becomes -1.
  if (spaceQuota == 0) spaceQuota = -1;
  if (mailNumQuota == 0) mailNumQuota = -1;

  TSettingsFile userIni;
  userIni.SetString("Password", PasswordDigest(password));  // as passed, not trimmed
  userIni.SetDateTime("CreatedDate", Now());
  // The first User.ini holds only the digest, the creation date and SpaceQuota -1 or 0. The quotas
  // that follow are applied through TUser so the domain's space check runs before SetInfo writes
  // the full settings.
  userIni.SetInt64("SpaceQuota", spaceQuota < 0 ? -1 : 0);
  if (!userIni.Save(accountDir + "/User.ini")) return {};

  auto user = MakeRef<TUser>();
  user->BindTo(domainName_, name);
  user->put_MailboxQuota(static_cast<double>(spaceQuota));  // the domain's space check
  user->put_MailNumQuota(mailNumQuota);
  user->SetInfo();

  // The welcome goes out only after the account's settings are saved.
  if (allowWelcome) SendWelcome(name, welcomeSubject);

  // Reloading makes Count and Item include the new account and rewinds the cursor.
  Reload();
  return user;
}

void TUsers::SendWelcome(const std::string& account, const std::string& subject) const {
  const std::string body = LoadTextFile(store::Resolve(domainDir_, {"WelcomeBody.ini"}));
  const TDateTime now = Now();
  const std::string address = account + "@" + domainName_;
  // Placeholders are replaced without regard to case. %time% is the formatted date-time from
  // offset 11 onward.
  auto fill = [&](std::string text) {
    text = ReplaceTextNoCase(text, "%date%", FormatDate(now));
    text = ReplaceTextNoCase(text, "%time%", FormatDateTime(now).substr(11));
    text = ReplaceTextNoCase(text, "%domain%", domainName_);
    text = ReplaceTextNoCase(text, "%domainadmin%", "admin@" + domainName_);
    text = ReplaceTextNoCase(text, "%username%", account);
    text = ReplaceTextNoCase(text, "%usermail%", address);
    text = ReplaceTextNoCase(text, "%useremail%", address);
    return text;
  };
  const std::string content = fill(body);
  auto mail = MakeRef<TNewMail>();
  // Sends the welcome from admin@<domain> to the new address.
  mail->QuickSend(address, "admin@" + domainName_, fill(subject), content, true, 0, true);
}

// ---- Deletion -------------------------------------------------------------------------------

bool TUsers::Delete(const std::string& userName) {
  // Only one plain component names an account directory: "", ".", "...",
  // separators and ".." never reach the Users directory or above it.
  if (!IsBound() || !store::IsSafePathName(userName) || userName.find("..") != std::string::npos)
    return false;
  // The account directory is located by the name as given, with no lowering.
  const std::string dir = store::Resolve(domainDir_, {"Users", userName});
  if (!store::DirectoryExists(dir)) return false;
  // A failed tree deletion returns false without reloading the list.
  if (!store::DeleteTree(dir)) return false;
  Reload();
  return true;
}

}  // namespace qv

// Registers the class for the class factory under "Users".
QV_REGISTER_CLASS(qv::TUsers, "Users");
