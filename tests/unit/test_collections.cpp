// The Domains and Users collections: domain and account creation and deletion
// over a temporary store, welcome mails, limits and name checks, sorting,
// cursors and enumerators, the path guard and concurrent creation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "automation/Automation.h"
#include "directory/ucDomain.h"
#include "directory/ucDomains.h"
#include "directory/ucUser.h"
#include "directory/ucUsers.h"
#include "messages/ucMessage.h"
#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uPassword.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "core/ucServer.h"
#include "support/TempStore.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The error text of a call, or "" when it succeeded.
template <class F>
std::string ErrorOf(F&& f) {
  // Only EQuorvexError is turned into text. Any other exception escapes and fails the calling
  // test. A call that returns normally yields the empty string, so an expected error of "" in a
  // table means the call must succeed.
  try {
    f();
  } catch (const EQuorvexError& e) {
    return e.message();
  }
  return {};
}

// These helpers read the temporary store held in the fixture's store member. Tests check results
// through them against the files themselves rather than through the collections under test.
class CollectionsTest : public test::StoreTest {
 protected:
  // Every entry under the store root except the log and staging folders:
  // relative path -> content ("<dir>" for directories).
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(store.root())) {
      const std::string rel = fs::relative(e.path(), store.root()).string();
      // rfind(x, 0) == 0 is a prefix test. It skips the log and staging folders with everything
      // beneath them, and also any other top-level entry whose name starts with those letters.
      if (rel.rfind("log", 0) == 0 || rel.rfind(".staging", 0) == 0) continue;
      // Directories map to a marker, so an empty directory left behind still shows as a
      // difference. Files compare by full content. Keys come out of std::map sorted, so two
      // snapshots compare entry by entry.
      out[rel] = e.is_directory() ? "<dir>" : store.get(rel);
    }
    return out;
  }

  // The messages in a folder of an account, as stored.
  std::vector<std::string> Folder(const std::string& domain, const std::string& user,
                                  const std::string& folder = "Inbox") const {
    std::vector<std::string> out;
    const std::string dir = store.path("Domains/" + domain + "/Users/" + user + "/Mail/" + folder);
    // The result follows the order store::ListFiles gives. Tests that index it by position rely on
    // that order matching delivery order.
    for (const auto& name : store::ListFiles(dir)) out.push_back(store::ReadFile(dir + "/" + name));
    return out;
  }

  // A domain made by hand: Domain.ini and the three directories.
  void HandDomain(const std::string& name, const std::string& ini) {
    // Only Domain.ini and the three directories are made. There is no administrator and no alias
    // or list files, so a hand-made domain starts with no accounts.
    store.put("Domains/" + name + "/Domain.ini", ini);
    for (const char* sub : {"Users", "Aliases", "Maillists"})
      fs::create_directories(store.path("Domains/" + name + "/" + sub));
  }

  TRef<TUsers> UsersOf(const std::string& domain) {
    // Binds a fresh TDomain by name and hands out its Users collection. This reaches the accounts
    // of hand-made domains without going through TDomains, and binding does not check that the
    // domain exists.
    auto d = MakeRef<TDomain>();
    d->BindDomain(domain);
    return d->get_Users();
  }

  static unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Only the permission bits are kept, so the file-type bits do not disturb a comparison with
    // 0660. If stat fails, the zeroed struct gives 0 and the expectation above reports the path.
    return st.st_mode & 0777;
  }
};

using DomainsTest = CollectionsTest;
using UsersTest = CollectionsTest;

// ==== Domains ==================================================================================

