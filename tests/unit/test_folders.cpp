// Folders, Folder and Messages over a fixture mailbox: folder order, add,
// delete and rename, counters, the message list with its sort modes, move and
// delete, and the path guard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/Automation.h"
#include "messages/ucFolders.h"
#include "messages/ucMessages.h"
#include "store/uEncoding.h"
#include "store/uStore.h"
#include "support/TempStore.h"

namespace qv {
namespace {

// Runs f and returns the text of the EQuorvexError it throws, or "<no error>" if it returns
// normally. Any other exception type is not caught here and reaches the test framework.
template <class F>
std::string ErrorText(F&& f) {
  try {
    f();
  } catch (const EQuorvexError& e) {
    return e.what();
  }
  return "<no error>";
}

std::vector<std::string> Names(const TFolders& f) { return f.names(); }

// Every path is built with the fixture's `store.path`, so the folders and messages exist only
// inside the temporary store of test::StoreTest.
class FolderTest : public test::StoreTest {
 protected:
  // Account directory relative to the store root. Open() asks for domain "example.com" and user
  // "alice", and the tests expect it to use this directory's Mail subdirectory.
  const std::string account = "Domains/example.com/Users/alice";
  std::string mail() { return store.path(account + "/Mail"); }

  // Because ASSERT_TRUE sits in a void helper, a failure ends only this helper; the calling test
  // records the failure and keeps running.
  void MakeFolders(std::initializer_list<const char*> names) {
    for (const char* n : names) ASSERT_TRUE(store::ForceDirectories(mail() + "/" + n));
  }

  // A message file in a folder; `age` days before a fixed time (older first).
  void PutMessage(const std::string& folder, const std::string& id, const std::string& bytes,
                  double age, bool unread = true) {
    // createParents lets a folder path such as "work/sub" be created on the fly.
    store::WriteOptions opt;
    opt.createParents = true;
    // The unread state is kept in the file's mode bits, which the Folder counters, MessageUnread
    // and store::IsUnread read back later.
    opt.mode = store::kFileMode | (unread ? store::kUnreadBit : 0);
    std::string path = mail() + "/" + folder + "/" + id;
    ASSERT_TRUE(store::WriteFile(path, bytes, opt));
    // Times are on a day scale, so age 2 gives 39998.0 and age 1 gives 39999.0. A larger age
    // always means an older file.
    ASSERT_TRUE(store::SetFileTime(path, 40000.0 - age));
  }

  // Builds headers, a blank line, then bodySize 'x' bytes and a CRLF. With the default of 10, the
  // body part adds 14 bytes after the headers.
  static std::string Msg(const std::string& headers, std::size_t bodySize = 10) {
    return headers + "\r\n" + std::string(bodySize, 'x') + "\r\n";
  }

  // Each call builds a new collection, so folders and counters are read from disk again rather
  // than taken from an earlier object.
  TRef<TFolders> Open() { return TFolders::ForMailbox("example.com", "alice"); }

