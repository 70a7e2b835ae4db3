// Aliases and mail lists: alias files and list directories, binding and its
// errors, listing order, renames that never replace, deletes that stay inside
// one alias file or list directory, list settings, members and pending
// requests with their files byte for byte, late binding through the Domain.
#include <gtest/gtest.h>

#include "messages/ucMessage.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "automation/Automation.h"
#include "directory/ucAlias.h"
#include "directory/ucAliases.h"
#include "directory/ucDomain.h"
#include "directory/ucMaillist.h"
#include "directory/ucMaillists.h"
#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uStore.h"
#include "support/TempStore.h"
#include "support/TestHelpers.h"

namespace qv {
namespace {

using test::CatchError;
using test::Snapshot;

namespace fs = std::filesystem;

// Gives each test the example.com domain inside the store that test::StoreTest provides; the
// helpers take paths relative to that domain, so Rel("Aliases/web") becomes
// "Domains/example.com/Aliases/web".
class DirectoryFixture : public test::StoreTest {
 protected:
  // The trailing slash lets Rel join a bare relative path by plain concatenation.
  static constexpr const char* kDomain = "Domains/example.com/";

  // Makes the domain look like one with a user admin and both directories the collections list;
  // tests that need a directory missing remove it themselves.
  void SetUp() override {
    for (const char* sub : {"Users/admin", "Aliases", "Maillists"})
      fs::create_directories(store.path(std::string(kDomain) + sub));
  }

  std::string Rel(const std::string& rel) const { return std::string(kDomain) + rel; }
  void Put(const std::string& rel, const std::string& bytes) const { store.put(Rel(rel), bytes); }
  std::string Get(const std::string& rel) const { return store.get(Rel(rel)); }
  bool Exists(const std::string& rel) const { return store.exists(Rel(rel)); }
  void MakeDir(const std::string& rel) const { fs::create_directories(store.path(Rel(rel))); }

  // Each call makes a new TDomain, so Aliases() and Lists() give collections that read the store
  // afresh; tests use this to compare a collection made earlier with one made later.
  TRef<TDomain> Domain() const {
    auto d = MakeRef<TDomain>();
    d->BindDomain("example.com");
    return d;
  }
  TRef<TAliases> Aliases() const { return Domain()->Aliases(); }
  TRef<TMaillists> Lists() const { return Domain()->Maillists(); }
};

using AliasTest = DirectoryFixture;
using MaillistTest = DirectoryFixture;

// Walks the collection by index; get_Item binds each entry, so an entry removed from disk after
// the listing raises here instead of being skipped.
std::vector<std::string> NamesOf(TAliases& aliases) {
  std::vector<std::string> names;
  for (std::int32_t i = 0; i < aliases.get_Count(); ++i)
    names.push_back(aliases.get_Item(i)->get_Name());
  return names;
}

// =====================================================================================
// Aliases
// =====================================================================================

TEST_F(AliasTest, AddStoresLowerCaseNameAndCollapsesDoubleLineBreaks) {
  // name is passed to Add, file is the expected lower-case file under Aliases, and stored is the
  // text read back as UTF-8 whose GBK encoding must be the file's bytes.
  struct Case {
    const char* name;
    std::string userNames;
    const char* file;
    std::string stored;  // UTF-8; written GBK
  };
  // Collapsing replaces each non-overlapping pair of CR LF pairs with one pair: three pairs hold
  // one such pair plus one left over and end as two, and four hold two such pairs and also end as
  // two.
  const std::vector<Case> cases = {
      {"Sales", "ann\r\nben\r\ncid\r\n", "sales", "ann\r\nben\r\ncid\r\n"},
      {"team", "ann\r\n\r\nben\r\n\r\ncid", "team", "ann\r\nben\r\ncid"},
      // One pass: three breaks become two, four become two.
      {"three", "a\r\n\r\n\r\nb", "three", "a\r\n\r\nb"},
      {"four", "a\r\n\r\n\r\n\r\nb", "four", "a\r\n\r\nb"},
      // Bare LF is not a CR LF pair and stays.
      {"lf", "a\n\nb", "lf", "a\n\nb"},
      {"GBK", "张三\r\n李四\r\n", "gbk", "张三\r\n李四\r\n"},
  };
  // One collection takes every Add, so the final count shows each Add extended that object's own
  // listing.
  auto aliases = Aliases();
  for (const auto& c : cases) {
    TRef<TAlias> a = aliases->Add(c.name, c.userNames);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->get_Name(), c.file) << c.name;
    // GBK leaves ASCII bytes as they are, so only the GBK case differs between the file bytes and
    // stored.
    EXPECT_EQ(Get(std::string("Aliases/") + c.file), Utf8ToGbk(c.stored)) << c.name;
    // GetAlias gets the name in its original letter case, which shows that lookup ignores case.
    EXPECT_EQ(aliases->GetAlias(c.name)->get_UserNames(), c.stored) << c.name;
  }
  EXPECT_EQ(aliases->get_Count(), static_cast<std::int32_t>(cases.size()));
  // Add made only the lower-case file, never a mixed-case one beside it.
  EXPECT_FALSE(Exists("Aliases/Sales"));
}

// Adding a name that exists overwrites the file's user names instead of failing or making a second
// file.
TEST_F(AliasTest, AddOfAnExistingAliasReplacesItsUserNamesInAnyLetterCase) {
  auto aliases = Aliases();
  aliases->Add("team", "ann\r\n");
  aliases->Add("TEAM", "ben\r\n");
  EXPECT_EQ(Get("Aliases/team"), "ben\r\n");

  // A file stored in another letter case by an older store is the same alias.
  Put("Aliases/Old", "x\r\n");
  // A new collection is needed because the first one read its listing before "Old" was written.
  auto fresh = Aliases();
  TRef<TAlias> a = fresh->Add("old", "y\r\n");
  // The stored letter case of the file is kept and only its content is replaced.
  EXPECT_EQ(Get("Aliases/Old"), "y\r\n");
  EXPECT_FALSE(Exists("Aliases/old"));
  EXPECT_EQ(a->get_UserNames(), "y\r\n");
  // Two aliases: team and Old.
  EXPECT_EQ(fresh->get_Count(), 2);
}

TEST_F(AliasTest, AddRefusesNamesThatAreNotSafe) {
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a/b", "别名 [a/b] 是无效的!"},
      {"Sales@Example.com", "别名 [sales@example.com] 是无效的!"},
      {"..", "别名 [..] 是无效的!"},
      {"...", "别名 [...] 是无效的!"},
      {"x..y", "别名 [x..y] 是无效的!"},
      {".", "别名 [.] 是无效的!"},
      {"a\\b", "别名 [a\\b] 是无效的!"},
      {"a:b", "别名 [a:b] 是无效的!"},
      {std::string("a\r\nb"), "别名 [a\r\nb] 是无效的!"},
      {std::string("a\x7f", 2), "别名 [a\x7f] 是无效的!"},
      {"", "别名是空?"},
  };
  // Comparing the whole store tree before and after shows that a refused Add writes nothing.
  auto before = Snapshot(store.root());
  auto aliases = Aliases();
  for (const auto& c : cases)
    EXPECT_EQ(CatchError([&] { aliases->Add(c.name, "admin"); }).message(), c.error) << c.name;
  EXPECT_EQ(Snapshot(store.root()), before);
}

