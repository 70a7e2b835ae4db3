// The mailbox record: every add and remove keeps the totals, damage and
// changes made behind its back are measured again, concurrent writers lose
// no count, and the object model's message paths keep it current.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include "automation/Automation.h"
#include "core/ucServer.h"
#include "directory/ucUser.h"
#include "messages/ucMessage.h"
#include "messages/ucMessages.h"
#include "store/uCommon.h"
#include "store/uMailbox.h"
#include "store/uStore.h"
#include "support/TempStore.h"

namespace qv::store {
// For EXPECT_EQ (found by argument lookup).
inline bool operator==(const MailboxTotals& a, const MailboxTotals& b) {
  return a.files == b.files && a.bytes == b.bytes;
}
inline std::ostream& operator<<(std::ostream& o, const MailboxTotals& t) {
  return o << t.files << " files, " << t.bytes << " bytes";
}
}  // namespace qv::store

namespace qv {
namespace {

namespace fs = std::filesystem;

class MailboxTest : public test::StoreTest {
 protected:
  void SetUp() override {
    store.put("Domains/d.test/Domain.ini", "Enabled=True\r\n");
    store.put("Domains/d.test/Users/bob/User.ini", "MailNumQuota=-1\r\nSpaceQuota=-1\r\nCreatedDate=40000\r\n");
    fs::create_directories(store.path("Domains/d.test/Users/bob/Mail/Inbox"));
    fs::create_directories(store.path("Domains/d.test/Users/bob/Mail/Trash"));
    mail = store.path("Domains/d.test/Users/bob/Mail");
  }

  // What a walk of the mailbox finds.
  store::MailboxTotals Walk() const {
    store::TreeMeasure m = store::MeasureTree(mail);
    return {m.files, m.bytes};
  }

  store::IoResult AddMessage(const std::string& folder, const std::string& text) {
    store::WriteOptions opt;
    opt.exclusive = true;
    opt.mailbox = mail;
    return store::WriteFile(mail + "/" + folder + "/" + NewMessageId(), text, opt);
  }

  void ExpectRecordMatchesWalk(const char* where) {
    EXPECT_TRUE(store::MailboxRecordCurrent(mail)) << where;
    store::MailboxTotals t = store::MailboxSize(mail), w = Walk();
    EXPECT_EQ(t.files, w.files) << where;
    EXPECT_EQ(t.bytes, w.bytes) << where;
  }

  std::string mail;
};

TEST_F(MailboxTest, AddsRemovesAndMovesKeepTheRecordWithoutAWalk) {
  store.put("Domains/d.test/Users/bob/Mail/Inbox/old1", std::string(100, 'a'));
  store.put("Domains/d.test/Users/bob/Mail/Trash/old2", std::string(50, 'b'));
  // The first reader measures and records.
  EXPECT_EQ(store::MailboxSize(mail), (store::MailboxTotals{2, 150}));
  ASSERT_TRUE(store::MailboxRecordCurrent(mail));

  ASSERT_TRUE(AddMessage("Inbox", std::string(1000, 'x')));
  ASSERT_TRUE(AddMessage("Trash", std::string(10, 'y')));
  EXPECT_TRUE(store::MailboxRecordCurrent(mail));
  EXPECT_EQ(store::MailboxSize(mail), (store::MailboxTotals{4, 1160}));

  ASSERT_TRUE(store::DeleteMessageFile(mail, mail + "/Inbox/old1"));
  ASSERT_TRUE(store::MoveMessageFile(mail, mail + "/Trash/old2", mail + "/Inbox/old2"));
  EXPECT_TRUE(store::MailboxRecordCurrent(mail));
  EXPECT_EQ(store::MailboxSize(mail), (store::MailboxTotals{3, 1060}));
  // A delete that fails takes nothing off.
  EXPECT_FALSE(store::DeleteMessageFile(mail, mail + "/Inbox/missing"));
  EXPECT_EQ(store::MailboxSize(mail), (store::MailboxTotals{3, 1060}));

  // The record is taken as it is while the folders look unchanged: a file
  // slipped in behind its back with the folder's time put back is not seen,
  // which shows that readers do not walk the mailbox.
  struct stat before {};
  ASSERT_EQ(::stat((mail + "/Inbox").c_str(), &before), 0);
  store.put("Domains/d.test/Users/bob/Mail/Inbox/sneaked", "zzzz");
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (mail + "/Inbox").c_str(), times, 0), 0);
  EXPECT_EQ(store::MailboxSize(mail), (store::MailboxTotals{3, 1060}));
}

