// Address books, external POP3 account lists and the inert group classes:
// Address.ini and OutPOP3List.ini byte for byte, dollar-escaped nested
// records, the service's reader, refusals of names and values that would
// corrupt the files, cursors, Item past the end, enumerators, files never
// created by lookups or unbound objects, late binding through CreateObject
// and through the Domain and User members.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "directory/ucAddressBook.h"
#include "directory/ucContact.h"
#include "directory/ucDomain.h"
#include "directory/ucOutPOP3.h"
#include "directory/ucOutPOP3s.h"
#include "directory/ucUser.h"
#include "store/uEncoding.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "support/TempStore.h"
#include "support/TestHelpers.h"

namespace qv {
namespace {

using test::CatchError;
using test::Snapshot;

namespace fs = std::filesystem;

constexpr const char* kDomainDir = "Domains/example.com/";
constexpr const char* kUserDir = "Domains/example.com/Users/alice/";
constexpr const char* kInvalidName = "无效的外部POP3名字, 请不要在名字中使用特殊符号";
constexpr const char* kNoSuchItem = "没有这个外部POP3项目";

class DirectoryStore : public test::StoreTest {
 protected:
  void SetUp() override { fs::create_directories(store.path(kUserDir)); }

  TRef<TDomain> Domain() const {
    auto d = MakeRef<TDomain>();
    d->BindDomain("example.com");
    return d;
  }
  TRef<TUser> User() const {
    auto u = MakeRef<TUser>();
    u->BindUser("alice@example.com");
    return u;
  }
};

// =====================================================================================
// External POP3 accounts
// =====================================================================================

class OutPOP3Test : public DirectoryStore {
 protected:
  std::string ListRel() const { return std::string(kDomainDir) + "OutPOP3List.ini"; }
  std::string ListPath() const { return store.path(ListRel()); }
  TRef<TOutPOP3s> List() const { return Domain()->GetOutPOP3List(); }
};

TEST_F(OutPOP3Test, AddWritesRecordWithoutEnabledLineReadableAsDisabled) {
  auto list = List();
  EXPECT_FALSE(store.exists(ListRel()));  // binding creates nothing
  auto item = list->Add("pop1", "mail.example.net", "bob", "");
  EXPECT_EQ(store.get(ListRel()), "pop1=Server$3Dmail.example.net$0D$0AAccount$3Dbob$0D$0A\r\n");
  EXPECT_EQ(list->get_Count(), 1);
  EXPECT_EQ(item->get_Name(), "pop1");
  EXPECT_EQ(item->get_Server(), "mail.example.net");

  // The file holds remote passwords: nothing for others, readable by the group.
  struct stat st {};
  ASSERT_EQ(::stat(ListPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  auto again = List()->GetOutPOP3("POP1");
  EXPECT_FALSE(again->get_Enabled());
  EXPECT_EQ(again->get_Account(), "bob");
  EXPECT_EQ(again->get_Password(), "");
  EXPECT_EQ(again->get_Name(), "POP1");
}

TEST_F(OutPOP3Test, SetInfoRewritesTheLineInPlaceWithEnabledFirst) {
  store.put(ListRel(),
            "first=Server$3Da$0D$0A\r\n"
            "pop1=Server$3Dmail.example.net$0D$0AAccount$3Dbob$0D$0A\r\n"
            "last=Account$3Dz$0D$0A\r\n");
  auto item = List()->GetOutPOP3("Pop1");
  item->put_Enabled(true);
  item->SetInfo();
  // The record takes the caller's spelling of the name; the other lines stay.
  EXPECT_EQ(store.get(ListRel()),
            "first=Server$3Da$0D$0A\r\n"
            "Pop1=Enabled$3DTrue$0D$0AServer$3Dmail.example.net$0D$0AAccount$3Dbob$0D$0A\r\n"
            "last=Account$3Dz$0D$0A\r\n");

  // A record the file does not have is appended; a disabled one says so.
  auto fresh = List()->GetOutPOP3("new");
  EXPECT_FALSE(fresh->get_Enabled());
  EXPECT_EQ(fresh->get_Server(), "");
  fresh->put_Server("pop.example.org");
  fresh->SetInfo();
  EXPECT_EQ(SplitLines(store.get(ListRel())).back(),
            "new=Enabled$3DFalse$0D$0AServer$3Dpop.example.org$0D$0A");
}

TEST_F(OutPOP3Test, ValuesWithSeparatorsRoundTripThroughSetInfoAndTheServiceReader) {
  const std::vector<std::string> passwords = {
      "a=b==c", "x:y,z|w", "  spaced out  ", "$0D$24$3d", "密码=秘密 1", "Password=evil"};
  for (std::size_t i = 0; i < passwords.size(); ++i) {
    const std::string name = "acct" + std::to_string(i);
    auto item = List()->Add(name, "host " + passwords[i], "user:" + std::to_string(i), "x");
    item->put_Password(passwords[i]);
    item->put_Enabled(true);
    item->SetInfo();

    auto back = List()->GetOutPOP3(name);
    EXPECT_EQ(back->get_Password(), passwords[i]) << name;
    EXPECT_EQ(back->get_Server(), "host " + passwords[i]) << name;
    EXPECT_TRUE(back->get_Enabled()) << name;
  }
  // Every record stays one line of the file.
  EXPECT_EQ(SplitLines(GbkToUtf8(store.get(ListRel()))).size(), passwords.size());

  const std::vector<TOutPOP3Entry> entries = ReadOutPOP3List(ListPath());
  ASSERT_EQ(entries.size(), passwords.size());
  for (std::size_t i = 0; i < passwords.size(); ++i) {
    EXPECT_EQ(entries[i].name, "acct" + std::to_string(i));
    EXPECT_EQ(entries[i].password, passwords[i]);
    EXPECT_EQ(entries[i].account, "user:" + std::to_string(i));
    EXPECT_TRUE(entries[i].enabled);
  }
}

TEST_F(OutPOP3Test, AddOfAnExistingNameReplacesItsRecordInPlace) {
  auto list = List();
  list->Add("a", "s1", "u1", "p1");
  list->Add("b", "s2", "u2", "p2");
  list->Add("c", "s3", "u3", "p3");
  auto item = list->Add("B", "s9", "", "p9");
  EXPECT_EQ(list->get_Count(), 3);
  EXPECT_EQ(list->get_Item(1)->get_Name(), "B");
  EXPECT_EQ(item->get_Server(), "s9");
  EXPECT_EQ(item->get_Account(), "");  // the old record is replaced, not merged
  EXPECT_EQ(list->get_Item(2)->get_Name(), "c");

  // An Add with every value empty still leaves a record (all defaults).
  list->Add("empty", "", "", "");
  EXPECT_EQ(SplitLines(store.get(ListRel())).back(), "empty=");
  EXPECT_EQ(list->get_Count(), 4);
}

TEST_F(OutPOP3Test, DeleteMatchesWithoutCaseAndFailsForMissingNames) {
  auto list = List();
  // No file yet: the failure creates none.
  EXPECT_EQ(CatchError([&] { list->Delete("pop1"); }).message(), kNoSuchItem);
  EXPECT_FALSE(store.exists(ListRel()));

  list->Add("pop1", "s", "u", "p");
  list->Add("pop2", "s", "u", "p");
  const std::string before = store.get(ListRel());
  EXPECT_EQ(CatchError([&] { list->Delete("pop3"); }).message(), kNoSuchItem);
  EXPECT_EQ(store.get(ListRel()), before);

  list->Delete("POP1");
  EXPECT_EQ(list->get_Count(), 1);
  EXPECT_EQ(store.get(ListRel()), "pop2=Server$3Ds$0D$0AAccount$3Du$0D$0APassword$3Dp$0D$0A\r\n");
  EXPECT_EQ(CatchError([&] { list->Delete("pop1"); }).message(), kNoSuchItem);
}

TEST_F(OutPOP3Test, NamesAndValuesThatWouldCorruptTheFileAreRefused) {
  auto list = List();
  list->Add("keep", "s", "u", "p");
  const std::string before = store.get(ListRel());

  for (const std::string name : {"", "a=b", "[x", "y]", "a\r\nb", "a\nb", "a@b", "x..y"}) {
    EXPECT_EQ(CatchError([&] { list->Add(name, "s", "u", "p"); }).message(), kInvalidName)
        << name;
  }
  for (const std::string bad : {"a\rb", "a\nb", "\r\n"}) {
    EXPECT_EQ(CatchError([&] { list->Add("ok", bad, "u", "p"); }).message(),
              "外部POP3设置不能含有换行符");
    EXPECT_EQ(CatchError([&] { list->Add("ok", "s", "u", bad); }).message(),
              "外部POP3设置不能含有换行符");
    auto item = list->GetOutPOP3("keep");
    EXPECT_THROW(item->put_Server(bad), EQuorvexError);
    EXPECT_THROW(item->put_Account(bad), EQuorvexError);
    EXPECT_THROW(item->put_Password(bad), EQuorvexError);
    EXPECT_EQ(item->get_Password(), "p");  // the held value stays
  }
  // Names that only a lookup can produce are refused when they would be written.
  for (const std::string name : {"a=b", "x]", "", "a\nb"}) {
    auto item = list->GetOutPOP3(name);
    EXPECT_EQ(CatchError([&] { item->SetInfo(); }).message(), kInvalidName) << name;
  }
  EXPECT_EQ(store.get(ListRel()), before);
  EXPECT_EQ(list->get_Count(), 1);
}

TEST_F(OutPOP3Test, ItemCountAndTheMissingEnumerator) {
  store.put(ListRel(),
            "a=Server$3Dsa$0D$0A\r\n"
            "no equals sign\r\n"
            "=Server$3Dnameless$0D$0A\r\n"
            "b=Server$3Dsb$0D$0A\r\n"
            "A=Server$3Dshadowed$0D$0A\r\n");
  auto list = List();
  EXPECT_EQ(list->get_Count(), 5);
  EXPECT_EQ(list->get_Item(0)->get_Server(), "sa");
  EXPECT_FALSE(list->get_Item(1));
  EXPECT_FALSE(list->get_Item(2));
  EXPECT_EQ(list->get_Item(3)->get_Server(), "sb");
  // A later line of a name binds to the first line of that name.
  EXPECT_EQ(list->get_Item(4)->get_Name(), "A");
  EXPECT_EQ(list->get_Item(4)->get_Server(), "sa");
  EXPECT_FALSE(list->get_Item(5));
  EXPECT_THROW(list->get_Item(-1), EQuorvexError);

  // The collection is walked by Count and Item; for-each fails.
  EXPECT_TRUE(GetProp(*list, "_NewEnum").IsNothing());
  EXPECT_THROW(ForEach(*list, [](const TVariant&) {}), EQuorvexError);

  // The service sees every named line, in order, lower-case escapes included.
  store.put(ListRel(), "x=Server$3dh$0d$0aPassword$3Dp$3d$0D$0A\r\nnoname\r\ny=\r\n");
  const std::vector<TOutPOP3Entry> entries = ReadOutPOP3List(ListPath());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].server, "h");
  EXPECT_EQ(entries[0].password, "p=");
  EXPECT_FALSE(entries[0].enabled);
  EXPECT_EQ(entries[1].name, "y");
  EXPECT_EQ(entries[1].server, "");
  EXPECT_TRUE(ReadOutPOP3List(store.path("Domains/none/OutPOP3List.ini")).empty());
}

TEST_F(OutPOP3Test, WritersReReadTheFileSoOtherRecordsSurvive) {
  auto first = List();
  auto second = List();  // loaded while the file is still missing
  auto stale = first->GetOutPOP3("one");
  first->Add("one", "s1", "u1", "p1");
  second->Add("two", "s2", "u2", "p2");
  EXPECT_EQ(second->get_Count(), 2);
  stale->put_Enabled(true);
  stale->SetInfo();  // rewrites "one" only (with the values it held)
  const std::vector<TOutPOP3Entry> entries = ReadOutPOP3List(ListPath());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "one");
  EXPECT_TRUE(entries[0].enabled);
  EXPECT_EQ(entries[1].name, "two");
  EXPECT_EQ(entries[1].password, "p2");
  EXPECT_EQ(first->get_Count(), 1);  // a collection's lines change with its own writes only
}

TEST_F(OutPOP3Test, UnboundObjectsAndLookupsWriteNothing) {
  auto user = User();  // binding an account writes its own first settings
  const auto before = Snapshot(store.root());

  TRef<TAutoObject> list = CreateObject("Quorvex.OutPOP3s");
  EXPECT_EQ(GetProp(*list, "Count"), TVariant(0));
  TRef<TAutoObject> item = Call(*list, "Add", "pop1", "s", "u", "secret").AsObject();
  ASSERT_TRUE(item);
  EXPECT_EQ(GetProp(*item, "Server"), TVariant("s"));
  Call(*item, "SetInfo");
  EXPECT_EQ(CatchError([&] { Call(*list, "Delete", "pop1"); }).message(), kNoSuchItem);

  TRef<TAutoObject> lone = CreateObject("Quorvex.OutPOP3");
  PutProp(*lone, "Enabled", true);
  Call(*lone, "SetInfo");
  EXPECT_EQ(GetProp(*lone, "Name"), TVariant(""));

  // Lookups on bound collections of the domain and of accounts, existing or not.
  for (auto l : {List(), user->GetOutPOP3List(), MakeRef<TDomain>()->GetOutPOP3List()}) {
    EXPECT_EQ(l->get_Count(), 0);
    EXPECT_FALSE(l->get_Item(0));
    EXPECT_EQ(l->GetOutPOP3("x")->get_Server(), "");
  }
  auto ghost = MakeRef<TUser>();
  ghost->BindTo("example.com", "ghost");  // no such account directory
  ghost->GetOutPOP3List()->Add("pop1", "s", "u", "p");
  auto unsafe = MakeRef<TUser>();
  unsafe->BindTo("example.com", "..");
  EXPECT_TRUE(unsafe->GetOutPOP3List()->FilePath().empty());
  unsafe->GetOutPOP3List()->Add("pop1", "s", "u", "p");

  EXPECT_EQ(Snapshot(store.root()), before);
}

TEST_F(OutPOP3Test, LateBindingThroughDomainAndUser) {
  TRef<TAutoObject> domain = CreateObject("Quorvex.Domain");
  Call(*domain, "BindDomain", "example.com");
  TRef<TAutoObject> list = Call(*domain, "GetOutPOP3List").AsObject();
  ASSERT_TRUE(list);
  TRef<TAutoObject> item = Call(*list, "Add", "pop1", "mail.example.net", "bob", "").AsObject();
  PutProp(*item, "Enabled", true);
  PutProp(*item, "Password", "pw");
  Call(*item, "SetInfo");
  EXPECT_EQ(store.get(ListRel()),
            "pop1=Enabled$3DTrue$0D$0AServer$3Dmail.example.net$0D$0AAccount$3Dbob$0D$0A"
            "Password$3Dpw$0D$0A\r\n");
  TRef<TAutoObject> got = GetProp(*list, "Item", 0).AsObject();
  EXPECT_EQ(GetProp(*got, "Enabled"), TVariant(true));
  EXPECT_EQ(GetProp(*got, "Name"), TVariant("pop1"));
  EXPECT_TRUE(GetProp(*list, "Item", 1).IsNothing());

  TRef<TAutoObject> user = CreateObject("Quorvex.User");
  Call(*user, "BindUser", "alice@example.com");
  TRef<TAutoObject> mine = Call(*user, "GetOutPOP3List").AsObject();
  Call(*mine, "Add", "remote", "pop.example.org", "alice", "x y");
  EXPECT_EQ(store.get(std::string(kUserDir) + "OutPOP3List.ini"),
            "remote=Server$3Dpop.example.org$0D$0AAccount$3Dalice$0D$0APassword$3Dx$20y$0D$0A\r\n");
  EXPECT_EQ(GetProp(*GetProp(*mine, "GetOutPOP3", "REMOTE").AsObject(), "Password"),
            TVariant("x y"));
  Call(*mine, "Delete", "remote");
  EXPECT_EQ(GetProp(*mine, "Count"), TVariant(0));
}

// =====================================================================================
// Address books
// =====================================================================================

class BookTest : public DirectoryStore {
 protected:
  std::string BookRel() const { return std::string(kDomainDir) + "Address.ini"; }
  TRef<TAddressBook> Book() const { return Domain()->get_AddressBook(); }
};

TEST_F(BookTest, AddWritesNothingUntilAPropertyIsSet) {
  auto book = Book();
  auto contact = book->Add();
  const std::string id = contact->get_ContactID();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(book->Add()->get_ContactID(), id);
  EXPECT_EQ(book->get_Count(), 0);
  EXPECT_FALSE(store.exists(BookRel()));

  contact->put_Email("bob@example.net");
  EXPECT_EQ(store.get(BookRel()), "\r\n[" + id + "]\r\nEmail=bob@example.net\r\n");
  EXPECT_EQ(book->get_Count(), 1);
  EXPECT_EQ(Book()->get_Count(), 1);

  contact->put_Display("张三");
  EXPECT_EQ(store.get(BookRel()), "\r\n[" + id + "]\r\nEmail=bob@example.net\r\nDisplay=" +
                                      Utf8ToGbk("张三") + "\r\n");
  EXPECT_EQ(Book()->GetContact(id)->get_Display(), "张三");
}

TEST_F(BookTest, EveryPropertyRoundTripsThroughLateBinding) {
  TRef<TAutoObject> domain = CreateObject("Quorvex.Domain");
  Call(*domain, "BindDomain", "example.com");
  TRef<TAutoObject> book = GetProp(*domain, "AddressBook").AsObject();
  ASSERT_TRUE(book);
  TRef<TAutoObject> contact = Call(*book, "Add").AsObject();
  const std::string id = GetProp(*contact, "ContactID").AsString();

  const std::vector<std::string> keys = {"Display", "FirstName", "LastName", "Nickname",
                                         "Gender",  "Email",     "AdditionalEmail", "QQ",
                                         "ICQ",     "MMS",       "Phone"};
  for (const std::string& key : keys) PutProp(*contact, key, "v-" + key + " =[x]");
  PutProp(*contact, "Birth", TVariant(TDate{29000.5}));
  std::vector<TVariant> args = {TVariant("Company"), TVariant("Acme = Co [HQ]")};
  Invoke(*contact, "ExProperty", TMemberKind::Put, args);

  TRef<TAutoObject> again = GetProp(*GetProp(*domain, "AddressBook").AsObject(), "GetContact", id)
                                .AsObject();
  for (const std::string& key : keys)
    EXPECT_EQ(GetProp(*again, key), TVariant("v-" + key + " =[x]")) << key;
  EXPECT_EQ(GetProp(*again, "Birth").AsDate(), 29000.5);
  EXPECT_EQ(GetProp(*again, "ExProperty", "Company"), TVariant("Acme = Co [HQ]"));
  EXPECT_EQ(GetProp(*again, "ExProperty", "company"), TVariant(""));  // keys keep their case
  EXPECT_EQ(GetProp(*again, "ContactID"), TVariant(id));

  // The personal book of an account lives in the account directory.
  TRef<TAutoObject> user = CreateObject("Quorvex.User");
  Call(*user, "BindUser", "alice@example.com");
  TRef<TAutoObject> personal = GetProp(*user, "AddressBook").AsObject();
  PutProp(*Call(*personal, "GetContact", "friend").AsObject(), "QQ", "12345");
  EXPECT_EQ(store.get(std::string(kUserDir) + "Address.ini"), "\r\n[friend]\r\nQQ=12345\r\n");
  EXPECT_EQ(GetProp(*personal, "Count"), TVariant(1));
  EXPECT_EQ(GetProp(*GetProp(*domain, "AddressBook").AsObject(), "Count"), TVariant(1));
}

TEST_F(BookTest, ReadingTrimsAndDefaults) {
  store.put(BookRel(),
            "[c1]\r\nEmail=  padded@example.net  \r\nBirth=not a number\r\n"
            "[C2]\r\nBirth=38000.25\r\n");
  auto book = Book();
  EXPECT_EQ(book->GetContact("c1")->get_Email(), "padded@example.net");
  EXPECT_EQ(book->GetContact("c1")->get_Birth().value, 0);
  EXPECT_EQ(book->GetContact("c1")->get_Phone(), "");
  EXPECT_EQ(book->GetContact("c2")->get_Birth().value, 38000.25);  // ids match in any case
  EXPECT_EQ(book->GetContact("nobody")->get_Email(), "");
  EXPECT_FALSE(book->GetContact(""));

  // A contact without a section reads empty; setting a value creates the section.
  auto nobody = book->GetContact("nobody");
  nobody->put_Phone("555");
  EXPECT_EQ(store.get(BookRel()),
            "[c1]\r\nEmail=  padded@example.net  \r\nBirth=not a number\r\n"
            "[C2]\r\nBirth=38000.25\r\n\r\n[nobody]\r\nPhone=555\r\n");
  EXPECT_EQ(book->get_Count(), 3);
}

TEST_F(BookTest, ItemEnumeratorAndDelete) {
  const std::string text = "[a]\r\nEmail=a@x\r\n[b]\r\nEmail=b@x\r\n[c]\r\nEmail=c@x\r\n";
  store.put(BookRel(), text);
  auto book = Book();
  EXPECT_EQ(book->get_Count(), 3);
  EXPECT_EQ(book->get_Item(1)->get_Email(), "b@x");
  EXPECT_FALSE(book->get_Item(3));
  EXPECT_THROW(book->get_Item(-1), EQuorvexError);

  std::vector<std::string> seen;
  ForEach(*book, [&](const TVariant& item) {
    seen.push_back(GetProp(*item.AsObject(), "ContactID").AsString());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));

  // Deleting a missing section (or the empty name) changes nothing.
  book->Delete("zzz");
  book->Delete("");
  EXPECT_EQ(store.get(BookRel()), text);

  book->Delete("B");
  EXPECT_EQ(store.get(BookRel()), "[a]\r\nEmail=a@x\r\n\r\n[c]\r\nEmail=c@x\r\n");
  EXPECT_EQ(book->get_Count(), 2);
  seen.clear();
  ForEach(*book, [&](const TVariant& item) {
    seen.push_back(GetProp(*item.AsObject(), "ContactID").AsString());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));

  // A contact keeps its book alive after the caller lets the book go.
  auto contact = book->get_Item(0);
  book.reset();
  contact->put_Nickname("al");
  EXPECT_EQ(Book()->GetContact("a")->get_Nickname(), "al");
}

TEST_F(BookTest, NamesAndValuesThatWouldCorruptTheFileAreRefused) {
  store.put(BookRel(), "[a]\r\nEmail=a@x\r\n");
  auto book = Book();
  auto contact = book->GetContact("a");

  for (const std::string name : {"", "a=b", "[x", "x]", "a\r\nb", "a\nb"}) {
    std::vector<TVariant> args = {TVariant(name), TVariant("v")};
    EXPECT_THROW(Invoke(*contact, "ExProperty", TMemberKind::Put, args), EQuorvexError) << name;
    if (!name.empty()) {
      auto odd = book->GetContact(name);
      EXPECT_EQ(odd->get_Email(), "");
      EXPECT_THROW(odd->put_Email("e@x"), EQuorvexError) << name;
      EXPECT_THROW(odd->put_Birth(TDate{1}), EQuorvexError) << name;
    }
  }
  for (const std::string value : {"a\r\n[evil]", "x\ny", "\r"}) {
    EXPECT_EQ(CatchError([&] { contact->put_Display(value); }).message(),
              "联系人资料不能含有换行符");
  }
  EXPECT_EQ(CatchError([&] { book->GetContact("x=y")->put_QQ("1"); }).message(),
            "无效的联系人名字 [x=y]");
  EXPECT_EQ(store.get(BookRel()), "[a]\r\nEmail=a@x\r\n");
  EXPECT_EQ(book->get_Count(), 1);
}

TEST_F(BookTest, ChangesThroughTwoBooksBothSurvive) {
  auto first = Book();
  auto second = Book();
  first->GetContact("one")->put_Email("1@x");
  second->GetContact("two")->put_Email("2@x");  // loaded before "one" was written
  EXPECT_EQ(second->get_Count(), 2);
  auto third = Book();
  EXPECT_EQ(third->GetContact("one")->get_Email(), "1@x");
  EXPECT_EQ(third->GetContact("two")->get_Email(), "2@x");
}

TEST_F(BookTest, UnboundBooksAndLookupsWriteNothing) {
  auto user = User();  // binding an account writes its own first settings
  const auto before = Snapshot(store.root());

  TRef<TAutoObject> book = CreateObject("Quorvex.AddressBook");
  EXPECT_EQ(GetProp(*book, "Count"), TVariant(0));
  TRef<TAutoObject> contact = Call(*book, "Add").AsObject();
  PutProp(*contact, "Email", "a@x");
  EXPECT_EQ(GetProp(*contact, "Email"), TVariant("a@x"));  // kept in memory only
  EXPECT_EQ(GetProp(*book, "Count"), TVariant(1));
  Call(*book, "Delete", GetProp(*contact, "ContactID").AsString());
  EXPECT_EQ(GetProp(*book, "Count"), TVariant(0));

  TRef<TAutoObject> lone = CreateObject("Quorvex.Contact");
  PutProp(*lone, "Email", "a@x");
  EXPECT_EQ(GetProp(*lone, "Email"), TVariant(""));
  EXPECT_EQ(GetProp(*lone, "ContactID"), TVariant(""));

  // Lookups on real books; books of an unbound domain, a missing account and
  // names that fail the path guard.
  for (auto b : {Book(), user->get_AddressBook()}) {
    EXPECT_EQ(b->get_Count(), 0);
    EXPECT_FALSE(b->get_Item(0));
    EXPECT_EQ(b->GetContact("x")->get_Email(), "");
    b->Delete("x");
  }
  MakeRef<TDomain>()->get_AddressBook()->Add()->put_Email("a@x");
  auto ghost = MakeRef<TUser>();
  ghost->BindTo("example.com", "ghost");
  ghost->get_AddressBook()->Add()->put_Email("a@x");
  auto unsafe = MakeRef<TUser>();
  unsafe->BindTo("..", "example.com");
  EXPECT_FALSE(unsafe->get_AddressBook()->IsBound());
  unsafe->get_AddressBook()->Add()->put_Email("a@x");

  EXPECT_EQ(Snapshot(store.root()), before);
}

// =====================================================================================
// Groups and address entries (inert)
// =====================================================================================

TEST(Group, PlaceholdersHoldNothing) {
  test::TempStore store;
  TRef<TAutoObject> groups = CreateObject("Quorvex.Groups");
  EXPECT_EQ(GetProp(*groups, "Count"), TVariant(0));
  EXPECT_TRUE(Call(*groups, "Add", "staff").IsNothing());
  EXPECT_TRUE(GetProp(*groups, "Item", 0).IsNothing());
  EXPECT_TRUE(Call(*groups, "GetGroup", "staff").IsNothing());
  EXPECT_EQ(Call(*groups, "Delete", "staff"), TVariant(false));

  TRef<TAutoObject> group = CreateObject("Quorvex.Group");
  for (const char* name : {"GroupName", "Enabled", "AllowPOP3", "AllowSMTP", "AllowWeb",
                           "AllowSend", "SpaceQuota", "MessageNumQuota"}) {
    PutProp(*group, name, 7);
    EXPECT_EQ(GetProp(*group, name), TVariant(0)) << name;
  }

  TRef<TAutoObject> entry = CreateObject("Quorvex.AddressEntry");
  PutProp(*entry, "Address", 3);
  PutProp(*entry, "AddressType", "SMTP");
  EXPECT_EQ(GetProp(*entry, "Address"), TVariant(0));
  EXPECT_EQ(GetProp(*entry, "Name"), TVariant(0));
  EXPECT_EQ(GetProp(*entry, "AddressType"), TVariant(""));

  EXPECT_EQ(Snapshot(store.root()), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace qv