  // Lists the file names in the list's current sort order, so comparing with the expected vector
  // checks the sort.
  std::vector<std::string> Order(TMessages& list) {
    std::vector<std::string> ids;
    for (std::int32_t i = 0; i < list.get_Count(); ++i) ids.push_back(list.ItemFileName(i));
    return ids;
  }
};

// ---- Folders ---------------------------------------------------------------------

TEST_F(FolderTest, MailboxIsCreatedOnlyForAnExistingAccount) {
  // While the account directory is missing, the collection is empty and the account directory is
  // not created.
  EXPECT_EQ(Open()->get_Count(), 0);
  EXPECT_FALSE(store.exists(account));
  ASSERT_TRUE(store::ForceDirectories(store.path(account)));
  TRef<TFolders> f = Open();
  // Once the account exists, opening the mailbox creates its Mail directory, which starts with no
  // folders.
  EXPECT_TRUE(store::DirectoryExists(mail()));
  EXPECT_EQ(f->get_Count(), 0);
  // Three bad mailbox pairs are tried: a domain of "..", a user starting with "../", and an empty
  // user. Each gives a collection with an empty mailboxDir, and Add on it returns null instead of
  // creating a directory.
  for (auto [d, u] : {std::pair{"..", "alice"}, {"example.com", "../alice"}, {"example.com", ""}}) {
    TRef<TFolders> bad = TFolders::ForMailbox(d, u);
    EXPECT_EQ(bad->mailboxDir(), "");
    EXPECT_FALSE(bad->Add("x"));
  }
}

TEST_F(FolderTest, StandardFoldersFirstThenTheRestWithoutCase) {
  // The expected order puts Inbox, Trash and Draft first under their capitalized spellings,
  // whatever case is on disk. The rest follow compared without case: archive, beta, work, Zeta,
  // and then the non-ASCII name after the ASCII ones.
  MakeFolders({"work", "inbox", "archive", "Trash", "Zeta", "beta", "中文", "Draft"});
  TRef<TFolders> f = Open();
  EXPECT_EQ(Names(*f), (std::vector<std::string>{"Inbox", "Trash", "Draft", "archive", "beta",
                                                 "work", "Zeta", "中文"}));
  // The Folder for "Inbox" finds the directory spelled "inbox".
  PutMessage("inbox", "m1", Msg("Subject: a\r\n"), 1);
  // Index 0 is the standard Inbox entry. Its message count of 1 shows that it reads the lower-case
  // "inbox" directory.
  TRef<TFolder> inbox = f->get_Item(0);
  EXPECT_EQ(inbox->get_Name(), "Inbox");
  EXPECT_EQ(inbox->get_MessagesCount(), 1);
  // An index equal to Count returns null, while a negative index raises an error whose text
  // includes the index.
  EXPECT_FALSE(f->get_Item(f->get_Count()));
  EXPECT_EQ(ErrorText([&] { f->get_Item(-1); }), "List index out of bounds (-1)");
}

TEST_F(FolderTest, AddCleansNamesAndRefusesDuplicates) {
  MakeFolders({"Inbox"});
  TRef<TFolders> f = Open();
  // Add removes '.', '/', '?' and '*' from the name, so "my.fo/ld?er*" becomes "myfolder", and it
  // creates that directory.
  TRef<TFolder> added = f->Add("my.fo/ld?er*");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->get_Name(), "myfolder");
  EXPECT_TRUE(store::DirectoryExists(mail() + "/myfolder"));
  // Duplicates are found without regard to case, so "MYFOLDER" and "inbox" both clash with
  // existing folders.
  EXPECT_FALSE(f->Add("myfolder"));
  EXPECT_FALSE(f->Add("MYFOLDER"));
  EXPECT_FALSE(f->Add("..."));  // cleans to nothing
  EXPECT_FALSE(f->Add("inbox"));
  EXPECT_EQ(Names(*f), (std::vector<std::string>{"Inbox", "myfolder"}));
}

TEST_F(FolderTest, DeleteRefusesStandardNonEmptyAndTheMailboxItself) {
  MakeFolders({"Inbox", "Trash", "empty", "full", "gone"});
  PutMessage("full", "m1", Msg("Subject: a\r\n"), 1);
  TRef<TFolders> f = Open();
  // Every name here is refused: Trash in any case and Inbox as standard folders, "full" because it
  // holds a message, a missing name, names that clean to nothing, and a path that reaches outside
  // the folder.
  for (const char* name : {"trash", "TRASH", "Inbox", "full", "missing", "...", "", "..\\.."}) {
    EXPECT_FALSE(f->Delete(name)) << name;
  }
  EXPECT_TRUE(store::DirectoryExists(mail() + "/Trash"));
  EXPECT_TRUE(store::DirectoryExists(mail() + "/full"));
  EXPECT_TRUE(store::DirectoryExists(mail()));
  // The match is made without regard to case, so "EMPTY" removes the directory "empty".
  EXPECT_TRUE(f->Delete("EMPTY"));
  EXPECT_FALSE(store::DirectoryExists(mail() + "/empty"));
  EXPECT_TRUE(f->Delete("gone"));  // named exactly: seen gone right after it was looked up
  EXPECT_FALSE(store::DirectoryExists(mail() + "/gone"));
  // Two directories are gone, yet Count still reports the five folders read when the mailbox was
  // opened.
  EXPECT_EQ(f->get_Count(), 5);  // the list is not rebuilt by Delete
}

TEST_F(FolderTest, FolderCountersRenameAndGuard) {
  MakeFolders({"Inbox", "Sent", "work"});
  // Bodies of 100, 200 and 300 bytes. Message c sits in the nested "work/sub" directory and is
  // unread, as is a; b is read.
  PutMessage("work", "a", Msg("Subject: a\r\n", 100), 1, true);
  PutMessage("work", "b", Msg("Subject: b\r\n", 200), 2, false);
  PutMessage("work/sub", "c", Msg("Subject: c\r\n", 300), 3, true);
  TRef<TFolders> f = Open();
  TRef<TFolder> work = f->GetFolder("work");
  // The counters look into subdirectories: 3 messages and 2 unread, counting sub/c. UsedSpace
  // equals the byte total of the whole work tree.
  EXPECT_EQ(work->get_MessagesCount(), 3);
  EXPECT_EQ(work->get_UnreadMessagesCount(), 2);
  EXPECT_EQ(work->get_UsedSpace(), static_cast<double>(store::MeasureTree(mail() + "/work").bytes));
  EXPECT_EQ(work->get_Messages()->get_Count(), 2);  // the list is not recursive

  // A rename to an existing name or to a path-like name leaves the name and directory as they
  // were. A valid new name renames the directory on disk.
  work->put_Name("Sent");  // exists: nothing changes
  EXPECT_EQ(work->get_Name(), "work");
  work->put_Name("../escape");
  EXPECT_EQ(work->get_Name(), "work");
  work->put_Name("projects");
  EXPECT_EQ(work->get_Name(), "projects");
  EXPECT_TRUE(store::DirectoryExists(mail() + "/projects"));
  EXPECT_FALSE(store::DirectoryExists(mail() + "/work"));

  // Path-like and empty names still return a Folder object. It reports no messages, and renaming
  // it creates nothing in the mailbox.
  for (const char* bad : {"../../..", "..", "a/b", ""}) {
    TRef<TFolder> g = f->GetFolder(bad);
    EXPECT_EQ(g->get_MessagesCount(), 0) << bad;
    EXPECT_EQ(g->get_Messages()->get_Count(), 0) << bad;
    g->put_Name("stolen");
    EXPECT_FALSE(store::DirectoryExists(mail() + "/stolen"));
  }
  // A folder that does not exist keeps the name it was asked for and reports zero used space.
  TRef<TFolder> missing = f->GetFolder("nope");
  EXPECT_EQ(missing->get_Name(), "nope");
  EXPECT_EQ(missing->get_UsedSpace(), 0.0);
}

// ---- Messages --------------------------------------------------------------------

TEST_F(FolderTest, ScanTakesSummaryFromTheHeaderLines) {
  MakeFolders({"Inbox"});
  // m1 is two days old and m2 one day old, so m1 comes first under the default time sort. m1's
  // subject continues on a folded second line.
  PutMessage("Inbox", "m1",
             Msg("From: =?GBK?B?1cXI/Q==?= <zs@example.com>\r\nTo: bob@example.com\r\n"
                 "Subject: first line\r\n second line\r\n"
                 "Content-Type: multipart/mixed;\r\n boundary=x\r\n"),
             2);
  PutMessage("Inbox", "m2",
             Msg("From: plain@example.com\r\nTo: \"Bob B\" <bob@example.com>\r\n"
                 "Subject: =?UTF-8?B?5rWL6K+V?=\r\nContent-Type: Multipart/Mixed\r\n"),
             1, false);
  // The lower-case name finds the "Inbox" directory.
  TRef<TMessages> list = Open()->GetFolder("inbox")->get_Messages();
  ASSERT_EQ(list->get_Count(), 2);
  EXPECT_EQ(list->get_SortMode(), "D");
  EXPECT_EQ(list->MessageID(0), "m1");  // older first
  // The list summary keeps only the first line of a folded Subject. The full message loaded at the
  // end of this test joins both lines.
  EXPECT_EQ(list->MessageSubject(0), "first line");
  EXPECT_EQ(list->MessageFrom(0), "张三");
  EXPECT_EQ(list->MessageTo(0), "bob@example.com");
  // A Content-Type of exactly "multipart/mixed" marks an attachment. m2 writes it with capitals
  // and is not marked.
  EXPECT_TRUE(list->MessageAttachment(0));
  EXPECT_TRUE(list->MessageUnread(0));
  EXPECT_EQ(list->MessageSubject(1), "测试");
  EXPECT_EQ(list->MessageFrom(1), "plain@example.com");
  // The To summary prefers the display name and falls back to the bare address when there is none.
  EXPECT_EQ(list->MessageTo(1), "Bob B");
  EXPECT_FALSE(list->MessageAttachment(1));  // exact case only
  EXPECT_FALSE(list->MessageUnread(1));
  // The size is the file's size on disk and the date is the file time set by PutMessage, not
  // anything from the headers.
  EXPECT_EQ(list->MessageSize(0), static_cast<std::int32_t>(store::FileSize(mail() + "/Inbox/m1")));
  EXPECT_NEAR(list->MessageDate(0).value, 40000.0 - 2, 1e-6);
  // Beyond Count: zero, empty, false, null; below 0: an error.
  EXPECT_EQ(list->MessageSubject(2), "");
  EXPECT_EQ(list->MessageSize(2), 0);
  EXPECT_FALSE(list->MessageUnread(2));
  EXPECT_FALSE(list->get_Item(2));
  EXPECT_EQ(ErrorText([&] { list->MessageFrom(-1); }), "List index out of bounds (-1)");
  // get_Item loads the full message, whose Subject has the folded continuation joined with a
  // space.
  EXPECT_EQ(list->get_Item(0)->get_Subject(), "first line second line");
}

// Upper-case mode letters sort ascending and break ties by age, older first. The matching
// lower-case letter gives the exact reverse of that order, ties included.
TEST_F(FolderTest, SortModesAreStrictAndReversible) {
  MakeFolders({"Inbox"});
  // id: subject, from, to, size, attachment, unread, age
  PutMessage("Inbox", "a", Msg("Subject: 中\r\nFrom: b@x\r\nTo: Zed <z@x>\r\n", 60), 5, true);
  // Message b is the only one with an attachment. Messages a and c are unread.
  PutMessage("Inbox", "b", Msg("Subject: Z\r\nFrom: a@x\r\nTo: amy@x\r\n"
                               "Content-Type: multipart/mixed\r\n", 10), 4, false);
  PutMessage("Inbox", "c", Msg("Subject: 啊\r\nFrom: c@x\r\nTo: Zed <z@x>\r\n", 10), 3, true);
  PutMessage("Inbox", "d", Msg("Subject: 中\r\nFrom: b@x\r\nTo: amy@x.abc\r\n", 60), 2, false);
  TRef<TMessages> list = Open()->GetFolder("Inbox")->get_Messages();
  // Files differ in size by their header lengths; sizes are measured here.
  auto size = [&](const char* id) { return store::FileSize(mail() + "/Inbox/" + id); };
  ASSERT_EQ(size("a"), size("d"));

  struct Case {
    const char* mode;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"D", {"a", "b", "c", "d"}},  // time, older first
      {"d", {"d", "c", "b", "a"}},
      {"x", {"a", "b", "c", "d"}},  // any other character: time ascending
      {"T", {"b", "c", "a", "d"}},  // GBK order: Z < 啊 (B0A1) < 中 (D6D0); ties older first
      {"t", {"d", "a", "c", "b"}},
      {"F", {"b", "a", "d", "c"}},
      {"R", {"a", "c", "b", "d"}},  // "Zed" < "amy@x" (case-sensitive bytes)
      {"r", {"d", "b", "c", "a"}},
      {"A", {"a", "c", "d", "b"}},
      {"O", {"a", "c", "b", "d"}},  // unread first
      {"o", {"d", "b", "c", "a"}},
  };
  // Each mode is set and read back unchanged, then the resulting order is compared with the
  // expected one.
  for (const Case& c : cases) {
    list->put_SortMode(c.mode);
    EXPECT_EQ(list->get_SortMode(), c.mode);
    EXPECT_EQ(Order(*list), c.order) << c.mode;
  }
  // Under "s", a and d tie on size and the newer one comes first: d (age 2) before a (age 5).
  list->put_SortMode("s");  // largest first, same size newest first
  std::vector<std::string> bySize = Order(*list);
  for (std::size_t i = 1; i < bySize.size(); ++i)
    EXPECT_GE(size(bySize[i - 1].c_str()), size(bySize[i].c_str()));
  EXPECT_EQ(bySize[0], "d");
  EXPECT_EQ(bySize[1], "a");