// The record is rewritten in place: one that grows and then shrinks (10
// files of 100 bytes down to 9) is cut to its new length, not left with the
// tail of the longer one.
TEST_F(MailboxTest, RecordThatShrinksIsCutToItsNewLength) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(AddMessage("Inbox", std::string(100, 'a')));
  ExpectRecordMatchesWalk("after ten");
  const std::string one = store::ListFiles(mail + "/Inbox").front();
  ASSERT_TRUE(store::DeleteMessageFile(mail, mail + "/Inbox/" + one));
  ExpectRecordMatchesWalk("after one removed");
  EXPECT_EQ(store::MailboxSize(mail), (store::MailboxTotals{9, 900}));
  ASSERT_TRUE(AddMessage("Inbox", std::string(100, 'b')));
  ExpectRecordMatchesWalk("after one more");
}

TEST_F(MailboxTest, MissingDamagedOrOutdatedRecordsAreMeasuredAgain) {
  const std::string record = store::MailboxRecordPath(mail);
  struct TCase {
    const char* name;
    std::function<void()> damage;
  };
  const TCase cases[] = {
      {"missing", [&] { fs::remove(record); }},
      {"empty", [&] { fs::resize_file(record, 0); }},
      {"torn", [&] { fs::resize_file(record, fs::file_size(record) / 2); }},
      {"a digit changed",
       [&] {
         std::string s = store.get("Domains/d.test/Users/bob/MailboxSize");
         s[0] = s[0] == '9' ? '1' : static_cast<char>(s[0] + 1);
         store.put("Domains/d.test/Users/bob/MailboxSize", s);
       }},
      {"garbage", [&] { store.put("Domains/d.test/Users/bob/MailboxSize", "-5 -7\n#0000000000000000\n"); }},
      {"file added by another program", [&] { store.put("Domains/d.test/Users/bob/Mail/Inbox/ext", "12345"); }},
      {"file removed by another program",
       [&] {
         for (const auto& e : fs::directory_iterator(mail + "/Inbox")) {
           fs::remove(e.path());
           break;
         }
       }},
      {"folder added", [&] { store.put("Domains/d.test/Users/bob/Mail/Archive/a1", "123"); }},
      {"file directly in Mail", [&] { store.put("Domains/d.test/Users/bob/Mail/loose", "1"); }},
      {"folder removed", [&] { fs::remove_all(mail + "/Archive"); }},
      {"folder renamed and made again",
       [&] {
         fs::rename(mail + "/Trash", mail + "/Bin");
         fs::create_directory(mail + "/Trash");
       }},
      {"folder replaced",
       [&] {
         store.put("Domains/d.test/Users/bob/spare/s1", "spare one");
         store.put("Domains/d.test/Users/bob/spare/s2", "spare two");
         fs::rename(mail + "/Bin", mail + "/../old-bin");
         fs::rename(mail + "/../spare", mail + "/Bin");
       }},
      {"Mail replaced",
       [&] {
         fs::copy(mail, mail + ".new", fs::copy_options::recursive);
         store.put("Domains/d.test/Users/bob/Mail.new/Inbox/copied", "in the copy only");
         fs::rename(mail, mail + ".old");
         fs::rename(mail + ".new", mail);
       }},
  };
  for (const TCase& c : cases) {
    ASSERT_TRUE(AddMessage("Inbox", "message for " + std::string(c.name)));
    ExpectRecordMatchesWalk(c.name);
    // A folder's change time moves in clock ticks of a few ms: a change made
    // without the lock in the very tick of the last recorded one would not
    // show, so the damage comes a tick later (a reader can only catch what
    // the file system records).
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    c.damage();
    store::MailboxTotals t = store::MailboxSize(mail), w = Walk();
    EXPECT_EQ(t.files, w.files) << c.name;
    EXPECT_EQ(t.bytes, w.bytes) << c.name;
    // Measured once, recorded again.
    EXPECT_TRUE(store::MailboxRecordCurrent(mail)) << c.name;
    // And kept from there on.
    ASSERT_TRUE(AddMessage("Trash", "after " + std::string(c.name)));
    ExpectRecordMatchesWalk(c.name);
  }
}

