#include "store/uStore.h"
#include "store/uText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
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

bool SameInode(int fd, const std::string& path) {
  struct stat a {}, b {};
  if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class OpenResult { Ok, Missing, Locked, Error };

// Opens `path` and takes its lock (shared for readers, exclusive otherwise),
// with the store's retries. A file replaced while we waited is reopened, so
// the lock we hold is always on the file the path names.
OpenResult OpenLocked(const std::string& path, int flags, mode_t mode, int lockOp, int& fdOut) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOENT) return OpenResult::Missing;
      return OpenResult::Error;
    }
    if (flock(fd, lockOp | LOCK_NB) == 0) {
      if (SameInode(fd, path)) {
        fdOut = fd;
        return OpenResult::Ok;
      }
      ::close(fd);
      continue;  // replaced while we waited: take the new file
    }
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK && err != EINTR) return OpenResult::Error;
    Pause();
  }
  return OpenResult::Locked;
}

bool WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, std::string& out, size_t maxBytes) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  size_t want = std::min(static_cast<size_t>(st.st_size), maxBytes);
  out.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, out.data() + got, want - got);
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

void FsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    ::close(fd);
  }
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

// Where to stage a write to `path`: the store's staging folder when it is on
// the target's file system, else (a target outside the store) beside the target.
std::string StagingFileFor(const std::string& path) {
  std::string dir = DirName(path);
  struct stat sd {}, st {};
  std::string staging = StagingDir();
  if (stat(dir.c_str(), &sd) == 0) {
    if (stat(staging.c_str(), &st) != 0) {
      // The group's too: root's tools and the service stage in one folder.
      ::mkdir(staging.c_str(), kDirMode);
      stat(staging.c_str(), &st);
    }
    if (st.st_dev == sd.st_dev && S_ISDIR(st.st_mode))
      return staging + "/" + std::to_string(getpid()) + "-" + RandomSuffix() + ".tmp";
  }
  return dir + "/.qvstage-" + RandomSuffix();
}

// Writes `data` to a new staging file, fsynced. Returns its path or "".
std::string Stage(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = StagingFileFor(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, data) && fdatasync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return {};
  }
  return tmp;
}

bool ParentReady(const std::string& path, bool create) {
  std::string dir = DirName(path);
  if (DirectoryExists(dir)) return true;
  return create && ForceDirectories(dir);
}

// Renames the staged file into place. With `noReplace` an existing target
// makes it fail (EEXIST).
bool Commit(const std::string& tmp, const std::string& path, bool noReplace) {
  int r = noReplace ? renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE)
                    : ::rename(tmp.c_str(), path.c_str());
  if (r != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    return false;
  }
  FsyncDir(DirName(path));
  return true;
}

bool IsDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

bool IsStagingName(const char* n) { return std::strncmp(n, ".qvstage-", 9) == 0; }

}  // namespace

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

int RemoveStaleStagingFiles(int minAgeSeconds) {
  const std::string dir = StagingDir();
  const time_t cutoff = time(nullptr) - minAgeSeconds;
  int removed = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (IsDotOrDotDot(e->d_name)) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime < cutoff && unlinkat(dirfd(d), e->d_name, 0) == 0) ++removed;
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

std::string Resolve(const std::string& base, std::initializer_list<std::string_view> parts) {
  std::string cur = base;
  bool missing = false;  // once a component is missing, nothing below it exists
  for (std::string_view part : parts) {
    const std::size_t parentEnd = cur.size();
    cur += '/';
    cur += part;
    struct stat st {};
    if (missing || lstat(cur.c_str(), &st) == 0) continue;
    // No exact match: look for the same name in another letter case.
    std::string found;
    const std::string parent = cur.substr(0, parentEnd);
    if (DIR* d = opendir(parent.c_str())) {
      while (dirent* e = readdir(d)) {
        if (IsDotOrDotDot(e->d_name)) continue;
        if (SameText(e->d_name, part) && (found.empty() || found > e->d_name)) found = e->d_name;
      }
      closedir(d);
    }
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

// ---- File access -------------------------------------------------------------

ReadResult ReadFileEx(const std::string& path, std::size_t maxBytes) {
  ReadResult r;
  int fd = -1;
  switch (OpenLocked(path, O_RDONLY, 0, LOCK_SH, fd)) {
    case OpenResult::Missing:
      r.status = ReadStatus::Missing;
      return r;
    case OpenResult::Locked:
      r.status = ReadStatus::Locked;
      return r;
    case OpenResult::Error:
      r.status = ReadStatus::Error;
      return r;
    case OpenResult::Ok:
      break;
  }
  r.status = ReadAll(fd, r.data, maxBytes) ? ReadStatus::Ok : ReadStatus::Error;
  if (!r.ok()) r.data.clear();
  ::close(fd);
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
    if (!WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n)))) return false;
  }
}

}  // namespace