TEST_F(AliasTest, AddWhoseFileCannotBeWrittenFailsWithNotExists) {
  // fs::remove can delete the directory only because SetUp left it empty.
  fs::remove(store.path(Rel("Aliases")));
  auto aliases = Aliases();
  // The message is the one binding gives for a missing alias, so Add has no error of its own for a
  // failed write.
  EXPECT_EQ(CatchError([&] { aliases->Add("web", "admin"); }).message(), "别名 [web] 不存在!");
  EXPECT_FALSE(Exists("Aliases"));  // the directory is not made for it
}

// The store holds a real alias, a directory and a file whose name has "..", and none of the three
// may bind through a malformed or unsafe argument.
TEST_F(AliasTest, BindingErrorsAndNamesThatNeverExist) {
  Put("Aliases/sales", "ann\r\n");
  MakeDir("Aliases/folder");
  Put("Aliases/a..b", "x\r\n");
  struct Case {
    std::string arg;
    std::string error;
  };
  // Without '@' the message is the same one unbound objects raise; an unknown domain or a domain
  // with path steps reports the name part as missing.
  const std::vector<Case> cases = {
      {"sales", "别名必须带有域名!"},
      {"", "别名必须带有域名!"},
      {"@example.com", "别名是空?"},
      {"nosuch@example.com", "别名 [nosuch] 不存在!"},
      {"folder@example.com", "别名 [folder] 不存在!"},
      {"a..b@example.com", "别名 [a..b] 不存在!"},
      {"..@example.com", "别名 [..] 不存在!"},
      {"../aliases/sales@example.com", "别名 [../aliases/sales] 不存在!"},
      {"sales@nodomain.com", "别名 [sales] 不存在!"},
      {"sales@..", "别名 [sales] 不存在!"},
      {"sales@example.com/../example.com", "别名 [sales] 不存在!"},
  };
  auto before = Snapshot(store.root());
  for (const auto& c : cases) {
    // A fresh object for each case, so one failure cannot carry state into the next.
    auto a = MakeRef<TAlias>();
    EXPECT_EQ(CatchError([&] { a->BindAlias(c.arg); }).message(), c.error) << c.arg;
    EXPECT_FALSE(a->IsBound()) << c.arg;
  }
  // Binding only reads: no case creates a file or directory.
  EXPECT_EQ(Snapshot(store.root()), before);

  // The names are taken over before the tests; the object stays unbound.
  auto a = MakeRef<TAlias>();
  CatchError([&] { a->BindAlias("nosuch@example.com"); });
  // After the failed bind the name part is kept, but UserNames reads empty and each put raises the
  // same message as an unbound object.
  EXPECT_EQ(a->get_Name(), "nosuch");
  EXPECT_EQ(a->get_UserNames(), "");
  EXPECT_EQ(CatchError([&] { a->put_UserNames("x"); }).message(), "别名必须带有域名!");
  EXPECT_EQ(CatchError([&] { a->put_Name("y"); }).message(), "别名必须带有域名!");

  // A failed binding unbinds an object that was bound before.
  a->BindAlias("SALES@Example.COM");
  EXPECT_EQ(a->get_UserNames(), "ann\r\n");
  // A failed rebind drops the earlier binding instead of keeping it.
  CatchError([&] { a->BindAlias("nosuch@example.com"); });
  EXPECT_FALSE(a->IsBound());
  EXPECT_EQ(Snapshot(store.root()), before);
}

// The file with ".." and the directory "sub" are left out of the listing; names keep their stored
// case but sort as if lower-cased.
TEST_F(AliasTest, ListingIsSortedWithoutRegardToCaseAndHoldsOnlyAliasFiles) {
  for (const char* name : {"gamma", "Beta", "alpha", "Delta", "a..b"})
    Put(std::string("Aliases/") + name, "x\r\n");
  MakeDir("Aliases/sub");
  auto aliases = Aliases();
  EXPECT_EQ(NamesOf(*aliases), (std::vector<std::string>{"alpha", "Beta", "Delta", "gamma"}));
  // An index past the end gives an empty reference, while a negative one raises.
  EXPECT_FALSE(aliases->get_Item(4));
  EXPECT_EQ(CatchError([&] { aliases->get_Item(-1); }).message(), "List index out of bounds (-1)");

  // Read at creation and after the object's own changes only.
  auto other = Aliases();
  // other lists five, but aliases keeps the four it read when it was made.
  other->Add("Zeta", "x");
  EXPECT_EQ(aliases->get_Count(), 4);
  EXPECT_EQ(other->get_Count(), 5);
  // "beta" removes the file "Beta", and the listing that is read again then holds other's "zeta"
  // in lower case.
  aliases->Delete("beta");
  EXPECT_EQ(NamesOf(*aliases), (std::vector<std::string>{"alpha", "Delta", "gamma", "zeta"}));

  // An entry that vanished after the listing fails to bind at Item.
  fs::remove(store.path(Rel("Aliases/gamma")));
  EXPECT_EQ(CatchError([&] { aliases->get_Item(2); }).message(), "别名 [gamma] 不存在!");
}

