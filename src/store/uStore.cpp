#include "store/uStore.h"
#include "store/uFileIdentity.h"
#include "store/uMailbox.h"
#include "store/uTextCache.h"
#include "store/uText.h"
#include "store/ucLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <map>
#include <memory>
#include <unordered_map>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace qv::store {

namespace {

constexpr int kLockAttempts = 499;
constexpr long kLockPauseNs = 2'000'000;  // 2 ms

std::mutex g_rootMutex;
std::string g_root;

std::string DirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string BaseName(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string DetectRoot() {
  // The directory of the module holding this code: libquorvex.so for the
  // library, the executable for programs that carry their own copy.
  Dl_info info{};
  std::string file;
  if (dladdr(reinterpret_cast<void*>(&DetectRoot), &info) && info.dli_fname && info.dli_fname[0] == '/')
    file = info.dli_fname;
  if (file.empty()) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) file.assign(buf, static_cast<size_t>(n));
  }
  char real[PATH_MAX];
  if (!file.empty() && realpath(file.c_str(), real)) file = real;
  std::string dir = DirName(file);
  return dir.empty() ? "." : dir;
}

void Pause() {
  struct timespec ts {0, kLockPauseNs};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool IsDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

bool IsStagingName(const char* n) { return std::strncmp(n, ".qvstage-", 9) == 0; }

// ---- The real file system ----------------------------------------------------

class TRealFileSystem final : public IFileSystem {};

TRealFileSystem g_realFs;
std::atomic<IFileSystem*> g_fs{nullptr};

// One O_NOFOLLOW open per component below dirFd; ".." never climbs out.
int OpenByComponents(int dirFd, const char* rel, int flags, unsigned mode) {
  std::vector<std::string> parts;
  std::string_view r(rel);
  while (!r.empty()) {
    std::size_t slash = r.find('/');
    std::string_view part = r.substr(0, slash);
    r = slash == std::string_view::npos ? std::string_view() : r.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    parts.emplace_back(part);
  }
  if (parts.empty()) parts.emplace_back(".");
  int cur = dirFd;
  bool owned = false;
  auto linkOr = [&](int err, int at, const std::string& name) {
    // O_DIRECTORY|O_NOFOLLOW on a link may say ENOTDIR: call it what it is.
    struct stat st {};
    if (err == ENOTDIR && fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return ELOOP;
    return err;
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(cur, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = next < 0 ? linkOr(errno, cur, parts[i]) : 0;
    if (owned) ::close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    cur = next;
    owned = true;
  }
  int fd = ::openat(cur, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  int err = fd < 0 ? linkOr(errno, cur, parts.back()) : 0;
  if (fd >= 0 && (flags & O_PATH)) {
    // O_PATH|O_NOFOLLOW opens a link itself: refuse it.
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      fd = -1;
      err = ELOOP;
    }
  }
  if (owned) ::close(cur);
  if (fd < 0) errno = err;
  return fd;
}

// ---- Locations below the root -------------------------------------------------

// Where a full path lies: below the store root (opened beneath the root's
// descriptor, never through a link) or elsewhere (absolute, O_NOFOLLOW).
struct TWhere {
  TFd base;         // the root, or invalid for AT_FDCWD
  std::string rel;  // below the root, or the absolute path
  int dir() const { return base.valid() ? base.get() : AT_FDCWD; }
};

bool Locate(const std::string& path, TWhere& w) {
  const std::string& root = Root();
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    w.base = TFd(fd);
    w.rel = path.substr(root.size() + 1);
    if (w.rel.empty()) w.rel = ".";
  } else if (path == root) {
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    w.base = TFd(fd);
    w.rel = ".";
  } else {
    w.rel = path;
  }
  return true;
}

thread_local int t_reportingLink = 0;

// A link inside the store was met: refused and logged (the log writer's own
// refusals are not logged again).
void ReportLink(const std::string& path) {
  if (t_reportingLink) return;
  ++t_reportingLink;
  try {
    TinternalLog().Write("存储中的符号链接不被跟随, 访问被拒绝: " + path);
  } catch (...) {
  }
  --t_reportingLink;
}

// Opens a store path without following links; -1 with errno on failure.
int OpenPath(const std::string& path, int flags, unsigned mode = 0) {
  TWhere w;
  if (!Locate(path, w)) return -1;
  int fd = FileSystem().OpenBeneath(w.dir(), w.rel.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0 && errno == ELOOP) {
    ReportLink(path);
    errno = ELOOP;
  }
  return fd;
}

// A directory of the store, for the *at calls (O_PATH) or for fsync (O_RDONLY).
int OpenDirectory(const std::string& path, bool forSync = false) {
  return OpenPath(path, (forSync ? O_RDONLY : O_PATH) | O_DIRECTORY);
}

bool SameInode(int fd, const std::string& path) {
  struct stat a {}, b {};
  if (fstat(fd, &a) != 0 || lstat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class OpenResult { Ok, Missing, Locked, Error };

// Opens `path` and takes its lock (shared for readers, exclusive otherwise),
// with the store's retries. A file replaced while we waited is reopened, so
// the lock we hold is always on the file the path names.
OpenResult OpenLocked(const std::string& path, int flags, unsigned mode, int lockOp, TFd& out, int& err) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    TFd fd(OpenPath(path, flags, mode));
    if (!fd.valid()) {
      err = errno;
      if (err == EINTR) continue;
      if (err == ENOENT) return OpenResult::Missing;
      return OpenResult::Error;
    }
    if (flock(fd.get(), lockOp | LOCK_NB) == 0) {
      if (SameInode(fd.get(), path)) {
        out = std::move(fd);
        return OpenResult::Ok;
      }
      continue;  // replaced while we waited: take the new file
    }
    err = errno;
    if (err != EWOULDBLOCK && err != EINTR) return OpenResult::Error;
    fd.Reset();
    Pause();
  }
  err = EWOULDBLOCK;
  return OpenResult::Locked;
}

IoResult WriteAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    long n = FileSystem().Write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoResult::Failure("write", path, errno);
    }
    if (n == 0) return IoResult::Failure("write", path, EIO);
    p += n;
    left -= static_cast<size_t>(n);
  }
  return IoResult::Success();
}