// A record that matches the folders is taken as it is: by a reader without
// the mailbox's lock (the quota check of a delivery, so a delivery locks the
// mailbox once), and without reading Mail while Mail itself is unchanged.
// Changes slipped in with the folders' times put back are therefore not seen,
// which shows that neither is done; a real change is measured again.
TEST_F(MailboxTest, CurrentRecordIsTakenWithoutTheLockOrAReadOfMail) {
  ASSERT_TRUE(AddMessage("Inbox", std::string(300, 'a')));
  ASSERT_TRUE(AddMessage("Trash", std::string(30, 'b')));
  ExpectRecordMatchesWalk("start");
  const store::MailboxTotals recorded{2, 330};
  auto sneak = [&](const std::string& folder, const std::string& rel, const std::string& text) {
    struct stat before {};
    ASSERT_EQ(::stat(folder.c_str(), &before), 0);
    store.put(rel, text);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
  };

  // Another holder has the lock: the reader does not wait for it (it would
  // give up after the store's retries and walk the mailbox, finding more).
  sneak(mail + "/Inbox", "Domains/d.test/Users/bob/Mail/Inbox/sneaked", "12345");
  {
    const int held = ::open(store::MailboxRecordPath(mail).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(store::MailboxSize(mail), recorded);
    ::close(held);
  }

  // A folder added to Mail with Mail's time put back: Mail is not read.
  sneak(mail, "Domains/d.test/Users/bob/Mail/Extra/e1", "1234567");
  EXPECT_EQ(store::MailboxSize(mail), recorded);
  EXPECT_TRUE(store::MailboxRecordCurrent(mail));

  // Mail's time moves: measured again, everything found and recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, mail.c_str(), nullptr, 0), 0);
  EXPECT_EQ(store::MailboxSize(mail), (store::MailboxTotals{4, 342}));
  ExpectRecordMatchesWalk("Mail touched");
  // The folder found that way is stamped like the others: a file added to it
  // behind the record's back is seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  store.put("Domains/d.test/Users/bob/Mail/Extra/e2", "12");
  EXPECT_EQ(store::MailboxSize(mail), (store::MailboxTotals{5, 344}));
  ExpectRecordMatchesWalk("file in the found folder");
}

TEST_F(MailboxTest, ConcurrentWritersAndDeletersLoseNoCount) {
  constexpr int kThreads = 6, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        store::WriteOptions opt;
        opt.exclusive = true;
        opt.mailbox = mail;
        EXPECT_TRUE(store::WriteFile(mail + "/Inbox/" + name, std::string(static_cast<std::size_t>(t * 10 + i), 'm'), opt));
        // Every third goes again at once, from another writer's point of view.
        if (i % 3 == 0) {
          EXPECT_TRUE(store::DeleteMessageFile(mail, mail + "/Inbox/" + name));
        }
      }
    });
  for (auto& t : threads) t.join();
  ExpectRecordMatchesWalk("after concurrent writers");
  EXPECT_EQ(store::MailboxSize(mail).files, kThreads * (kEach - 9));
}

