// The User object: settings of User.ini, texts and lists, binding and the path
// guard, passwords, web login, statistics, custom properties, quotas and the
// quota check, the POP3 message members and late binding.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "automation/WebHostMemory.h"
#include "directory/ucUser.h"
#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uPassword.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "support/TempStore.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Bytes in one MiB, 1048576; the quota tests build their byte counts from it.
constexpr double kMB = 1024.0 * 1024.0;
// The error text expected when Login or Logout runs with no web host in scope.
const std::string kNoContext = "此操作需要 Web 请求上下文 (Request/Response/Session)";

template <class F>
std::string ErrorText(F&& f) {
  // Runs f and returns the message of an EQuorvexError, or "<no error>" if nothing was thrown; any
  // other exception type escapes to the test framework.
  try {
    f();
  } catch (const EQuorvexError& e) {
    return e.what();
  }
  return "<no error>";
}

// True within 2/1440 (about 0.0014) of Now() in TDateTime units; used for stamps taken during the
// test.
bool NearNow(TDateTime t) { return std::fabs(t - Now()) < 2.0 / 1440; }

class UserTest : public test::StoreTest {
 protected:
  // An account directory with the given raw User.ini (nullptr: no file).
  void Account(const std::string& domain, const std::string& user, const char* userIni = "") {
    // Makes the account directory. A nullptr userIni writes no User.ini at all, and the default ""
    // writes an empty one.
    fs::create_directories(store.path("Domains/" + domain + "/Users/" + user));
    if (userIni) store.put(AccountRel(domain, user) + "User.ini", userIni);
  }
  std::string AccountRel(const std::string& domain, const std::string& user) const {
    // Store-relative account path with a trailing slash, so file names can be appended directly.
    return "Domains/" + domain + "/Users/" + user + "/";
  }
  TRef<TUser> Bound(const std::string& address) {
    auto u = MakeRef<TUser>();
    // BindUser throws EQuorvexError on failure, so Bound suits only addresses expected to bind.
    u->BindUser(address);
    return u;
  }
  std::string UserIni(const std::string& domain, const std::string& user) {
    // User.ini is kept in GBK on disk and returned here as UTF-8 for comparison.
    return GbkToUtf8(store.get(AccountRel(domain, user) + "User.ini"));
  }
  // Every path of the store with its content ("<dir>" for directories).
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    // Records every entry under the store root with its content, or "<dir>" for a directory.
    // Comparing two snapshots shows whether anything was created, changed or removed.
    for (const auto& e : fs::recursive_directory_iterator(store.root())) {
      std::string rel = fs::relative(e.path(), store.root()).string();
      out[rel] = e.is_directory() ? "<dir>" : store.get(rel);
    }
    return out;
  }
  // The day's log file is named by FormatDate(Now()).
  std::string TodayLog() const { return GbkToUtf8(store.get("log/" + FormatDate(Now()) + ".log")); }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // Each search resumes one character after the previous match, so overlapping occurrences are
    // counted too.
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
};

// ---- Settings -------------------------------------------------------------------------

