// Integrity of the store under failure: a settings object whose files could
// not be read never writes them back; every write path reports injected I/O
// failures (disk full, I/O error, permission, fsync) and leaves nothing partial
// under a final name; delivery accounts for every recipient; the store never
// follows a link it did not make.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>
#include <atomic>
#include <chrono>
#include <thread>

#include "automation/Automation.h"
#include "automation/Errors.h"
#include "core/ucServer.h"
#include "directory/ucDomain.h"
#include "directory/ucUser.h"
#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uMailbox.h"
#include "store/uPassword.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "store/uTextCache.h"
#include "messages/ucMessage.h"
#include "store/uCommon.h"
#include "store/ucLog.h"
#include "support/FaultFileSystem.h"
#include "support/TempStore.h"
#include "support/TestHelpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// An exclusive lock on a store file held by another open file description
// (as a console save or a backup tool would hold it) for the object's life.
class THeldLock {
 public:
  explicit THeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path;
    if (fd_ >= 0) {
      EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
    }
  }
  ~THeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  THeldLock(const THeldLock&) = delete;
  THeldLock& operator=(const THeldLock&) = delete;

 private:
  int fd_;
};

// Runs `body` in a forked child and returns its exit status (0 = passed).
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Leaves the process without a free file descriptor: the lowest free number
// becomes the limit.
void ExhaustDescriptors() {
  int probe = ::open("/dev/null", O_RDONLY);
  if (probe < 0) return;
  ::close(probe);
  struct rlimit rl {};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = static_cast<rlim_t>(probe);
  setrlimit(RLIMIT_NOFILE, &rl);
}

class IntegrityTest : public test::StoreTest {
 protected:
  void SetUp() override {
    store.put("Quorvex.ini", "DefaultDomain=d.test\r\nMasterRelayPassword=keep\r\n");
    store.put("RelayedDomains.ini", "relay.test\r\n");
    store.put("Domains/d.test/Domain.ini", "Enabled=True\r\nAllowSMTPSendMail=True\r\nSpaceQuota=0\r\n");
    store.put("Domains/d.test/BannedDomains.ini", "bad.test\r\n");
    store.put("Domains/d.test/Users/alice/User.ini",
              "Password=" + PasswordDigest("pw") +
                  "\r\nEnabled=False\r\nMailNumQuota=500\r\nX-Unknown=1\r\nCreatedDate=46000\r\n");
    store.put("Domains/d.test/Users/alice/ForwardTo.ini", "elsewhere@x.test\r\n");
    fs::create_directories(store.path("Domains/d.test/Users/alice/Mail/Inbox"));
  }
  // The store without its log (refusals are logged; that is not a write back).
  std::map<std::string, std::string> Snap() const {
    auto s = test::Snapshot(store.root());
    for (auto it = s.begin(); it != s.end();) it = it->first.rfind("log", 0) == 0 ? s.erase(it) : std::next(it);
    return s;
  }
};

// ---- Failed reads are never written back --------------------------------------------------

