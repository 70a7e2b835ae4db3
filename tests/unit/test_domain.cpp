// The Domain object: Domain.ini keys and defaults, setter rules, held lists,
// the catch-all list's old file name, access predicates, administrators,
// binding and the path guard, late binding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "directory/ucDomain.h"
#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uStore.h"
#include "store/ucLog.h"
#include "support/TempStore.h"
#include "support/TestHelpers.h"

namespace qv {
namespace {

using test::CatchError;
using test::Snapshot;

namespace fs = std::filesystem;

class DomainTest : public test::StoreTest {
 protected:
  static constexpr const char* kDir = "Domains/example.com/";

  // Only the directory is made, with no Domain.ini, so tests that need settings write it first
  // with Put.
  void SetUp() override { fs::create_directories(store.path("Domains/example.com")); }

  // Files on disk hold GBK text. Put and Get convert at that boundary so tests can be written in
  // UTF-8, and store.get is used where the raw bytes matter.
  void Put(const std::string& rel, const std::string& utf8) const {
    store.put(kDir + rel, Utf8ToGbk(utf8));
  }
  std::string Get(const std::string& rel) const { return GbkToUtf8(store.get(kDir + rel)); }
  // An account is a directory under Users; the signature test shows that a plain file there is not
  // counted.
  void MakeUser(const std::string& name) const {
    fs::create_directories(store.path(std::string(kDir) + "Users/" + name));
  }