TEST_F(DomainsTest, AddOnEmptyStoreCreatesTheWholeDomain) {
  TDomains domains;
  EXPECT_EQ(domains.get_Count(), 0);
  // Counting the list of an empty store must only read it. Even the Domains directory is absent
  // until Add runs.
  EXPECT_FALSE(store.exists("Domains")) << "reading the list created something";

  const TDateTime before = Now();
  TRef<TDomain> d = domains.Add("example.com");
  const TDateTime after = Now();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->get_DomainName(), "example.com");
  EXPECT_EQ(domains.get_Count(), 1);

  // The tree, entry by entry.
  std::map<std::string, std::string> tree = Snapshot();
  std::vector<std::string> paths;
  // The keys of the sorted map give paths in order, so want is sorted below before the two lists
  // are compared as wholes.
  for (const auto& [path, content] : tree) paths.push_back(path);
  const std::string D = "Domains/example.com";
  const std::string A = D + "/Users/admin";
  std::vector<std::string> want = {
      "Domains", D, D + "/Aliases", D + "/Aliases/postmaster", D + "/Aliases/webmaster",
      D + "/BannedDomains.ini", D + "/BannedIPAddresses.ini", D + "/BannedMailboxes.ini",
      D + "/Domain.ini", D + "/DomainAdmin.ini", D + "/DomainAliases.ini", D + "/Maillists",
      D + "/ReservedNames.ini", D + "/UnknownMailTo.ini", D + "/Users", A,
      A + "/BannedDomains.ini", A + "/BannedIPAddresses.ini", A + "/BannedMailboxes.ini",
      A + "/ForwardTo.ini", A + "/Mail", A + "/Mail/Draft", A + "/Mail/Inbox", A + "/Mail/Sent",
      A + "/Mail/Trash", A + "/NetStorage", A + "/ReplyMessage.ini", A + "/Signature.ini",
      A + "/User.ini", D + "/WelcomeBody.ini"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(paths, want);

  // The two standard aliases name the administrator.
  EXPECT_EQ(tree[D + "/Aliases/webmaster"], "admin");
  EXPECT_EQ(tree[D + "/Aliases/postmaster"], "admin");
  // Each list file exists but is empty. Only the two alias files carry content.
  for (const char* list : {"/BannedDomains.ini", "/BannedIPAddresses.ini", "/BannedMailboxes.ini",
                           "/DomainAliases.ini", "/ReservedNames.ini", "/UnknownMailTo.ini",
                           "/DomainAdmin.ini", "/WelcomeBody.ini"})
    EXPECT_EQ(tree[D + list], "") << list;

  // Domain.ini: CreatedDate first, then AllocatedSpace (written by the
  // administrator's quota), then every key of the domain's SetInfo in order,
  // the empty texts left out. Server defaults of domain creation apply.
  const std::string ini = tree[D + "/Domain.ini"];
  const std::size_t eol = ini.find("\r\n");
  ASSERT_NE(eol, std::string::npos);
  // The file must open with CreatedDate, because the timestamp is parsed at a fixed offset below.
  ASSERT_EQ(ini.rfind("CreatedDate=", 0), 0u) << ini;
  TDateTime created = 0;
  // "CreatedDate=" is 12 characters, so the value runs from offset 12 to the first CRLF. For
  // "CreatedDate=X\r\n", eol is 13 and substr(12, 1) is "X".
  ASSERT_TRUE(TextToDateTime(ini.substr(12, eol - 12), created));
  EXPECT_GE(created, before - 1e-6);
  EXPECT_LE(created, after + 1e-6);
  // The rest of the file is compared exactly, so any change in key order, spelling or default
  // value fails here.
  EXPECT_EQ(ini.substr(eol + 2),
            "AllocatedSpace=0\r\n"
            "Enabled=True\r\n"
            "HELO=Localhost\r\n"
            "AllowSMTPSendMail=False\r\n"
            "AllowPOP3Access=False\r\n"
            "AllowDomainAdminWeb=False\r\n"
            "AllowWebSignupAccount=True\r\n"
            "LoginPOP3BeforeSMTP=False\r\n"
            "AcceptunknownMail=True\r\n"
            "FAllowForward=True\r\n"
            "AllowWelcome=False\r\n"
            "UseInternalWelcome=False\r\n"
            "WebNewUserMailNumQuota=0\r\n"
            "WebNewUserSpaceQuota=0\r\n"
            "NewUserEnabled=True\r\n"
            "NewUserAllowPOP3=True\r\n"
            "NewUserAllowSMTP=True\r\n"
            "NewUserAllowWeb=True\r\n"
            "NewUserAllowSend=True\r\n"
            "NewUserGroup=-1\r\n"
            "NewUserMailNumQuota=0\r\n"
            "NewUserSpaceQuota=0\r\n"
            "MaxUserNum=0\r\n"
            "SpaceQuota=0\r\n"
            "AllowSignature=False\r\n"
            "Prune_ExpireDate_Enable=False\r\n"
            "Prune_ExpireDate=0\r\n"
            "Prune_DeleteUser_NologinExpireDays_Enable=False\r\n"
            "Prune_DeleteUser_NologinExpireDays=0\r\n"
            "AllowAutoDispositionNotification=False\r\n");

  // The administrator: lower-case name, the built-in password, no limits
  // (the domain's new-account quotas are 0), the first three lines as made.
  TUser admin;
  admin.BindUser("admin@example.com");
  // The administrator gets the built-in default password, since no NewDomainAdminPassword is set
  // in the empty store.
  EXPECT_TRUE(admin.CheckPassword("Vantorila7"));
  // -1 is how the getters report "no limit". It follows from the domain's new-account quotas of 0.
  EXPECT_EQ(admin.get_MailboxQuota(), -1.0);
  EXPECT_EQ(admin.get_MailNumQuota(), -1);
  const std::string user = tree[A + "/User.ini"];
  // User.ini stores the password digest, never the plain text, and the digest line comes first.
  EXPECT_EQ(user.rfind("Password=" + PasswordDigest("Vantorila7") + "\r\nCreatedDate=", 0), 0u)
      << user;
  EXPECT_NE(user.find("\r\nSpaceQuota=-1\r\n"), std::string::npos) << user;
  EXPECT_EQ(Mode(store.path(A + "/User.ini")), 0660u);
}

TEST_F(DomainsTest, ServerSettingsShapeTheNewDomain) {
  struct Case {
    const char* quorvexIni;
    bool enabled, acceptUnknown, webSignup, smtp, pop3;
    std::int32_t maxUsers;
    double spaceQuota;
  } cases[] = {
      {"", true, true, true, false, false, 0, 0},
      {"NewDomainEnabled=False\r\nNewDomainAcceptunknownMail=False\r\n"
       "NewDomainAllowWebSignup=False\r\nNewDomainAllowSMTP=True\r\nNewDomainAllowPOP3=True\r\n"
       "NewDomainUserNum=5\r\nNewDomainSpaceQuota=5000000000\r\nNewDomainAllowSendMail=False\r\n",
       false, false, false, true, true, 5, 5000000000.0},
      // A negative space quota becomes -1 (no limit).
      {"NewDomainSpaceQuota=-7\r\n", true, true, true, false, false, 0, -1},
  };
  // Each case gets its own domain, d0.test, d1.test and d2.test, because the store persists across
  // iterations within one test.
  int n = 0;
  for (const Case& c : cases) {
    // Quorvex.ini is overwritten each round. The empty first case gives the server defaults for
    // domain creation.
    store.put("Quorvex.ini", c.quorvexIni);
    const std::string name = "d" + std::to_string(n++) + ".test";
    TDomains domains;
    ASSERT_TRUE(domains.Add(name)) << name;
    TDomain d;  // read back from the files
    d.BindDomain(name);
    EXPECT_EQ(d.get_Enabled(), c.enabled) << name;
    EXPECT_EQ(d.get_AcceptUnknownMail(), c.acceptUnknown) << name;
    EXPECT_EQ(d.get_AllowWebSignupAccount(), c.webSignup) << name;
    EXPECT_EQ(d.get_AllowSMTPSendMail(), c.smtp) << name;
    EXPECT_EQ(d.get_AllowPOP3Access(), c.pop3) << name;
    EXPECT_EQ(d.get_MaxUserNum(), c.maxUsers) << name;
    EXPECT_EQ(d.get_SpaceQuota(), c.spaceQuota) << name;
  }
}

// The administrator's first password is the server setting
// NewDomainAdminPassword; it reaches no file but Quorvex.ini and User.ini's
// digest, and no log.
TEST_F(DomainsTest, AdminPasswordComesFromTheServerSetting) {
  const std::string secret = "Zq-7731-secret";
  // Late binding: GetInfo must load the server settings before the property reads anything other
  // than the built-in default.
  TRef<TAutoObject> server = CreateObject("Quorvex.Server");
  Call(*server, "GetInfo");
  EXPECT_EQ(GetProp(*server, "NewDomainAdminPassword").AsString(), "Vantorila7");
  PutProp(*server, "NewDomainAdminPassword", secret);
  // SetInfo writes the new setting to Quorvex.ini, which Add then reads through a separate object.
  Call(*server, "SetInfo");
  EXPECT_NE(store.get("Quorvex.ini").find("\r\nNewDomainAdminPassword=" + secret + "\r\n"),
            std::string::npos);
  EXPECT_EQ(Mode(store.path("Quorvex.ini")), 0660u);

  // Welcome mail is switched on so that a mail file also exists, and the scan below covers it too.
  store.put("Quorvex.ini", store.get("Quorvex.ini") + "AllowWelcome=True\r\n");
  TRef<TAutoObject> domains = CreateObject("Quorvex.Domains");
  Call(*domains, "Add", "secret.test");
  TUser admin;
  admin.BindUser("admin@secret.test");
  EXPECT_TRUE(admin.CheckPassword(secret));
  EXPECT_FALSE(admin.CheckPassword("Vantorila7"));

  // Unlike Snapshot, this scan includes the log folders. The password may appear in Quorvex.ini
  // and nowhere else, User.ini holding only its digest.
  for (const auto& e : fs::recursive_directory_iterator(store.root())) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), store.root()).string();
    if (rel == "Quorvex.ini") continue;
    EXPECT_EQ(store.get(rel).find(secret), std::string::npos) << rel;
  }
}