TEST_F(AliasTest, DeleteRemovesExactlyOneAliasFile) {
  Put("Aliases/sales", "ann\r\n");
  Put("Aliases/team", "ben\r\n");
  MakeDir("Aliases/sub");
  Put("Aliases/sub/inner", "z");
  store.put("outside", "keep");
  // A symlink inside Aliases points at a file outside the domain, so Delete must neither follow it
  // nor count it.
  fs::create_symlink(store.path("outside"), store.path(Rel("Aliases/link")));
  auto aliases = Aliases();
  ASSERT_EQ(aliases->get_Count(), 2);  // sales, team: a link is no alias

  // Every name is a path with steps, a trailing slash or a line break, a directory, a missing
  // alias or a nested file, and each must make Delete return false without raising.
  const std::vector<std::string> refused = {"",
                                            ".",
                                            "..",
                                            "...",
                                            "../Aliases",
                                            "../../example.com",
                                            "sales/",
                                            "x/../sales",
                                            "../Users/admin",
                                            std::string("sales\n"),
                                            "sub",
                                            "nosuch",
                                            "sub/inner"};
  auto before = Snapshot(store.root());
  for (const auto& name : refused) EXPECT_FALSE(aliases->Delete(name)) << name;
  // The refusals left the whole store untouched.
  EXPECT_EQ(Snapshot(store.root()), before);

  // Delete matches without regard to case, and the object's count drops without a new collection.
  EXPECT_TRUE(aliases->Delete("SALES"));
  EXPECT_FALSE(Exists("Aliases/sales"));
  EXPECT_EQ(aliases->get_Count(), 1);
  EXPECT_FALSE(aliases->Delete("sales"));

  // The store never follows a link: it is no alias, and what it points at stays.
  EXPECT_FALSE(aliases->Delete("link"));
  // The link target outside the domain keeps its content.
  EXPECT_EQ(store.get("outside"), "keep");
  EXPECT_EQ(NamesOf(*aliases), std::vector<std::string>{"team"});
}

TEST_F(AliasTest, RenameNeverReplacesAndStaysInTheAliasesDirectory) {
  auto aliases = Aliases();
  aliases->Add("sales", "ann\r\n");
  aliases->Add("team", "ben\r\n");
  TRef<TAlias> a = aliases->GetAlias("sales");

  // put_Name moves the file and the object follows it.
  a->put_Name("market");
  EXPECT_EQ(a->get_Name(), "market");
  EXPECT_FALSE(Exists("Aliases/sales"));
  EXPECT_EQ(Get("Aliases/market"), "ann\r\n");

  // Onto another alias, in any letter case, and names that are no plain
  // component: nothing changes and no error is raised.
  const std::vector<std::string> refused = {
      "team", "TEAM", "../market2",        "a/b", "..", "...", "",
      ".",    "x..y", "../../Users/admin", "a\nb"};
  auto before = Snapshot(store.root());
  for (const auto& name : refused) {
    a->put_Name(name);
    EXPECT_EQ(a->get_Name(), "market") << name;
  }
  EXPECT_EQ(Snapshot(store.root()), before);

  // A change of letter case of the same alias is a rename; the new name is
  // used as given.
  a->put_Name("Market");
  EXPECT_EQ(a->get_Name(), "Market");
  EXPECT_TRUE(Exists("Aliases/Market"));
  EXPECT_FALSE(Exists("Aliases/market"));
  EXPECT_EQ(a->get_UserNames(), "ann\r\n");
  // A new Domain finds "market" although the file is "Market", because lookup ignores case.
  EXPECT_TRUE(Domain()->AliasExists("market"));

  // A renamed-away file: nothing to rename, nothing made.
  fs::remove(store.path(Rel("Aliases/Market")));
  a->put_Name("again");
  EXPECT_EQ(a->get_Name(), "Market");
  EXPECT_FALSE(Exists("Aliases/again"));
}

TEST_F(AliasTest, UserNamesPutWritesTheWholeFileAndNeverRecreatesADeletedAlias) {
  auto aliases = Aliases();
  TRef<TAlias> a = aliases->Add("web", "admin\r\n");
  // Unlike Add, put_UserNames keeps the double CR LF.
  a->put_UserNames("王五\r\n\r\nann");  // written as it stands
  EXPECT_EQ(Get("Aliases/web"), Utf8ToGbk("王五\r\n\r\nann"));
  EXPECT_EQ(a->get_UserNames(), "王五\r\n\r\nann");
  // The empty text leaves a zero-byte file rather than deleting the alias.
  a->put_UserNames("");
  EXPECT_TRUE(Exists("Aliases/web"));
  EXPECT_EQ(Get("Aliases/web"), "");

  EXPECT_TRUE(aliases->Delete("web"));
  // After Delete the put does not recreate the file, and the read gives empty text.
  a->put_UserNames("admin\r\n");
  EXPECT_FALSE(Exists("Aliases/web"));
  EXPECT_EQ(a->get_UserNames(), "");
}

TEST_F(AliasTest, ConcurrentAddsOfOneNameLeaveOneWholeFile) {
  constexpr int kThreads = 4, kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "race" + std::to_string(round);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread uses its own collection, so the only thing the threads share is the file.
      threads.emplace_back([&, t] {
        auto aliases = Aliases();
        if (aliases->Add(name, "user" + std::to_string(t) + "\r\n")) ++ok;
      });
    }
    for (auto& th : threads) th.join();
    // Every Add reports success, including those that found the file already there.
    EXPECT_EQ(ok.load(), kThreads);
    const std::string content = Get("Aliases/" + name);
    // "user", one digit and CR LF make 7 bytes, so the file holds one thread's whole write,
    // neither interleaved nor empty.
    EXPECT_TRUE(content.size() == 7 && content.starts_with("user") && content.ends_with("\r\n"))
        << content;
  }
  // Nothing but the alias files themselves.
  std::int32_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store.path(Rel("Aliases"))))
    ++entries;
  EXPECT_EQ(entries, kRounds);
}