// Each settings object, with one of its files held locked past the retries:
// the load is an error (never defaults), and nothing the object is asked to
// do afterwards writes a byte.
TEST_F(IntegrityTest, ALockedSettingsFileIsAnErrorAndNothingIsWrittenBack) {
  struct Case {
    const char* locked;
    std::function<void()> load;  // must raise
    std::function<void()> write;  // must raise, writing nothing
  };
  TRef<TUser> user = MakeRef<TUser>();
  TRef<TDomain> domain = MakeRef<TDomain>();
  TRef<TServer> server = MakeRef<TServer>();
  const std::vector<Case> cases = {
      {"Domains/d.test/Users/alice/User.ini", [&] { user->BindUser("alice@d.test"); },
       [&] { user->SetInfo(); }},
      {"Domains/d.test/Users/alice/User.ini", [&] { user->BindUser("alice@d.test"); },
       [&] { user->ChangePassword("new"); }},
      {"Domains/d.test/Users/alice/ForwardTo.ini", [&] { user->BindUser("alice@d.test"); },
       [&] { user->SetInfo(); }},
      {"Domains/d.test/Domain.ini", [&] { domain->BindDomain("d.test"); }, [&] { domain->SetInfo(); }},
      {"Domains/d.test/BannedDomains.ini", [&] { domain->BindDomain("d.test"); }, [&] { domain->SetInfo(); }},
      {"Quorvex.ini", [&] { server->GetInfo(); }, [&] { server->SetInfo(); }},
      {"RelayedDomains.ini", [&] { server->GetInfo(); }, [&] { server->SetInfo(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locked);
    const auto before = Snap();
    {
      THeldLock lock(store.path(c.locked));
      EXPECT_EQ(test::CatchError(c.load).code(), errc::kStoreUnavailable);
      // The object knows its load failed, even after the lock is gone.
    }
    EXPECT_EQ(test::CatchError(c.write).code(), errc::kStoreUnavailable);
    EXPECT_EQ(Snap(), before);
  }
  // Once readable again, a new load clears the state and writes work.
  user->BindUser("alice@d.test");
  EXPECT_FALSE(user->LoadFailed());
  EXPECT_FALSE(user->get_Enabled());
  EXPECT_EQ(user->get_MailNumQuota(), 500);
  user->SetInfo();
  const std::string ini = store.get("Domains/d.test/Users/alice/User.ini");
  EXPECT_NE(ini.find("Password=" + PasswordDigest("pw")), std::string::npos);
  EXPECT_NE(ini.find("X-Unknown=1"), std::string::npos);
}

// Out of file descriptors: the same as a locked file, every byte unchanged.
TEST_F(IntegrityTest, OutOfDescriptorsTheLoadFailsAndNothingIsWritten) {
  const auto before = Snap();
  const int rc = InChild([] {
    // The objects first: the sanitizers' type checks need descriptors of
    // their own the first time they meet a class.
    TRef<TUser> user = MakeRef<TUser>();
    TRef<TDomain> domain = MakeRef<TDomain>();
    TRef<TServer> server = MakeRef<TServer>();
    try {
      user->BindUser("alice@d.test");
      domain->BindDomain("d.test");
      server->GetInfo();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "warm-up: %s\n", e.what());
      return 99;
    }
    try {
      throw EQuorvexError("warm-up", errc::kStoreUnavailable);
    } catch (const EQuorvexError& e) {
      if (e.code() != errc::kStoreUnavailable || e.message().empty()) return 98;
    }
    // Files read before are known without a descriptor while they stay
    // unchanged; this is about the reads that need one.
    store::ClearStoreTextCache();
    ExhaustDescriptors();
    int fails = 0, bit = 1;
    auto raises = [&](const std::function<void()>& f) {
      try {
        f();
      } catch (const EQuorvexError& e) {
        if (e.code() == errc::kStoreUnavailable) {
          bit <<= 1;
          return;
        }
        std::fprintf(stderr, "step %d: %s\n", bit, e.what());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "step %d: %s\n", bit, e.what());
      }
      fails |= bit;  // which step did not raise the store error
      bit <<= 1;
    };
    raises([&] { user->BindUser("alice@d.test"); });
    raises([&] { user->SetInfo(); });
    raises([&] { domain->BindDomain("d.test"); });
    raises([&] { domain->SetInfo(); });
    raises([&] { server->GetInfo(); });
    raises([&] { server->SetInfo(); });
    return fails;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Snap(), before);
}


// ---- Every write path under injected failure ------------------------------------------------

using test::TFaultFileSystem;
using test::TFaultScope;

// One write path: what it writes, where, and what a reader may find there
// afterwards: the old state or the complete new one, never anything else.
struct TWritePath {
  const char* name;
  std::function<void()> reset;          // puts the old state back
  std::function<bool()> run;            // the write; true when it reports success
  std::function<std::string()> state;   // what the final name holds now
  std::string before, after;            // the old and the complete new state
  bool mustReportFailure;               // every injected failure is a failure of the call
};

// Runs `p` with each kind of call failing at each position in turn (with
// ENOSPC, EIO, EACCES) until the call no longer reaches that position.
void Sweep(const TWritePath& p, const std::string& root) {
  TFaultFileSystem fs;
  const TFaultFileSystem::Op ops[] = {TFaultFileSystem::kOpen,  TFaultFileSystem::kRead,  TFaultFileSystem::kWrite,
                                      TFaultFileSystem::kSync,  TFaultFileSystem::kClose, TFaultFileSystem::kRename,
                                      TFaultFileSystem::kMkdir, TFaultFileSystem::kChmod, TFaultFileSystem::kTimes,
                                      TFaultFileSystem::kLink};
  int injected = 0;
  for (TFaultFileSystem::Op op : ops) {
    for (int err : {ENOSPC, EIO, EACCES}) {
      for (int n = 1; n < 64; ++n) {
        p.reset();
        ASSERT_EQ(p.state(), p.before) << p.name;
        fs.FailAt(op, n, err);
        bool ok;
        {
          TFaultScope scope(fs);
          ok = p.run();
        }
        const std::string now = p.state();
        const std::string where = std::string(p.name) + ": " + TFaultFileSystem::kOpNames[op] + " #" +
                                  std::to_string(n) + " " + std::strerror(err);
        if (!fs.fired()) {
          EXPECT_TRUE(ok) << where;
          EXPECT_EQ(now, p.after) << where;
          break;
        }
        ++injected;
        // A failed close of a descriptor that wrote nothing (a folder, a
        // file only read) loses nothing; every other failure must show.
        if (p.mustReportFailure && op != TFaultFileSystem::kClose) {
          EXPECT_FALSE(ok) << where;
        }
        if (ok) {
          EXPECT_EQ(now, p.after) << where << " (reported success)";
        } else {
          EXPECT_TRUE(now == p.before || now == p.after) << where << " left: " << now;
        }
        // Nothing staged stays behind.
        std::error_code ec;
        if (fs::exists(root + "/.staging")) {
          EXPECT_TRUE(fs::is_empty(root + "/.staging", ec)) << where;
        }
      }
    }
  }
  EXPECT_GT(injected, 5) << p.name;
}

TEST_F(IntegrityTest, EveryWritePathReportsInjectedFailuresAndLeavesNothingPartial) {
  const std::string inbox = store.path("Domains/d.test/Users/alice/Mail/Inbox");
  const std::string msgPath = inbox + "/20260101000000000ABC";
  const std::string ini = store.path("Domains/d.test/Users/alice/User.ini");
  const std::string oldIni = store.get("Domains/d.test/Users/alice/User.ini");
  const std::string datedIni = oldIni + "CreatedDate=46000\r\n";  // nothing for GetInfo to add
  const std::string log = store.path("log/x.log");
  const std::string queueDir = store.path("Queue");
  const std::string moved = store.path("Domains/d.test/Users/alice/Mail/Trash/m1");
  auto fileOrNone = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return f ? std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()) : "<none>";
  };
  auto queueState = [&] {
    std::string out;
    if (fs::exists(queueDir))
      for (const auto& e : fs::directory_iterator(queueDir)) out += fileOrNone(e.path().string());
    return out.empty() ? std::string("<none>") : out;
  };
  const std::string body(70000, 'x');
  store::WriteOptions exclusive;
  exclusive.exclusive = true;
  exclusive.mode = store::kFileMode | store::kUnreadBit;
  TQueueFile q;
  q.from = "a@b.test";
  q.to = "c@d.test";
  q.start = 46000;
  q.message = "Subject: q\r\n\r\nbody\r\n";

  // The receiver's staged file made the message file (delivery with nothing
  // copied); the receiver removes its staged name afterwards either way.
  const std::string received = store::StagingDir() + "/received-sweep";
  store::WriteOptions inMailbox = exclusive;
  inMailbox.mailbox = store.path("Domains/d.test/Users/alice/Mail");
  const std::vector<TWritePath> paths = {
      {"message file",
       [&] { fs::remove(msgPath); },
       [&] { return store::WriteFile(msgPath, body, exclusive).ok(); },
       [&] { return fileOrNone(msgPath); }, "<none>", body, true},
      {"message file from the received file",
       [&] {
         fs::remove(msgPath);
         fs::remove(received);
       },
       [&] {
         fs::create_directories(store::StagingDir());
         std::ofstream(received, std::ios::binary) << body;
         const bool ok = store::AdoptFile(received, msgPath, inMailbox).ok();
         fs::remove(received);
         return ok;
       },
       [&] { return fileOrNone(msgPath); }, "<none>", body, true},
      {"queue file",
       [&] { fs::remove_all(queueDir); },
       [&] { return WriteQueueFile("20260101000000000Q", q).ok(); },
       queueState, "<none>", ComposeQueueFile(q), true},
      {"settings file",
       [&] { store.put("Domains/d.test/Users/alice/User.ini", oldIni); },
       [&] {
         return UpdateSettingsFile(ini, [](TSettingsFile& f) { f.SetString("FullName", "Alice"); }).ok();
       },
       [&] { return fileOrNone(ini); }, oldIni, oldIni + "FullName=Alice\r\n", true},
      {"log file",
       [&] { store.put("log/x.log", "line 1\r\n"); },
       [&] { return store::AppendFile(log, "line 2\r\n").ok(); },
       [&] { return fileOrNone(log); }, "line 1\r\n", "line 1\r\nline 2\r\n", true},
      {"rename",
       [&] {
         fs::remove_all(store.path("Domains/d.test/Users/alice/Mail/Trash"));
         fs::create_directories(store.path("Domains/d.test/Users/alice/Mail/Trash"));
         store.put("Domains/d.test/Users/alice/Mail/Inbox/m1", "moving");
       },
       [&] { return store::RenameNoReplace(inbox + "/m1", moved).ok(); },
       [&] { return fileOrNone(inbox + "/m1") + "|" + fileOrNone(moved); }, "moving|<none>", "<none>|moving",
       true},
      {"user settings (SetInfo)",
       [&] { store.put("Domains/d.test/Users/alice/User.ini", datedIni); },
       [&] {
         TRef<TUser> u = MakeRef<TUser>();
         try {
           u->BindUser("alice@d.test");
           u->put_FullName("Alice");
           u->SetInfo();
           return true;
         } catch (const EQuorvexError&) {
           return false;
         }
       },
       [&] {
         const std::string now = fileOrNone(ini);
         return now.find("FullName=Alice") != std::string::npos ? "new" : now == datedIni ? "old" : "other: " + now;
       },
       "old", "new", false},
  };
  for (const TWritePath& p : paths) Sweep(p, store.root());
}