TEST_F(DomainsTest, WelcomeMailWithPlaceholders) {
  store.put("Quorvex.ini",
            "AllowWelcome=True\r\nWelcomeSubject=Hi %domain% on %Date%\r\nDefaultDomain=main.test\r\n");
  // The body file is written GBK-encoded. Its placeholders come in several letter cases, and the
  // regex below expects every one replaced.
  store.put("WelcomeBody.ini", Utf8ToGbk("欢迎 %DOMAIN%: %Date% %TIME%, ask %ServerAdmin%.\r\n"));
  TDomains domains;
  // The name is kept in its given case: the To header and the %DOMAIN% replacement both show
  // Mixed.Test.
  ASSERT_TRUE(domains.Add("Mixed.Test"));

  std::vector<std::string> inbox = Folder("Mixed.Test", "admin");
  ASSERT_EQ(inbox.size(), 1u);
  const std::string& m = inbox[0];
  EXPECT_NE(m.find("\r\nFrom: admin@main.test\r\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\r\nTo: admin@Mixed.Test\r\n"), std::string::npos) << m;
  // The subject goes out as stored, placeholders and all.
  EXPECT_NE(m.find("\r\nSubject: Hi %domain% on %Date%\r\n"), std::string::npos) << m;
  // The match starts at the blank line that ends the headers and is anchored with $. The body must
  // therefore be exactly the one expanded line, with %Date% and %TIME% turned into a date and a
  // time.
  EXPECT_TRUE(std::regex_search(
      m, std::regex("\r\n\r\n欢迎 Mixed\\.Test: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d, ask "
                    "admin@main\\.test\\.\r\n$")))
      << m;
  // Not a system message: the envelope sender is the server administrator.
  EXPECT_EQ(m.rfind("Return-Path: <admin@main.test>\r\n", 0), 0u) << m;
}

TEST_F(DomainsTest, NoWelcomeMailUnlessAllowed) {
  // A subject and a body exist, but AllowWelcome is absent, so no welcome may be sent.
  store.put("Quorvex.ini", "WelcomeSubject=Hi\r\n");
  store.put("WelcomeBody.ini", "Hello\r\n");
  TDomains domains;
  ASSERT_TRUE(domains.Add("quiet.test"));
  EXPECT_TRUE(Folder("quiet.test", "admin").empty());
  // The Inbox exists, so the empty Folder above means no mail was stored, not that the folder was
  // missing.
  EXPECT_TRUE(store.exists("Domains/quiet.test/Users/admin/Mail/Inbox"));
}

TEST_F(DomainsTest, AddRefusesInvalidNamesAndCreatesNothing) {
  // Each name holds a path separator, a dot or traversal component, '@', a wildcard or a control
  // character, or is empty.
  for (const char* name : {"a/b", "a:b", "a..b", "..", "", ".", "a\\b", "x@y", "a*b", "a\tb"}) {
    TDomains domains;
    EXPECT_EQ(ErrorOf([&] { domains.Add(name); }), "无效的域名!") << name;
    // The store was empty to begin with, so a refused name must not even leave the Domains
    // directory behind.
    EXPECT_TRUE(Snapshot().empty()) << name;
  }
}

// An existing domain, in any letter case, is never rewritten.
TEST_F(DomainsTest, AddOfAnExistingNameFailsAndTouchesNothing) {
  TDomains domains;
  ASSERT_TRUE(domains.Add("taken.test"));
  // A hand-made domain in mixed case checks that the existence test ignores letter case, whichever
  // side holds the capitals.
  HandDomain("Hand.Test", "Enabled=False\r\n");
  const auto before = Snapshot();
  for (const char* name : {"taken.test", "TAKEN.test", "hand.test", "Hand.Test"}) {
    // The error echoes the name exactly as passed, not as stored.
    EXPECT_EQ(ErrorOf([&] { domains.Add(name); }), std::string("域 [") + name + "] 已存在!")
        << name;
    EXPECT_EQ(Snapshot(), before) << name;
  }
  // The list was last read by the successful Add, before Hand.Test was made. The failed Adds leave
  // the count at one.
  EXPECT_EQ(domains.get_Count(), 1) << "the list is read again only after a successful Add";
}

TEST_F(DomainsTest, ListLookupAndItems) {
  HandDomain("b.test", "");
  HandDomain("A.test", "");
  fs::create_directories(store.path("Domains/c.test"));  // a bare directory is a domain
  store.put("Domains/plain-file", "x");                  // a file is not
  TDomains domains;
  // Only directories under Domains count as domains. The plain file is left out, and c.test counts
  // even without Domain.ini.
  EXPECT_EQ(domains.Names(), (std::vector<std::string>{"A.test", "b.test", "c.test"}));
  EXPECT_EQ(domains.get_Count(), 3);
  EXPECT_TRUE(domains.get_DomainExists("c.test"));
  EXPECT_TRUE(domains.get_DomainExists("C.TEST"));
  // Missing names, a plain file, dot components and a path reaching back through the parent all
  // report false.
  for (const char* name : {"missing.test", "plain-file", "", ".", "..", "../Domains"})
    EXPECT_FALSE(domains.get_DomainExists(name)) << name;

  // Items are zero-based, so index 1 is b.test.
  EXPECT_EQ(domains.get_Item(1)->get_DomainName(), "b.test");
  // An index equal to Count gives null, while a negative index throws.
  EXPECT_FALSE(domains.get_Item(3));
  EXPECT_NE(ErrorOf([&] { domains.get_Item(-1); }), "");
  // An empty name gives null, while an unknown name throws the not-found text.
  EXPECT_FALSE(domains.GetDomain(""));
  EXPECT_EQ(domains.GetDomain("b.test")->get_DomainName(), "b.test");
  EXPECT_EQ(ErrorOf([&] { domains.GetDomain("missing.test"); }), "域 [missing.test] 不存在!");

  // A domain removed after the list was read fails when handed out.
  fs::remove_all(store.path("Domains/c.test"));
  // The list keeps the names read earlier. The domain is looked up again only when the item is
  // handed out, so the stale entry fails there.
  EXPECT_EQ(ErrorOf([&] { domains.get_Item(2); }), "域 [c.test] 不存在!");

  // Domains made through another object appear in a new collection only.
  TDomains other;
  ASSERT_TRUE(other.Add("d.test"));
  EXPECT_EQ(domains.get_Count(), 3);
  // The older collection still counts three. A fresh one sees d.test and no longer sees the
  // removed c.test.
  EXPECT_EQ(TDomains().Names(), (std::vector<std::string>{"A.test", "b.test", "d.test"}));
  // Looking up the missing name did not create its directory.
  EXPECT_FALSE(store.exists("Domains/missing.test"));
}