TEST_F(AliasTest, LateBindingThroughDomainAndByIdentifier) {
  // Objects are made by name and called by member name through the automation layer, as a script
  // would.
  TRef<TAutoObject> domain = CreateObject("Quorvex.Domain");
  Call(*domain, "BindDomain", "example.com");
  TRef<TAutoObject> aliases = Call(*domain, "Aliases").AsObject();
  ASSERT_TRUE(aliases);
  // SetUp wrote no alias files, so the count starts at zero.
  EXPECT_EQ(GetProp(*aliases, "Count"), TVariant(0));

  TRef<TAutoObject> web = Call(*aliases, "Add", "Web", "admin\r\n").AsObject();
  EXPECT_EQ(GetProp(*web, "Name"), TVariant("web"));
  Call(*aliases, "Add", "post", "admin\r\n");
  EXPECT_EQ(GetProp(*aliases, "Count"), TVariant(2));
  // "post" sorts before "web", so web is at index 1.
  EXPECT_EQ(GetProp(*GetProp(*aliases, "Item", 1).AsObject(), "Name"), TVariant("web"));
  // Through late binding, an index past the end gives Nothing instead of raising.
  EXPECT_TRUE(GetProp(*aliases, "Item", 2).IsNothing());

  std::vector<std::string> seen;
  ForEach(*aliases, [&](const TVariant& item) {
    seen.push_back(GetProp(*item.AsObject(), "Name").AsString());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"post", "web"}));

  // A separate alias object bound by address works on the same file that the collection listed.
  TRef<TAutoObject> alias = CreateObject("Quorvex.Alias");
  Call(*alias, "BindAlias", "WEB@example.com");
  EXPECT_EQ(GetProp(*alias, "UserNames"), TVariant("admin\r\n"));
  PutProp(*alias, "UserNames", "admin\r\nann\r\n");
  PutProp(*alias, "Name", "www");
  EXPECT_EQ(Get("Aliases/www"), "admin\r\nann\r\n");
  // Delete goes to disk for "www" although this collection listed "web", and the count read
  // afterwards reflects it.
  EXPECT_EQ(Call(*aliases, "Delete", "www"), TVariant(true));
  EXPECT_EQ(Call(*aliases, "Delete", "www"), TVariant(false));
  EXPECT_EQ(GetProp(*aliases, "Count"), TVariant(1));

  // The reserved places of the table.
  EXPECT_EQ(alias->Interface().GetIDsOfNames("BindAlias"), 4);
  EXPECT_EQ(alias->Interface().GetIDsOfNames("DeliverMail"), 3);
  EXPECT_EQ(domain->Interface().GetIDsOfNames("Aliases"), 37);
  EXPECT_EQ(domain->Interface().GetIDsOfNames("Maillists"), 38);

  // Unbound collections: empty, and binding through them fails.
  auto before = Snapshot(store.root());
  TRef<TAutoObject> loose = CreateObject("Quorvex.Aliases");
  EXPECT_EQ(GetProp(*loose, "Count"), TVariant(0));
  EXPECT_EQ(CatchError([&] { Call(*loose, "Add", "x", "admin"); }).message(), "别名必须带有域名!");
  EXPECT_EQ(CatchError([&] { Call(*loose, "GetAlias", "post"); }).message(), "别名必须带有域名!");
  // Delete on an unbound collection returns false, while Add and GetAlias raise.
  EXPECT_EQ(Call(*loose, "Delete", "post"), TVariant(false));
  TRef<TAutoObject> unboundDomain = CreateObject("Quorvex.Domain");
  EXPECT_EQ(GetProp(*Call(*unboundDomain, "Aliases").AsObject(), "Count"), TVariant(0));
  EXPECT_EQ(Snapshot(store.root()), before);
}

// =====================================================================================
// Mail lists
// =====================================================================================

TEST_F(MaillistTest, AddCreatesTheLowerCaseDirectoryWithDefaultsAndReturnsAnExistingList) {
  auto lists = Lists();
  TRef<TMaillist> l = lists->Add("Staff");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->get_Name(), "staff");
  // Add makes the list directory in lower case but writes no files into it yet.
  EXPECT_TRUE(fs::is_directory(store.path(Rel("Maillists/staff"))));
  EXPECT_TRUE(fs::is_empty(store.path(Rel("Maillists/staff"))));  // files come with the first write
  EXPECT_EQ(lists->get_Count(), 1);

  struct Case {
    const char* name;
    TVariant value;
  };
  const std::vector<Case> defaults = {
      {"AllowPublicSubscription", false},
      {"ForceRepliesToList", true},
      {"WhoCanSubmission", 0},
      {"Archive", false},
      {"AllowWebAccess", false},
      {"MemberCount", 0},
      {"PendingMemberCount", 0},
      {"Signature", ""},
      {"WelcomeMessage", ""},
      {"ByeMessage", ""},
      {"PendingMembers", ""},
  };
  // The properties are read by name through the automation layer; reading the defaults creates no
  // file.
  for (const auto& c : defaults) EXPECT_EQ(GetProp(*l, c.name), c.value) << c.name;
  EXPECT_TRUE(fs::is_empty(store.path(Rel("Maillists/staff"))));

  l->put_WhoCanSubmission(2);
  l->MemberAdd("ann@example.com", true, false);
  // Add of an existing name in another case returns an object bound to the saved list, which sees
  // the stored settings and member.
  TRef<TMaillist> again = lists->Add("STAFF");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_WhoCanSubmission(), 2);
  EXPECT_EQ(again->get_MemberCount(), 1);
  EXPECT_EQ(lists->get_Count(), 1);

  // Only the Maillists directory is made on demand, never a domain.
  fs::remove_all(store.path(Rel("Maillists")));
  EXPECT_TRUE(Lists()->Add("new"));
  EXPECT_TRUE(fs::is_directory(store.path(Rel("Maillists/new"))));
  // orphan is made while the domain exists; once the domain is removed, Add gives no object and
  // does not recreate the domain.
  auto orphan = Lists();
  fs::remove_all(store.path("Domains/example.com"));
  EXPECT_FALSE(orphan->Add("late"));
  EXPECT_FALSE(fs::exists(store.path("Domains/example.com")));
}

TEST_F(MaillistTest, AddGivesNoObjectForNamesOutsideMaillists) {
  auto lists = Lists();
  auto before = Snapshot(store.root());
  const std::vector<std::string> refused = {
      "a/b", "..", "...", ".", "x..y", "../../evil", std::string("a\nb"), "a\\b"};
  // Unlike aliases, a name that is not plain gives an empty reference rather than raising; only
  // the empty name raises.
  for (const auto& name : refused) EXPECT_FALSE(lists->Add(name)) << name;
  EXPECT_EQ(CatchError([&] { lists->Add(""); }).message(), "邮件列表名是空?");
  EXPECT_EQ(Snapshot(store.root()), before);
  EXPECT_EQ(lists->get_Count(), 0);

  // A file in the way is not a list.
  Put("Maillists/plain", "x");
  EXPECT_FALSE(lists->Add("plain"));
}

