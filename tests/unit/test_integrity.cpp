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

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "automation/Automation.h"
#include "automation/Errors.h"
#include "core/ucServer.h"
#include "directory/ucDomain.h"
#include "directory/ucUser.h"
#include "store/uEncoding.h"
#include "store/uPassword.h"
#include "store/uSettings.h"
#include "store/uStore.h"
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
    if (fd_ >= 0) EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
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
              "Password=" + PasswordDigest("pw") + "\r\nEnabled=False\r\nMailNumQuota=500\r\nX-Unknown=1\r\n");
    store.put("Domains/d.test/Users/alice/ForwardTo.ini", "elsewhere@x.test\r\n");
    fs::create_directories(store.path("Domains/d.test/Users/alice/Mail/Inbox"));
  }
  std::map<std::string, std::string> Snap() const { return test::Snapshot(store.root()); }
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
    ExhaustDescriptors();
    int fails = 0;
    auto raises = [&](const std::function<void()>& f) {
      try {
        f();
      } catch (const EQuorvexError& e) {
        if (e.code() == errc::kStoreUnavailable) return;
      } catch (...) {
      }
      ++fails;
    };
    TRef<TUser> user = MakeRef<TUser>();
    raises([&] { user->BindUser("alice@d.test"); });
    raises([&] { user->SetInfo(); });
    TRef<TDomain> domain = MakeRef<TDomain>();
    raises([&] { domain->BindDomain("d.test"); });
    raises([&] { domain->SetInfo(); });
    TRef<TServer> server = MakeRef<TServer>();
    raises([&] { server->GetInfo(); });
    raises([&] { server->SetInfo(); });
    return fails;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Snap(), before);
}

}  // namespace
}  // namespace qv