TEST_F(UserTest, PasswordOnlyIniLoadsDefaultsAndStampsCreatedDate) {
  Account("example.org", "bob", "Password=ABC\r\n");
  // Creating by class name and calling by member name goes through the automation dispatch rather
  // than the C++ methods.
  TRef<TAutoObject> u = CreateObject("Quorvex.User");
  Call(*u, "BindUser", "bob@example.org");

  // The expected values come from a file that holds only a password. FullName falls back to the
  // user name, dates are zero, and both quotas are 0.
  const std::vector<std::pair<const char*, TVariant>> expected = {
      {"DomainName", "example.org"},
      {"UserName", "bob"},
      {"FullName", "bob"},
      {"Enabled", true},
      {"LastAccessDate", TDate{0}},
      {"LastAccessIP", ""},
      {"LoginTimes", 0},
      {"AutoDeleteMail", true},
      {"Hide", true},
      {"AllowAutoForward", false},
      {"RetainLocalCopy", true},
      {"AllowAutoReply", false},
      {"AllowAutoRun", false},
      {"RunCMD", ""},
      {"SendRunResponse", false},
      {"AddSenderToList", false},
      {"JoinList", ""},
      {"RemoveSenderFromList", false},
      {"RemoveList", ""},
      {"MailboxQuota", 0.0},
      {"MailNumQuota", 0},
      {"AllowPOP3", true},
      {"AllowSMTP", true},
      {"AllowWeb", true},
      {"AllowSend", true},
      {"AllowOutPOP3", true},
      {"Comment", ""},
      {"Language", ""},
      {"PasswordTipQuestion", ""},
      {"PasswordTipAnswer", ""},
      {"Birth", TDate{0}},
      {"PersonalID", ""},
      {"ConnectAddress", ""},
      {"Zip", ""},
      {"AllowSignature", false},
      {"Display_LinesPerPage", 20},
      {"WhenQuotaOut", 3},
      {"QuotaWarning", 100},
      {"ClearTrashWhenLogout", false},
      {"SaveSentMessage", true},
      {"ShowBanFunc", false},
      {"UseRTE", true},
      {"ForwardTo", ""},
      {"ReplyMessage", ""},
      {"Signature", ""},
      {"BannedIPAddresses", ""},
      {"BannedDomains", ""},
      {"BannedMailboxes", ""},
      {"AutoDeleteMailDays", 0},
      {"Group", 0},
      {"Prune_Enable", false},
      {"Prune_Delete_MessageOldDays", 0},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(GetProp(*u, name), value) << name;

  // The file had no CreatedDate, so binding stamped the current time.
  const TDateTime created = GetProp(*u, "CreatedDate").AsDate();
  EXPECT_TRUE(NearNow(created));
  // The creation time went into the file at once, after the password.
  std::smatch m;
  const std::string ini = UserIni("example.org", "bob");
  // regex_match needs the whole file to be exactly these two lines, so binding appended the date
  // and wrote nothing else.
  ASSERT_TRUE(std::regex_match(ini, m, std::regex("Password=ABC\r\nCreatedDate=([0-9.]+)\r\n")))
      << ini;
  // The number in the file is DateTimeToText of the same value the getter returns.
  EXPECT_EQ(m[1].str(), DateTimeToText(created));
}

TEST_F(UserTest, SetInfoWritesEveryKeyInOrderWithItsSpelling) {
  // The starting file holds the digest, an unknown key, CreatedDate, the legacy MailboxQuota=3 (in
  // MiB) and AutoDeleteMailDays=9.
  Account("d.org", "amy",
          "Password=0123456789ABCDEF0123456789ABCDEF\r\nX-Unknown=keep\r\n"
          "CreatedDate=38487.5\r\nMailboxQuota=3\r\nAutoDeleteMailDays=9\r\n");
  auto u = Bound("amy@d.org");
  const std::vector<std::pair<const char*, TVariant>> puts = {
      {"FullName", "张三"},
      {"Enabled", false},
      {"LastAccessDate", TDate{38500.25}},
      {"LastAccessIP", "10.1.2.3"},
      {"LoginTimes", 7},
      {"AutoDeleteMail", false},
      {"AutoDeleteMailDays", 5},
      {"Hide", false},
      {"AllowAutoForward", true},
      {"RetainLocalCopy", false},
      {"AllowAutoReply", true},
      {"AllowAutoRun", true},
      {"RunCMD", "cmd /c x"},
      {"SendRunResponse", true},
      {"AddSenderToList", true},
      {"JoinList", "list1"},
      {"RemoveSenderFromList", true},
      {"RemoveList", "list2"},
      {"MailNumQuota", 50},
      {"AllowPOP3", false},
      {"AllowSMTP", false},
      {"AllowWeb", false},
      {"AllowSend", false},
      {"AllowOutPOP3", false},
      {"Comment", "c"},
      {"Language", "zh"},
      {"PasswordTipQuestion", "q"},
      {"PasswordTipAnswer", "a"},
      {"Birth", TDate{30000}},
      {"PersonalID", "id1"},
      {"ConnectAddress", "addr"},
      {"Zip", "100000"},
      {"AllowSignature", true},
      {"Display_LinesPerPage", 50},
      {"WhenQuotaOut", 1},
      {"QuotaWarning", 90},
      {"ClearTrashWhenLogout", true},
      {"SaveSentMessage", false},
      {"ShowBanFunc", true},
      {"UseRTE", false},
  };
  for (const auto& [name, value] : puts) PutProp(*u, name, value);
  // Worked results: MailboxQuota=3 becomes SpaceQuota=3145728 (3 × 1048576), and
  // AutoDeleteMailDays keeps 9 though 5 was put. Comment is written as FComment, the password tips
  // as GetPasswordQuestion/Answer, and Display_LinesPerPage as DisplayLinesPerPage.
  Call(*u, "SetInfo");

  // Known lines stay where they were, the legacy MiB key goes, the rest
  // follows in the order of the settings table; unknown names survive.
  EXPECT_EQ(UserIni("d.org", "amy"),
            "Password=0123456789ABCDEF0123456789ABCDEF\r\nX-Unknown=keep\r\n"
            "CreatedDate=38487.5\r\nAutoDeleteMailDays=9\r\n"
            "FullName=张三\r\nEnabled=False\r\nLastAccessDate=38500.25\r\nLastAccessIP=10.1.2.3\r\n"
            "LoginTimes=7\r\nAutoDeleteMail=False\r\nHide=False\r\nAllowAutoForward=True\r\n"
            "RetainLocalCopy=False\r\nAllowAutoReply=True\r\nAllowAutoRun=True\r\n"
            "RunCMD=cmd /c x\r\nSendRunResponse=True\r\nAddSenderToList=True\r\nJoinList=list1\r\n"
            "RemoveSenderFromList=True\r\nRemoveList=list2\r\nSpaceQuota=3145728\r\n"
            "MailNumQuota=50\r\nAllowPOP3=False\r\nAllowSMTP=False\r\nAllowWeb=False\r\n"
            "AllowSend=False\r\nAllowOutPOP3=False\r\nFComment=c\r\nLanguage=zh\r\n"
            "GetPasswordQuestion=q\r\nGetPasswordAnswer=a\r\nBirth=30000\r\nPersonalID=id1\r\n"
            "ConnectAddress=addr\r\nZip=100000\r\nAllowSignature=True\r\n"
            "DisplayLinesPerPage=50\r\nWhenQuotaOut=1\r\nQuotaWarning=90\r\n"
            "ClearTrashWhenLogout=True\r\nSaveSentMessage=False\r\nShowBanFunc=True\r\n"
            "UseRTE=False\r\n");
  // GBK on disk; the file holds the digest and keeps the store's mode.
  EXPECT_NE(store.get("Domains/d.org/Users/amy/User.ini").find(Utf8ToGbk("张三")),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(store.path("Domains/d.org/Users/amy/User.ini").c_str(), &st), 0);
  // Permission bits 0660 on the rewritten file.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // A second object reads every value back; an empty text removes its key.
  auto again = Bound("AMY@d.org");
  for (const auto& [name, value] : puts) {
    if (std::string(name) == "AutoDeleteMailDays") continue;  // inert
    EXPECT_EQ(GetProp(*again, name), value) << name;
  }
  // An empty FullName and Zip remove their keys from the file instead of writing an empty value.
  PutProp(*again, "FullName", "");
  PutProp(*again, "Zip", "");
  Call(*again, "SetInfo");
  const std::string ini = UserIni("d.org", "amy");
  EXPECT_EQ(ini.find("FullName="), std::string::npos);
  EXPECT_EQ(ini.find("Zip="), std::string::npos);
  // With the key gone, FullName falls back to the user name, "amy" as bound.
  EXPECT_EQ(GetProp(*Bound("amy@d.org"), "FullName"), TVariant("amy"));
}

TEST_F(UserTest, LegacyMailboxQuotaInMiB) {
  struct Case {
    const char* ini;
    double quota;
  };
  // SpaceQuota of 0, missing or not a number falls back to MailboxQuota × 1048576 (5 gives
  // 5242880, 1 gives 1048576). A non-zero SpaceQuota wins, -1 stays, and 6000000000 needs 64 bits.
  const Case cases[] = {
      {"SpaceQuota=0\r\nMailboxQuota=5\r\n", 5242880},    {"MailboxQuota=5\r\n", 5242880},
      {"SpaceQuota=7\r\nMailboxQuota=5\r\n", 7},          {"SpaceQuota=-1\r\n", -1},
      {"SpaceQuota=6000000000\r\n", 6000000000.0},  // 64-bit
      {"SpaceQuota=junk\r\nMailboxQuota=1\r\n", 1048576},
  };
  for (const Case& c : cases) {
    // The same account is rewritten for each case, so every case starts from its own User.ini.
    Account("d.org", "leg", c.ini);
    auto u = Bound("leg@d.org");
    EXPECT_EQ(u->get_MailboxQuota(), c.quota) << c.ini;
    // After SetInfo the legacy key is gone and the quota is written as a whole number of bytes
    // under SpaceQuota.
    u->SetInfo();
    const std::string ini = UserIni("d.org", "leg");
    EXPECT_EQ(ini.find("MailboxQuota"), std::string::npos) << ini;
    EXPECT_NE(ini.find("SpaceQuota=" + std::to_string(static_cast<long long>(c.quota)) + "\r\n"),
              std::string::npos)
        << ini;
  }
}

TEST_F(UserTest, TextsAndSortedListsRoundTrip) {
  Account("d.org", "t");
  auto u = Bound("t@d.org");
  // Texts are kept exactly as given, CRLFs and Chinese included.
  u->put_ForwardTo("a@x.org\r\nb@y.org\r\n");
  u->put_ReplyMessage("我不在。\r\n稍后回复\r\n");
  u->put_Signature("-- \r\nT");
  PutProp(*u, "BannedDomains", "b.com\r\nA.com\r\na.com\r\n");
  PutProp(*u, "BannedIPAddresses", "192.168.*\r\n10.0.0.1");
  PutProp(*u, "BannedMailboxes", "*@spam.org\r\nx@y.org\r\n");
  // The list comes back sorted, with case-insensitive duplicates collapsed and CRLF after every
  // entry: "b.com", "A.com", "a.com" become "A.com\r\nb.com\r\n".
  EXPECT_EQ(GetProp(*u, "BannedDomains"), TVariant("A.com\r\nb.com\r\n"));
  u->SetInfo();
  // The reply text is stored in its own file, in GBK.
  EXPECT_EQ(GbkToUtf8(store.get(AccountRel("d.org", "t") + "ReplyMessage.ini")),
            "我不在。\r\n稍后回复\r\n");
  EXPECT_EQ(store.get(AccountRel("d.org", "t") + "BannedDomains.ini"), "A.com\r\nb.com\r\n");

  // A fresh object reads everything back from disk.
  auto v = Bound("t@d.org");
  EXPECT_EQ(v->get_ForwardTo(), "a@x.org\r\nb@y.org\r\n");
  EXPECT_EQ(v->get_ReplyMessage(), "我不在。\r\n稍后回复\r\n");
  EXPECT_EQ(v->get_Signature(), "-- \r\nT");
  EXPECT_EQ(v->get_BannedIPAddresses(), "10.0.0.1\r\n192.168.*\r\n");

  struct Case {
    const char* member;
    const char* candidate;
    bool banned;
  };
  // The cases: a trailing '*' matches any rest, spaces around a candidate are trimmed, domains and
  // mailboxes compare without regard to case, and an empty candidate is never banned.
  const Case cases[] = {
      {"IsBannedIPAddress", "192.168.1.7", true},
      {"IsBannedIPAddress", "192.169.1.7", false},
      {"IsBannedIPAddress", " 10.0.0.1 ", true},
      {"IsBannedDomain", "A.COM", true},
      {"IsBannedDomain", "c.com", false},
      {"IsBannedMailbox", "Joe@Spam.org", true},
      {"IsBannedMailbox", "joe@spam.net", false},
      {"IsBannedMailbox", "X@y.org", true},
      {"IsBannedMailbox", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Call(*v, c.member, c.candidate).AsBool(), c.banned) << c.member << " " << c.candidate;
}

// ---- Passwords ------------------------------------------------------------------------

TEST_F(UserTest, PasswordDigestsChangeAndCheck) {
  // The stored digest is in lower-case hex and must still match.
  Account("d.org", "p", "Password=d2f0a637706a4ff67f6a21ed070aa25c\r\nCreatedDate=40000\r\n");
  auto u = Bound("p@d.org");
  // A digest stored in small letters is accepted.
  EXPECT_TRUE(Call(*u, "CheckPassword", "密码").AsBool());
  EXPECT_FALSE(u->CheckPassword("密码 "));
  // The password is compared exactly as passed: a trailing space or an empty text fails.
  EXPECT_FALSE(u->CheckPassword(""));

  // Padding is trimmed before digesting; checks take the text as passed.
  Call(*u, "ChangePassword", " \t s3cret \r\n");
  EXPECT_NE(UserIni("d.org", "p").find("Password=" + PasswordDigest("s3cret") + "\r\n"),
            std::string::npos);
  EXPECT_TRUE(Bound("p@d.org")->CheckPassword("s3cret"));
  EXPECT_FALSE(Bound("p@d.org")->CheckPassword(" \t s3cret \r\n"));

  // 128 characters (not bytes) are allowed, 129 are not, and then nothing changes.
  std::string longest;
  // 128 copies of one CJK character: 384 bytes in UTF-8, yet allowed, because the limit counts
  // characters.
  for (int i = 0; i < 128; ++i) longest += "密";
  u->ChangePassword(longest);
  EXPECT_TRUE(Bound("p@d.org")->CheckPassword(longest));
  const std::string before = UserIni("d.org", "p");
  // The 129th character throws with a fixed text; the file stays as it was and the previous
  // password still checks.
  EXPECT_EQ(ErrorText([&] { u->ChangePassword(longest + "x"); }), "密码太长, 最多只能有128个字符!");
  EXPECT_EQ(UserIni("d.org", "p"), before);
  EXPECT_TRUE(u->CheckPassword(longest));
  // The digest never reaches the log.
  EXPECT_EQ(TodayLog().find(PasswordDigest(longest)), std::string::npos);
}

// ---- Binding and the path guard -------------------------------------------------------

TEST_F(UserTest, BindUserErrorsAndPathGuard) {
  Account("d.org", "u");
  // Bait: directories that unguarded names would reach.
  fs::create_directories(store.path("Domains/d.org/x"));
  fs::create_directories(store.path("Domains/d.org/Users/a/b"));
  fs::create_directories(store.path("Users/u"));
  fs::create_directories(store.path("Domains/a/b/Users/u"));
  // The snapshot taken before any bind; the check after the loop proves the failed objects changed
  // nothing.
  const auto before = Snapshot();

  struct Case {
    const char* address;
    const char* error;
  };
  // No domain part (no '@', nothing after it, or an empty address) gives one error, and an empty
  // user name another. Every other case, path parts included, gives the not-found error naming the
  // address as typed.
  const Case cases[] = {
      {"u", "用户名必须带有域名!"},
      {"u@", "用户名必须带有域名!"},
      {"", "用户名必须带有域名!"},
      {"@d.org", "用户名为空?"},
      {"nobody@d.org", "用户 [nobody@d.org] 不存在!"},
      {"u@other.org", "用户 [u@other.org] 不存在!"},
      {"../x@d.org", "用户 [../x@d.org] 不存在!"},
      {"..@d.org", "用户 [..@d.org] 不存在!"},
      {"/@d.org", "用户 [/@d.org] 不存在!"},
      {"a/b@d.org", "用户 [a/b@d.org] 不存在!"},
      {".@d.org", "用户 [.@d.org] 不存在!"},
      {"u@..", "用户 [u@..] 不存在!"},
      {"u@/", "用户 [u@/] 不存在!"},
      {"u@a/b", "用户 [u@a/b] 不存在!"},
      {"u@../d.org", "用户 [u@../d.org] 不存在!"},
  };
  for (const Case& c : cases) {
    TRef<TAutoObject> obj = CreateObject("Quorvex.User");
    EXPECT_EQ(ErrorText([&] { Call(*obj, "BindUser", c.address); }), c.error) << c.address;
    // A failed bind leaves an object that writes nowhere.
    PutProp(*obj, "FullName", "intruder");
    Call(*obj, "SetInfo");
    Call(*obj, "ChangePassword", "pw");
    PutProp(*obj, "LastPOP3Login", TDate{1});
    PutProp(*obj, "MailboxQuota", 5.0);
    std::vector<TVariant> args{TVariant("k"), TVariant("v")};
    Invoke(*obj, "CustomProperty", TMemberKind::Put, args);
  }
  // The names were taken over all the same.
  auto u = MakeRef<TUser>();
  // The names are stored before the bind fails: "joe" leaves an empty domain, and "joe@a@b" splits
  // at the first '@', giving domain "a@b".
  EXPECT_THROW(u->BindUser("joe"), EQuorvexError);
  EXPECT_EQ(u->get_UserName(), "joe");
  EXPECT_EQ(u->get_DomainName(), "");
  EXPECT_THROW(u->BindUser("joe@a@b"), EQuorvexError);
  EXPECT_EQ(u->get_DomainName(), "a@b");

  EXPECT_EQ(Snapshot(), before);

  // Names are found without regard to case; UserName is kept as given.
  auto ok = Bound("U@D.ORG");
  // Lookup ignores case and the names are kept as typed, while AccountDir is the directory that
  // exists on disk.
  EXPECT_EQ(ok->get_UserName(), "U");
  EXPECT_EQ(ok->get_DomainName(), "D.ORG");
  EXPECT_EQ(ok->AccountDir(), store.path("Domains/d.org/Users/u"));
}

TEST_F(UserTest, UnboundAndMissingAccountsWriteNothing) {
  fs::create_directories(store.path("Domains/d.org/Users"));
  // An unlimited domain, so quota puts below are not refused by the domain limit; anything
  // unwritten is due to the binding alone.
  store.put("Domains/d.org/Domain.ini", "SpaceQuota=-1\r\n");
  const auto before = Snapshot();

  TRef<TAutoObject> unbound = CreateObject("Quorvex.User");
  // An unbound object answers with defaults, and GetInfo and SetInfo run without error.
  EXPECT_EQ(GetProp(*unbound, "UserName"), TVariant(""));
  EXPECT_EQ(GetProp(*unbound, "MailboxQuota"), TVariant(0.0));
  Call(*unbound, "GetInfo");
  PutProp(*unbound, "MailboxQuota", 10.0 * kMB);
  EXPECT_EQ(GetProp(*unbound, "MailboxQuota"), TVariant(10.0 * kMB));  // held, not written
  Call(*unbound, "SetInfo");
  Call(*unbound, "ChangePassword", "x");
  PutProp(*unbound, "LastSMTPLogin", TDate{2});
  EXPECT_EQ(GetProp(*unbound, "AttachmentTempPath"), TVariant(""));
  // The other writes here run without error and leave the store unchanged, as the final snapshot
  // checks.
  EXPECT_FALSE(Call(*unbound, "CheckQuota", 1).AsBool());  // quota 0: nothing fits
  EXPECT_EQ(Call(*unbound, "MessageList", "Inbox"), TVariant(""));

  // Handed out for a missing account: defaults, and still nothing written.
  auto missing = MakeRef<TUser>();
  // BindTo takes domain and user directly, without looking for the account or throwing.
  missing->BindTo("d.org", "ghost");
  EXPECT_EQ(missing->get_FullName(), "ghost");
  EXPECT_TRUE(missing->get_Enabled());
  // CreatedDate is stamped in memory only.
  EXPECT_TRUE(NearNow(missing->get_CreatedDate().value));
  missing->SetInfo();
  missing->put_MailboxQuota(kMB);
  missing->put_CustomProperty("a", "b");
  missing->put_LastPOP3Login(TDate{0});
  // In a bound existing account this getter creates a temp folder; here it must create nothing.
  missing->get_AttachmentTempPath();
  missing->get_UsedSpace();
  // Unsafe names handed out by a parent bind to no directory at all.
  auto unsafe = MakeRef<TUser>();
  unsafe->BindTo("d.org", "../..");
  // A user name like "../.." gets no directory, so every later write has nowhere to go.
  EXPECT_EQ(unsafe->AccountDir(), "");
  unsafe->SetInfo();

  EXPECT_EQ(Snapshot(), before);
}

// ---- Web login ------------------------------------------------------------------------

TEST_F(UserTest, LoginRefusesWrongPasswordDisabledAndNoWebAccessAlike) {
  struct Case {
    const char* name;
    const char* extra;  // appended to User.ini
    const char* password;
    bool accepted;
  };
  // The cases differ only in password and the extra User.ini line; the last two use the right
  // password yet are refused alike.
  const Case cases[] = {
      {"right password", "", "pw1", true},
      {"wrong password", "", "pw2", false},
      {"disabled", "Enabled=False\r\n", "pw1", false},
      {"no web access", "AllowWeb=False\r\n", "pw1", false},
  };
  std::string previousId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same account is rewritten for each case, with a known password digest.
    Account("d.org", "w",
            ("Password=" + PasswordDigest("pw1") + "\r\nCreatedDate=40000\r\n" + c.extra).c_str());
    // LoggedID.ini starts as "OLD", so each case shows it replaced or emptied.
    store.put(AccountRel("d.org", "w") + "LoggedID.ini", "OLD");
    auto u = Bound("w@d.org");
    TMemoryWebHost host;
    // The host supplies the client address and a session that names another user; TWebHostScope
    // makes this host current for Login while the scope lives.
    host.SetServerVariable("REMOTE_ADDR", "192.0.2.7");
    host.Set("UserName", TVariant("someone"));
    host.Set("DomainName", TVariant("else.org"));
    TWebHostScope scope(host.Host());

    EXPECT_EQ(Call(*u, "Login", c.password).AsBool(), c.accepted);
    const std::string id = store.get(AccountRel("d.org", "w") + "LoggedID.ini");
    // The LoggedIn cookie's id mirrors the file, and both are empty after a refusal.
    EXPECT_EQ(host.Cookie("LoggedIn", "id"), id);
    if (c.accepted) {
      // The session id is 32 upper-case hex digits.
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;
      // Only the first case is accepted, so previousId is still empty when compared.
      EXPECT_NE(id, previousId);
      previousId = id;
      EXPECT_EQ(host.Get("UserName"), TVariant("w"));
      EXPECT_EQ(host.Get("DomainName"), TVariant("d.org"));
    } else {
      // A refusal empties the file; the old id "OLD" does not survive.
      EXPECT_EQ(id, "");
      EXPECT_EQ(host.Get("UserName"), TVariant(""));
      EXPECT_EQ(host.Get("DomainName"), TVariant(""));
    }
    // Stamped and saved either way; LoginTimes and LastAccessDate stay.
    EXPECT_TRUE(NearNow(u->get_LastWebLogin().value));
    EXPECT_TRUE(NearNow(u->get_LastLogin().value));
    // A fresh object reads the saved state: the address is recorded, while LoginTimes and
    // LastAccessDate are left alone.
    auto again = Bound("w@d.org");
    EXPECT_EQ(again->get_LastAccessIP(), "192.0.2.7");
    EXPECT_EQ(again->get_LoginTimes(), 0);
    EXPECT_EQ(again->get_LastAccessDate().value, 0);
    // The password never reaches the log.
    EXPECT_EQ(TodayLog().find("pw1"), std::string::npos);
  }
}

TEST_F(UserTest, LoginAndLogoutNeedAWebHost) {
  Account("d.org", "w", "CreatedDate=40000\r\n");
  auto u = Bound("w@d.org");
  // The snapshot shows the missing host is detected before anything is written.
  const auto before = Snapshot();
  EXPECT_EQ(ErrorText([&] { Call(*u, "Login", "pw"); }), kNoContext);
  EXPECT_EQ(ErrorText([&] { Call(*u, "Logout"); }), kNoContext);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(UserTest, LogoutClearsSessionAndEmptiesTrashOnRequest) {
  Account("d.org", "w", "CreatedDate=40000\r\n");
  // Two messages at the top of Trash, one in a subfolder, and one in Inbox.
  const std::string trash = AccountRel("d.org", "w") + "Mail/Trash/";
  store.put(trash + "m1", "x");
  store.put(trash + "m2", "y");
  store.put(trash + "sub/m3", "z");
  store.put(AccountRel("d.org", "w") + "Mail/Inbox/m4", "i");
  auto u = Bound("w@d.org");
  TMemoryWebHost host;
  TWebHostScope scope(host.Host());
  host.Set("UserName", TVariant("w"));

  // With the argument 0, Logout clears the session's UserName; the trash stays, since the account
  // setting is off.
  Call(*u, "Logout", 0);
  EXPECT_EQ(host.Get("UserName"), TVariant(""));
  EXPECT_TRUE(store.exists(trash + "m1"));  // ClearTrashWhenLogout is off

  // The flag is set in memory only, without SetInfo; Logout uses the object's value.
  u->put_ClearTrashWhenLogout(true);
  Call(*u, "Logout");
  // Only top-level Trash files are deleted; the subfolder's message and Inbox stay.
  EXPECT_FALSE(store.exists(trash + "m1"));
  EXPECT_FALSE(store.exists(trash + "m2"));
  EXPECT_TRUE(store.exists(trash + "sub/m3"));
  EXPECT_TRUE(store.exists(AccountRel("d.org", "w") + "Mail/Inbox/m4"));
}

// ---- Statistics and custom properties -------------------------------------------------

TEST_F(UserTest, StatisticsStampTheCurrentTime) {
  Account("d.org", "s", "CreatedDate=40000\r\n");
  // Login stamps live in Statistics.ini; the unrelated key Other must survive rewrites.
  store.put(AccountRel("d.org", "s") + "Statistics.ini", "LastWebLogin=40001\r\nOther=1\r\n");
  auto u = Bound("s@d.org");
  EXPECT_EQ(GetProp(*u, "LastWebLogin"), TVariant(TDate{40001}));
  EXPECT_EQ(GetProp(*u, "LastSMTPLogin"), TVariant(TDate{0}));
  // With only the web stamp present, LastLogin equals 40001.
  EXPECT_EQ(GetProp(*u, "LastLogin"), TVariant(TDate{40001}));

  PutProp(*u, "LastPOP3Login", TDate{12345});
  // The value put (12345) is ignored and the current time recorded; LastLogin follows it.
  EXPECT_TRUE(NearNow(GetProp(*u, "LastPOP3Login").AsDate()));
  EXPECT_TRUE(NearNow(GetProp(*u, "LastLogin").AsDate()));
  PutProp(*u, "LastSMTPLogin", TDate{1});
  EXPECT_TRUE(NearNow(u->get_LastSMTPLogin().value));
  const std::string stats = store.get(AccountRel("d.org", "s") + "Statistics.ini");
  // Existing lines keep their place and order, and the new key is appended.
  EXPECT_EQ(stats.rfind("LastWebLogin=40001\r\nOther=1\r\nLastPOP3Login=", 0), 0u) << stats;
}

TEST_F(UserTest, CustomPropertiesAreDollarEscaped) {
  Account("d.org", "c", "CreatedDate=40000\r\n");
  TRef<TAutoObject> u = CreateObject("Quorvex.User");
  Call(*u, "BindUser", "c@d.org");
  auto put = [&](const std::string& name, const std::string& value) {
    // CustomProperty is an indexed property: the put takes the name and the value as two
    // arguments.
    std::vector<TVariant> args{TVariant(name), TVariant(value)};
    Invoke(*u, "CustomProperty", TMemberKind::Put, args);
  };
  // The text holds CR, LF, space, '=', '$', ':', '|', ',' and Chinese.
  const std::string text = "line1\r\nline2 a=b $24 x:y|z,w 中文";
  put("Note", text);
  put("Other", "1");
  EXPECT_EQ(GetProp(*u, "CustomProperty", "Note"), TVariant(text));
  EXPECT_EQ(GetProp(*u, "CustomProperty", "note"), TVariant(text));  // names match in any case
  EXPECT_EQ(GetProp(*u, "CustomProperty", "Missing"), TVariant(""));
  const std::string file = GbkToUtf8(store.get(AccountRel("d.org", "c") + "CustomProperty.ini"));
  // Escapes: CR $0D, LF $0A, space $20, '=' $3D, ':' $3A, '|' $7C, ',' $2C, and '$' itself $24, so
  // "$24" becomes "$2424". Chinese stays unescaped, and Note is the first key.
  EXPECT_EQ(file.find("Note=line1$0D$0Aline2$20a$3Db$20$2424$20x$3Ay$7Cz$2Cw$20中文\r\n"), 0u)
      << file;

  put("Note", "");  // removes the key
  // Only Other remains after Note was removed.
  EXPECT_EQ(GbkToUtf8(store.get(AccountRel("d.org", "c") + "CustomProperty.ini")), "Other=1\r\n");
  // Names that cannot be keys hold nothing.
  put("a=b", "v");
  put("a\nb", "v");
  put("", "v");
  // Names containing '=' or a newline, and the empty name, were ignored: the file is unchanged and
  // reading them gives "".
  EXPECT_EQ(GbkToUtf8(store.get(AccountRel("d.org", "c") + "CustomProperty.ini")), "Other=1\r\n");
  EXPECT_EQ(GetProp(*u, "CustomProperty", "a=b"), TVariant(""));
}

TEST_F(UserTest, AdministratorsAndLogEvent) {
  Account("d.org", "admin", "CreatedDate=40000\r\n");
  Account("d.org", "boss", "CreatedDate=40000\r\n");
  Account("d.org", "ops", "CreatedDate=40000\r\n");
  Account("d.org", "joe", "CreatedDate=40000\r\n");
  // The server admin is listed as a full address in another case; the domain admin only by user
  // name, in upper case.
  store.put("ServerAdmin.ini", "Boss@D.org\r\n");
  store.put("Domains/d.org/DomainAdmin.ini", "OPS\r\n");
  struct Case {
    const char* address;
    bool server, domain;
  };
  // "admin" is a domain admin without being listed, the server admin boss is also a domain admin,
  // ops is one through the list, and joe is neither.
  for (const Case& c : {Case{"ADMIN@d.org", false, true}, Case{"boss@d.org", true, true},
                        Case{"ops@d.org", false, true}, Case{"joe@d.org", false, false}}) {
    auto u = Bound(c.address);
    EXPECT_EQ(GetProp(*u, "IsServerAdmin").AsBool(), c.server) << c.address;
    EXPECT_EQ(GetProp(*u, "IsDomainAdmin").AsBool(), c.domain) << c.address;
  }
  // LogEvent writes " User: [address] text" plus CRLF to the day's log.
  Call(*Bound("joe@d.org"), "LogEvent", "已登录");
  EXPECT_NE(TodayLog().find(" User: [joe@d.org] 已登录\r\n"), std::string::npos);
}

// ---- Measurement ----------------------------------------------------------------------

TEST_F(UserTest, MeasurementCacheLivesUntilGetInfo) {
  Account("d.org", "m", "CreatedDate=40000\r\n");
  const std::string acc = AccountRel("d.org", "m");
  // 100 and 50 bytes in Inbox, 7 bytes nested two levels down in another folder, and 1000 bytes in
  // net storage.
  store.put(acc + "Mail/Inbox/1", std::string(100, 'a'));
  store.put(acc + "Mail/Inbox/2", std::string(50, 'b'));
  store.put(acc + "Mail/Work/Sub/3", std::string(7, 'c'));
  store.put(acc + "NetStorage/docs/f", std::string(1000, 'd'));
  // Only message 2 is marked unread.
  ASSERT_TRUE(store::SetUnread(store.path(acc + "Mail/Inbox/2"), true));
  TRef<TAutoObject> u = CreateObject("Quorvex.User");
  Call(*u, "BindUser", "m@d.org");

  // The count includes the nested message: 3. Mail space is 157 = 100 + 50 + 7, and UsedSpace is
  // 1157 = 157 + 1000.
  EXPECT_EQ(GetProp(*u, "MessageCount"), TVariant(3));
  EXPECT_EQ(GetProp(*u, "UnreadMessageCount"), TVariant(1));
  EXPECT_EQ(GetProp(*u, "MessagesUsedSpace"), TVariant(157.0));
  EXPECT_EQ(GetProp(*u, "NetStorageUsedSpace"), TVariant(1000.0));
  EXPECT_EQ(GetProp(*u, "UsedSpace"), TVariant(1157.0));

  store.put(acc + "Mail/Inbox/4", "1234");
  // The first measurement is cached, so a new 4-byte message is not seen until GetInfo.
  EXPECT_EQ(GetProp(*u, "MessageCount"), TVariant(3));  // cached
  Call(*u, "GetInfo");
  EXPECT_EQ(GetProp(*u, "MessageCount"), TVariant(4));
  // 1161 = 1157 + 4 after the cache is dropped.
  EXPECT_EQ(GetProp(*u, "UsedSpace"), TVariant(1161.0));

  // The temporary attachment folder is made inside the account on demand.
  const std::string temp = GetProp(*u, "AttachmentTempPath").AsString();
  EXPECT_EQ(temp, store.path(acc + "temp"));
  EXPECT_TRUE(fs::is_directory(temp));
}

// ---- Account quota against the domain's space -----------------------------------------

TEST_F(UserTest, QuotaSetterKeepsTheDomainInsideItsSpace) {
  // The domain limit is 100 MiB (104857600); AllocatedSpace=1 is stale, so each recount shows up.
  store.put("Domains/d.org/Domain.ini", "SpaceQuota=104857600\r\nAllocatedSpace=1\r\n");
  Account("d.org", "big", "SpaceQuota=62914560\r\n");                     // 60 MB
  Account("d.org", "old", "SpaceQuota=0\r\nMailboxQuota=30\r\n");         // 30 MB, older key
  Account("d.org", "free", "SpaceQuota=-1\r\n");                          // no limit counts 0
  Account("d.org", "me", "SpaceQuota=5242880\r\nCreatedDate=40000\r\n");  // 5 MB
  auto me = Bound("me@d.org");
  // Reads AllocatedSpace back from Domain.ini, 0 when the key is missing.
  auto allocated = [&] {
    return TSettingsFile::FromText(store.get("Domains/d.org/Domain.ini"))
        .GetInt64("AllocatedSpace", 0);
  };

  PutProp(*me, "MailboxQuota", 20 * kMB);  // does not fit: unchanged, no error
  EXPECT_EQ(me->get_MailboxQuota(), 5 * kMB);
  // The other accounts hold 60 + 30 + 0 = 90 MiB, and 90 + 20 > 100, so the put was refused.
  // AllocatedSpace was still recounted to 95 MiB (90 + 5).
  EXPECT_EQ(allocated(), static_cast<std::int64_t>(95 * kMB));

  // 90 MiB + 10 MiB + 0.5 byte exceeds 104857600 by half a byte.
  PutProp(*me, "MailboxQuota", 10 * kMB + 0.5);  // half a byte too much
  EXPECT_EQ(me->get_MailboxQuota(), 5 * kMB);
  PutProp(*me, "MailboxQuota", 10 * kMB);  // fills the domain exactly
  EXPECT_EQ(me->get_MailboxQuota(), 10 * kMB);
  // 90 + 10 = 100 MiB exactly; the limit is inclusive.
  EXPECT_EQ(allocated(), static_cast<std::int64_t>(100 * kMB));

  // A second put before SetInfo sees the same other accounts: no over-allocation.
  PutProp(*me, "MailboxQuota", 15 * kMB);
  // 90 + 15 = 105 MiB, refused: the other accounts are counted from disk, not from this object's
  // earlier put.
  EXPECT_EQ(me->get_MailboxQuota(), 10 * kMB);
  EXPECT_EQ(allocated(), static_cast<std::int64_t>(100 * kMB));

  // Lowering is always allowed, also when the domain is over-allocated.
  store.put("Domains/d.org/Domain.ini", "SpaceQuota=1048576\r\n");
  PutProp(*me, "MailboxQuota", 2 * kMB);
  EXPECT_EQ(me->get_MailboxQuota(), 2 * kMB);
  // Allocated is now 60 + 30 + 2 = 92 MiB.
  EXPECT_EQ(allocated(), static_cast<std::int64_t>(92 * kMB));

  // No limit asked for in a limited domain becomes 32767 when that fits.
  store.put("Domains/d.org/Domain.ini", "SpaceQuota=200000000\r\n");
  PutProp(*me, "MailboxQuota", -5.0);
  // 90 MiB + 32767 bytes is below 200000000, so the negative value becomes 32767.
  EXPECT_EQ(me->get_MailboxQuota(), 32767);

  // A domain without a limit takes any value; negatives become -1 and count 0.
  store.put("Domains/d.org/Domain.ini", "SpaceQuota=-1\r\n");
  PutProp(*me, "MailboxQuota", 6e12);
  // 6e12 is beyond 32 bits and is kept as given.
  EXPECT_EQ(me->get_MailboxQuota(), 6e12);
  PutProp(*me, "MailboxQuota", -7.0);
  EXPECT_EQ(me->get_MailboxQuota(), -1);
  // The domain counts 90 MiB, since a quota of -1 counts as 0.
  EXPECT_EQ(allocated(), static_cast<std::int64_t>(90 * kMB));
  me->SetInfo();
  // SetInfo writes the unlimited value as -1.
  EXPECT_NE(UserIni("d.org", "me").find("SpaceQuota=-1\r\n"), std::string::npos);

  // A domain without Domain.ini has a limit of 0: only lowering works.
  fs::remove(store.path("Domains/d.org/Domain.ini"));
  // With limit 0, going from -1 to 1 MiB is not a lowering, so it is refused and the quota stays
  // -1.
  me->put_MailboxQuota(kMB);
  EXPECT_EQ(me->get_MailboxQuota(), -1);
}

// ---- The quota check ------------------------------------------------------------------

TEST_F(UserTest, CheckQuotaCountsBytesAndWarnings) {
  struct Case {
    const char* name;
    const char* ini;
    int files;  // in Inbox, 10 bytes each
    int newSize;
    bool fits;
    int countWarnings, spaceWarnings;
  };
  // Messages are 10 bytes each. A space warning needs the total with the new message strictly
  // above the mark: 40 + 11 = 51 warns against 50% of 100, while 40 + 10 = 50 does not. A refused
  // message raises no warning.
  const Case cases[] = {
      {"count warning below limit", "MailNumQuota=10\r\nSpaceQuota=-1\r\nQuotaWarning=80\r\n", 8, 1,
       true, 1, 0},
      {"count limit reached", "MailNumQuota=10\r\nSpaceQuota=-1\r\nQuotaWarning=80\r\n", 10, 1,
       false, 0, 0},
      {"under both thresholds", "MailNumQuota=10\r\nSpaceQuota=-1\r\nQuotaWarning=100\r\n", 8, 1,
       true, 0, 0},
      {"no limits at all", "MailNumQuota=-1\r\nSpaceQuota=-1\r\n", 50, 1 << 30, true, 0, 0},
      {"message quota 0 refuses", "MailNumQuota=0\r\nSpaceQuota=-1\r\n", 0, 1, false, 0, 0},
      {"space exactly full", "MailNumQuota=-1\r\nSpaceQuota=100\r\n", 9, 10, true, 0, 0},
      {"space one byte over", "MailNumQuota=-1\r\nSpaceQuota=100\r\n", 9, 11, false, 0, 0},
      {"space warning crossed", "MailNumQuota=-1\r\nSpaceQuota=100\r\nQuotaWarning=50\r\n", 4, 11,
       true, 0, 1},
      {"space warning at the line", "MailNumQuota=-1\r\nSpaceQuota=100\r\nQuotaWarning=50\r\n", 4,
       10, true, 0, 0},
      {"space quota 0 refuses", "MailNumQuota=-1\r\nSpaceQuota=0\r\n", 0, 1, false, 0, 0},
      {"both warnings", "MailNumQuota=5\r\nSpaceQuota=50\r\nQuotaWarning=60\r\n", 3, 5, true, 1, 1},
  };
  int accountNo = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own account, so warnings from earlier cases are not counted.
    const std::string name = "q" + std::to_string(accountNo++);
    Account("d.org", name, (std::string(c.ini) + "CreatedDate=40000\r\n").c_str());
    for (int i = 0; i < c.files; ++i)
      store.put(AccountRel("d.org", name) + "Mail/Inbox/" + std::to_string(i), "0123456789");
    auto u = Bound(name + "@d.org");
    EXPECT_EQ(Call(*u, "CheckQuota", c.newSize).AsBool(), c.fits);
    // Warnings arrive as system messages in the owner's Inbox.
    std::string inbox;
    const std::string inboxDir = store.path(AccountRel("d.org", name) + "Mail/Inbox");
    // All Inbox files are joined, warnings included, for counting subjects.
    if (fs::exists(inboxDir))
      for (const auto& e : fs::directory_iterator(inboxDir)) inbox += store.get(fs::relative(e.path(), store.root()).string());
    EXPECT_EQ(Count(inbox, "Subject: 提醒: 您的邮箱中的邮件数量太多"), c.countWarnings) << inbox;
    EXPECT_EQ(Count(inbox, "Subject: 提醒: 您的邮箱中的空间使用量已超过"), c.spaceWarnings) << inbox;
    if (c.countWarnings + c.spaceWarnings > 0) {
      // Warnings are sent as system messages with this fixed sender line.
      EXPECT_NE(inbox.find("From: postmaster@server\r\n"), std::string::npos);
    }
  }
}

TEST_F(UserTest, WarningTexts) {
  // The first argument is the limit and the second the current count, as the two number lines of
  // the text show.
  const TUser::TWarning count = TUser::MessageCountWarning(10, 9);
  EXPECT_EQ(count.subject, "提醒: 您的邮箱中的邮件数量太多");
  EXPECT_EQ(count.content,
            "根据您设置的邮箱报警: 您的邮箱中的邮件数量太多, 请删除不需要的邮件, "
            "否则有可能无法再接收新邮件。\r\n您的邮箱可保存的最多邮件数是: 10\r\n"
            "目前您的邮箱中的邮件数量是: 9\r\n");
  // The percentage goes into the subject, and both 64-bit byte counts are printed in full.
  const TUser::TWarning space = TUser::SpaceWarning(80, 6000000000LL, 4800000001LL);
  EXPECT_EQ(space.subject, "提醒: 您的邮箱中的空间使用量已超过 80%");
  EXPECT_EQ(space.content,
            "根据您设置的邮箱报警: 您的邮箱中的空间使用量已超过 80%, 请删除不需要的邮件, "
            "否则有可能无法再接收新邮件。\r\n您的邮箱空间是 6000000000 字节\r\n"
            "目前您的邮件已占用 4800000001 字节\r\n");
}

TEST_F(UserTest, FullMailboxEmptiesTrashAndSentByWhenQuotaOut) {
  for (int w : {1, 2, 3}) {
    SCOPED_TRACE(w);
    const std::string name = "w" + std::to_string(w);
    // The limit is 3 messages while five already exist across folders, so the account is over
    // before any cleanup.
    Account("d.org", name,
            ("MailNumQuota=3\r\nSpaceQuota=-1\r\nCreatedDate=40000\r\nWhenQuotaOut=" +
             std::to_string(w) + "\r\n")
                .c_str());
    const std::string mail = AccountRel("d.org", name) + "Mail/";
    for (const char* f : {"Inbox/i1", "Trash/t1", "Trash/t2", "Trash/keep/t3", "Sent/s1"})
      store.put(mail + f, "x");
    auto u = Bound(name + "@d.org");
    EXPECT_FALSE(u->CheckQuota(1));  // the decision stands on the first measurement
    EXPECT_TRUE(store.exists(mail + "Inbox/i1"));
    EXPECT_TRUE(store.exists(mail + "Trash/keep/t3"));
    // WhenQuotaOut 1 empties top-level Trash and Sent, 2 only Trash, and 3 neither; Inbox and
    // Trash/keep are never touched. After the cleanup under 1 only two messages remain, yet the
    // answer is still false.
    EXPECT_EQ(store.exists(mail + "Trash/t1"), w == 3);
    EXPECT_EQ(store.exists(mail + "Trash/t2"), w == 3);
    EXPECT_EQ(store.exists(mail + "Sent/s1"), w != 2);
  }
}

// ---- POP3 message members -------------------------------------------------------------

TEST_F(UserTest, MessageMembersServeOneFolder) {
  Account("d.org", "pop", "Password=SECRETDIGEST\r\nCreatedDate=40000\r\n");
  const std::string inbox = AccountRel("d.org", "pop") + "Mail/Inbox/";
  // The names sort so the one ending ...000BBBB comes before ...001AAAA.
  store.put(inbox + "20050515130927001AAAA", "first\r\n");
  store.put(inbox + "20050515130927000BBBB", "second message\r\n");
  // A directory inside the folder is neither listed nor deletable.
  fs::create_directories(store.path(inbox + "adir"));
  TRef<TAutoObject> u = CreateObject("Quorvex.User");
  Call(*u, "BindUser", "pop@d.org");

  // Names are sorted, with CRLF after each.
  EXPECT_EQ(Call(*u, "MessageList", "Inbox"),
            TVariant("20050515130927000BBBB\r\n20050515130927001AAAA\r\n"));
  // Folder names match without regard to case.
  EXPECT_EQ(Call(*u, "MessageList", "inbox"), Call(*u, "MessageList", "Inbox"));
  EXPECT_EQ(Call(*u, "MessageList", "Nothing"), TVariant(""));
  EXPECT_EQ(Call(*u, "MessageLoad", "Inbox", "20050515130927001AAAA"), TVariant("first\r\n"));
  // 16 = 14 bytes of "second message" plus CRLF.
  EXPECT_EQ(Call(*u, "MessageSize", "Inbox", "20050515130927000BBBB"), TVariant(16));
  EXPECT_EQ(Call(*u, "MessageSize", "Inbox", "missing"), TVariant(0));
  EXPECT_EQ(Call(*u, "MessageLoad", "Inbox", "missing"), TVariant(""));
  EXPECT_FALSE(Call(*u, "MessageDelete", "Inbox", "adir").AsBool());
  EXPECT_TRUE(Call(*u, "MessageDelete", "Inbox", "20050515130927001AAAA").AsBool());
  // Deleting the same name a second time returns false.
  EXPECT_FALSE(Call(*u, "MessageDelete", "Inbox", "20050515130927001AAAA").AsBool());
  EXPECT_EQ(Call(*u, "MessageList", "Inbox"), TVariant("20050515130927000BBBB\r\n"));
  EXPECT_FALSE(store.exists("Domains/d.org/Users/pop/Mail/Nothing"));  // lookups create nothing
}

TEST_F(UserTest, MessageMembersRefuseNamesOutsideTheFolder) {
  Account("d.org", "pop", "Password=SECRETDIGEST\r\nCreatedDate=40000\r\n");
  store.put(AccountRel("d.org", "pop") + "Mail/Inbox/m", "mail");
  // A file one level above Inbox and the settings file at the store root are the targets the
  // traversal names aim at.
  store.put(AccountRel("d.org", "pop") + "Mail/secret", "top");
  store.put("Quorvex.ini", "X=1\r\n");
  auto u = Bound("pop@d.org");
  const auto before = Snapshot();
  struct Case {
    const char* folder;
    const char* id;
  };
  // The names use "..", ".", "/", empty parts and slashes inside the id; each must be refused.
  const Case cases[] = {
      {"Inbox", "../../User.ini"},
      {"..", "User.ini"},
      {"Inbox", ".."},
      {"Inbox", "../secret"},
      {"/", "etc"},
      {"", "secret"},
      {"Inbox/..", "secret"},
      {"Inbox", ""},
      {"Inbox", "a/b"},
      {"..", "../../../../Quorvex.ini"},
      {".", "secret"},
      {"Inbox", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " | " + c.id);
    EXPECT_EQ(u->MessageLoad(c.folder, c.id), "");
    EXPECT_EQ(u->MessageSize(c.folder, c.id), 0);
    EXPECT_FALSE(u->MessageDelete(c.folder, c.id));
    // Inbox is a valid folder holding m, so listing is checked only for the other folder names.
    if (std::string(c.folder) != "Inbox") {
      EXPECT_EQ(u->MessageList(c.folder), "");
    }
  }
  // No refused call changed the store.
  EXPECT_EQ(Snapshot(), before);
}

// ---- Member table ---------------------------------------------------------------------

TEST_F(UserTest, MemberTableInOrderWithStableIds) {
  TRef<TAutoObject> u = CreateObject("Quorvex.User");
  // The object created by class name is a TUser.
  ASSERT_TRUE(RefCast<TUser>(u));
  const TInterfaceInfo& info = u->Interface();
  EXPECT_EQ(info.name(), "IUser");
  EXPECT_EQ(info.iid(), "{F2FF397D-8EBA-4D2E-BE87-C3905C128F77}");
  std::vector<std::string> names;
  // Members with a get and a put appear twice in a row; collapsing consecutive duplicates leaves
  // each name once.
  for (const TMemberInfo& m : info.members())
    if (names.empty() || names.back() != m.name) names.push_back(m.name);
  const std::vector<std::string> expected = {"DomainName",
                                             "UserName",
                                             "FullName",
                                             "IsServerAdmin",
                                             "IsDomainAdmin",
                                             "Enabled",
                                             "CreatedDate",
                                             "LastAccessDate",
                                             "LoginTimes",
                                             "AutoDeleteMail",
                                             "AutoDeleteMailDays",
                                             "Signature",
                                             "Hide",
                                             "AllowAutoForward",
                                             "ForwardTo",
                                             "RetainLocalCopy",
                                             "AllowAutoReply",
                                             "ReplyMessage",
                                             "AllowAutoRun",
                                             "RunCMD",
                                             "SendRunResponse",
                                             "AddSenderToList",
                                             "JoinList",
                                             "RemoveSenderFromList",
                                             "RemoveList",
                                             "MailboxQuota",
                                             "MailNumQuota",
                                             "AllowPOP3",
                                             "AllowSMTP",
                                             "AllowWeb",
                                             "AllowSend",
                                             "AddressBookList",
                                             "AllowOutPOP3",
                                             "OutPOP3List",
                                             "CheckPassword",
                                             "Rename",
                                             "GetInfo",
                                             "SetInfo",
                                             "LastAccessIP",
                                             "BindUser",
                                             "ChangePassword",
                                             "Comment",
                                             "AddressBook",
                                             "Folders",
                                             "Login",
                                             "Logout",
                                             "LogEvent",
                                             "DeliverMail",
                                             "MessageLoad",
                                             "MessageList",
                                             "MessageDelete",
                                             "MessageSize",
                                             "Language",
                                             "PasswordTipQuestion",
                                             "PasswordTipAnswer",
                                             "AllowSignature",
                                             "Display_LinesPerPage",
                                             "WhenQuotaOut",
                                             "QuotaWarning",
                                             "ClearTrashWhenLogout",
                                             "SaveSentMessage",
                                             "CustomProperty",
                                             "CustomPropertyDisplay",
                                             "Prune_Enable",
                                             "Prune_UseDomainSetting",
                                             "Prune_Delete_AccountInactiveDays_Enable",
                                             "Prune_Delete_AccountInactiveDays",
                                             "Prune_Delete_MessageOldDays_Enable",
                                             "Prune_Delete_MessageOldDays",
                                             "Prune_Delete_TrashMessageOldDays_Enable",
                                             "Prune_Delete_TrashMessageOldDays",
                                             "Prune_Disable_SendmailCount_Enable",
                                             "Prune_Disable_SendmailCount",
                                             "UsedSpace",
                                             "MessageCount",
                                             "UnreadMessageCount",
                                             "LastLogin",
                                             "LastWebLogin",
                                             "Filter",
                                             "IsBannedIPAddress",
                                             "IsBannedDomain",
                                             "IsBannedMailbox",
                                             "BannedIPAddresses",
                                             "BannedMailboxes",
                                             "BannedDomains",
                                             "ShowBanFunc",
                                             "CheckQuota",
                                             "LastSMTPLogin",
                                             "LastPOP3Login",
                                             "Birth",
                                             "PersonalID",
                                             "ConnectAddress",
                                             "Zip",
                                             "GetNSFolder",
                                             "MessagesUsedSpace",
                                             "NetStorageUsedSpace",
                                             "GetOutPOP3List",
                                             "AttachmentTempPath",
                                             "Group",
                                             "UseRTE"};
  EXPECT_EQ(names, expected);
  // Ids leave room for the members still to come.
  EXPECT_EQ(info.GetIDsOfNames("login"), 45);
  EXPECT_EQ(info.GetIDsOfNames("UseRTE"), 100);
  EXPECT_EQ(info.GetIDsOfNames("GetNSFolder"), 94);
  // Read-only members refuse a put; inert ones keep nothing.
  EXPECT_THROW(PutProp(*u, "CreatedDate", TDate{1}), EQuorvexError);
  EXPECT_THROW(PutProp(*u, "UsedSpace", 1.0), EQuorvexError);
  // An inert member accepts a put but always reads 0, and Rename reports false.
  PutProp(*u, "Prune_Delete_MessageOldDays", 30);
  EXPECT_EQ(GetProp(*u, "Prune_Delete_MessageOldDays"), TVariant(0));
  EXPECT_FALSE(Call(*u, "Rename", "new").AsBool());
}

// ---- Folders -----------------------------------------------------------------------------

TEST_F(UserTest, FoldersOpenTheMailboxAndCreateMailOnlyForAnExistingAccount) {
  Account("d.org", "f");
  store.put(AccountRel("d.org", "f") + "Mail/Inbox/20050515130927000ABCDEF", "Subject: x\r\n\r\nb\r\n");
  auto u = Bound("f@d.org");
  // Folders returns an object wrapping the account's mailbox.
  TVariant folders = GetProp(*u, "Folders");
  ASSERT_EQ(folders.Type(), VarType::Object);
  EXPECT_GE(GetProp(*folders.AsObject(), "Count").AsInt(), 1);
  TVariant inbox = Call(*folders.AsObject(), "GetFolder", "Inbox");
  // The one Inbox file counts as one message.
  EXPECT_EQ(GetProp(*inbox.AsObject(), "MessagesCount").AsInt(), 1);

  // An account without Mail gets one; an unbound object touches nothing.
  Account("d.org", "g");
  auto g = Bound("g@d.org");
  GetProp(*g, "Folders");
  // Reading Folders on a bound account without Mail creates the Mail directory.
  EXPECT_TRUE(store.exists(AccountRel("d.org", "g") + "Mail"));
  const auto before = Snapshot();
  auto unbound = MakeRef<TUser>();
  TVariant none = GetProp(*unbound, "Folders");
  // An unbound object gets an empty collection, and the snapshot shows nothing was created.
  EXPECT_EQ(GetProp(*none.AsObject(), "Count").AsInt(), 0);
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace qv