bool ReadAll(int fd, std::string& out, size_t maxBytes) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  size_t want = std::min(static_cast<size_t>(st.st_size), maxBytes);
  out.resize(want);
  size_t got = 0;
  while (got < want) {
    long n = FileSystem().Read(fd, out.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

std::string RandomSuffix() {
  unsigned char b[8];
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::memcpy(b, &ts.tv_nsec, sizeof b);
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

// The start time of process `pid` (clock ticks since boot, field 22 of
// /proc/<pid>/stat), "" when there is no such process.
std::string ProcessStart(long pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return {};
  std::string_view s(buf, static_cast<size_t>(n));
  std::size_t p = s.rfind(')');  // the command name may hold blanks
  if (p == std::string_view::npos) return {};
  // Fields after the name start with field 3 (state); the start time is 22.
  int field = 2;
  std::size_t i = p + 1;
  while (i < s.size() && field < 22) {
    while (i < s.size() && s[i] == ' ') ++i;
    ++field;
    std::size_t end = s.find(' ', i);
    if (end == std::string_view::npos) end = s.size();
    if (field == 22) return std::string(s.substr(i, end - i));
    i = end;
  }
  return {};
}

// This writer's part of a staging file name: "<pid>.<start time>".
const std::string& WriterTag() {
  static const std::string tag = std::to_string(getpid()) + "." + ProcessStart(getpid());
  return tag;
}

// Whether the writer named at the start of a staging file name is gone.
// nullopt when the name is not one of ours.
std::optional<bool> WriterGone(const char* name) {
  const char* dot = std::strchr(name, '.');
  const char* dash = std::strchr(name, '-');
  if (!dot || !dash || dot > dash || dot == name) return std::nullopt;
  std::string pidText(name, dot), start(dot + 1, dash);
  for (char c : pidText)
    if (c < '0' || c > '9') return std::nullopt;
  if (start.empty() || pidText.size() > 9) return std::nullopt;
  long pid = std::stol(pidText);
  if (pid == getpid()) return start != ProcessStart(pid);  // our own: an earlier life of this pid
  std::string now = ProcessStart(pid);
  return now.empty() || now != start;
}

// Where to stage a write to `path`: the store's staging folder when it is on
// the target's file system, else (a target outside the store) beside the target.
std::string StagingFileFor(const std::string& path) {
  std::string dir = DirName(path);
  struct stat sd {}, st {};
  std::string staging = StagingDir();
  if (stat(dir.c_str(), &sd) == 0) {
    if (lstat(staging.c_str(), &st) != 0) {
      // The group's too: root's tools and the service stage in one folder.
      ::mkdir(staging.c_str(), kDirMode);
      lstat(staging.c_str(), &st);
    }
    if (st.st_dev == sd.st_dev && S_ISDIR(st.st_mode))
      return staging + "/" + WriterTag() + "-" + RandomSuffix() + ".tmp";
  }
  return dir + "/.qvstage-" + RandomSuffix();
}

void RemoveQuietly(const std::string& path) {
  TWhere w;
  if (Locate(path, w)) {
    int saved = errno;
    ::unlinkat(w.dir(), w.rel.c_str(), 0);
    errno = saved;
  }
}

// Writes `data` to a new staging file, fsynced. `tmp` receives its path.
IoResult Stage(const std::string& path, std::string_view data, unsigned mode, std::string& tmp) {
  tmp = StagingFileFor(path);
  TFd fd(OpenPath(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (!fd.valid()) return IoResult::Failure("open", tmp, errno);
  IoResult r;
  if (FileSystem().ChmodFd(fd.get(), mode) != 0) r = IoResult::Failure("chmod", tmp, errno);
  if (r) r = WriteAll(fd.get(), data, path);
  if (r) r = SyncFileData(fd.get(), path);
  if (fd.Close() != 0 && r) r = IoResult::Failure("close", path, errno);
  if (!r) {
    RemoveQuietly(tmp);
    tmp.clear();
  }
  return r;
}

IoResult ParentReady(const std::string& path, bool create) {
  std::string dir = DirName(path);
  if (DirectoryExists(dir)) return IoResult::Success();
  if (create) return ForceDirectories(dir);
  return IoResult::Failure("open", dir, ENOENT);
}

// ---- Shared flushes -------------------------------------------------------------

// One queue per file system: a writer whose new bytes (a file) or new name (a
// folder entry) are in place joins it; the first to find no flush running
// becomes the leader, takes everyone waiting (their bytes and names were all
// in place before its flush starts), flushes once and hands each of them the
// result. Writers that come while a flush runs wait for the next one, which
// one of them leads. A leader alone flushes its own file or folder; a leader
// of several flushes the file system once (syncfs), which writes their data,
// inodes and folders together instead of one by one. A name still becomes
// durable only after its file's data: its writer joins for the name once the
// flush for the data has returned.

// A writer waiting for a flush. Each waiter sleeps on a semaphore of its
// own, posted once: when a flush has covered it (`done`), or when the flush
// before it is over and it is to run the next (`lead`). A condition shared by
// all of them woke every waiter at each flush's end, only for most to queue
// again for the lock.
struct TFlushWaiter {
  TFlushWaiter() { sem_init(&woken, 0, 0); }
  ~TFlushWaiter() { sem_destroy(&woken); }
  TFlushWaiter(const TFlushWaiter&) = delete;
  TFlushWaiter& operator=(const TFlushWaiter&) = delete;
  int fd = -1;
  int error = 0;
  bool done = false;  // under TFlushQueue::m
  bool lead = false;  // under TFlushQueue::m
  sem_t woken;
};

struct TFlushQueue {
  std::mutex m;
  std::vector<TFlushWaiter*> waiting;
  bool flushing = false;  // a leader is flushing, or has been handed the next flush
};

std::mutex g_flushQueuesMutex;
std::map<dev_t, std::shared_ptr<TFlushQueue>>& FlushQueues() {
  static auto* queues = new std::map<dev_t, std::shared_ptr<TFlushQueue>>();
  return *queues;
}

// Makes what `fd` holds durable, sharing the flush with the other writers on
// its file system; 0 or the errno of the failure.
int SyncShared(int fd, bool file) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno ? errno : EIO;
  std::shared_ptr<TFlushQueue> q;
  {
    std::lock_guard<std::mutex> g(g_flushQueuesMutex);
    auto& slot = FlushQueues()[st.st_dev];
    if (!slot) slot = std::make_shared<TFlushQueue>();
    q = slot;
  }
  TFlushWaiter me;
  me.fd = fd;
  std::unique_lock<std::mutex> l(q->m);
  q->waiting.push_back(&me);
  if (q->flushing) {
    // Another writer's flush runs: wait to be covered by the next one, or to
    // be the one who runs it. One post says which.
    l.unlock();
    while (sem_wait(&me.woken) != 0) continue;
    l.lock();
  } else {
    me.lead = true;
    q->flushing = true;
  }
  if (me.lead) {
    // Let writers that are about to join run first: one flush then covers more.
    l.unlock();
    sched_yield();
    l.lock();
    // Everyone waiting now, this writer included, is covered by one flush.
    std::vector<TFlushWaiter*> covered;
    covered.swap(q->waiting);
    l.unlock();
    int error = 0;
    if (covered.size() == 1) {
      if (FileSystem().Sync(covered[0]->fd) != 0) error = errno ? errno : EIO;
    } else if (FileSystem().SyncAll(fd) != 0) {
      error = errno ? errno : EIO;
    }
    l.lock();
    for (TFlushWaiter* w : covered) {
      w->error = error;
      w->done = true;
    }
    // Those who came while it ran get the next flush: the first of them runs it.
    TFlushWaiter* next = nullptr;
    if (!q->waiting.empty()) {
      next = q->waiting.front();
      next->lead = true;
    } else {
      q->flushing = false;
    }
    l.unlock();
    // Posted outside the lock; a waiter leaves (and its semaphore goes) only
    // after its post, and this writer touches nothing of it after that.
    for (TFlushWaiter* w : covered)
      if (w != &me) sem_post(&w->woken);
    if (next) sem_post(&next->woken);
  } else {
    l.unlock();
  }
  // A write-back of this file that failed before the shared flush (which
  // reports an error once, to whoever asks first) still shows on the file's
  // own descriptor: this waits for nothing and writes nothing.
  if (me.error == 0 && file && ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE) != 0)
    me.error = errno ? errno : EIO;
  return me.error;
}

// Renames (or, with `link`, links) the staged file into place and makes the
// new name durable. With `noReplace` an existing target makes it fail
// (EEXIST); a new file whose folder could not be synced is taken back, so a
// failure leaves nothing. A staged file that was to be renamed is removed on
// failure; one that was linked stays (its writer owns it). A message file
// (`mailbox` given) is put in and counted under the mailbox's lock; the
// folder's flush comes after the lock is let go and is shared with the other
// writers of the folder (SyncFolder).
IoResult Commit(const std::string& tmp, const std::string& path, bool noReplace,
                const std::string& mailbox = std::string(), bool link = false,
                const std::function<void()>& placed = {}) {
  const std::string dir = DirName(path), base = BaseName(path);
  auto dropStaged = [&] {
    if (!link) RemoveQuietly(tmp);
  };
  TFd d(OpenDirectory(dir, true));
  if (!d.valid()) {
    IoResult r = IoResult::Failure("open", dir, errno);
    dropStaged();
    return r;
  }
  std::int64_t size = 0;
  std::optional<TMailboxLock> lock;
  if (!mailbox.empty()) {
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) == 0) size = static_cast<std::int64_t>(st.st_size);
    lock.emplace(mailbox);
  }
  // A message file that replaces another takes the other's place in the count.
  struct stat replaced {};
  const bool replacing = lock && !noReplace && !link &&
                         ::fstatat(d.get(), base.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(replaced.st_mode);
  const int put = link ? FileSystem().LinkAt(AT_FDCWD, tmp.c_str(), d.get(), base.c_str())
                          : FileSystem().RenameAt(AT_FDCWD, tmp.c_str(), d.get(), base.c_str(), noReplace);
  if (put != 0) {
    IoResult r = IoResult::Failure(link ? "link" : "rename", path, errno);
    dropStaged();
    return r;
  }
  ForgetStoreText(path);
  if (lock) {
    if (replacing) lock->Removed(static_cast<std::int64_t>(replaced.st_size));
    lock->Added(size);
    lock.reset();
  }
  if (placed) placed();
  if (IoResult r = SyncFolder(d.get(), dir); !r) {
    if (noReplace || link) {
      if (!mailbox.empty()) lock.emplace(mailbox);
      if (::unlinkat(d.get(), base.c_str(), 0) == 0 && lock) lock->Removed(size);
      ::fsync(d.get());
    }
    return r;
  }
  return IoResult::Success();
}

}  // namespace

// ---- Results and the seam ---------------------------------------------------------

IoResult IoResult::Failure(const char* op, std::string path, int error) {
  IoResult r;
  r.error = error != 0 ? error : EIO;
  r.op = op;
  r.path = std::move(path);
  return r;
}

std::string IoResult::Text() const {
  if (ok()) return {};
  return std::string(op) + " " + path + ": " + std::strerror(error);
}

bool IoResult::NoSpace() const { return error == ENOSPC || error == EDQUOT; }

int IFileSystem::OpenBeneath(int dirFd, const char* rel, int flags, unsigned mode) {
  if (dirFd == AT_FDCWD) return ::open(rel, flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  static std::atomic<bool> noOpenat2{false};
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, dirFd, rel, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS && errno != EPERM) return -1;
    noOpenat2 = true;  // an older kernel or a filter: walk the components
  }
  return OpenByComponents(dirFd, rel, flags, mode);
}
long IFileSystem::Read(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
long IFileSystem::Write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
int IFileSystem::Sync(int fd) { return ::fsync(fd); }
int IFileSystem::SyncAll(int fd) { return ::syncfs(fd); }
int IFileSystem::Close(int fd) { return ::close(fd); }
int IFileSystem::RenameAt(int fromDir, const char* from, int toDir, const char* to, bool noReplace) {
  return ::renameat2(fromDir, from, toDir, to, noReplace ? RENAME_NOREPLACE : 0);
}
int IFileSystem::LinkAt(int fromDir, const char* from, int toDir, const char* to) {
  return ::linkat(fromDir, from, toDir, to, 0);
}
int IFileSystem::UnlinkAt(int dirFd, const char* name, bool directory) {
  return ::unlinkat(dirFd, name, directory ? AT_REMOVEDIR : 0);
}
int IFileSystem::MkdirAt(int dirFd, const char* name, unsigned mode) {
  return ::mkdirat(dirFd, name, static_cast<mode_t>(mode));
}
int IFileSystem::ChmodFd(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }
int IFileSystem::SetTimesFd(int fd, const struct timespec* times) { return ::futimens(fd, times); }

IFileSystem& FileSystem() {
  IFileSystem* fs = g_fs.load(std::memory_order_acquire);
  return fs ? *fs : g_realFs;
}

void SetFileSystemForTesting(IFileSystem* fs) { g_fs.store(fs, std::memory_order_release); }

int TFd::Close() {
  if (fd_ < 0) return 0;
  int fd = Release();
  return FileSystem().Close(fd);
}

void TFd::Reset() {
  if (fd_ >= 0) {
    int saved = errno;
    FileSystem().Close(Release());
    errno = saved;
  }
}

// ---- Root ------------------------------------------------------------------

const std::string& Root() {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  if (g_root.empty()) g_root = DetectRoot();
  return g_root;
}

void SetRootForTesting(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  g_root = dir;
  while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
}

std::string StagingDir() { return Root() + "/.staging"; }

std::string NewStagingPath(std::string_view what) {
  return StagingDir() + "/" + WriterTag() + "-" + std::string(what) + "-" + RandomSuffix();
}

int RemoveStaleStagingFiles(int minAgeSeconds) {
  const std::string dir = StagingDir();
  const time_t cutoff = time(nullptr) - minAgeSeconds;
  int removed = 0;
  TFd dfd(OpenDirectory(dir, true));
  if (!dfd.valid()) return 0;
  DIR* d = fdopendir(dfd.Release());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (IsDotOrDotDot(e->d_name)) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::optional<bool> gone = WriterGone(e->d_name);
    // Ours: its writer decides. Anything else (a link, an older name): age.
    bool stale = gone ? *gone : st.st_mtime < cutoff;
    if (stale && FileSystem().UnlinkAt(dirfd(d), e->d_name, false) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

// ---- Names -----------------------------------------------------------------

bool IsSafePathName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 32 || c == 127 || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string FoldCase(std::string_view s) { return LowerAscii(s); }

bool SameText(std::string_view a, std::string_view b) { return qv::SameText(a, b); }

// The names of a folder by their folded form (the first in sorted order for
// each), kept with the folder's identity (store::TFileIdentity): a lookup of
// a name in another letter case, or of a name that is not there (an optional
// file), reads the folder only when it changed. A folder changed lately is
// read again each time (folder times move in clock ticks).
struct TFolderLookup::TNames {
  struct TEntry {
    std::string first;     // the first name in sorted order with this folded form
    bool several = false;  // more than one name has it
  };
  std::unordered_map<std::string, TEntry> byFolded;
};

namespace {

using TNamesRef = std::shared_ptr<const TFolderLookup::TNames>;

struct TFolderNames {
  TFileIdentity id;
  TNamesRef names;
};

struct TFolderNameCache {
  std::mutex mutex;
  std::unordered_map<std::string, TFolderNames> folders;
};

TFolderNameCache& FolderNames() {
  static TFolderNameCache* cache = new TFolderNameCache;  // used by objects that outlive statics
  return *cache;
}

// The names of the folder `parent` as its lstat `ps` (a folder) finds it:
// the kept ones when the folder is unchanged, else read now (and kept when
// the folder is small and settled). Null when it cannot be read.
TNamesRef FolderNameMap(const std::string& parent, const struct stat& ps) {
  TFolderNameCache& cache = FolderNames();
  const TFileIdentity id = TFileIdentity::Of(ps);
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.folders.find(parent);
    if (it != cache.folders.end() && it->second.id == id) return it->second.names;
  }
  auto names = std::make_shared<TFolderLookup::TNames>();
  std::size_t count = 0;
  DIR* d = opendir(parent.c_str());
  if (!d) return nullptr;
  while (dirent* e = readdir(d)) {
    if (IsDotOrDotDot(e->d_name)) continue;
    ++count;
    TFolderLookup::TNames::TEntry& slot = names->byFolded[FoldCase(e->d_name)];
    if (!slot.first.empty()) slot.several = true;
    if (slot.first.empty() || slot.first > e->d_name) slot.first = e->d_name;
  }
  closedir(d);
  struct stat after {};
  // Small folders only (accounts, domains, settings): a mail folder or the
  // queue is never worth keeping.
  if (count <= 256 && id.Settled() && lstat(parent.c_str(), &after) == 0 && TFileIdentity::Of(after) == id) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.folders.size() >= 4096) cache.folders.clear();
    cache.folders[parent] = TFolderNames{id, names};
  }
  return names;
}

// The entry of `parent` named `part` in another letter case, "" when none.
// `parentStat`: the caller's lstat of `parent` made just before, if any.
std::string FindOtherCase(const std::string& parent, std::string_view part, const struct stat* parentStat = nullptr) {
  struct stat ps {};
  if (parentStat) {
    ps = *parentStat;
  } else if (lstat(parent.c_str(), &ps) != 0) {
    return {};
  }
  if (!S_ISDIR(ps.st_mode)) return {};
  const TNamesRef names = FolderNameMap(parent, ps);
  if (!names) return {};
  auto n = names->byFolded.find(FoldCase(part));
  return n == names->byFolded.end() ? std::string() : n->second.first;
}

}  // namespace