  // An empty mode becomes "d", and a longer string keeps only its first character.
  list->put_SortMode("");
  EXPECT_EQ(list->get_SortMode(), "d");
  list->put_SortMode("Tail");
  EXPECT_EQ(list->get_SortMode(), "T");

  // After a Delete the list is scanned again and keeps its mode.
  list->put_SortMode("t");
  // The list scans the folder again after Delete and sorts under the kept mode "t", giving d, c,
  // b.
  EXPECT_TRUE(list->Delete("a"));
  EXPECT_EQ(Order(*list), (std::vector<std::string>{"d", "c", "b"}));
  // The file is already gone, so a second Delete of the same id fails.
  EXPECT_FALSE(list->Delete("a"));
}

TEST_F(FolderTest, MoveKeepsUnreadStateAndNeverReplaces) {
  MakeFolders({"Inbox", "Trash", "Other"});
  PutMessage("Inbox", "m1", Msg("Subject: one\r\n"), 3, true);
  PutMessage("Inbox", "m2", Msg("Subject: two\r\n"), 2, false);
  PutMessage("Other", "m2", Msg("Subject: clash\r\n"), 1);
  TRef<TMessages> list = Open()->GetFolder("Inbox")->get_Messages();

  // Refusals in order: an unknown folder, an unknown message, a target that already holds a file
  // of that name, and a move into the message's own folder.
  EXPECT_FALSE(list->Move("m1", "NoSuchFolder"));
  EXPECT_FALSE(list->Move("missing", "Trash"));
  EXPECT_FALSE(list->Move("m2", "other"));  // a file of that name is there
  EXPECT_FALSE(list->Move("m1", "Inbox"));
  // The refused move left the existing file in Other unchanged.
  EXPECT_EQ(store::ReadFile(mail() + "/Other/m2"), Msg("Subject: clash\r\n"));
  // Path-like message ids and destinations are refused as well, and the list still holds both
  // messages.
  for (auto [id, dest] : {std::pair{"../Inbox/m1", "Trash"}, {"m1", "../../.."}, {"m1", ".."},
                          {"m1", "Trash/x"}}) {
    EXPECT_FALSE(list->Move(id, dest)) << id << " -> " << dest;
  }
  EXPECT_EQ(list->get_Count(), 2);

  // The destination folder is matched without regard to case.
  EXPECT_TRUE(list->Move("m1", "trash"));
  // The moved file keeps its unread mode bit: m1 stays unread and m2 stays read.
  EXPECT_TRUE(store::IsUnread(mail() + "/Trash/m1"));
  EXPECT_TRUE(list->Move("m2", "Trash"));
  EXPECT_FALSE(store::IsUnread(mail() + "/Trash/m2"));
  // The list drops each moved message, and a fresh view of Trash counts both messages with one
  // unread.
  EXPECT_EQ(list->get_Count(), 0);
  TRef<TFolder> trash = Open()->GetFolder("Trash");
  EXPECT_EQ(trash->get_MessagesCount(), 2);
  EXPECT_EQ(trash->get_UnreadMessagesCount(), 1);
}