// ---- Shared folder flushes ----------------------------------------------------------------

// Flushes that take a while (so writers pile up behind one) and fail at the
// N-th one: a folder's own, or the file system's (which a leader of several
// writers makes).
class TSlowFolderFlush : public store::IFileSystem {
 public:
  explicit TSlowFolderFlush(int failAt) : failAt_(failAt) {}
  int Sync(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return Slow([&] { return IFileSystem::Sync(fd); });
    ++fileFlushes;
    return IFileSystem::Sync(fd);
  }
  int SyncAll(int fd) override {
    ++sharedFlushes;
    return Slow([&] { return IFileSystem::SyncAll(fd); });
  }
  std::atomic<int> flushes{0};        // slow ones: folders and whole file systems
  std::atomic<int> sharedFlushes{0};  // whole file systems
  std::atomic<int> fileFlushes{0};    // one file's

 private:
  template <class F>
  int Slow(F real) {
    const int n = ++flushes;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    if (n == failAt_) {
      errno = EIO;
      return -1;
    }
    return real();
  }
  int failAt_;
};

// Writers at the same time share flushes (of their data and of their
// folder), and a flush that fails fails every writer it was to make durable:
// each writer that reports success has its whole file in place, each that
// reports failure has nothing there, and no writer is told its file is
// stored on the strength of a flush that failed.
TEST_F(IntegrityTest, ConcurrentWritersShareFolderFlushesAndAFailedFlushFailsEveryoneItCovered) {
  const std::string inbox = store.path("Domains/d.test/Users/alice/Mail/Inbox");
  fs::create_directories(inbox);
  store::WriteOptions opt;
  opt.exclusive = true;
  opt.mailbox = store.path("Domains/d.test/Users/alice/Mail");
  constexpr int kWriters = 8;
  for (int failAt : {0, 1, 2}) {
    SCOPED_TRACE("failing flush " + std::to_string(failAt));
    for (const auto& e : fs::directory_iterator(inbox)) fs::remove(e.path());
    TSlowFolderFlush slow(failAt);
    std::vector<int> ok(kWriters, -1);
    std::vector<std::string> bodies(kWriters);
    {
      TFaultScope scope(slow);
      std::atomic<int> ready{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < kWriters; ++i) {
        bodies[i] = "message " + std::to_string(i) + "\r\n" + std::string(3000 + i, 'x');
        threads.emplace_back([&, i] {
          ++ready;
          while (ready.load() < kWriters) std::this_thread::yield();
          // Staggered a little so some come while a flush runs.
          std::this_thread::sleep_for(std::chrono::milliseconds(5 * (i % 3)));
          ok[i] = store::WriteFile(inbox + "/m" + std::to_string(i), bodies[i], opt).ok() ? 1 : 0;
        });
      }
      for (auto& t : threads) t.join();
    }
    int failed = 0;
    for (int i = 0; i < kWriters; ++i) {
      const std::string path = inbox + "/m" + std::to_string(i);
      if (ok[i] == 1) {
        EXPECT_EQ(store.get("Domains/d.test/Users/alice/Mail/Inbox/m" + std::to_string(i)), bodies[i]) << i;
      } else {
        ++failed;
        EXPECT_FALSE(fs::exists(path)) << "failed writer " << i << " left its file";
      }
    }
    // Fewer flushes than the writers' data and names: they were shared.
    EXPECT_LT(slow.flushes.load() + slow.fileFlushes.load(), 2 * kWriters);
    EXPECT_GE(slow.sharedFlushes.load(), 1);
    if (failAt == 0) {
      EXPECT_EQ(failed, 0);
    } else {
      EXPECT_GE(failed, 1);
    }
    // The record counts exactly the files that are there.
    EXPECT_EQ(store::MailboxSize(opt.mailbox).files, kWriters - failed);
  }
}