std::string Resolve(const std::string& base, std::initializer_list<std::string_view> parts) {
  // The usual case first: every component exists as given, seen with one
  // lstat of the whole path (then each one does, and each would be taken as
  // it is below). A missing last name (an optional file) whose folder exists
  // as given costs one more and a look at that folder's names.
  if (parts.size() > 0) {
    std::string whole = base;
    std::size_t parentEnd = whole.size();
    for (std::string_view part : parts) {
      parentEnd = whole.size();
      whole += '/';
      whole += part;
    }
    struct stat st {};
    if (RecentFolderStat(whole, st)) return whole;  // the same folder a moment ago
    if (lstat(whole.c_str(), &st) == 0) {
      NoteResolvedPath(whole, &st);  // the read that follows takes this lstat
      return whole;
    }
    const bool absent = errno == ENOENT;
    struct stat ps {};
    if (parts.size() == 1 || (whole[parentEnd] = '\0', lstat(whole.c_str(), &ps) == 0)) {
      whole[parentEnd] = '/';
      const std::string found =
          FindOtherCase(whole.substr(0, parentEnd), *(parts.end() - 1), parts.size() == 1 ? nullptr : &ps);
      if (found.empty()) {
        if (absent) NoteResolvedPath(whole, nullptr);
        return whole;
      }
      whole.resize(parentEnd + 1);
      whole += found;
      return whole;
    }
  }
  std::string cur = base;
  bool missing = false;  // once a component is missing, nothing below it exists
  for (std::string_view part : parts) {
    const std::size_t parentEnd = cur.size();
    cur += '/';
    cur += part;
    struct stat st {};
    if (missing || lstat(cur.c_str(), &st) == 0) continue;
    // No exact match: look for the same name in another letter case.
    const std::string found = FindOtherCase(cur.substr(0, parentEnd), part);
    if (found.empty()) {
      missing = true;
    } else {
      cur.resize(parentEnd + 1);
      cur += found;
    }
  }
  return cur;
}