TEST_F(DomainsTest, DeleteRemovesOneDomainTree) {
  TDomains domains;
  ASSERT_TRUE(domains.Add("one.test"));
  ASSERT_TRUE(domains.Add("two.test"));
  EXPECT_FALSE(domains.Delete("missing.test"));
  // Delete matches the name in any letter case and reads the list again, so Count and Item reflect
  // the removal at once.
  EXPECT_TRUE(domains.Delete("ONE.test"));
  EXPECT_FALSE(store.exists("Domains/one.test"));
  EXPECT_EQ(domains.get_Count(), 1);
  EXPECT_EQ(domains.get_Item(0)->get_DomainName(), "two.test");
  EXPECT_FALSE(domains.get_Item(1));
  EXPECT_TRUE(store.exists("Domains/two.test/Users/admin/User.ini"));
}

// Names that are not one plain component delete nothing: not the Domains
// directory, not a sibling of the store, not a domain by a shortened name.
TEST_F(DomainsTest, DeleteRefusesNamesOutsideOneDomain) {
  TDomains domains;
  ASSERT_TRUE(domains.Add("keep.test"));
  // The directory Domains/ab exists, so a name whose dots were stripped would reach a real domain.
  fs::create_directories(store.path("Domains/ab"));  // what "a..b" would become
  // The directory victim sits beside Domains under the store root, the target of the "../victim"
  // name.
  fs::create_directories(store.path("victim"));
  store.put("victim/file", "x");
  const auto before = Snapshot();
  for (const char* name : {"", ".", "..", "...", "....", "a..b", "../victim", "keep.test/Users",
                           "keep.test/..", "/", "keep.test\\Users", "../Domains"}) {
    EXPECT_FALSE(domains.Delete(name)) << name;
    EXPECT_EQ(Snapshot(), before) << name;
  }
  // A fresh collection counts keep.test and ab, both untouched.
  EXPECT_EQ(TDomains().get_Count(), 2);
}