// Binding must fail for a file, a directory whose name has "..", and any name that steps out of
// Maillists.
TEST_F(MaillistTest, BindingErrors) {
  MakeDir("Maillists/staff");
  Put("Maillists/file", "x");
  MakeDir("Maillists/a..b");
  auto lists = Lists();
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "邮件列表名是空?"},         {"nosuch", "邮件列表不存在!"},
      {"file", "邮件列表不存在!"},     {"a..b", "邮件列表不存在!"},
      {"..", "邮件列表不存在!"},       {".", "邮件列表不存在!"},
      {"../Users", "邮件列表不存在!"}, {"../../example.com", "邮件列表不存在!"},
  };
  auto before = Snapshot(store.root());
  for (const auto& c : cases)
    EXPECT_EQ(CatchError([&] { lists->GetMaillist(c.name); }).message(), c.error) << c.name;
  // GetMaillist finds "staff" through "STAFF", and get_Name gives the name as it was passed,
  // unlike Add, which gives the lower-case name.
  EXPECT_EQ(lists->GetMaillist("STAFF")->get_Name(), "STAFF");

  auto list = MakeRef<TMaillist>();
  // BindTo takes the domain first; an empty domain raises the unbound message, while an unknown
  // domain or ".." reports the list as missing.
  EXPECT_EQ(CatchError([&] { list->BindTo("", "staff"); }).message(), "邮件列表名必须带有域名!");
  EXPECT_EQ(CatchError([&] { list->BindTo("nodomain.com", "staff"); }).message(),
            "邮件列表不存在!");
  EXPECT_EQ(CatchError([&] { list->BindTo("..", "staff"); }).message(), "邮件列表不存在!");
  EXPECT_EQ(Snapshot(store.root()), before);
}

TEST_F(MaillistTest, SettingsAndTextsRoundTripByteForByte) {
  TRef<TMaillist> l = Lists()->Add("staff");
  l->put_AllowPublicSubscription(true);
  l->put_ForceRepliesToList(false);
  l->put_WhoCanSubmission(2);
  l->put_Archive(true);
  l->put_AllowWebAccess(true);
  // The settings file starts with an empty line and keeps its keys in the order they were first
  // written.
  EXPECT_EQ(Get("Maillists/staff/Maillist.ini"),
            "\r\n[General]\r\nAllowPublicSubscription=1\r\nForceRepliesToList=0\r\n"
            "WhoCanSubmission=2\r\nArchive=1\r\nAllowWebAccess=1\r\n");
  // A later put changes the value in place and keeps the order of the keys.
  l->put_Archive(false);
  EXPECT_EQ(Get("Maillists/staff/Maillist.ini"),
            "\r\n[General]\r\nAllowPublicSubscription=1\r\nForceRepliesToList=0\r\n"
            "WhoCanSubmission=2\r\nArchive=0\r\nAllowWebAccess=1\r\n");

  struct Text {
    const char* prop;
    const char* file;
    std::string value;
  };
  // Each text has its own file of raw GBK bytes that is never parsed as ini, so a section header
  // inside ByeMessage still round-trips.
  const std::vector<Text> texts = {
      {"Signature", "Signature.ini", "-- \r\n员工列表\r\n"},
      {"WelcomeMessage", "WelcomeMessage.ini", "欢迎!\r\nline two"},
      {"ByeMessage", "ByeMessage.ini", "[not a section]\r\nkey=value\r\n"},
  };
  for (const auto& t : texts) {
    PutProp(*l, t.prop, t.value);
    EXPECT_EQ(Get(std::string("Maillists/staff/") + t.file), Utf8ToGbk(t.value)) << t.prop;
  }

  // A second object reads everything back from the files.
  TRef<TMaillist> r = Lists()->GetMaillist("staff");
  EXPECT_TRUE(r->get_AllowPublicSubscription());
  EXPECT_FALSE(r->get_ForceRepliesToList());
  EXPECT_EQ(r->get_WhoCanSubmission(), 2);
  EXPECT_FALSE(r->get_Archive());
  EXPECT_TRUE(r->get_AllowWebAccess());
  for (const auto& t : texts) EXPECT_EQ(GetProp(*r, t.prop), TVariant(t.value)) << t.prop;

  // Inert members.
  r->put_Name("other");
  r->put_PendingMembers("x");
  r->put_MemberCount(5);
  r->put_PendingMemberCount(5);
  EXPECT_EQ(r->get_Name(), "staff");
  EXPECT_EQ(r->get_PendingMembers(), "");
  EXPECT_EQ(r->get_MemberCount(), 0);
  EXPECT_TRUE(fs::is_directory(store.path(Rel("Maillists/staff"))));
  EXPECT_FALSE(Exists("Maillists/other"));
}

TEST_F(MaillistTest, MemberAddAndDeleteWriteMembersIni) {
  TRef<TMaillist> l = Lists()->Add("staff");
  // Now() before and after brackets the join dates; the 1e-6-day margin allows for rounding in the
  // stored value.
  const TDateTime before = Now();
  EXPECT_TRUE(l->MemberAdd("ann@example.com", true, false));
  EXPECT_TRUE(l->MemberAdd("ben@example.com", false, true));
  const TDateTime after = Now();
  // A section for the same address in another case already exists, so the second add is refused.
  EXPECT_FALSE(l->MemberAdd("ANN@Example.com", false, true));  // sections match without case
  EXPECT_EQ(l->get_MemberCount(), 2);

  const double annJoined = l->get_MemberJoinDate("ann@example.com").value;
  const double benJoined = l->get_MemberJoinDate("BEN@example.com").value;
  EXPECT_GE(annJoined, before - 1e-6);
  EXPECT_LE(benJoined, after + 1e-6);
  // The file starts with an empty line, sections follow in the order they were added, and an empty
  // line separates them.
  EXPECT_EQ(
      Get("Maillists/staff/Members.ini"),
      "\r\n[ann@example.com]\r\nActive=1\r\nIsAdmin=0\r\nJoinDate=" + DateTimeToText(annJoined) +
          "\r\n\r\n[ben@example.com]\r\nActive=0\r\nIsAdmin=1\r\nJoinDate=" +
          DateTimeToText(benJoined) + "\r\n");
  EXPECT_TRUE(l->get_MemberActive("ann@example.com"));
  EXPECT_FALSE(l->get_MemberIsAdmin("ann@example.com"));
  EXPECT_TRUE(l->get_MemberIsAdmin("ben@example.com"));

  // Addresses are indexed in section order; past the end gives an empty string and a negative
  // index raises.
  EXPECT_EQ(l->get_MemberAddress(0), "ann@example.com");
  EXPECT_EQ(l->get_MemberAddress(1), "ben@example.com");
  EXPECT_EQ(l->get_MemberAddress(2), "");
  EXPECT_EQ(CatchError([&] { l->get_MemberAddress(-1); }).message(),
            "List index out of bounds (-1)");

  // Delete matches the section without regard to case; a second delete finds nothing.
  EXPECT_TRUE(l->MemberDelete("Ann@example.com"));
  EXPECT_FALSE(l->MemberDelete("ann@example.com"));
  EXPECT_EQ(l->get_MemberCount(), 1);
  // The erased section leaves an empty line where it was (not the first line).
  EXPECT_EQ(Get("Maillists/staff/Members.ini"),
            "\r\n\r\n[ben@example.com]\r\nActive=0\r\nIsAdmin=1\r\nJoinDate=" +
                DateTimeToText(benJoined) + "\r\n");
}