// ---- Every recipient is accounted for ------------------------------------------------------

class DeliveryIntegrityTest : public IntegrityTest {
 protected:
  void SetUp() override {
    IntegrityTest::SetUp();
    store.put("Domains/d.test/Users/alice/User.ini", "Password=x\r\nMailNumQuota=-1\r\nSpaceQuota=-1\r\nCreatedDate=46000\r\n");
    store.put("Domains/d.test/Users/bob/User.ini", "Password=x\r\nMailNumQuota=-1\r\nSpaceQuota=-1\r\nCreatedDate=46000\r\n");
    fs::remove(store.path("Domains/d.test/Users/alice/ForwardTo.ini"));
  }
  static TRef<TMessage> Message(const std::string& from = "sender@remote.test") {
    TRef<TMessage> m = MakeRef<TMessage>();
    m->put_Source("Subject: hello\r\n\r\nbody\r\n");
    m->put_SMTP_From(from);
    m->put_SMTP_SenderIP("10.0.0.1");
    return m;
  }
  std::vector<std::string> Inbox(const std::string& user) const {
    return store::ListFiles(store.path("Domains/d.test/Users/" + user + "/Mail/Inbox"));
  }
  std::vector<std::string> Queue() const { return store::ListFiles(store.path("Queue")); }
  struct TResult {
    bool ok;
    std::int32_t errNo;
    std::string errMsg;
    TDeliveryReport report;
  };
  TResult Deliver(const std::string& list, TRef<TMessage> m = Message()) {
    TRef<TServer> server = MakeRef<TServer>();
    server->GetInfo();
    TResult r{};
    r.ok = server->DeliverMailReport(list, m, true, 0, r.errNo, r.errMsg, r.report);
    return r;
  }
};