std::string Path(std::initializer_list<std::string_view> parts) { return Resolve(Root(), parts); }

TFolderLookup::TFolderLookup(std::string dir) : dir_(std::move(dir)) {
  struct stat ps {};
  if (lstat(dir_.c_str(), &ps) != 0) {
    absent_ = errno == ENOENT || errno == ENOTDIR;
    return;
  }
  if (!S_ISDIR(ps.st_mode)) return;
  names_ = FolderNameMap(dir_, ps);
}

TFolderLookup::~TFolderLookup() = default;

std::string TFolderLookup::Resolve(std::string_view name) const {
  std::string path = dir_;
  path += '/';
  if (absent_) {
    path += name;
    NoteResolvedPath(path, nullptr);
    return path;
  }
  if (!names_) return store::Resolve(dir_, {name});
  auto n = names_->byFolded.find(FoldCase(name));
  if (n == names_->byFolded.end()) {
    path += name;
    NoteResolvedPath(path, nullptr);  // not there: the read need not look again
    return path;
  }
  if (n->second.several) return store::Resolve(dir_, {name});  // the exact one first, if any
  path += n->second.first;
  return path;
}

bool TFolderLookup::MayExist(std::string_view name) const {
  if (absent_) return false;
  if (!names_) return true;
  return names_->byFolded.count(FoldCase(name)) != 0;
}