TEST_F(MaillistTest, MemberValuesOfAnUnknownAddress) {
  TRef<TMaillist> l = Lists()->Add("staff");
  // An unknown address reads as false, false and zero, and reading creates no file.
  EXPECT_FALSE(l->get_MemberActive("x@example.com"));
  EXPECT_FALSE(l->get_MemberIsAdmin("x@example.com"));
  EXPECT_EQ(l->get_MemberJoinDate("x@example.com").value, 0);
  EXPECT_FALSE(Exists("Maillists/staff/Members.ini"));  // reading creates nothing

  l->put_MemberActive("x@example.com", true);
  // A put on an unknown address makes a section holding only that key.
  EXPECT_EQ(Get("Maillists/staff/Members.ini"), "\r\n[x@example.com]\r\nActive=1\r\n");
  l->put_MemberJoinDate("y@example.com", TDate{38487.5});
  l->put_MemberIsAdmin("x@example.com", true);
  // A new key of a section goes just before the next header (after the empty
  // line that separates the sections).
  EXPECT_EQ(Get("Maillists/staff/Members.ini"),
            "\r\n[x@example.com]\r\nActive=1\r\n\r\nIsAdmin=1\r\n[y@example.com]\r\nJoinDate=38487."
            "5\r\n");
  // The section is found without regard to case, and the date reads back exactly.
  EXPECT_EQ(l->get_MemberJoinDate("Y@example.com").value, 38487.5);
  // Sections are counted whatever keys they hold.
  EXPECT_EQ(l->get_MemberCount(), 2);
  // x has a section from the puts above, so MemberAdd refuses it.
  EXPECT_FALSE(l->MemberAdd("x@example.com", false, false));
}

TEST_F(MaillistTest, PendingRequestsAndTheirActivation) {
  TRef<TMaillist> l = Lists()->Add("staff");
  // A pending request in another case of an address already pending is refused.
  EXPECT_TRUE(l->PendingMemberAdd("new@example.com"));
  EXPECT_FALSE(l->PendingMemberAdd("NEW@example.com"));
  EXPECT_TRUE(l->PendingMemberAdd("old@example.com"));
  EXPECT_EQ(l->get_PendingMemberCount(), 2);
  EXPECT_EQ(l->get_PendingMemberAddress(1), "old@example.com");
  EXPECT_EQ(l->get_PendingMemberAddress(2), "");
  EXPECT_EQ(CatchError([&] { l->get_PendingMemberAddress(-3); }).message(),
            "List index out of bounds (-3)");
  const double requested = l->get_PendingMemberRequestDate("new@example.com").value;
  // The request date is set from the clock; this bound fails for a zero or unset date.
  EXPECT_GT(requested, 38000);
  // PendingMembers.ini uses the same layout as Members.ini, with only a RequestDate key per
  // section.
  EXPECT_EQ(Get("Maillists/staff/PendingMembers.ini"),
            "\r\n[new@example.com]\r\nRequestDate=" + DateTimeToText(requested) +
                "\r\n\r\n[old@example.com]\r\nRequestDate=" +
                DateTimeToText(l->get_PendingMemberRequestDate("old@example.com").value) + "\r\n");

  // Activation moves the request into Members.ini as an active non-admin.
  EXPECT_TRUE(l->PendingMemberActive("new@example.com"));
  EXPECT_EQ(l->get_PendingMemberCount(), 1);
  EXPECT_EQ(l->get_MemberAddress(0), "new@example.com");
  EXPECT_TRUE(l->get_MemberActive("new@example.com"));
  EXPECT_FALSE(l->get_MemberIsAdmin("new@example.com"));
  EXPECT_GT(l->get_MemberJoinDate("new@example.com").value, 38000);
  EXPECT_EQ(Get("Maillists/staff/Members.ini"),
            "\r\n[new@example.com]\r\nActive=1\r\nIsAdmin=0\r\nJoinDate=" +
                DateTimeToText(l->get_MemberJoinDate("new@example.com").value) + "\r\n");
  // The request was consumed, so a second activation has nothing to move.
  EXPECT_FALSE(l->PendingMemberActive("new@example.com"));  // no longer pending

  // A request of an existing member stays pending.
  l->MemberAdd("old@example.com", false, true);
  EXPECT_FALSE(l->PendingMemberActive("old@example.com"));
  EXPECT_EQ(l->get_PendingMemberCount(), 1);
  EXPECT_TRUE(l->get_MemberIsAdmin("old@example.com"));

  // The date is written at once, as a new object reading it back shows.
  l->put_PendingMemberRequestDate("old@example.com", TDate{40000.25});
  EXPECT_EQ(Lists()->GetMaillist("staff")->get_PendingMemberRequestDate("old@example.com").value,
            40000.25);
  // Pending deletes match without regard to case.
  EXPECT_TRUE(l->PendingMemberDelete("OLD@example.com"));
  EXPECT_FALSE(l->PendingMemberDelete("old@example.com"));
  EXPECT_EQ(l->get_PendingMemberCount(), 0);
}

TEST_F(MaillistTest, AddressesThatWouldBreakTheSectionFilesAreRefused) {
  TRef<TMaillist> l = Lists()->Add("staff");
  // Each address has a line break, a control byte or a NUL, or is empty, any of which could break
  // the section layout of the files.
  const std::vector<std::string> refused = {"",
                                            "a@x.com\r\n[General]",
                                            "a\nb@x.com",
                                            std::string("a\rb"),
                                            std::string("a\x01"
                                                        "b"),
                                            std::string("a\0b", 3)};
  // Every member and pending call refuses these: the bool ones return false and the puts return
  // without raising.
  for (const auto& ma : refused) {
    EXPECT_FALSE(l->MemberAdd(ma, true, true));
    EXPECT_FALSE(l->PendingMemberAdd(ma));
    EXPECT_FALSE(l->PendingMemberActive(ma));
    EXPECT_FALSE(l->MemberDelete(ma));
    EXPECT_FALSE(l->PendingMemberDelete(ma));
    l->put_MemberActive(ma, true);
    l->put_MemberIsAdmin(ma, true);
    l->put_MemberJoinDate(ma, TDate{1});
    l->put_PendingMemberRequestDate(ma, TDate{1});
    EXPECT_FALSE(l->get_MemberActive(ma));
  }
  // No ini file was written by any refused call.
  EXPECT_TRUE(fs::is_empty(store.path(Rel("Maillists/staff"))));

  // '=', '[' and ']' keep the header a header: such addresses round-trip.
  const std::vector<std::string> kept = {"prvs=1234=ann@example.com", "bob@[10.0.0.1]", "[x]",
                                         "a]b[c"};
  for (const auto& ma : kept) {
    EXPECT_TRUE(l->MemberAdd(ma, true, false)) << ma;
    EXPECT_TRUE(l->PendingMemberAdd(ma)) << ma;
  }
  // A new object reads the files, so these checks show how the addresses were written, in the
  // order they were added.
  TRef<TMaillist> r = Lists()->GetMaillist("staff");
  ASSERT_EQ(r->get_MemberCount(), static_cast<std::int32_t>(kept.size()));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto index = static_cast<std::int32_t>(i);
    EXPECT_EQ(r->get_MemberAddress(index), kept[i]);
    EXPECT_EQ(r->get_PendingMemberAddress(index), kept[i]);
    EXPECT_TRUE(r->get_MemberActive(kept[i])) << kept[i];
    EXPECT_FALSE(r->get_MemberIsAdmin(kept[i])) << kept[i];
  }
  // Deleting "[x]" removes only that section; "a]b[c" is still read correctly.
  EXPECT_TRUE(r->MemberDelete("[x]"));
  EXPECT_EQ(r->get_MemberCount(), 3);
  EXPECT_TRUE(r->get_MemberActive("a]b[c"));
}