TEST_F(DeliveryIntegrityTest, ALocalWriteFailureIsTemporaryAndNothingIsReportedStored) {
  TFaultFileSystem fs;
  struct Row {
    int err;
    std::int32_t code;
  } rows[] = {{ENOSPC, 452}, {EIO, 451}, {EACCES, 451}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::strerror(row.err));
    // The first fsync of a delivery is the staged message file's.
    fs.FailAt(TFaultFileSystem::kSync, 1, row.err);
    TResult r;
    {
      TFaultScope scope(fs);
      r = Deliver("alice@d.test\r\n");
    }
    EXPECT_TRUE(fs.fired());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errNo, row.code);
    ASSERT_EQ(r.report.recipients.size(), 1u);
    EXPECT_EQ(r.report.recipients[0].fate, TRecipientFate::TempFailed);
    EXPECT_TRUE(Inbox("alice").empty());
    EXPECT_TRUE(store::ListFiles(store::StagingDir()).empty());
  }
  // A queue file that cannot be written is as temporary.
  fs.FailAt(TFaultFileSystem::kWrite, 1, ENOSPC);
  TResult r;
  {
    TFaultScope scope(fs);
    r = Deliver("far@remote.test\r\n");
  }
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errNo, 452);
  EXPECT_TRUE(Queue().empty());
  // An unknown user stays a permanent refusal.
  r = Deliver("nobody@d.test\r\n");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errNo, 551);
}