// ---- Bookkeeping files ---------------------------------------------------------

int OpenBookkeepingFile(const std::string& path, int flags, unsigned mode) {
  TWhere w;
  if (!Locate(path, w)) return -1;
  int fd = g_realFs.OpenBeneath(w.dir(), w.rel.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0 && errno == ELOOP) {
    ReportLink(path);
    errno = ELOOP;
  }
  return fd;
}

bool LockWithRetries(int fd, int lockOp) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (flock(fd, lockOp | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (errno == EWOULDBLOCK) Pause();
  }
  return false;
}

// ---- File access -------------------------------------------------------------

ReadResult ReadFileEx(const std::string& path, std::size_t maxBytes) {
  ReadResult r;
  TFd fd;
  int err = 0;
  switch (OpenLocked(path, O_RDONLY, 0, LOCK_SH, fd, err)) {
    case OpenResult::Missing:
      r.status = ReadStatus::Missing;
      return r;
    case OpenResult::Locked:
      r.status = ReadStatus::Locked;
      r.error = err;
      return r;
    case OpenResult::Error:
      r.status = ReadStatus::Error;
      r.error = err;
      return r;
    case OpenResult::Ok:
      break;
  }
  if (ReadAll(fd.get(), r.data, maxBytes)) {
    r.status = ReadStatus::Ok;
  } else {
    r.status = ReadStatus::Error;
    r.error = errno;
    r.data.clear();
  }
  return r;
}

std::string ReadFile(const std::string& path) { return ReadFileEx(path).data; }

namespace {

// Appends the whole of `in` to `out` (both at their current offsets).
bool CopyAll(int in, int out) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;  // not between these files: copy by hand
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n)), std::string())) return false;
  }
}

}  // namespace