  // Binding loads the stored settings, so properties read straight after Bound reflect Domain.ini.
  TRef<TDomain> Bound(const std::string& name = "example.com") const {
    auto d = MakeRef<TDomain>();
    d->BindDomain(name);
    return d;
  }
};

// ---- Defaults and keys --------------------------------------------------------------

const char* const kOnlyCreated = "CreatedDate=38487.5\r\n";

// With a Domain.ini holding only CreatedDate, every other property takes its default on load.
TEST_F(DomainTest, DefaultsWhenOnlyCreatedDateIsStored) {
  Put("Domain.ini", kOnlyCreated);
  auto d = Bound();
  struct Case {
    const char* name;
    TVariant value;
  };
  // Each case pairs a property name with the value GetProp must return. Reading goes through late
  // binding, so a wrong automation name fails here as well as a wrong value.
  const std::vector<Case> cases = {
      {"Enabled", true},
      {"HELO", "Localhost"},
      {"DomainRootPath", ""},
      {"AllowSMTPSendMail", true},
      {"AllowPOP3Access", true},
      {"AllowDomainAdminWeb", false},
      {"AllowWebSignupAccount", false},
      {"LoginPOP3BeforeSMTP", false},
      {"AcceptUnknownMail", true},
      {"AllowForward", true},
      {"AllowWelcome", false},
      {"WelcomeSubject", ""},
      {"UseInternalWelcome", false},
      {"WebNewUserMailNumQuota", 0},
      {"WebNewUserSpaceQuota", 0.0},
      {"OutWelcomeFileName", ""},
      {"NewUserEnabled", true},
      {"NewUserAllowPOP3", true},
      {"NewUserAllowSMTP", true},
      {"NewUserAllowWeb", true},
      {"NewUserAllowSend", true},
      {"NewUserGroup", -1},
      {"NewUserMessageNumQuota", 0},
      {"NewUserSpaceQuota", 0.0},
      {"CreatedDate", TDate{38487.5}},
      {"MaxUserNum", 0},
      {"SpaceQuota", 0.0},
      {"UsedSpace", 0.0},
      {"AllocatedSpace", 0.0},
      {"AllowSignature", false},
      {"Prune_ExpireDate_Enable", false},
      {"Prune_ExpireDate", 0},
      {"Prune_DeleteUser_NologinExpireDays_Enable", false},
      {"Prune_DeleteUser_NologinExpireDays", 0},
      {"PostofficeName", ""},
      {"PostofficeAdministratorName", ""},
      {"PostofficeAdministratorEmail", ""},
      {"PostofficeLogoImageURL", ""},
      {"AllowAutoDispositionNotification", false},
      {"BannedIPAddresses", ""},
      {"UnknownMailTo", ""},
      {"WelcomeBody", ""},
      {"Signature", ""},
      {"UserCount", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(GetProp(*d, c.name), c.value) << c.name;

  // An unbound object holds zero, false and empty values, not the defaults.
  auto unbound = MakeRef<TDomain>();
  // Defaults come from loading, not from construction: before binding, each property holds its
  // type's zero value, and NewUserGroup is 0 rather than -1.
  EXPECT_EQ(GetProp(*unbound, "DomainName"), TVariant(""));
  EXPECT_EQ(GetProp(*unbound, "Enabled"), TVariant(false));
  EXPECT_EQ(GetProp(*unbound, "HELO"), TVariant(""));
  EXPECT_EQ(GetProp(*unbound, "NewUserGroup"), TVariant(0));
  EXPECT_EQ(GetProp(*unbound, "CreatedDate"), TVariant(TDate{0}));
}

// An absent or unparsable CreatedDate becomes the time of binding, so the value is bracketed by
// clock readings taken just before and after Bound.
TEST_F(DomainTest, CreatedDateAbsentOrMalformedIsNow) {
  for (const char* content : {"", "CreatedDate=yesterday\r\n"}) {
    Put("Domain.ini", content);
    const TDateTime before = Now();
    auto d = Bound();
    const TDateTime after = Now();
    EXPECT_GE(d->get_CreatedDate().value, before) << content;
    EXPECT_LE(d->get_CreatedDate().value, after) << content;
  }
}

// SetInfo writes the known keys in a fixed order. It uses the file's own key names where they
// differ from the property names, such as AcceptunknownMail, FAllowForward and
// NewUserMailNumQuota.
TEST_F(DomainTest, SetInfoWritesEveryKeyExactlyAndKeepsCreatedDate) {
  Put("Domain.ini", kOnlyCreated);
  // The temporary object is enough, because SetInfo writes to disk immediately.
  Bound()->SetInfo();
  // No DomainRootPath, WelcomeSubject, OutWelcomeFileName or PostOffice lines
  // while those texts are empty; no UsedSpace at all.
  EXPECT_EQ(store.get(std::string(kDir) + "Domain.ini"),
            "CreatedDate=38487.5\r\n"
            "Enabled=True\r\n"
            "HELO=Localhost\r\n"
            "AllowSMTPSendMail=True\r\n"
            "AllowPOP3Access=True\r\n"
            "AllowDomainAdminWeb=False\r\n"
            "AllowWebSignupAccount=False\r\n"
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
            "AllocatedSpace=0\r\n"
            "AllowSignature=False\r\n"
            "Prune_ExpireDate_Enable=False\r\n"
            "Prune_ExpireDate=0\r\n"
            "Prune_DeleteUser_NologinExpireDays_Enable=False\r\n"
            "Prune_DeleteUser_NologinExpireDays=0\r\n"
            "AllowAutoDispositionNotification=False\r\n");
  // Every list file and the welcome text are written, empty.
  for (const char* f : {"BannedIPAddresses.ini", "BannedDomains.ini", "BannedMailboxes.ini",
                        "ReservedNames.ini", "DomainAliases.ini", "UnknownMailTo.ini",
                        "WelcomeBody.ini", "DomainAdmin.ini"}) {
    // Each list file exists afterwards even when its list is empty.
    EXPECT_TRUE(store.exists(std::string(kDir) + f)) << f;
    EXPECT_EQ(store.get(std::string(kDir) + f), "") << f;
  }
}

TEST_F(DomainTest, PropertiesRoundTripThroughTheirKeys) {
  struct Case {
    const char* property;
    TVariant value;
    const char* line;  // as written to Domain.ini
  };
  // line is the exact text the key must produce; three keys are spelled PostOffice in the file but
  // Postoffice as properties.
  const std::vector<Case> cases = {
      {"AcceptUnknownMail", false, "AcceptunknownMail=False"},
      {"AllowForward", false, "FAllowForward=False"},
      {"NewUserMessageNumQuota", 25, "NewUserMailNumQuota=25"},
      {"PostofficeName", "邮局", "PostofficeName=邮局"},
      {"PostofficeAdministratorName", "Ann", "PostOfficeAdministratorName=Ann"},
      {"PostofficeAdministratorEmail", "ann@example.com",
       "PostOfficeAdministratorEmail=ann@example.com"},
      {"PostofficeLogoImageURL", "/logo.gif", "PostOfficeLogoImageURL=/logo.gif"},
      {"HELO", "mx.example.com", "HELO=mx.example.com"},
      {"WelcomeSubject", "欢迎", "WelcomeSubject=欢迎"},
      {"OutWelcomeFileName", "w.eml", "OutWelcomeFileName=w.eml"},
      {"Enabled", false, "Enabled=False"},
      {"AllowWelcome", true, "AllowWelcome=True"},
      {"MaxUserNum", 100, "MaxUserNum=100"},
      {"NewUserGroup", 3, "NewUserGroup=3"},
      {"WebNewUserMailNumQuota", 7, "WebNewUserMailNumQuota=7"},
      {"SpaceQuota", 5368709120.0, "SpaceQuota=5368709120"},
      {"NewUserSpaceQuota", 3221225472.0, "NewUserSpaceQuota=3221225472"},
      {"WebNewUserSpaceQuota", 1048576.0, "WebNewUserSpaceQuota=1048576"},
      {"Prune_ExpireDate", 30, "Prune_ExpireDate=30"},
      {"Prune_DeleteUser_NologinExpireDays_Enable", true,
       "Prune_DeleteUser_NologinExpireDays_Enable=True"},
      {"AllowAutoDispositionNotification", true, "AllowAutoDispositionNotification=True"},
  };
  auto d = Bound();
  for (const auto& c : cases) PutProp(*d, c.property, c.value);
  d->SetInfo();
  // Prefixing CRLF lets the first line match the "\r\n<line>\r\n" pattern like the others.
  // Anchoring on both sides stops a line such as "MaxUserNum=10" from matching inside
  // "MaxUserNum=100".
  const std::string ini = "\r\n" + Get("Domain.ini");
  for (const auto& c : cases)
    EXPECT_NE(ini.find(std::string("\r\n") + c.line + "\r\n"), std::string::npos) << c.line;

  // A second object reads the file fresh, so this checks that loading uses the same keys as
  // saving.
  auto again = Bound();
  for (const auto& c : cases) EXPECT_EQ(GetProp(*again, c.property), c.value) << c.property;
}

// Lines with unknown names stay where they are. Known keys are matched without regard to case and
// rewritten in place under their canonical spelling, and keys not yet present are appended after
// the existing lines.
TEST_F(DomainTest, SetInfoKeepsUnknownNamesAndUpdatesInPlace) {
  Put("Domain.ini",
      "Custom=keep me\r\nacceptunknownmail=True\r\nUsedSpace=777\r\nDomainRootPath=D:\\mail\r\n"
      "HELO=old\r\nTrailer=x=y\r\n");
  auto d = Bound();
  // UsedSpace is read from the file, and SetInfo leaves its existing line exactly as it was.
  EXPECT_EQ(d->get_UsedSpace(), 777.0);
  d->put_AcceptUnknownMail(false);
  d->put_HELO("");                  // empty removes the line: reads back as Localhost
  // DomainRootPath has a setter, but its value comes only from the file.
  d->put_DomainRootPath("ignored");  // accepted, no effect
  EXPECT_EQ(d->get_DomainRootPath(), "D:\\mail");
  d->SetInfo();
  const std::string ini = Get("Domain.ini");
  // rfind at position 0 can only match at the start, so this is a starts-with test on the
  // rewritten file. Trailer=x=y shows that a value is everything after the first '='.
  EXPECT_EQ(ini.rfind("Custom=keep me\r\nAcceptunknownMail=False\r\nUsedSpace=777\r\n"
                      "DomainRootPath=D:\\mail\r\nTrailer=x=y\r\nEnabled=True\r\n",
                      0),
            0u)
      << ini;
  EXPECT_EQ(ini.find("HELO"), std::string::npos);
  // With no HELO line left, the load default applies again.
  EXPECT_EQ(Bound()->get_HELO(), "Localhost");
}

// For byte quotas, any negative value becomes -1, positive values are truncated toward zero, and
// all are capped at the int64 maximum; for example -0.5 gives -1 (not 0) and 1.9 gives 1.
TEST_F(DomainTest, QuotaSettersClampAndTruncate) {
  struct Case {
    const char* property;
    double put;
    double expected;
  };
  // The int64 maximum rounds to 2^63 as a double, and that is the value the cap returns for 1e30.
  const double kInt64Max = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  const std::vector<Case> cases = {
      {"SpaceQuota", -5, -1},
      {"SpaceQuota", 1.9, 1},
      {"SpaceQuota", -0.5, -1},
      {"SpaceQuota", 0, 0},
      {"SpaceQuota", 1e30, kInt64Max},
      {"NewUserSpaceQuota", -3, -1},
      {"NewUserSpaceQuota", 5368709120.7, 5368709120},
      {"WebNewUserSpaceQuota", -5, -1},
      {"WebNewUserSpaceQuota", 2.7, 2},
      {"WebNewUserSpaceQuota", 3e9, 3e9},  // a byte quota: 64 bits like the others
  };
  auto d = Bound();
  for (const auto& c : cases) {
    PutProp(*d, c.property, c.put);
    EXPECT_EQ(GetProp(*d, c.property), TVariant(c.expected)) << c.property << " " << c.put;
  }
  // The clamped value is what reaches the file, so -5 is stored as -1.
  d->put_SpaceQuota(-5);
  d->SetInfo();
  EXPECT_NE(Get("Domain.ini").find("\r\nSpaceQuota=-1\r\n"), std::string::npos);
}

// ---- Lists --------------------------------------------------------------------------------

TEST_F(DomainTest, SortedListsDropCaseBlindDuplicates) {
  auto d = Bound();
  // Lines may end in CRLF or a bare LF. The list is sorted without regard to case, and of A.com
  // and a.com only the earlier spelling, A.com, is kept. Every entry comes back terminated by
  // CRLF.
  d->put_BannedDomains("b.com\r\nA.com\na.com");
  EXPECT_EQ(d->get_BannedDomains(), "A.com\r\nb.com\r\n");
  d->put_ReservedNames("root\r\n\r\npostmaster\r\n");  // the empty line is an entry
  // The empty entry sorts before every name.
  EXPECT_EQ(d->get_ReservedNames(), "\r\npostmaster\r\nroot\r\n");

  // Loading sorts and drops duplicates; SetInfo writes the lists back that way.
  Put("BannedIPAddresses.ini", "10.*\r\n1.2.3.4\r\n10.*\r\n");
  // Mail.Example.com and mail.example.com count as one entry, and the spelling that comes first in
  // the file is kept.
  Put("DomainAliases.ini", "Mail.Example.com\r\nalias.example.com\r\nmail.example.com\r\n");
  // WelcomeBody is free text, not a list: it is not sorted and gets no CRLF after its last line.
  Put("WelcomeBody.ini", "第一行\r\n第二行");
  d->GetInfo();
  EXPECT_EQ(d->get_BannedIPAddresses(), "1.2.3.4\r\n10.*\r\n");
  EXPECT_EQ(d->get_DomainAliases(), "alias.example.com\r\nMail.Example.com\r\n");
  EXPECT_EQ(d->get_WelcomeBody(), "第一行\r\n第二行");
  d->SetInfo();
  EXPECT_EQ(Get("BannedIPAddresses.ini"), "1.2.3.4\r\n10.*\r\n");
  EXPECT_EQ(Get("DomainAliases.ini"), "alias.example.com\r\nMail.Example.com\r\n");
  // The raw bytes are compared to show the body is saved as GBK.
  EXPECT_EQ(store.get(std::string(kDir) + "WelcomeBody.ini"), Utf8ToGbk("第一行\r\n第二行"));
}

TEST_F(DomainTest, UnknownMailToSetterTrimsKeepsDuplicatesAndStopsSorting) {
  auto d = Bound();
  // This setter trims each line and drops empty ones but keeps duplicates, so " x ", "" and "x"
  // give x twice.
  d->put_UnknownMailTo(" x \r\n\r\nx");
  EXPECT_EQ(d->get_UnknownMailTo(), "x\r\nx\r\n");
  d->put_UnknownMailTo("\tc@x\r\nB@x\n a@x");
  // Tab and space are trimmed, and sorting ignores case: a@x, B@x, c@x.
  EXPECT_EQ(d->get_UnknownMailTo(), "a@x\r\nB@x\r\nc@x\r\n");

  // From now on this object loads the file as it stands.
  Put("UnknownMailTo.ini", "z@x\r\ny@x\r\ny@x\r\n");
  // Once its setter has been used, this object loads the file in file order with duplicates kept.
  // A fresh object still sorts and dedups, so the difference lives in the object, not in the file.
  d->GetInfo();
  EXPECT_EQ(d->get_UnknownMailTo(), "z@x\r\ny@x\r\ny@x\r\n");
  // A fresh object loads it sorted and without duplicates.
  EXPECT_EQ(Bound()->get_UnknownMailTo(), "y@x\r\nz@x\r\n");
}

TEST_F(DomainTest, OldUnknownMailToFileIsMovedOnLoad) {
  Put("UnknowMailTo.ini", "b@example.com\r\na@example.com\r\n");
  // Loading moves the file from its old name to the new one. The property comes back sorted, but
  // the moved file keeps its original line order.
  auto d = Bound();
  EXPECT_EQ(d->get_UnknownMailTo(), "a@example.com\r\nb@example.com\r\n");
  EXPECT_FALSE(store.exists(std::string(kDir) + "UnknowMailTo.ini"));
  EXPECT_EQ(Get("UnknownMailTo.ini"), "b@example.com\r\na@example.com\r\n");

  // With both files present the old one stays and is ignored.
  Put("UnknowMailTo.ini", "old@example.com\r\n");
  d->GetInfo();
  EXPECT_EQ(d->get_UnknownMailTo(), "a@example.com\r\nb@example.com\r\n");
  EXPECT_EQ(Get("UnknowMailTo.ini"), "old@example.com\r\n");
}

TEST_F(DomainTest, AccessPredicates) {
  auto d = Bound();
  // '*' matches any run of characters, including an empty one, so *.example.com also matches
  // .example.com.
  d->put_BannedDomains("*.example.com\r\nabc*.com\r\nexact.org");
  d->put_BannedIPAddresses("192.168.*\r\n10.0.0.1");
  d->put_BannedMailboxes("*@spam.example\r\nBob@x.example\r\nad*@y.example");
  d->put_ReservedNames("Postmaster");
  struct Case {
    const char* method;
    const char* candidate;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"IsBannedDomain", "mail.example.com", true},
      {"IsBannedDomain", ".example.com", true},
      {"IsBannedDomain", "example.org", false},
      {"IsBannedDomain", "anything.com", true},  // abc*.com: every name ending in .com
      {"IsBannedDomain", " EXACT.org ", true},
      {"IsBannedDomain", "", false},
      {"IsBannedIPAddress", "192.168.1.7", true},
      {"IsBannedIPAddress", "192.169.1.7", false},
      {"IsBannedIPAddress", "10.0.0.1", true},
      {"IsBannedIPAddress", "10.0.0.12", false},
      {"IsBannedMailbox", "joe@spam.example", true},
      {"IsBannedMailbox", "joe@spam.org", false},
      {"IsBannedMailbox", "joe", false},
      {"IsBannedMailbox", "BOB@X.example", true},
      {"IsBannedMailbox", "admin@y.example", true},
      {"IsBannedMailbox", "bob@y.example", false},
      {"IsReservedName", "postmaster", true},
      {"IsReservedName", "postmaste", false},
  };
  // Call invokes each predicate by its automation name with one string argument.
  for (const auto& c : cases)
    EXPECT_EQ(Call(*d, c.method, c.candidate), TVariant(c.expected))
        << c.method << "(" << c.candidate << ")";
}

// ---- Administrators ------------------------------------------------------------------------

TEST_F(DomainTest, DomainAdminHoldsAdminOnlyAfterUse) {
  // With an empty admin file, the loaded list has no admin entry.
  Put("DomainAdmin.ini", "");
  auto d = Bound();
  // The first check for admin fails. After it, the list shows admin, and later checks find it in
  // any letter case.
  EXPECT_FALSE(d->IsDomainAdmin("admin"));
  EXPECT_EQ(d->get_DomainAdmin(), "admin\r\n");
  EXPECT_TRUE(d->IsDomainAdmin("ADMIN"));

  // Reloading replaces the whole list, including the admin entry added above; Carol and carol are
  // one entry, and the first spelling is kept.
  Put("DomainAdmin.ini", "Carol\r\nbob\r\ncarol\r\n");
  d->GetInfo();
  EXPECT_TRUE(d->IsDomainAdmin("CAROL"));
  // admin is absent again straight after loading, yet the getter below lists it, sorted among the
  // others.
  EXPECT_FALSE(d->IsDomainAdmin("admin"));
  EXPECT_EQ(d->get_DomainAdmin(), "admin\r\nbob\r\nCarol\r\n");
}

// The setter accepts only names that are existing account directories.
TEST_F(DomainTest, DomainAdminSetterValidatesAccounts) {
  MakeUser("alice");
  MakeUser("bob");
  auto d = Bound();
  // alice becomes an admin, and admin is added alongside her.
  d->put_DomainAdmin("alice");
  // Names are checked from the last line to the first; the list stays as it was.
  struct Case {
    const char* text;
    const char* error;
  };
  // Checking runs from the last line to the first, so dave is reported although carol is missing
  // too. eve is trimmed before the check and in the message, and path or address forms are not
  // accounts.
  const std::vector<Case> cases = {
      {"carol\r\nbob\r\ndave", "用户 [dave] 不存在!"},
      {"alice\r\n  eve \r\n", "用户 [eve] 不存在!"},
      {"../alice", "用户 [../alice] 不存在!"},
      {"..", "用户 [..] 不存在!"},
      {"bob@x", "用户 [bob@x] 不存在!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CatchError([&] { d->put_DomainAdmin(c.text); }).message(), c.error) << c.text;
    // A rejected list leaves the previous one untouched.
    EXPECT_EQ(d->get_DomainAdmin(), "admin\r\nalice\r\n");
  }
  // Accepted lines are kept as written, sorted, duplicates dropped, admin added.
  d->put_DomainAdmin(" bob \r\n\r\nALICE\r\nalice\r\n");
  // Each line is checked trimmed but stored as written, so " bob " keeps its spaces and sorts
  // first. The empty line is dropped here, unlike in ReservedNames, and ALICE, coming first, is
  // kept over alice.
  EXPECT_EQ(d->get_DomainAdmin(), " bob \r\nadmin\r\nALICE\r\n");
  d->SetInfo();
  EXPECT_EQ(Get("DomainAdmin.ini"), " bob \r\nadmin\r\nALICE\r\n");
}

// ---- Binding ------------------------------------------------------------------------------

TEST_F(DomainTest, BindingErrorsClearTheNameAndUnbind) {
  Put("Domain.ini", "MaxUserNum=5\r\n");
  auto d = Bound("EXAMPLE.COM");  // names are found without regard to case
  // The name is kept as the caller spelled it, not as the directory is spelled.
  EXPECT_EQ(d->get_DomainName(), "EXAMPLE.COM");
  EXPECT_EQ(d->get_MaxUserNum(), 5);

  // A failed bind clears the name and unbinds, so no later call can act on example.com.
  EXPECT_EQ(CatchError([&] { d->BindDomain("nosuch.org"); }).message(), "域 [nosuch.org] 不存在!");
  EXPECT_EQ(d->get_DomainName(), "");
  EXPECT_FALSE(d->IsBound());
  // Nothing can now be written to the old domain.
  const auto before = Snapshot(store.root());
  // Setters that only change memory still work while unbound; the save then fails with the empty
  // name and writes nothing.
  d->put_MaxUserNum(9);
  EXPECT_EQ(CatchError([&] { d->SetInfo(); }).message(), "域 [] 不存在!");
  EXPECT_EQ(Snapshot(store.root()), before);

  // put DomainName binds the same way.
  PutProp(*d, "DomainName", "example.com");
  EXPECT_EQ(d->get_MaxUserNum(), 5);
  EXPECT_EQ(CatchError([&] { PutProp(*d, "DomainName", "other.org"); }).message(),
            "域 [other.org] 不存在!");
  EXPECT_EQ(GetProp(*d, "DomainName"), TVariant(""));

  // A file of that name is not a domain.
  store.put("Domains/file.org", "x");
  // The name must be a directory; a regular file under Domains gets the same not-found message.
  EXPECT_EQ(CatchError([&] { d->BindDomain("file.org"); }).message(), "域 [file.org] 不存在!");
}

// While unbound, memory-only setters succeed, anything that reads or writes domain files throws
// the empty-name error, and queries answer empty, zero or false.
TEST_F(DomainTest, UnboundObjectWritesNothing) {
  const auto before = Snapshot(store.root());
  auto d = MakeRef<TDomain>();
  d->put_Enabled(true);
  d->put_BannedDomains("x.org");
  d->put_DomainAdmin("");
  EXPECT_EQ(CatchError([&] { d->SetInfo(); }).message(), "域 [] 不存在!");
  EXPECT_EQ(CatchError([&] { d->GetInfo(); }).message(), "域 [] 不存在!");
  EXPECT_EQ(CatchError([&] { d->put_Signature("sig"); }).message(), "域 [] 不存在!");
  EXPECT_EQ(CatchError([&] { d->LogEvent("hello"); }).message(), "域 [] 不存在!");
  // The earlier empty put_DomainAdmin succeeds because there is no name to check, while bob fails
  // the account check.
  EXPECT_EQ(CatchError([&] { d->put_DomainAdmin("bob"); }).message(), "用户 [bob] 不存在!");
  EXPECT_EQ(d->get_Signature(), "");
  EXPECT_EQ(d->get_UserCount(), 0);
  EXPECT_FALSE(d->UserExists("bob"));
  EXPECT_FALSE(d->NameExists("bob"));
  EXPECT_EQ(Snapshot(store.root()), before);
}

TEST_F(DomainTest, LoadingCreatesNothing) {
  // A bare domain directory: binding, loading and every query leave it bare.
  const auto before = Snapshot(store.root());
  // Binding with no Domain.ini or list files present must not create them.
  auto d = Bound();
  d->GetInfo();
  EXPECT_FALSE(d->UserExists("bob"));
  EXPECT_FALSE(d->AliasExists("sales"));
  EXPECT_FALSE(d->MaillistExists("news"));
  EXPECT_FALSE(d->NameExists("bob"));
  EXPECT_EQ(d->get_UserCount(), 0);
  EXPECT_EQ(d->get_Signature(), "");
  EXPECT_EQ(Snapshot(store.root()), before);

  // A domain removed after binding: SetInfo writes nothing and recreates
  // nothing, and says that it could not save.
  fs::remove_all(store.path("Domains/example.com"));
  const auto gone = Snapshot(store.root());
  // Removing the bound directory makes saves fail with kStoreUnavailable instead of recreating it.
  EXPECT_EQ(CatchError([&] { d->SetInfo(); }).code(), errc::kStoreUnavailable);
  EXPECT_EQ(CatchError([&] { d->put_Signature("x"); }).code(), errc::kStoreUnavailable);
  auto now = Snapshot(store.root());  // the failure is logged; nothing else is written
  // Log files are the one change allowed, so entries whose path starts with log are dropped before
  // comparing. erase returns the next iterator, so the loop advances by itself only when nothing
  // is erased.
  for (auto it = now.begin(); it != now.end();) it = it->first.rfind("log", 0) == 0 ? now.erase(it) : std::next(it);
  EXPECT_EQ(now, gone);
}

// The store root is a folder inside the test directory, so that a name
// escaping the store would reach files the test can watch.
class DomainPathGuardTest : public DomainTest {
 protected:
  // Each decoy holds a Domain.ini or an entry that a name joined unchecked into a path would
  // reach: Domains itself for ".", store/x for "../x", and a folder outside the store for
  // "../../outside".
  void SetUp() override {
    root_ = store.root() + "/store";
    fs::create_directories(root_ + "/Domains/example.com/Users/bob");
    fs::create_directories(root_ + "/Domains/example.com/Aliases");
    fs::create_directories(root_ + "/Domains/example.com/Maillists/news");
    fs::create_directories(root_ + "/x");
    fs::create_directories(store.root() + "/outside");
    store.put("store/Domains/example.com/Aliases/sales", "bob\r\n");
    store.put("store/Domains/Domain.ini", "Enabled=True\r\n");
    store.put("store/x/Domain.ini", "Enabled=True\r\n");
    store.put("outside/Domain.ini", "Enabled=True\r\n");
    // Names that would exist if they were joined into paths unchecked.
    fs::create_directories(root_ + "/Domains/example.com/Users/a@b");
    fs::create_directories(root_ + "/Domains/example.com/Users/x:y");
    // From here the domain code treats root_ as its store, while the snapshot still covers the
    // whole test directory, including the decoy outside it.
    store::SetRootForTesting(root_);
  }
  std::string root_;
};

TEST_F(DomainPathGuardTest, NamesEscapingTheStoreDoNotExist) {
  const auto before = Snapshot(store.root());
  const std::vector<std::string> bad = {"..",      "../x", "a/b",         "",
                                        ".",       "..\\x", "../../outside", "/tmp",
                                        "x\ny",    "example.com/..", "example.com/../.."};
  auto d = MakeRef<TDomain>();
  // Every bad name fails the same way through BindDomain, the DomainName property and BindTo, and
  // the object stays unbound after each attempt.
  for (const auto& name : bad) {
    EXPECT_EQ(CatchError([&] { d->BindDomain(name); }).message(), "域 [" + name + "] 不存在!")
        << name;
    EXPECT_EQ(CatchError([&] { PutProp(*d, "DomainName", name); }).message(),
              "域 [" + name + "] 不存在!")
        << name;
    EXPECT_FALSE(d->IsBound());
    EXPECT_EQ(CatchError([&] { d->SetInfo(); }).message(), "域 [] 不存在!");
    EXPECT_EQ(CatchError([&] { d->BindTo(name); }).message(), "域 [" + name + "] 不存在!");
  }

  d->BindDomain("example.com");
  // The real entries exist, so the false answers below come from the name checks and not from
  // missing files.
  ASSERT_TRUE(d->UserExists("bob"));
  ASSERT_TRUE(d->AliasExists("sales"));
  ASSERT_TRUE(d->MaillistExists("news"));
  ASSERT_TRUE(d->NameExists("sales"));
  // a@b and x:y exist as directories under Users, so refusing them shows the name rule is applied
  // before the filesystem is consulted.
  for (const std::string name :
       {"..", ".", "", "../Users/bob", "bob/.", "../../x", "../Aliases/sales", "a@b", "x:y"}) {
    EXPECT_FALSE(d->UserExists(name)) << name;
    EXPECT_FALSE(d->AliasExists(name)) << name;
    EXPECT_FALSE(d->MaillistExists(name)) << name;
  }
  // NameExists refuses what fails the safe-name test, and answers false for
  // the rest that no path may hold.
  for (const std::string name : {"..", "../x", "a/b", "a@b", "bob\\x"})
    EXPECT_EQ(CatchError([&] { d->NameExists(name); }).message(), "用户名无效!") << name;
  // "." and "" pass the name check without an error, but no path holds them.
  EXPECT_FALSE(d->NameExists("."));
  EXPECT_FALSE(d->NameExists(""));

  // The domain object did not touch anything inside or outside the store.
  EXPECT_EQ(Snapshot(store.root()), before);
}

// ---- Logging, signature, counts ------------------------------------------------------------

TEST_F(DomainTest, SignatureUserCountAndLog) {
  MakeUser("a");
  MakeUser("b");
  // A plain file in Users is not an account.
  Put("Users/file", "not an account");
  auto d = Bound();
  // Only the two directories are counted.
  EXPECT_EQ(d->get_UserCount(), 2);

  // put_Signature writes Signature.ini at once, in GBK.
  d->put_Signature("—— 签名\r\n第二行");
  EXPECT_EQ(store.get(std::string(kDir) + "Signature.ini"), Utf8ToGbk("—— 签名\r\n第二行"));
  Put("Signature.ini", "changed");
  EXPECT_EQ(d->get_Signature(), "changed");  // read at each access

  // The test creates the log directory before logging.
  fs::create_directories(store.path("log"));
  d->LogEvent("此邮件是发给本域用户 bob, 开始投递到该用户");
  // The log file is named for the current date through FormatDate(Now()), and each entry puts the
  // domain name in brackets before the message and ends in CRLF.
  const std::string log = GbkToUtf8(store.get("log/" + FormatDate(Now()) + ".log"));
  EXPECT_NE(log.find(" 域: [example.com] 此邮件是发给本域用户 bob, 开始投递到该用户\r\n"),
            std::string::npos)
      << log;
}

// ---- Late binding --------------------------------------------------------------------------

TEST_F(DomainTest, LateBoundRoundTrip) {
  MakeUser("bob");
  // The object is created by ProgID through the automation layer, and RefCast confirms that a
  // TDomain stands behind it.
  TRef<TAutoObject> obj = CreateObject("Quorvex.Domain");
  ASSERT_TRUE(RefCast<TDomain>(obj));
  EXPECT_EQ(GetProp(*obj, "DomainName"), TVariant(""));
  EXPECT_EQ(CatchError([&] { Call(*obj, "BindDomain", "none.org"); }).message(),
            "域 [none.org] 不存在!");

  Call(*obj, "BindDomain", "example.com");
  EXPECT_EQ(GetProp(*obj, "DomainName"), TVariant("example.com"));
  EXPECT_EQ(GetProp(*obj, "HELO"), TVariant("Localhost"));
  // Properties set by name go through the same setters, so -5.0 is stored as -1.
  PutProp(*obj, "HELO", "smtp.example.com");
  PutProp(*obj, "SpaceQuota", -5.0);
  PutProp(*obj, "BannedIPAddresses", "192.168.*");
  PutProp(*obj, "DomainAdmin", "bob");
  PutProp(*obj, "WelcomeBody", "你好");
  // Only SetInfo saves, and the second object sees these values only because of it.
  Call(*obj, "SetInfo");
  // Account lookup ignores letter case.
  EXPECT_EQ(Call(*obj, "UserExists", "BOB"), TVariant(true));
  EXPECT_EQ(Call(*obj, "NameExists", "bob"), TVariant(true));
  EXPECT_EQ(CatchError([&] { Call(*obj, "NameExists", "a:b"); }).message(), "用户名无效!");

  // The ProgID is matched without regard to case.
  TRef<TAutoObject> other = CreateObject("quorvex.domain");
  PutProp(*other, "DomainName", "example.com");
  EXPECT_EQ(GetProp(*other, "HELO"), TVariant("smtp.example.com"));
  EXPECT_EQ(GetProp(*other, "SpaceQuota"), TVariant(-1.0));
  EXPECT_EQ(GetProp(*other, "WelcomeBody"), TVariant("你好"));
  EXPECT_EQ(Call(*other, "IsBannedIPAddress", "192.168.0.1"), TVariant(true));
  EXPECT_EQ(Call(*other, "IsDomainAdmin", "Bob"), TVariant(true));
  // The setter added admin to the list, and it was saved with the list, so a fresh load finds it.
  EXPECT_EQ(Call(*other, "IsDomainAdmin", "admin"), TVariant(true));  // saved with the list
  EXPECT_EQ(GetProp(*other, "UserCount"), TVariant(1));

  // Members added with later objects sit in their reserved places.
  EXPECT_EQ(obj->Interface().GetIDsOfNames("DeliverMail"), 35);
  // Dispatch ids are fixed: later members take reserved ids, so the ids of earlier members do not
  // shift.
  EXPECT_EQ(obj->Interface().GetIDsOfNames("Users"), 32);
  EXPECT_EQ(obj->Interface().GetIDsOfNames("GetOutPOP3List"), 62);
  // The rest keep their places.
  EXPECT_EQ(obj->Interface().GetIDsOfNames("GetInfo"), 22);
  EXPECT_EQ(obj->Interface().GetIDsOfNames("NewUserGroup"), 70);
}

}  // namespace
}  // namespace qv