bool WriteFileFromParts(const std::string& path, std::string_view prefix, const std::string& sourceFile,
                        const WriteOptions& opt) {
  if (!ParentReady(path, opt.createParents)) return false;
  const int in = ::open(sourceFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  std::string tmp = StagingFileFor(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    ::close(in);
    return false;
  }
  bool ok = fchmod(fd, opt.mode) == 0 && WriteAll(fd, prefix) && CopyAll(in, fd) && fdatasync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ::close(in);
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  return Commit(tmp, path, opt.exclusive);
}

std::string ReadFileHead(const std::string& path, std::size_t n) { return ReadFileEx(path, n).data; }

bool WriteFile(const std::string& path, std::string_view data, const WriteOptions& opt) {
  if (!ParentReady(path, opt.createParents)) return false;
  if (opt.exclusive) {
    std::string tmp = Stage(path, data, opt.mode);
    return !tmp.empty() && Commit(tmp, path, true);
  }
  return UpdateFile(path, [&](const std::string&, bool) { return std::optional<std::string>(data); },
                    opt);
}

bool UpdateFile(const std::string& path,
                const std::function<std::optional<std::string>(const std::string&, bool)>& edit,
                const WriteOptions& opt) {
  if (!ParentReady(path, opt.createParents)) return false;
  for (int round = 0; round < kLockAttempts; ++round) {
    int fd = -1;
    OpenResult o = OpenLocked(path, O_RDONLY, 0, LOCK_EX, fd);
    if (o == OpenResult::Locked || o == OpenResult::Error) return false;
    if (o == OpenResult::Missing) {
      // Nothing to lock yet: create it only if nobody else did meanwhile.
      std::optional<std::string> next = edit(std::string(), false);
      if (!next) return true;
      std::string tmp = Stage(path, *next, opt.mode);
      if (tmp.empty()) return false;
      if (Commit(tmp, path, true)) return true;
      if (errno != EEXIST) return false;
      continue;  // someone created it: update theirs under its lock
    }
    std::string current;
    if (!ReadAll(fd, current, SIZE_MAX)) {
      ::close(fd);
      return false;
    }
    bool ok = true;
    if (std::optional<std::string> next = edit(current, true)) {
      if (opt.exclusive) {
        ::close(fd);
        errno = EEXIST;
        return false;
      }
      std::string tmp = Stage(path, *next, opt.mode);
      ok = !tmp.empty() && Commit(tmp, path, false);
    }
    ::close(fd);  // releases the lock after the new file is in place
    return ok;
  }
  return false;
}

bool AppendFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = -1;
  if (OpenLocked(path, O_WRONLY | O_APPEND | O_CREAT, mode, LOCK_EX, fd) != OpenResult::Ok) return false;
  bool ok = WriteAll(fd, data);
  ::close(fd);
  return ok;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

TDateTime FileTime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return DateTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

bool SetFileTime(const std::string& path, TDateTime dt) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1] = UnixFromDateTime(dt);
  return utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0;
}

bool DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

namespace {

// The folder mode after mkdir (which the umask narrows), keeping the setgid
// bit that a setgid parent passes on: an installed store's folders keep
// their group for whatever is made in them.
void SetFolderMode(const std::string& path) {
  struct stat st {};
  const mode_t setgid = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & S_ISGID) : 0;
  ::chmod(path.c_str(), kDirMode | setgid);
}

}  // namespace

bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  if (DirectoryExists(path)) return true;
  std::string parent = DirName(path);
  if (parent != path && !DirectoryExists(parent) && !ForceDirectories(parent)) return false;
  if (::mkdir(path.c_str(), kDirMode) == 0) {
    SetFolderMode(path);
    return true;
  }
  return errno == EEXIST && DirectoryExists(path);
}

bool CreateDirectoryExclusive(const std::string& path) {
  std::string dir = DirName(path), name = BaseName(path);
  if (DIR* d = opendir(dir.c_str())) {
    bool clash = false;
    while (dirent* e = readdir(d)) {
      if (SameText(e->d_name, name)) {
        clash = true;
        break;
      }
    }
    closedir(d);
    if (clash) {
      errno = EEXIST;
      return false;
    }
  }
  if (::mkdir(path.c_str(), kDirMode) != 0) return false;
  SetFolderMode(path);
  return true;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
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
    if (clash) {
      errno = EEXIST;
      return false;
    }
  }
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// ---- Listings ------------------------------------------------------------------

namespace {

template <class Fn>
void ForEachEntry(const std::string& dir, Fn fn) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  int dfd = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (IsDotOrDotDot(e->d_name) || IsStagingName(e->d_name)) continue;
    struct stat st {};
    if (fstatat(dfd, e->d_name, &st, 0) != 0) continue;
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
  if (depth > 64) return;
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

bool DeleteAt(int parentFd, const char* name, int depth) {
  if (depth > 64) return false;
  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = readdir(d)) {
    if (IsDotOrDotDot(e->d_name)) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(e->d_name, S_ISDIR(st.st_mode));
  }
  bool ok = true;
  for (auto& [n, isDir] : entries) {
    ok = isDir ? DeleteAt(dirfd(d), n.c_str(), depth + 1) : unlinkat(dirfd(d), n.c_str(), 0) == 0;
    if (!ok) break;
  }
  closedir(d);
  return ok && unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}

}  // namespace

TreeMeasure MeasureTree(const std::string& dir) {
  TreeMeasure m;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) MeasureAt(fd, m, 0);
  return m;
}

bool DeleteTree(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string parent = DirName(dir), name = BaseName(dir);
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return false;
  bool ok = DeleteAt(pfd, name.c_str(), 0);
  ::close(pfd);
  return ok;
}

// ---- Unread mark -----------------------------------------------------------------

bool IsUnread(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && (st.st_mode & kUnreadBit) != 0;
}

bool SetUnread(const std::string& path, bool unread) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  mode_t want = unread ? (mode | kUnreadBit) : (mode & ~static_cast<mode_t>(kUnreadBit));
  return want == mode || ::chmod(path.c_str(), want) == 0;
}

}  // namespace qv::store