TEST_F(MailboxTest, DeliveryAndTheObjectModelKeepTheRecord) {
  auto deliver = [&](const std::string& body) {
    TRef<TMessage> m = MakeRef<TMessage>();
    m->put_Source("From: a@far.example\r\nTo: bob@d.test\r\nSubject: s\r\n\r\n" + body);
    m->put_SMTP_From("a@far.example");
    m->put_SMTP_SenderIP("192.0.2.1");
    TRef<TServer> server = MakeRef<TServer>();
    server->GetInfo();
    std::int32_t errNo = 0;
    std::string errMsg;
    return server->DeliverMail("bob@d.test", m, true, 0, errNo, errMsg);
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(deliver("body " + std::to_string(i) + "\r\n"));
  ExpectRecordMatchesWalk("delivery");

  TRef<TUser> user = MakeRef<TUser>();
  user->BindUser("bob@d.test");
  std::vector<store::FileEntry> inbox = user->MessageFiles("Inbox");
  ASSERT_EQ(inbox.size(), 4u);
  EXPECT_EQ(inbox[0].size, store::FileSize(mail + "/Inbox/" + inbox[0].name));
  // What a POP3 session does at QUIT for its deleted messages.
  ASSERT_TRUE(user->MessageDelete("Inbox", inbox[0].name));
  ExpectRecordMatchesWalk("MessageDelete");

  TRef<TMessages> messages = MakeRef<TMessages>("d.test", "bob", mail, "Inbox");
  ASSERT_TRUE(messages->Move(inbox[1].name, "Trash"));
  ExpectRecordMatchesWalk("Messages.Move");
  ASSERT_TRUE(messages->Delete(inbox[2].name));
  ExpectRecordMatchesWalk("Messages.Delete");

  // A full mailbox empties Trash when the account says so.
  store.put("Domains/d.test/Users/bob/User.ini",
            "MailNumQuota=2\r\nSpaceQuota=-1\r\nWhenQuotaOut=1\r\nCreatedDate=40000\r\n");
  deliver("fills the mailbox\r\n");  // 3 of 2 is too many
  EXPECT_TRUE(fs::is_empty(mail + "/Trash"));
  ExpectRecordMatchesWalk("quota full");
}

// The message index: names always come from the folder, sizes from the index
// only for the file (inode) it recorded; whatever happened to the folder or
// the index since, the listing is what a walk of the folder finds.
TEST_F(MailboxTest, MessageIndexListsWhatTheFolderHolds) {
  const std::string inbox = mail + "/Inbox";
  const std::string index = store::MessageIndexPath(mail, inbox);
  EXPECT_EQ(index, store.path("Domains/d.test/Users/bob/MessageIndex-Inbox"));
  auto walk = [&] {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const store::FileEntry& f : store::ListFilesWithTime(inbox)) out.emplace_back(f.name, f.size);
    return out;
  };
  auto listed = [&] {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const store::FileEntry& f : store::ListMessageSizes(mail, inbox)) out.emplace_back(f.name, f.size);
    return out;
  };
  auto put = [&](const std::string& name, std::size_t size) {
    store.put("Domains/d.test/Users/bob/Mail/Inbox/" + name, std::string(size, 'x'));
  };
  put("m1", 100);
  put("m2", 50);
  fs::create_directories(inbox + "/not-a-message");
  EXPECT_EQ(listed(), walk());
  ASSERT_TRUE(fs::exists(index));

  struct TCase {
    const char* what;
    std::function<void()> change;
  };
  const TCase cases[] = {
      {"unchanged", [] {}},
      {"a file added by another program", [&] { put("m3", 7); }},
      {"a file removed by another program", [&] { fs::remove(inbox + "/m1"); }},
      {"a file replaced by rename (another inode)",
       [&] {
         std::ofstream(inbox + "/.tmp-new") << std::string(321, 'y');
         fs::rename(inbox + "/.tmp-new", inbox + "/m2");
       }},
      {"a replacing write through the library",
       [&] {
         store::WriteOptions opt;
         opt.mailbox = mail;
         ASSERT_TRUE(store::WriteFile(inbox + "/m2", std::string(4000, 'z'), opt));
         EXPECT_FALSE(fs::exists(index));  // a replaced name drops the indexes
       }},
      {"a new message through the library", [&] { ASSERT_TRUE(AddMessage("Inbox", "Subject: n\r\n\r\nx\r\n")); }},
      {"a deletion through the library", [&] { ASSERT_TRUE(store::DeleteMessageFile(mail, inbox + "/m3")); }},
      {"a torn index", [&] { fs::resize_file(index, fs::file_size(index) / 2); }},
      {"a changed digit in the index",
       [&] {
         std::string text = store::ReadFile(index);
         const std::size_t p = text.find_first_of("123456789", 12);
         text[p] = text[p] == '9' ? '8' : '9';
         std::ofstream(index, std::ios::binary | std::ios::trunc) << text;
       }},
      {"an empty index", [&] { std::ofstream(index, std::ios::trunc).flush(); }},
      {"no index", [&] { fs::remove(index); }},
  };
  for (const TCase& c : cases) {
    c.change();
    EXPECT_EQ(listed(), walk()) << c.what;
    EXPECT_EQ(listed(), walk()) << c.what << " (index written again)";
  }
}

}  // namespace
}  // namespace qv