namespace {

// A new file's bytes written by `body` into a staged file: mode set, the
// prefix first, then fsynced, closed and renamed into place (nothing left
// behind on failure).
IoResult StagedWrite(const std::string& path, std::string_view prefix, const WriteOptions& opt,
                     const std::function<IoResult(int fd)>& body) {
  if (IoResult r = ParentReady(path, opt.createParents); !r) return r;
  const std::string tmp = StagingFileFor(path);
  TFd fd(OpenPath(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (!fd.valid()) return IoResult::Failure("open", tmp, errno);
  IoResult r;
  if (FileSystem().ChmodFd(fd.get(), opt.mode) != 0) r = IoResult::Failure("chmod", tmp, errno);
  if (r) r = WriteAll(fd.get(), prefix, path);
  if (r) r = body(fd.get());
  if (r) r = SyncFileData(fd.get(), path);
  if (fd.Close() != 0 && r) r = IoResult::Failure("close", path, errno);
  if (!r) {
    RemoveQuietly(tmp);
    return r;
  }
  return Commit(tmp, path, opt.exclusive, opt.mailbox, false, opt.placed);
}

}  // namespace

IoResult SyncFolder(int dirFd, const std::string& dir) {
  if (const int error = SyncShared(dirFd, false)) return IoResult::Failure("fsync", dir, error);
  return IoResult::Success();
}

IoResult SyncFileData(int fd, const std::string& path) {
  if (const int error = SyncShared(fd, true)) return IoResult::Failure("fsync", path, error);
  return IoResult::Success();
}

IoResult AdoptFile(const std::string& staged, const std::string& path, const WriteOptions& opt,
                   bool* linkUnsupported) {
  if (linkUnsupported) *linkUnsupported = false;
  if (IoResult r = ParentReady(path, opt.createParents); !r) return r;
  {
    // The staged file is read-only to us from here on: its mode, then its
    // data and size on stable storage before any name points at it.
    TFd fd(OpenPath(staged, O_RDONLY));
    if (!fd.valid()) return IoResult::Failure("open", staged, errno);
    if (FileSystem().ChmodFd(fd.get(), opt.mode) != 0) return IoResult::Failure("chmod", staged, errno);
    if (IoResult r = SyncFileData(fd.get(), path); !r) return r;
    if (fd.Close() != 0) return IoResult::Failure("close", path, errno);
  }
  IoResult r = Commit(staged, path, /*noReplace=*/true, opt.mailbox, /*link=*/true, opt.placed);
  if (!r && linkUnsupported && std::strcmp(r.op, "link") == 0 &&
      (r.error == EXDEV || r.error == EPERM || r.error == EOPNOTSUPP || r.error == EMLINK))
    *linkUnsupported = true;
  return r;
}

IoResult WriteFileFromParts(const std::string& path, std::string_view prefix, const std::string& sourceFile,
                            const WriteOptions& opt, std::int64_t sourceOffset) {
  TFd in(::open(sourceFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return IoResult::Failure("open", sourceFile, errno);
  if (sourceOffset > 0 && ::lseek(in.get(), static_cast<off_t>(sourceOffset), SEEK_SET) < 0)
    return IoResult::Failure("read", sourceFile, errno);
  return StagedWrite(path, prefix, opt, [&](int fd) {
    return CopyAll(in.get(), fd) ? IoResult() : IoResult::Failure("write", path, errno);
  });
}

IoResult WriteFileFromDescriptor(const std::string& path, std::string_view prefix, int source, std::int64_t offset,
                                 IChunkFilter* filter, const WriteOptions& opt) {
  return StagedWrite(path, prefix, opt, [&](int fd) {
    std::string piece, out;
    for (;;) {
      if (!ReadAt(source, offset, 64 * 1024, piece)) return IoResult::Failure("read", path, errno);
      out.clear();
      if (piece.empty()) {
        if (filter) filter->Finish(out);
        return out.empty() ? IoResult() : WriteAll(fd, out, path);
      }
      offset += static_cast<std::int64_t>(piece.size());
      if (filter) filter->Feed(piece, out);
      if (IoResult r = WriteAll(fd, filter ? std::string_view(out) : std::string_view(piece), path); !r) return r;
    }
  });
}

TFd OpenReadOnly(const std::string& path) { return TFd(OpenPath(path, O_RDONLY)); }

bool ReadAt(int fd, std::int64_t offset, std::size_t n, std::string& out) {
  // The buffer is filled before it is read into: a large request is first cut
  // to what the file holds (a head of 256 KB asked of a 5 KB queue file).
  constexpr std::size_t kLarge = 16 * 1024;
  struct stat st {};
  if (n > kLarge && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    n = static_cast<std::size_t>(std::clamp<std::int64_t>(st.st_size - offset, 0, static_cast<std::int64_t>(n)));
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return true;
}

std::string ReadFileHead(const std::string& path, std::size_t n) { return ReadFileEx(path, n).data; }

IoResult WriteFile(const std::string& path, std::string_view data, const WriteOptions& opt) {
  if (IoResult r = ParentReady(path, opt.createParents); !r) return r;
  if (opt.exclusive) {
    std::string tmp;
    if (IoResult r = Stage(path, data, opt.mode, tmp); !r) return r;
    return Commit(tmp, path, true, opt.mailbox, false, opt.placed);
  }
  return UpdateFile(path, [&](const std::string&, bool) { return std::optional<std::string>(data); },
                    opt);
}

IoResult UpdateFile(const std::string& path,
                    const std::function<std::optional<std::string>(const std::string&, bool)>& edit,
                    const WriteOptions& opt) {
  if (IoResult r = ParentReady(path, opt.createParents); !r) return r;
  for (int round = 0; round < kLockAttempts; ++round) {
    TFd fd;
    int err = 0;
    OpenResult o = OpenLocked(path, O_RDONLY, 0, LOCK_EX, fd, err);
    if (o == OpenResult::Locked) return IoResult::Failure("lock", path, err);
    if (o == OpenResult::Error) return IoResult::Failure("open", path, err);
    if (o == OpenResult::Missing) {
      // Nothing to lock yet: create it only if nobody else did meanwhile.
      std::optional<std::string> next = edit(std::string(), false);
      if (!next) return IoResult::Success();
      std::string tmp;
      if (IoResult r = Stage(path, *next, opt.mode, tmp); !r) return r;
      IoResult r = Commit(tmp, path, true, opt.mailbox, false, opt.placed);
      if (r || r.error != EEXIST || std::strcmp(r.op, "rename") != 0) return r;
      continue;  // someone created it: update theirs under its lock
    }
    std::string current;
    if (!ReadAll(fd.get(), current, SIZE_MAX)) return IoResult::Failure("read", path, errno);
    // The descriptor (and with it the lock) is released when `fd` goes out
    // of scope, after the new file is in place or when the edit throws.
    std::optional<std::string> next = edit(current, true);
    if (!next) return IoResult::Success();
    if (opt.exclusive) return IoResult::Failure("rename", path, EEXIST);
    std::string tmp;
    if (IoResult r = Stage(path, *next, opt.mode, tmp); !r) return r;
    return Commit(tmp, path, false, opt.mailbox, false, opt.placed);
  }
  return IoResult::Failure("lock", path, EWOULDBLOCK);
}

IoResult AppendFile(const std::string& path, std::string_view data, unsigned mode) {
  TFd fd;
  int err = 0;
  switch (OpenLocked(path, O_WRONLY | O_APPEND | O_CREAT, mode, LOCK_EX, fd, err)) {
    case OpenResult::Ok:
      break;
    case OpenResult::Locked:
      return IoResult::Failure("lock", path, err);
    default:
      return IoResult::Failure("open", path, err);
  }
  // A file just created carries the umask's mode: store files are `mode`.
  struct stat st {};
  if (fstat(fd.get(), &st) == 0 && st.st_size == 0 && (st.st_mode & 07777) != mode &&
      FileSystem().ChmodFd(fd.get(), mode) != 0)
    return IoResult::Failure("chmod", path, errno);
  if (IoResult r = WriteAll(fd.get(), data, path); !r) return r;
  if (fd.Close() != 0) return IoResult::Failure("close", path, errno);
  return IoResult::Success();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Whether `path` is a folder, looked at now.
bool IsFolderNow(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return RecentFolderStat(path, st) || IsFolderNow(path);  // first: just resolved on this thread
}

std::int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

TDateTime FileTime(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return DateTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

IoResult SetFileTime(const std::string& path, TDateTime dt) {
  TFd fd(OpenPath(path, O_RDONLY));
  if (!fd.valid()) return IoResult::Failure("open", path, errno);
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1] = UnixFromDateTime(dt);
  if (FileSystem().SetTimesFd(fd.get(), ts) != 0) return IoResult::Failure("utimens", path, errno);
  return IoResult::Success();
}

IoResult DeleteFile(const std::string& path) {
  TFd d(OpenDirectory(DirName(path)));
  if (!d.valid()) return IoResult::Failure("open", DirName(path), errno);
  ForgetStoreText(path);
  if (FileSystem().UnlinkAt(d.get(), BaseName(path).c_str(), false) != 0)
    return IoResult::Failure("unlink", path, errno);
  return IoResult::Success();
}

namespace {

// The folder mode after mkdir (which the umask narrows), keeping the setgid
// bit that a setgid parent passes on: an installed store's folders keep
// their group for whatever is made in them.
int SetFolderMode(int fd) {
  struct stat st {};
  const mode_t setgid = ::fstat(fd, &st) == 0 ? (st.st_mode & S_ISGID) : 0;
  return FileSystem().ChmodFd(fd, kDirMode | setgid);
}

}  // namespace

IoResult ForceDirectories(const std::string& path) {
  if (path.empty()) return IoResult::Failure("mkdir", path, ENOENT);
  // Looked at now, not taken from a lookup a moment ago: a folder removed
  // behind the store's back is made again.
  if (IsFolderNow(path)) return IoResult::Success();
  std::string parent = DirName(path);
  if (parent != path && !IsFolderNow(parent)) {
    if (IoResult r = ForceDirectories(parent); !r) return r;
  }
  TFd d(OpenDirectory(parent));
  if (!d.valid()) return IoResult::Failure("open", parent, errno);
  const std::string name = BaseName(path);
  if (FileSystem().MkdirAt(d.get(), name.c_str(), kDirMode) == 0) {
    // The umask may have taken bits: folders are kDirMode.
    TFd self(OpenDirectory(path, true));
    if (!self.valid() || SetFolderMode(self.get()) != 0)
      return IoResult::Failure("chmod", path, errno);
    return IoResult::Success();
  }
  int err = errno;
  if (err == EEXIST && IsFolderNow(path)) return IoResult::Success();
  struct stat st {};
  if (err == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    ReportLink(path);
    err = ELOOP;
  }
  return IoResult::Failure("mkdir", path, err);
}

IoResult CreateDirectoryExclusive(const std::string& path) {
  std::string dir = DirName(path), name = BaseName(path);
  TFd d(OpenDirectory(dir, true));
  if (!d.valid()) return IoResult::Failure("open", dir, errno);
  if (DIR* listing = opendir(dir.c_str())) {
    bool clash = false;
    while (dirent* e = readdir(listing)) {
      if (SameText(e->d_name, name)) {
        clash = true;
        break;
      }
    }
    closedir(listing);
    if (clash) return IoResult::Failure("mkdir", path, EEXIST);
  }
  if (FileSystem().MkdirAt(d.get(), name.c_str(), kDirMode) != 0) return IoResult::Failure("mkdir", path, errno);
  TFd self(OpenDirectory(path, true));
  if (!self.valid() || SetFolderMode(self.get()) != 0)
    return IoResult::Failure("chmod", path, errno);
  return IoResult::Success();
}

IoResult RenameNoReplace(const std::string& from, const std::string& to) {
  // A target that differs only in letter case counts as existing, unless it
  // is the source itself (a change of case).
  std::string dir = DirName(to), name = BaseName(to);
  if (DIR* d = opendir(dir.c_str())) {
    bool clash = false;
    while (dirent* e = readdir(d)) {
      if (SameText(e->d_name, name) && !(dir == DirName(from) && BaseName(from) == e->d_name)) {
        clash = true;
        break;
      }
    }
    closedir(d);
    if (clash) return IoResult::Failure("rename", to, EEXIST);
  }
  TFd fromDir(OpenDirectory(DirName(from)));
  if (!fromDir.valid()) return IoResult::Failure("open", DirName(from), errno);
  TFd toDir(OpenDirectory(dir, true));
  if (!toDir.valid()) return IoResult::Failure("open", dir, errno);
  ForgetStoreText(from);
  ForgetStoreText(to);
  if (FileSystem().RenameAt(fromDir.get(), BaseName(from).c_str(), toDir.get(), name.c_str(), true) != 0)
    return IoResult::Failure("rename", to, errno);
  return SyncFolder(toDir.get(), dir);
}

// ---- Listings ------------------------------------------------------------------

namespace {

// Entries of a store folder reached without links; links inside are not
// followed (a link is neither a file nor a folder here).
template <class Fn>
void ForEachEntry(const std::string& dir, Fn fn) {
  TFd fd(OpenDirectory(dir, true));
  if (!fd.valid()) return;
  DIR* d = fdopendir(fd.get());
  if (!d) return;
  fd.Release();
  int dfd = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (IsDotOrDotDot(e->d_name) || IsStagingName(e->d_name)) continue;
    struct stat st {};
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    fn(e->d_name, st);
  }
  closedir(d);
}

}  // namespace

std::vector<std::string> ListSubdirectories(const std::string& dir) {
  std::vector<std::string> out;
  ForEachEntry(dir, [&](const char* n, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) out.emplace_back(n);
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> out;
  ForEachEntry(dir, [&](const char* n, const struct stat& st) {
    if (S_ISREG(st.st_mode)) out.emplace_back(n);
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<FileEntry> ListFilesWithTime(const std::string& dir) {
  std::vector<FileEntry> out;
  ForEachEntry(dir, [&](const char* n, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return;
    FileEntry f;
    f.name = n;
    f.time = DateTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    f.size = static_cast<std::int64_t>(st.st_size);
    f.unread = (st.st_mode & kUnreadBit) != 0;
    out.push_back(std::move(f));
  });
  std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
  return out;
}

namespace {

void MeasureAt(int dfd, TreeMeasure& m, int depth) {
  if (depth > 64) {
    ::close(dfd);
    return;
  }
  DIR* d = fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  while (dirent* e = readdir(d)) {
    if (IsDotOrDotDot(e->d_name) || IsStagingName(e->d_name)) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) MeasureAt(sub, m, depth + 1);
    } else if (S_ISREG(st.st_mode)) {
      ++m.files;
      if (st.st_mode & kUnreadBit) ++m.unreadFiles;
      m.bytes += static_cast<std::int64_t>(st.st_size);
    }
  }
  closedir(d);
}

IoResult DeleteAt(int parentFd, const char* name, const std::string& path, int depth) {
  if (depth > 64) return IoResult::Failure("unlink", path, ELOOP);
  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return IoResult::Failure("open", path, errno);
  DIR* d = fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return IoResult::Failure("open", path, err);
  }
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = readdir(d)) {
    if (IsDotOrDotDot(e->d_name)) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(e->d_name, S_ISDIR(st.st_mode));
  }
  IoResult r;
  for (auto& [n, isDir] : entries) {
    const std::string sub = path + "/" + n;
    if (isDir)
      r = DeleteAt(dirfd(d), n.c_str(), sub, depth + 1);
    else if (FileSystem().UnlinkAt(dirfd(d), n.c_str(), false) != 0)
      r = IoResult::Failure("unlink", sub, errno);
    if (!r) break;
  }
  closedir(d);
  if (!r) return r;
  if (FileSystem().UnlinkAt(parentFd, name, true) != 0) return IoResult::Failure("rmdir", path, errno);
  return IoResult::Success();
}

}  // namespace

TreeMeasure MeasureTree(const std::string& dir) {
  TreeMeasure m;
  int fd = OpenDirectory(dir, true);
  if (fd >= 0) MeasureAt(fd, m, 0);
  return m;
}

IoResult DeleteTree(const std::string& dir) {
  ForgetResolvedPath();  // a folder looked at a moment ago may be gone
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return IoResult::Failure("open", dir, errno);
  if (!S_ISDIR(st.st_mode)) return IoResult::Failure("open", dir, ENOTDIR);
  std::string parent = DirName(dir), name = BaseName(dir);
  TFd pfd(OpenDirectory(parent, true));
  if (!pfd.valid()) return IoResult::Failure("open", parent, errno);
  return DeleteAt(pfd.get(), name.c_str(), dir, 0);
}

// ---- Unread mark -----------------------------------------------------------------

bool IsUnread(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & kUnreadBit) != 0;
}

IoResult SetUnread(const std::string& path, bool unread) {
  TFd fd(OpenPath(path, O_RDONLY));
  if (!fd.valid()) return IoResult::Failure("open", path, errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return IoResult::Failure("stat", path, errno);
  mode_t mode = st.st_mode & 07777;
  mode_t want = unread ? (mode | kUnreadBit) : (mode & ~static_cast<mode_t>(kUnreadBit));
  if (want != mode && FileSystem().ChmodFd(fd.get(), want) != 0) return IoResult::Failure("chmod", path, errno);
  return IoResult::Success();
}

}  // namespace qv::store