TEST_F(MaillistTest, RenamingMemberSections) {
  TRef<TMaillist> l = Lists()->Add("staff");
  l->MemberAdd("ann@example.com", true, false);
  l->MemberAdd("ben@example.com", false, false);
  l->PendingMemberAdd("cid@example.com");

  // Renaming a section keeps its keys, so anna stays active and the old address reads as unknown.
  l->put_MemberAddress(0, "anna@example.com");
  EXPECT_EQ(l->get_MemberAddress(0), "anna@example.com");
  EXPECT_TRUE(l->get_MemberActive("anna@example.com"));
  EXPECT_FALSE(l->get_MemberActive("ann@example.com"));

  // Each of the following renames is refused silently and leaves Members.ini byte for byte as it
  // was, a negative index included, which here does not raise.
  const std::string members = Get("Maillists/staff/Members.ini");
  l->put_MemberAddress(0, "BEN@example.com");       // another member's address
  l->put_MemberAddress(0, "x@example.com\r\n[y]");  // a line break
  l->put_MemberAddress(0, "");
  l->put_MemberAddress(2, "z@example.com");  // out of range
  l->put_MemberAddress(-1, "z@example.com");
  EXPECT_EQ(Get("Maillists/staff/Members.ini"), members);

  // A rename to its own address in other letters is accepted and stores the new case.
  l->put_MemberAddress(0, "Anna@Example.com");  // its own address in other letters
  EXPECT_EQ(l->get_MemberAddress(0), "Anna@Example.com");

  l->put_PendingMemberAddress(0, "cyd@example.com");
  // The pending rename is saved at once, as a new object reading it shows.
  EXPECT_EQ(Lists()->GetMaillist("staff")->get_PendingMemberAddress(0), "cyd@example.com");
  // An index past the one pending request is ignored.
  l->put_PendingMemberAddress(3, "q@example.com");
  EXPECT_EQ(l->get_PendingMemberCount(), 1);
}

TEST_F(MaillistTest, ListingItemAndNoEnumerator) {
  for (const char* name : {"gamma", "Beta", "alpha", "a..b"})
    MakeDir(std::string("Maillists/") + name);
  Put("Maillists/notalist", "x");
  auto lists = Lists();
  // The directory "a..b" and the plain file are not lists, so three remain.
  ASSERT_EQ(lists->get_Count(), 3);
  std::vector<std::string> names;
  for (std::int32_t i = 0; i < lists->get_Count(); ++i)
    names.push_back(lists->get_Item(i)->get_Name());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "gamma"}));
  EXPECT_FALSE(lists->get_Item(3));
  EXPECT_EQ(CatchError([&] { lists->get_Item(-1); }).message(), "List index out of bounds (-1)");

  // Read at creation and after the object's own Add and Delete only.
  auto other = Lists();
  // other lists four, while lists keeps the three it read when it was made.
  other->Add("delta");
  EXPECT_EQ(lists->get_Count(), 3);
  EXPECT_EQ(other->get_Count(), 4);

  // for-each over the lists fails; Count and Item work through late binding.
  TRef<TAutoObject> domain = CreateObject("Quorvex.Domain");
  Call(*domain, "BindDomain", "example.com");
  TRef<TAutoObject> late = Call(*domain, "Maillists").AsObject();
  // The Maillists collection has no enumerator, so ForEach raises EQuorvexError while Count and
  // Item still work.
  EXPECT_TRUE(GetProp(*late, "_NewEnum").IsNothing());
  EXPECT_THROW(ForEach(*late, [](const TVariant&) {}), EQuorvexError);
  // This late collection was made after delta was added, so it lists four: alpha, Beta, delta,
  // gamma, with delta at index 2.
  EXPECT_EQ(GetProp(*late, "Count"), TVariant(4));
  EXPECT_EQ(GetProp(*GetProp(*late, "Item", 2).AsObject(), "Name"), TVariant("delta"));
  EXPECT_TRUE(GetProp(*late, "Item", 4).IsNothing());
}