TEST_F(FolderTest, GetMailAndDeleteStayInsideTheFolder) {
  MakeFolders({"Inbox", "Sent"});
  PutMessage("Inbox", "m1", Msg("Subject: one\r\n"), 1);
  PutMessage("Sent", "s1", Msg("Subject: sent\r\n"), 1);
  TRef<TMessages> list = Open()->GetFolder("Inbox")->get_Messages();
  // An id that does not exist still returns a message object, whose Subject carries the load error
  // text.
  EXPECT_EQ(list->GetMail("m1")->get_Subject(), "one");
  EXPECT_EQ(list->GetMail("nothere")->get_Subject(), "Load message error!");
  // Path-like, empty and backslash ids return null from GetMail and false from Delete. The message
  // in Sent survives.
  for (const char* bad : {"../Sent/s1", "..", "", "a\\b"}) {
    EXPECT_FALSE(list->GetMail(bad)) << bad;
    EXPECT_FALSE(list->Delete(bad)) << bad;
  }
  EXPECT_TRUE(store::FileExists(mail() + "/Sent/s1"));
  // Add on a message list returns nothing.
  EXPECT_FALSE(list->Add());
}

// ---- Late binding ----------------------------------------------------------------

TEST_F(FolderTest, LateBoundCollectionsAndUnboundObjects) {
  MakeFolders({"Sent", "Inbox", "work"});
  PutMessage("Inbox", "m1", Msg("Subject: one\r\n"), 2);
  PutMessage("Inbox", "m2", Msg("Subject: two\r\n"), 1);
  TRef<TFolders> f = Open();
  std::vector<std::string> names;
  // ForEach walks the folder collection in its display order. Each item's Name is read by property
  // name through late binding.
  ForEach(*f, [&](const TVariant& v) { names.push_back(GetProp(*v.AsObject(), "Name").AsString()); });
  EXPECT_EQ(names, (std::vector<std::string>{"Inbox", "Sent", "work"}));

  TRef<TAutoObject> inbox = Call(*f, "GetFolder", "Inbox").AsObject();
  // Both messages were written unread by PutMessage's default, so UnreadMessagesCount is 2.
  EXPECT_EQ(GetProp(*inbox, "UnreadMessagesCount").AsInt(), 2);
  TRef<TAutoObject> list = GetProp(*inbox, "Messages").AsObject();
  // Mode "d" sorts newest first, so "two" (age 1) comes before "one" (age 2). MessageUnread(0)
  // then refers to "two".
  PutProp(*list, "SortMode", "d");
  std::vector<std::string> subjects;
  ForEach(*list, [&](const TVariant& v) { subjects.push_back(GetProp(*v.AsObject(), "Subject").AsString()); });
  EXPECT_EQ(subjects, (std::vector<std::string>{"two", "one"}));
  EXPECT_TRUE(Call(*list, "MessageUnread", 0).AsBool());
  // The late-bound Add cleans the name just as the direct call does: "new.box" becomes "newbox".
  EXPECT_TRUE(GetProp(*Call(*f, "Add", "new.box").AsObject(), "Name").AsString() == "newbox");

  // Objects created by identifier are empty and never write anything.
  TRef<TAutoObject> lone = CreateObject("Quorvex.Folders");
  // Objects created by identifier have no mailbox. Counts are 0, Add returns nothing, Delete and
  // Move return false, and the checks on "x" and "y" show that nothing was written to the store.
  EXPECT_EQ(GetProp(*lone, "Count").AsInt(), 0);
  EXPECT_TRUE(Call(*lone, "Add", "x").IsNothing());
  EXPECT_FALSE(Call(*lone, "Delete", "x").AsBool());
  TRef<TAutoObject> folder = CreateObject("Quorvex.Folder");
  EXPECT_EQ(GetProp(*folder, "MessagesCount").AsInt(), 0);
  PutProp(*folder, "Name", "y");
  TRef<TAutoObject> msgs = CreateObject("Quorvex.Messages");
  EXPECT_EQ(GetProp(*msgs, "Count").AsInt(), 0);
  EXPECT_FALSE(Call(*msgs, "Move", "a", "b").AsBool());
  EXPECT_FALSE(store.exists("x"));
  EXPECT_FALSE(store.exists("y"));
}

}  // namespace
}  // namespace qv