TEST_F(DeliveryIntegrityTest, EveryRecipientEndsStoredQueuedOrNotified) {
  // bob's copy cannot be written (his Mail folder is a file); alice's can.
  store.put("Domains/d.test/Users/bob/Mail", "not a folder");
  TResult r = Deliver("alice@d.test\r\nbob@d.test\r\nfar@remote.test\r\n");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.errNo, 0);
  ASSERT_EQ(r.report.recipients.size(), 3u);
  EXPECT_EQ(r.report.recipients[0].address, "alice@d.test");
  EXPECT_EQ(r.report.recipients[0].fate, TRecipientFate::Stored);
  EXPECT_EQ(r.report.recipients[1].address, "bob@d.test");
  EXPECT_EQ(r.report.recipients[1].fate, TRecipientFate::Notified);
  EXPECT_EQ(r.report.recipients[2].fate, TRecipientFate::Queued);
  EXPECT_EQ(Inbox("alice").size(), 1u);
  // The queue holds the copy for far@remote.test and the notice to the sender
  // naming bob.
  const auto queued = Queue();
  ASSERT_EQ(queued.size(), 2u);
  int notices = 0;
  for (const std::string& f : queued) {
    const std::string text = store.get("Queue/" + f);
    if (text.find("To=sender@remote.test") != std::string::npos) {
      ++notices;
      EXPECT_NE(text.find("bob@d.test"), std::string::npos);
    }
  }
  EXPECT_EQ(notices, 1);

  // Nothing stored anywhere: the whole message is temporary (the client keeps it).
  fs::remove_all(store.path("Domains/d.test/Users/alice/Mail"));
  store.put("Domains/d.test/Users/alice/Mail", "not a folder");
  r = Deliver("alice@d.test\r\nbob@d.test\r\n");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errNo, 451);
  // Before, the first recipient walked decided: partial success was 551.
}