// The collection's cursor: every enumerator of the collection walks it, a new
// enumerator sets it back, and so does Add.
TEST_F(DomainsTest, EnumeratorsShareTheCollectionCursor) {
  for (const char* name : {"a.test", "b.test", "c.test"}) HandDomain(name, "");
  TRef<TAutoObject> domains = CreateObject("Quorvex.Domains");

  std::vector<std::string> seen;
  // ForEach walks the items in list order, a.test to c.test.
  ForEach(*domains, [&](const TVariant& item) {
    seen.push_back(GetProp(*item.AsObject(), "DomainName").AsString());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a.test", "b.test", "c.test"}));

  auto name = [](const TVariant& items) {
    return GetProp(*items.AsArray().at(0).AsObject(), "DomainName").AsString();
  };
  TRef<TAutoObject> e1 = GetProp(*domains, "_NewEnum").AsObject();
  // For Next, args[0] is the number of items asked for, args[1] receives the array of items and
  // args[2] the number fetched.
  std::array<TVariant, 3> args{TVariant(1), TVariant(), TVariant()};
  Invoke(*e1, "Next", TMemberKind::Method, args);
  EXPECT_EQ(name(args[1]), "a.test");
  TRef<TAutoObject> clone = Call(*e1, "Clone").AsObject();
  // The clone shares e1's position, so after e1 took a.test the clone yields b.test.
  Invoke(*clone, "Next", TMemberKind::Method, args);
  EXPECT_EQ(name(args[1]), "b.test");
  Invoke(*e1, "Next", TMemberKind::Method, args);  // shared: e1 goes on after the clone
  EXPECT_EQ(name(args[1]), "c.test");
  // Past the end, Next returns false and reports 0 fetched.
  EXPECT_FALSE(Invoke(*e1, "Next", TMemberKind::Method, args).AsBool());
  EXPECT_EQ(args[2].AsInt(), 0);

  // A new enumerator sets the cursor back for every enumerator.
  TRef<TAutoObject> e2 = GetProp(*domains, "_NewEnum").AsObject();
  Invoke(*e1, "Next", TMemberKind::Method, args);
  // Creating e2 reset the position that e1 reads.
  EXPECT_EQ(name(args[1]), "a.test");
  // So does a successful Add.
  Call(*domains, "Add", "b2.test");
  Invoke(*e2, "Next", TMemberKind::Method, args);
  EXPECT_EQ(name(args[1]), "a.test");
  std::array<TVariant, 3> all{TVariant(10), TVariant(), TVariant()};
  EXPECT_FALSE(Invoke(*e2, "Next", TMemberKind::Method, all).AsBool());
  // After a.test, asking for 10 yields the remaining three. Next returns false because fewer items
  // came back than were asked for.
  EXPECT_EQ(all[2].AsInt(), 3);  // b.test, b2.test, c.test
}

TEST_F(DomainsTest, LateBindingThroughDomainsAndDomainUsers) {
  TRef<TAutoObject> domains = CreateObject("Quorvex.Domains");
  EXPECT_EQ(GetProp(*domains, "Count").AsInt(), 0);
  TRef<TAutoObject> d = Call(*domains, "Add", "late.test").AsObject();
  ASSERT_TRUE(d);
  EXPECT_EQ(GetProp(*domains, "Count").AsInt(), 1);
  // Through late binding, true comes back as -1.
  EXPECT_EQ(GetProp(*domains, "DomainExists", "late.test").AsInt(), -1);
  // With one domain, index 1 is one past the end and gives null.
  EXPECT_TRUE(GetProp(*domains, "Item", 1).AsObject() == nullptr);
  EXPECT_TRUE(Call(*domains, "GetDomain", "").AsObject() == nullptr);

  TRef<TAutoObject> users = GetProp(*d, "Users").AsObject();
  ASSERT_TRUE(users);
  EXPECT_EQ(GetProp(*users, "Count").AsInt(), 1);
  EXPECT_EQ(GetProp(*GetProp(*users, "Item", 0).AsObject(), "UserName").AsString(), "admin");
  // The name lookup for Users must give the identifier 32.
  EXPECT_EQ(d->Interface().GetIDsOfNames("Users"), 32);

  TRef<TAutoObject> u = Call(*users, "Add", "Carol", "pw", false).AsObject();
  // The account name is stored and returned in lower case.
  EXPECT_EQ(GetProp(*u, "UserName").AsString(), "carol");
  EXPECT_EQ(GetProp(*users, "UserExists", "CAROL").AsInt(), -1);
  // Delete reached through GetProp also returns -1 for success, and the count drops to zero.
  EXPECT_EQ(GetProp(*domains, "Delete", "late.test").AsInt(), -1);
  EXPECT_EQ(GetProp(*domains, "Count").AsInt(), 0);
}

// A domain created on a default store, and its administrator, receive mail
// end to end; so do accounts created later under the domain's defaults and
// the standard aliases.
TEST_F(DomainsTest, NewDomainReceivesMailEndToEnd) {
  TDomains domains;
  TRef<TDomain> d = domains.Add("fresh.test");
  ASSERT_TRUE(d);
  // Bob is made under the new domain's defaults, with nothing set by hand.
  ASSERT_TRUE(d->get_Users()->Add("bob", "pw", false));

  // Each delivery builds a message with an envelope sender and a sender IP from the documentation
  // range, then runs it through a fresh TServer loaded by GetInfo.
  auto deliver = [](const std::string& to, const std::string& body) {
    TRef<TMessage> m = MakeRef<TMessage>();
    m->put_Source("From: s@far.example\r\nTo: " + to + "\r\nSubject: t\r\n\r\n" + body);
    m->put_SMTP_From("s@far.example");
    m->put_SMTP_FromDomain("far.example");
    m->put_SMTP_SenderIP("192.0.2.7");
    TServer server;
    server.GetInfo();
    std::int32_t errNo = 0;
    std::string errMsg;
    const bool ok = server.DeliverMail(to, m, false, 0, errNo, errMsg);
    EXPECT_TRUE(ok) << to << ": " << errNo << " " << errMsg;
  };
  deliver("admin@fresh.test", "first\r\n");
  // The postmaster alias names admin, so this mail lands in the administrator's Inbox.
  deliver("postmaster@fresh.test", "second\r\n");
  deliver("bob@fresh.test", "third\r\n");

  std::vector<std::string> admin = Folder("fresh.test", "admin");
  // The administrator's two messages arrive in delivery order: the direct one first, then the one
  // through the alias.
  ASSERT_EQ(admin.size(), 2u);
  EXPECT_NE(admin[0].find("first\r\n"), std::string::npos);
  EXPECT_NE(admin[1].find("second\r\n"), std::string::npos);
  std::vector<std::string> bob = Folder("fresh.test", "bob");
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_NE(bob[0].find("third\r\n"), std::string::npos);
}

TEST_F(DomainsTest, ConcurrentCreationOfOneDomainHasOneWinner) {
  for (int round = 0; round < 8; ++round) {
    const std::string name = "race" + std::to_string(round) + ".test";
    std::atomic<int> wins{0}, inUse{0};
    std::atomic<bool> go{false};
    // Both threads spin on go, so their Add calls start as close together as possible.
    auto worker = [&] {
      while (!go) std::this_thread::yield();
      // Each thread uses its own TDomains, so only the store on disk is shared.
      TDomains domains;
      try {
        if (domains.Add(name)) ++wins;
      } catch (const EQuorvexError& e) {
        // Only the already-exists text counts. Any other error counts nowhere, and the
        // expectations below then fail.
        if (e.message() == "域 [" + name + "] 已存在!") ++inUse;
      }
    };
    std::thread a(worker), b(worker);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(wins.load(), 1) << name;
    EXPECT_EQ(inUse.load(), 1) << name;
    TUser admin;
    admin.BindUser("admin@" + name);
    // The winner's domain must be complete. Its administrator's password works and both standard
    // aliases exist.
    EXPECT_TRUE(admin.CheckPassword("Vantorila7"));
    EXPECT_EQ(store::ListFiles(store.path("Domains/" + name + "/Aliases")),
              (std::vector<std::string>{"postmaster", "webmaster"}));
  }
}

// ==== Users ====================================================================================

TEST_F(UsersTest, AddCreatesTheAccount) {
  // MaxUserNum=0 means no account limit. Without the key, only one account would be allowed.
  HandDomain("u.test", "MaxUserNum=0\r\n");
  TRef<TUsers> users = UsersOf("u.test");
  EXPECT_EQ(users->get_Count(), 0);

  // The name is lower-cased, while the password keeps its leading, trailing and inner blanks.
  TRef<TUser> u = users->Add("MiXed_Case", " pass word ", false);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->get_UserName(), "mixed_case");
  EXPECT_EQ(u->get_DomainName(), "u.test");
  EXPECT_EQ(users->Names(), std::vector<std::string>{"mixed_case"});
  // The password is taken as passed, blanks included.
  EXPECT_TRUE(u->CheckPassword(" pass word "));
  EXPECT_FALSE(u->CheckPassword("pass word"));

  const std::string A = "Domains/u.test/Users/mixed_case";
  for (const char* dir : {"/Mail/Inbox", "/Mail/Sent", "/Mail/Draft", "/Mail/Trash", "/NetStorage"})
    EXPECT_TRUE(fs::is_directory(store.path(A + dir))) << dir;
  // No directory is made under the name as passed, only under its lower-case form.
  EXPECT_FALSE(store.exists("Domains/u.test/Users/MiXed_Case"));
  const std::string ini = store.get(A + "/User.ini");
  EXPECT_EQ(ini.rfind("Password=" + PasswordDigest(" pass word ") + "\r\nCreatedDate=", 0), 0u);
  // No MailboxQuota key is written, since the domain sets no new-account quota.
  EXPECT_EQ(ini.find("MailboxQuota"), std::string::npos);
  EXPECT_EQ(Mode(store.path(A + "/User.ini")), 0660u);
  // No welcome mail: AllowWelcome is absent.
  EXPECT_TRUE(Folder("u.test", "mixed_case").empty());
}

// The account limit, the name tests and the web sign-up right, in the order
// Add makes them.
TEST_F(UsersTest, LimitsAndNameChecks) {
  const std::string limit = "用户数量超过本域允许的最大用户数!";
  const std::string invalid = "用户名无效!";
  const std::string tooLong = "用户名太长, 最多只能有128个字符!";
  const std::string inUse = "此用户名已在使用中!";
  const std::string noWeb = "本域不允许在网页上注册新用户!";
  // Characters, not bytes: 60 three-byte characters and 68 letters.
  std::string chinese128;
  for (int i = 0; i < 60; ++i) chinese128 += "中";
  chinese128 += std::string(68, 'a');
  struct Case {
    const char* what;
    std::string domainIni;
    // Existing accounts are made as bare directories u0, u1 and so on, enough for the count and
    // in-use tests.
    int existing;  // accounts u0, u1, ... made first
    std::string name;
    bool web;
    std::string error;
  } cases[] = {
      {"MaxUserNum absent: one account", "", 0, "first", false, ""},
      {"MaxUserNum absent: no second", "", 1, "second", false, limit},
      {"limit reached", "MaxUserNum=2\r\n", 2, "x", false, limit},
      {"below the limit", "MaxUserNum=2\r\n", 1, "x", false, ""},
      {"0 is no limit", "MaxUserNum=0\r\n", 3, "x", false, ""},
      {"negative is no limit", "MaxUserNum=-1\r\n", 3, "x", false, ""},
      {"limit before the name", "MaxUserNum=1\r\n", 1, "a/b", false, limit},
      {"slash", "MaxUserNum=0\r\n", 0, "a/b", false, invalid},
      {"colon", "MaxUserNum=0\r\n", 0, "a:b", false, invalid},
      {"two dots", "MaxUserNum=0\r\n", 0, "a..b", false, invalid},
      {"at", "MaxUserNum=0\r\n", 0, "a@b", false, invalid},
      {"empty", "MaxUserNum=0\r\n", 0, "", false, invalid},
      {"dot", "MaxUserNum=0\r\n", 0, ".", false, invalid},
      {"backslash", "MaxUserNum=0\r\n", 0, "a\\b", false, invalid},
      {"control", "MaxUserNum=0\r\n", 0, "a\x01", false, invalid},
      {"128 characters", "MaxUserNum=0\r\n", 0, std::string(128, 'a'), false, ""},
      {"129 characters", "MaxUserNum=0\r\n", 0, std::string(129, 'a'), false, tooLong},
      {"128 characters, some Chinese", "MaxUserNum=0\r\n", 0, chinese128, false, ""},
      {"129 characters, some Chinese", "MaxUserNum=0\r\n", 0, chinese128 + "中", false, tooLong},
      {"an account, other case", "MaxUserNum=0\r\n", 1, "U0", false, inUse},
      {"an alias", "MaxUserNum=0\r\n", 0, "Sales", false, inUse},
      {"a mail list", "MaxUserNum=0\r\n", 0, "team", false, inUse},
      {"web sign-up not allowed", "MaxUserNum=0\r\n", 0, "w", true, noWeb},
      {"web sign-up refused first", "MaxUserNum=1\r\n", 1, "a/b", true, noWeb},
      {"web sign-up allowed", "MaxUserNum=0\r\nAllowWebSignupAccount=True\r\n", 0, "w", true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string domain = "c" + std::to_string(n++) + ".test";
    HandDomain(domain, c.domainIni);
    for (int i = 0; i < c.existing; ++i)
      fs::create_directories(store.path("Domains/" + domain + "/Users/u" + std::to_string(i)));
    // The alias is stored as sales and the list as Team. The Sales and team cases below show that
    // the in-use test ignores letter case.
    store.put("Domains/" + domain + "/Aliases/sales", "u0");
    fs::create_directories(store.path("Domains/" + domain + "/Maillists/Team"));
    const auto before = Snapshot();

    TRef<TUsers> users = UsersOf(domain);
    TRef<TUser> u;
    // The error is compared exactly. "" demands success and a returned account.
    EXPECT_EQ(ErrorOf([&] { u = users->Add(c.name, "pw", c.web); }), c.error) << c.what;
    if (c.error.empty()) {
      ASSERT_TRUE(u) << c.what;
      EXPECT_TRUE(store.exists("Domains/" + domain + "/Users/" + u->get_UserName() + "/User.ini"))
          << c.what;
    } else {
      // A refused Add leaves the store exactly as it was, with no partial account directory.
      EXPECT_EQ(Snapshot(), before) << c.what;
    }
  }
}

TEST_F(UsersTest, QuotasFromTheDomainSettings) {
  struct Case {
    const char* what;
    std::string domainIni;
    bool web;
    double spaceQuota;
    std::int32_t mailNumQuota;
  } cases[] = {
      {"defaults: no limits", "MaxUserNum=0\r\n", false, -1, -1},
      {"web defaults: no limits", "MaxUserNum=0\r\nAllowWebSignupAccount=True\r\n", true, -1, -1},
      {"new-account settings", "MaxUserNum=0\r\nSpaceQuota=-1\r\nNewUserSpaceQuota=5000\r\n"
       "NewUserMailNumQuota=10\r\nWebNewUserSpaceQuota=7000\r\nWebNewUserMailNumQuota=20\r\n",
       false, 5000, 10},
      {"web settings", "MaxUserNum=0\r\nSpaceQuota=-1\r\nNewUserSpaceQuota=5000\r\n"
       "NewUserMailNumQuota=10\r\nWebNewUserSpaceQuota=7000\r\nWebNewUserMailNumQuota=20\r\n"
       "AllowWebSignupAccount=True\r\n",
       true, 7000, 20},
      {"fits the domain's space", "MaxUserNum=0\r\nSpaceQuota=6000\r\nNewUserSpaceQuota=6000\r\n",
       false, 6000, -1},
      // The domain's space check refuses a quota that does not fit: the
      // quota stays as made (the check's own rule).
      {"does not fit", "MaxUserNum=0\r\nSpaceQuota=5999\r\nNewUserSpaceQuota=6000\r\n", false, 0,
       -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string domain = "q" + std::to_string(n++) + ".test";
    HandDomain(domain, c.domainIni);
    // Each case uses a fresh domain, so the domain's space and AllocatedSpace start from that
    // case's settings alone.
    TRef<TUser> u = UsersOf(domain)->Add("x", "pw", c.web);
    ASSERT_TRUE(u) << c.what;
    TUser back;  // as saved
    back.BindUser("x@" + domain);
    EXPECT_EQ(back.get_MailboxQuota(), c.spaceQuota) << c.what;
    EXPECT_EQ(back.get_MailNumQuota(), c.mailNumQuota) << c.what;
    // AllocatedSpace grows by the quota only when the quota is positive. The 6000 case gives 6000,
    // while -1 and the refused 0 give 0.
    const std::int64_t allocated = c.spaceQuota > 0 ? static_cast<std::int64_t>(c.spaceQuota) : 0;
    // The fallback of -99 cannot match, so a missing AllocatedSpace key fails the check.
    EXPECT_EQ(TSettingsFile::Load(store.path("Domains/" + domain + "/Domain.ini"))
                  .GetInt64("AllocatedSpace", -99),
              allocated)
        << c.what;
  }
}

TEST_F(UsersTest, WelcomeMailWithPlaceholders) {
  // Here the domain's own settings drive the welcome. Unlike the domain welcome, the subject has
  // its placeholders replaced.
  HandDomain("w.test", Utf8ToGbk("MaxUserNum=0\r\nAllowWelcome=True\r\n"
                                 "WelcomeSubject=欢迎 %UserName% @ %DOMAIN%\r\n"));
  store.put("Domains/w.test/WelcomeBody.ini",
            "%date%|%TIME%|%Domain%|%DomainAdmin%|%username%|%usermail%|%UserEMail%|%USERMAIL%\r\n");
  TRef<TUsers> users = UsersOf("w.test");
  ASSERT_TRUE(users->Add("Newbie", "pw", false));

  std::vector<std::string> inbox = Folder("w.test", "newbie");
  ASSERT_EQ(inbox.size(), 1u);
  const std::string& m = inbox[0];
  EXPECT_NE(m.find("\r\nFrom: admin@w.test\r\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\r\nTo: newbie@w.test\r\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\r\nSubject: 欢迎 newbie @ w.test\r\n"), std::string::npos) << m;
  EXPECT_TRUE(std::regex_search(
      m, std::regex("\r\n\r\n\\d{4}-\\d\\d-\\d\\d\\|\\d\\d:\\d\\d:\\d\\d\\|w\\.test\\|admin@w\\.test\\|"
                    "newbie\\|newbie@w\\.test\\|newbie@w\\.test\\|newbie@w\\.test\r\n$")))
      << m;
  // A system message: stored whatever the quota, with an empty envelope sender.
  EXPECT_EQ(m.rfind("Return-Path: <>\r\n", 0), 0u) << m;
}

TEST_F(UsersTest, SortModes) {
  HandDomain("s.test", "MaxUserNum=0\r\n");
  const std::string U = "Domains/s.test/Users/";
  store.put(U + "alpha/User.ini",
            "FullName=zed\r\nCreatedDate=300\r\nSpaceQuota=100\r\nMailNumQuota=5\r\nLastAccessIP=10.0.0.2\r\n");
  store.put(U + "alpha/Statistics.ini", "LastWebLogin=50\r\n");
  store.put(U + "Bravo/User.ini",
            "CreatedDate=100\r\nSpaceQuota=0\r\nMailboxQuota=1\r\nMailNumQuota=1\r\nLastAccessIP=10.0.0.10\r\n");
  store.put(U + "Bravo/Statistics.ini", "LastWebLogin=10\r\nLastPOP3Login=70\r\n");
  store.put(U + "charlie/User.ini", "FullName=Adam\r\nSpaceQuota=100\r\nMailNumQuota=9\r\n");
  store.put(U + "delta/User.ini",
            "FullName=ADAM\r\nCreatedDate=200\r\nSpaceQuota=-1\r\nMailNumQuota=-1\r\nLastAccessIP=9.0.0.1\r\n");
  store.put(U + "delta/Statistics.ini", "LastSMTPLogin=60\r\n");
  // A plain file under Users is not an account and never appears in any order.
  store.put(U + "not-an-account", "x");

  using V = std::vector<std::string>;
  struct Case {
    std::string put;
    std::string letter;
    V order;
  } cases[] = {
      {"N", "N", {"alpha", "Bravo", "charlie", "delta"}},
      {"n", "n", {"delta", "charlie", "Bravo", "alpha"}},
      {"C", "C", {"charlie", "Bravo", "delta", "alpha"}},
      {"c", "c", {"alpha", "delta", "Bravo", "charlie"}},
      {"F", "F", {"charlie", "delta", "Bravo", "alpha"}},  // Adam = ADAM: by name
      {"f", "f", {"alpha", "Bravo", "delta", "charlie"}},
      {"I", "I", {"charlie", "Bravo", "alpha", "delta"}},  // byte by byte
      {"i", "i", {"delta", "alpha", "Bravo", "charlie"}},
      {"L", "L", {"charlie", "alpha", "delta", "Bravo"}},
      {"l", "l", {"Bravo", "delta", "alpha", "charlie"}},
      {"M", "M", {"delta", "Bravo", "alpha", "charlie"}},
      {"m", "m", {"charlie", "alpha", "Bravo", "delta"}},
      {"Q", "Q", {"delta", "alpha", "charlie", "Bravo"}},  // MailboxQuota 1 MB counts
      {"q", "q", {"Bravo", "charlie", "alpha", "delta"}},  // equal quotas Z to A
      {"X", "X", {"alpha", "Bravo", "charlie", "delta"}},
      {"x", "x", {"alpha", "Bravo", "charlie", "delta"}},  // only n reverses names
      {"", "N", {"alpha", "Bravo", "charlie", "delta"}},
      {"quota", "q", {"Bravo", "charlie", "alpha", "delta"}},
      {"中文", "中", {"alpha", "Bravo", "charlie", "delta"}},
  };
  TRef<TAutoObject> users = UsersOf("s.test");
  EXPECT_EQ(GetProp(*users, "SortMode").AsString(), "N");
  for (const Case& c : cases) {
    PutProp(*users, "SortMode", c.put);
    EXPECT_EQ(GetProp(*users, "SortMode").AsString(), c.letter) << c.put;
    V seen;
    ForEach(*users, [&](const TVariant& u) {
      seen.push_back(GetProp(*u.AsObject(), "UserName").AsString());
    });
    EXPECT_EQ(seen, c.order) << c.put;
  }

  // Add reads the list again in the current order.
  TRef<TUsers> typed = RefCast<TUsers>(users);
  // With mode n set, the Add below reads the list again in reverse name order, so echo comes
  // first.
  typed->put_SortMode("n");
  ASSERT_TRUE(typed->Add("echo", "pw", false));
  EXPECT_EQ(typed->Names(), (V{"echo", "delta", "charlie", "Bravo", "alpha"}));
}

TEST_F(UsersTest, LookupsAndItems) {
  HandDomain("l.test", "MaxUserNum=0\r\n");
  TRef<TUsers> users = UsersOf("l.test");
  ASSERT_TRUE(users->Add("bob", "pw", false));
  const auto before = Snapshot();

  EXPECT_FALSE(users->get_GetUser(""));
  // get_GetUser hands out an object for any non-empty name without checking the store. FullName
  // then defaults to the user name.
  TRef<TUser> ghost = users->get_GetUser("ghost");  // existence is not tested
  ASSERT_TRUE(ghost);
  EXPECT_EQ(ghost->get_FullName(), "ghost");
  EXPECT_TRUE(users->get_UserExists("bob"));
  EXPECT_TRUE(users->get_UserExists("BOB"));
  // Lookups accept only one plain component. Traversal and a path into an account report false.
  for (const char* name : {"ghost", "", ".", "..", "../Users", "bob/Mail"})
    EXPECT_FALSE(users->get_UserExists(name)) << name;
  EXPECT_EQ(users->get_Item(0)->get_UserName(), "bob");
  EXPECT_FALSE(users->get_Item(1));
  EXPECT_NE(ErrorOf([&] { users->get_Item(-1); }), "");
  // Every lookup above only reads the store.
  EXPECT_EQ(Snapshot(), before) << "a lookup wrote to the store";
}

TEST_F(UsersTest, DeleteRemovesOneAccountOnly) {
  HandDomain("d.test", "MaxUserNum=0\r\n");
  TRef<TUsers> users = UsersOf("d.test");
  ASSERT_TRUE(users->Add("bob", "pw", false));
  ASSERT_TRUE(users->Add("ann", "pw", false));
  // Other files that name bob must survive his deletion unchanged.
  store.put("Domains/d.test/Aliases/team", "bob\r\nann");
  store.put("Domains/d.test/DomainAdmin.ini", "bob\r\n");
  // The account directory Users/ab exists, so a name with its dots stripped would reach a real
  // account.
  fs::create_directories(store.path("Domains/d.test/Users/ab"));  // what "a..b" would become
  const auto before = Snapshot();

  for (const char* name : {"", ".", "..", "...", "a..b", "../Aliases", "bob/Mail", "/", "bob\\Mail",
                           "../../other.test"}) {
    EXPECT_FALSE(users->Delete(name)) << name;
    EXPECT_EQ(Snapshot(), before) << name;
  }
  EXPECT_FALSE(users->Delete("ghost"));
  // The list was last read by Add ann, before ab was made, so failed Deletes leave it at two.
  EXPECT_EQ(users->get_Count(), 2) << "the list is read again only after a successful Delete";

  EXPECT_TRUE(users->Delete("BOB"));
  EXPECT_FALSE(store.exists("Domains/d.test/Users/bob"));
  // The successful Delete reads the list again, which now includes the hand-made ab.
  EXPECT_EQ(users->Names(), (std::vector<std::string>{"ab", "ann"}));
  // Nothing else is touched.
  EXPECT_EQ(store.get("Domains/d.test/Aliases/team"), "bob\r\nann");
  EXPECT_EQ(store.get("Domains/d.test/DomainAdmin.ini"), "bob\r\n");
}

TEST_F(UsersTest, UnboundCollectionWritesNothing) {
  HandDomain("x.test", "MaxUserNum=0\r\n");
  fs::create_directories(store.path("Domains/x.test/Users/bob"));
  const auto before = Snapshot();
  // This Users object is bound to no domain. It counts nothing, and Add fails with the
  // domain-not-found text for an empty name.
  TRef<TAutoObject> users = CreateObject("Quorvex.Users");
  EXPECT_EQ(GetProp(*users, "Count").AsInt(), 0);
  EXPECT_EQ(ErrorOf([&] { Call(*users, "Add", "bob", "pw", false); }), "域 [] 不存在!");
  EXPECT_FALSE(Call(*users, "Delete", "bob").AsBool());
  EXPECT_FALSE(GetProp(*users, "UserExists", "bob").AsBool());
  EXPECT_EQ(Snapshot(), before);
}

// Two creators of one account: exactly one wins, the other fails with the
// name-in-use text, and the winner's User.ini is the winner's.
TEST_F(UsersTest, ConcurrentCreationOfOneAccountHasOneWinner) {
  HandDomain("race.test", "MaxUserNum=0\r\n");
  for (int round = 0; round < 20; ++round) {
    const std::string name = "user" + std::to_string(round);
    std::atomic<int> inUse{0};
    std::atomic<bool> go{false};
    // Each thread writes only its own slot, so the two strings are never shared between threads.
    std::string winner[2];
    auto worker = [&](int me) {
      // The collection is made before the spin, so only the Add calls race.
      TRef<TUsers> users = UsersOf("race.test");
      while (!go) std::this_thread::yield();
      try {
        if (users->Add(name, "password-" + std::to_string(me), false))
          winner[me] = "password-" + std::to_string(me);
      } catch (const EQuorvexError& e) {
        if (e.message() == "此用户名已在使用中!") ++inUse;
      }
    };
    std::thread a(worker, 0), b(worker, 1);
    go = true;
    a.join();
    b.join();
    // Exactly one of the two slots may be filled: two winners or none both fail.
    ASSERT_EQ(winner[0].empty() + winner[1].empty(), 1) << name;
    EXPECT_EQ(inUse.load(), 1) << name;
    const std::string password = winner[0].empty() ? winner[1] : winner[0];
    const std::string ini = store.get("Domains/race.test/Users/" + name + "/User.ini");
    // The stored digest must be the winner's password, so the losing thread did not overwrite
    // User.ini.
    EXPECT_EQ(ini.rfind("Password=" + PasswordDigest(password) + "\r\n", 0), 0u) << name;
    EXPECT_NE(ini.find("\r\nMailNumQuota=-1\r\n"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace qv