TEST_F(MaillistTest, DeleteRemovesExactlyOneListTree) {
  auto lists = Lists();
  TRef<TMaillist> staff = lists->Add("staff");
  // The member and the signature give the staff directory files, so Delete must remove a directory
  // that is not empty.
  staff->MemberAdd("ann@example.com", true, false);
  staff->put_Signature("sig");
  lists->Add("team");
  Put("Maillists/file", "x");
  fs::create_directories(store.path("outside"));
  store.put("outside/keep", "keep");
  fs::create_symlink(store.path("outside"), store.path(Rel("Maillists/link")));
  // A fresh collection, so the listing holds staff and team and neither the file nor the link.
  lists = Lists();
  ASSERT_EQ(lists->get_Count(), 2);  // staff, team: a link is no list

  // These are names with steps, slashes or line breaks, the plain file, a missing list, the link
  // to a directory outside the domain, and a file inside a list.
  const std::vector<std::string> refused = {"",
                                            ".",
                                            "..",
                                            "...",
                                            "../Maillists",
                                            "../../example.com",
                                            "staff/",
                                            "x/../staff",
                                            "../Users",
                                            std::string("staff\n"),
                                            "file",
                                            "nosuch",
                                            "link",
                                            "staff/Members.ini"};
  auto before = Snapshot(store.root());
  for (const auto& name : refused) EXPECT_FALSE(lists->Delete(name)) << name;
  EXPECT_EQ(Snapshot(store.root()), before);

  // Delete matches without regard to case and removes the whole tree.
  EXPECT_TRUE(lists->Delete("STAFF"));
  EXPECT_FALSE(fs::exists(store.path(Rel("Maillists/staff"))));
  EXPECT_EQ(lists->get_Count(), 1);
  EXPECT_FALSE(lists->Delete("staff"));
  EXPECT_TRUE(fs::is_directory(store.path(Rel("Maillists/team"))));
  EXPECT_EQ(store.get("outside/keep"), "keep");

  // The deleted list's object writes nothing and brings nothing back.
  EXPECT_FALSE(staff->MemberAdd("ben@example.com", true, false));
  EXPECT_FALSE(staff->PendingMemberAdd("ben@example.com"));
  EXPECT_THROW(staff->put_Signature("again"), EQuorvexError);  // a save that fails says so
  // put_Archive on the deleted list returns without raising and does not bring the directory back.
  staff->put_Archive(true);
  EXPECT_FALSE(fs::exists(store.path(Rel("Maillists/staff"))));
}

TEST_F(MaillistTest, TwoObjectsHoldTheirOwnLinesAndTheLaterWriterWins) {
  Lists()->Add("staff");
  // a and b each read the file once when they are bound and keep their own copy of its lines.
  TRef<TMaillist> a = Lists()->GetMaillist("staff");
  TRef<TMaillist> b = Lists()->GetMaillist("staff");
  EXPECT_TRUE(a->MemberAdd("ann@example.com", true, false));
  // b does not see ann, and b's save writes its own lines, which have no ann, so ann is lost.
  EXPECT_EQ(b->get_MemberCount(), 0);
  EXPECT_TRUE(b->MemberAdd("ben@example.com", true, false));
  TRef<TMaillist> c = Lists()->GetMaillist("staff");
  ASSERT_EQ(c->get_MemberCount(), 1);
  EXPECT_EQ(c->get_MemberAddress(0), "ben@example.com");
}

TEST_F(MaillistTest, ConcurrentAddsOfOneNameShareOneDirectory) {
  constexpr int kThreads = 4;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // Add of an existing list returns it, so every thread gets an object and only one directory
      // exists.
      if (Lists()->Add("Race")) ++ok;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_EQ(Lists()->Names(), std::vector<std::string>{"race"});
}

TEST_F(MaillistTest, LateBindingThroughDomainAndByIdentifier) {
  TRef<TAutoObject> domain = CreateObject("Quorvex.Domain");
  Call(*domain, "BindDomain", "example.com");
  TRef<TAutoObject> lists = Call(*domain, "Maillists").AsObject();
  TRef<TAutoObject> list = Call(*lists, "Add", "News").AsObject();
  ASSERT_TRUE(list);
  EXPECT_EQ(GetProp(*list, "Name"), TVariant("news"));
  // The second add of the same address returns false through late binding too.
  EXPECT_EQ(Call(*list, "MemberAdd", "ann@example.com", true, true), TVariant(true));
  EXPECT_EQ(Call(*list, "MemberAdd", "ann@example.com", true, true), TVariant(false));
  std::vector<TVariant> put{TVariant("ann@example.com"), TVariant(false)};
  // MemberIsAdmin is an indexed property: the address comes first and the new value last in the
  // argument list.
  Invoke(*list, "MemberIsAdmin", TMemberKind::Put, put);
  EXPECT_EQ(GetProp(*list, "MemberIsAdmin", "ANN@example.com"), TVariant(false));
  EXPECT_EQ(GetProp(*list, "MemberAddress", 0), TVariant("ann@example.com"));
  PutProp(*list, "WhoCanSubmission", 3);
  // A separate object from GetMaillist reads the saved value, so the put was written at once.
  EXPECT_EQ(GetProp(*Call(*lists, "GetMaillist", "news").AsObject(), "WhoCanSubmission"),
            TVariant(3));
  // A list delivers nothing: ErrMsg cleared, Ret false.
  std::vector<TVariant> args{TVariant(TRef<TAutoObject>(MakeRef<TMessage>())), TVariant(false), TVariant(0),
                             TVariant(7), TVariant("x")};
  EXPECT_EQ(Invoke(*list, "DeliverMail", TMemberKind::Method, args).AsInt(), 0);
  EXPECT_EQ(args[4].AsString(), "");
  EXPECT_EQ(Call(*lists, "Delete", "news"), TVariant(true));
  // Delete is reflected at once in the collection's count.
  EXPECT_EQ(GetProp(*lists, "Count"), TVariant(0));

  // Unbound objects answer defaults, write nothing, and say why.
  auto before = Snapshot(store.root());
  TRef<TAutoObject> loose = CreateObject("Quorvex.Maillist");
  // An unbound list reads its defaults, such as ForceRepliesToList true, without raising.
  EXPECT_EQ(GetProp(*loose, "ForceRepliesToList"), TVariant(true));
  EXPECT_EQ(GetProp(*loose, "MemberCount"), TVariant(0));
  EXPECT_EQ(GetProp(*loose, "MemberAddress", 0), TVariant(""));
  EXPECT_EQ(GetProp(*loose, "Signature"), TVariant(""));
  // Puts and MemberAdd on the unbound list raise the same message as an unbound collection's Add.
  for (const char* member : {"Signature", "Archive"})
    EXPECT_EQ(CatchError([&] { PutProp(*loose, member, true); }).message(),
              "邮件列表名必须带有域名!");
  EXPECT_EQ(CatchError([&] { Call(*loose, "MemberAdd", "a@b.c", true, false); }).message(),
            "邮件列表名必须带有域名!");
  TRef<TAutoObject> looseLists = CreateObject("Quorvex.Maillists");
  EXPECT_EQ(GetProp(*looseLists, "Count"), TVariant(0));
  EXPECT_EQ(CatchError([&] { Call(*looseLists, "Add", "x"); }).message(),
            "邮件列表名必须带有域名!");
  EXPECT_EQ(CatchError([&] { Call(*looseLists, "GetMaillist", "x"); }).message(),
            "邮件列表名必须带有域名!");
  // Delete on the unbound collection returns false instead of raising, and the store stays
  // unchanged.
  EXPECT_EQ(Call(*looseLists, "Delete", "x"), TVariant(false));
  EXPECT_EQ(Snapshot(store.root()), before);
}

}  // namespace
}  // namespace qv