TEST_F(DeliveryIntegrityTest, AddressesWithoutUserOrDomainAreRefused) {
  for (const char* list : {"x@\r\n", "@d.test\r\n", "plain\r\n"}) {
    SCOPED_TRACE(list);
    TResult r = Deliver(list);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errNo, 551);
    EXPECT_EQ(r.errMsg, "收件人之一的邮件地址是无效的");
    EXPECT_TRUE(Queue().empty());
  }
}

TEST_F(DeliveryIntegrityTest, AnUnreadableAccountOrDomainFailsTheDeliveryTemporarily) {
  for (const char* locked : {"Domains/d.test/Users/alice/User.ini", "Domains/d.test/Domain.ini"}) {
    SCOPED_TRACE(locked);
    const auto before = Snap();
    TResult r;
    {
      THeldLock lock(store.path(locked));
      // A file known unchanged since an earlier read is taken as it is; this
      // is about the read that the lock holds up.
      store::ClearStoreTextCache();
      r = Deliver("alice@d.test\r\n");
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errNo, 451);
    EXPECT_TRUE(Inbox("alice").empty());
    EXPECT_EQ(Snap(), before);
  }
}

TEST_F(DeliveryIntegrityTest, AFullMailboxGetsOneNoticeADay) {
  store.put("Domains/d.test/Users/alice/User.ini", "Password=x\r\nMailNumQuota=0\r\nSpaceQuota=-1\r\n");
  for (int pass = 0; pass < 3; ++pass) {
    TResult r = Deliver("alice@d.test\r\n", Message("<>"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errNo, -1);
  }
  // One "cannot receive" notice (a system message, stored over the quota).
  EXPECT_EQ(Inbox("alice").size(), 1u);
}

// ---- The store never follows a link it did not make ---------------------------------------

TEST_F(DeliveryIntegrityTest, LinksInTheStoreAreRefusedAndLogged) {
  const std::string outside = store.path("../") + fs::path(store.root()).filename().string() + "-outside";
  fs::create_directories(outside);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{outside};
  {
    std::ofstream(outside + "/secret") << "root only";
  }

  // A linked Inbox: delivery writes nothing into the target.
  fs::remove_all(store.path("Domains/d.test/Users/alice/Mail/Inbox"));
  fs::create_directory_symlink(outside, store.path("Domains/d.test/Users/alice/Mail/Inbox"));
  TResult r = Deliver("alice@d.test\r\n");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errNo, 451);

  // A linked Mail folder (a link higher up the path).
  fs::remove_all(store.path("Domains/d.test/Users/bob/Mail"));
  fs::create_directory_symlink(outside, store.path("Domains/d.test/Users/bob/Mail"));
  r = Deliver("bob@d.test\r\n");
  EXPECT_FALSE(r.ok);

  // A linked account folder is no account.
  fs::create_directory_symlink(outside, store.path("Domains/d.test/Users/carol"));
  r = Deliver("carol@d.test\r\n");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errNo, 551);

  // A linked message file is neither listed nor read (POP3 RETR reads it so).
  fs::create_directories(store.path("Domains/d.test/Users/dave/Mail/Inbox"));
  store.put("Domains/d.test/Users/dave/User.ini", "Password=x\r\n");
  fs::create_symlink(outside + "/secret", store.path("Domains/d.test/Users/dave/Mail/Inbox/m1"));
  TRef<TUser> dave = MakeRef<TUser>();
  dave->BindUser("dave@d.test");
  EXPECT_EQ(dave->MessageLoad("Inbox", "m1"), "");
  EXPECT_EQ(dave->MessageList("Inbox"), "");
  EXPECT_EQ(dave->MessageSize("Inbox", "m1"), 0);
  EXPECT_EQ(store::ReadFileEx(store.path("Domains/d.test/Users/dave/Mail/Inbox/m1")).error, ELOOP);

  // A linked log file receives nothing.
  const std::string logFile = TinternalLog().CurrentFile();
  fs::create_directories(store.path("log"));
  fs::remove(logFile);
  fs::create_symlink(outside + "/secret", logFile);
  TinternalLog().Write("attacker text");

  std::vector<std::string> inOutside;
  for (const auto& e : fs::directory_iterator(outside)) inOutside.push_back(e.path().filename().string());
  EXPECT_EQ(inOutside, std::vector<std::string>{"secret"});
  EXPECT_EQ(store.get("../" + fs::path(outside).filename().string() + "/secret"), "root only");

  // Each refusal was logged (to a log file that is no link).
  fs::remove(logFile);
  TinternalLog().Write("after");
  r = Deliver("alice@d.test\r\n");
  const std::string logText = GbkToUtf8(store.get("log/" + fs::path(logFile).filename().string()));
  EXPECT_NE(logText.find("存储中的符号链接不被跟随"), std::string::npos) << logText;
}

// ---- Smaller faults ---------------------------------------------------------------------------

TEST_F(IntegrityTest, LogFilesAreStoreModeWhateverTheUmask) {
  const mode_t old = umask(027);
  TinternalLog().Write("mode");
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(TinternalLog().CurrentFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(IntegrityTest, DateTimesOutsideTheRangeAreCheckedNotCast) {
  EXPECT_EQ(FormatDateTime(1e15), "1899-12-30 00:00:00");
  EXPECT_EQ(FormatDateTime(-1e300), "1899-12-30 00:00:00");
  EXPECT_EQ(FormatDateTime(std::numeric_limits<double>::quiet_NaN()), "1899-12-30 00:00:00");
  EXPECT_EQ(FormatDateTime(2958465.5), "9999-12-31 12:00:00");
  TDateTime t = 5;
  EXPECT_FALSE(TextToDateTime("1e15", t));
  EXPECT_EQ(t, 5);
  EXPECT_TRUE(TextToDateTime("46000.5", t));
}

TEST_F(IntegrityTest, TimeoutSettingsFitIntoMilliseconds) {
  store.put("Quorvex.ini", "SMTPServiceTimeout=2147483647\r\nPOP3ServiceTimeout=3000000\r\n"
                           "Gateway_PollingInterval=2000000000\r\n");
  TRef<TServer> server = MakeRef<TServer>();
  server->GetInfo();
  for (std::int64_t seconds : {std::int64_t{server->get_SMTPServiceTimeout()},
                               std::int64_t{server->get_POP3ServiceTimeout()},
                               std::int64_t{server->get_Gateway_PollingInterval()}})
    EXPECT_LE(seconds * 1000, std::int64_t{INT32_MAX});
}

TEST_F(IntegrityTest, WebNewUserSpaceQuotaIsA64BitQuota) {
  TRef<TDomain> domain = MakeRef<TDomain>();
  domain->BindDomain("d.test");
  domain->put_WebNewUserSpaceQuota(8.0 * 1024 * 1024 * 1024);
  EXPECT_EQ(domain->get_WebNewUserSpaceQuota(), 8.0 * 1024 * 1024 * 1024);
  domain->SetInfo();
  EXPECT_NE(store.get("Domains/d.test/Domain.ini").find("WebNewUserSpaceQuota=8589934592"), std::string::npos);
  domain->GetInfo();
  EXPECT_EQ(domain->get_WebNewUserSpaceQuota(), 8.0 * 1024 * 1024 * 1024);
}

TEST_F(DeliveryIntegrityTest, AnAccountThatBindsAlsoReceivesMail) {
  store.put("Domains/d.test/Users/o'brien/User.ini", "Password=x\r\nMailNumQuota=-1\r\nSpaceQuota=-1\r\n");
  TRef<TUser> user = MakeRef<TUser>();
  user->BindUser("o'brien@d.test");
  TRef<TDomain> domain = MakeRef<TDomain>();
  domain->BindDomain("d.test");
  EXPECT_TRUE(domain->UserExists("o'brien"));
  TResult r = Deliver("o'brien@d.test\r\n");
  EXPECT_TRUE(r.ok) << r.errMsg;
  EXPECT_EQ(Inbox("o'brien").size(), 1u);
}

}  // namespace
}  // namespace qv
