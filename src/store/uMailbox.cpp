#include "store/uMailbox.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::store {

namespace {

constexpr const char* kRecordName = "MailboxSize";
constexpr std::size_t kMaxRecord = 1 << 20;

std::string ParentOf(const std::string& path) {
  const auto pos = path.find_last_of('/');
  return pos == std::string::npos ? std::string(".") : path.substr(0, pos);
}

bool IsSkipped(const char* n) {
  return (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) || std::strncmp(n, ".qvstage-", 9) == 0;
}

std::uint64_t Fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void AppendStamp(std::string& out, const struct stat& st, std::string_view name) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%" PRIu64 " %" PRId64 ".%09ld ", static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
  out += buf;
  out += name;
  out += '\n';
}

// The stamp of the mailbox's folders: identity and last change of `Mail` and
// of every folder directly in it, sorted by name. "-\n" when there is no Mail.
std::string FolderStamp(const std::string& mailDir) {
  const int fd = OpenBookkeepingFile(mailDir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return "-\n";
  DIR* d = fdopendir(fd);
  if (!d) {
    ::close(fd);
    return "-\n";
  }
  std::string out;
  struct stat self {};
  if (::fstat(dirfd(d), &self) == 0) AppendStamp(out, self, ".");
  std::vector<std::pair<std::string, struct stat>> folders;
  while (dirent* e = readdir(d)) {
    if (IsSkipped(e->d_name)) continue;
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    folders.emplace_back(e->d_name, st);
  }
  closedir(d);
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, st] : folders) AppendStamp(out, st, name);
  return out;
}

// Every regular file below the folder `dfd` (taken over), depth first, without
// following links. False when a folder could not be read: then the totals are
// not known.
bool MeasureAt(int dfd, MailboxTotals& m, int depth) {
  DIR* d = depth <= 64 ? fdopendir(dfd) : nullptr;
  if (!d) {
    ::close(dfd);
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(d)) {
    if (IsSkipped(e->d_name)) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !MeasureAt(sub, m, depth + 1)) ok = false;
    } else if (S_ISREG(st.st_mode)) {
      ++m.files;
      m.bytes += static_cast<std::int64_t>(st.st_size);
    }
  }
  closedir(d);
  return ok;
}

bool Measure(const std::string& mailDir, MailboxTotals& m) {
  m = {};
  const int fd = OpenBookkeepingFile(mailDir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno == ENOENT;  // no mail folder: nothing in it
  return MeasureAt(fd, m, 0);
}

std::string Compose(const MailboxTotals& t, const std::string& stamp) {
  std::string body = std::to_string(t.files) + " " + std::to_string(t.bytes) + "\n" + stamp;
  char sum[32];
  std::snprintf(sum, sizeof sum, "#%016" PRIx64 "\n", Fnv1a(body));
  return body + sum;
}

// Reads the record: false when it is empty, torn or damaged.
bool Parse(const std::string& text, MailboxTotals& t, std::string& stamp) {
  if (text.size() < 19 || text.back() != '\n') return false;
  const std::size_t sumAt = text.rfind('#', text.size() - 1);
  if (sumAt == std::string::npos || text.size() - sumAt != 18 || (sumAt > 0 && text[sumAt - 1] != '\n'))
    return false;
  const std::string_view body(text.data(), sumAt);
  char want[32];
  std::snprintf(want, sizeof want, "#%016" PRIx64 "\n", Fnv1a(body));
  if (text.compare(sumAt, std::string::npos, want) != 0) return false;
  const std::size_t nl = body.find('\n');
  if (nl == std::string_view::npos) return false;
  long long files = -1, bytes = -1;
  char tail = 0;
  const std::string first(body.substr(0, nl));
  if (std::sscanf(first.c_str(), "%lld %lld%c", &files, &bytes, &tail) != 2 || files < 0 || bytes < 0) return false;
  t.files = files;
  t.bytes = bytes;
  stamp.assign(body.substr(nl + 1));
  return true;
}

}  // namespace

std::string MailboxRecordPath(const std::string& mailDir) { return ParentOf(mailDir) + "/" + kRecordName; }

TMailboxLock::TMailboxLock(std::string mailDir) : mailDir_(std::move(mailDir)) {
  TFd fd(OpenBookkeepingFile(MailboxRecordPath(mailDir_), O_RDWR | O_CREAT, kFileMode));
  if (!fd.valid() || !LockWithRetries(fd.get(), LOCK_EX)) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  // A record just created carries the umask's mode: store files are kFileMode.
  if (st.st_size == 0 && (st.st_mode & 07777) != kFileMode) static_cast<void>(::fchmod(fd.get(), kFileMode));
  // A record replaced while we waited for its lock is not the one we hold:
  // count nothing on it (the stamp will catch what we change).
  struct stat now {};
  const std::string path = MailboxRecordPath(mailDir_);
  if (::lstat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) return;
  fd_ = std::move(fd);
  std::string text;
  if (st.st_size > 0 && static_cast<std::size_t>(st.st_size) < kMaxRecord) {
    text.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::pread(fd_.get(), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  std::string stamp;
  valid_ = Parse(text, totals_, stamp) && stamp == FolderStamp(mailDir_);
  wasCurrent_ = valid_;
}

TMailboxLock::~TMailboxLock() {
  try {
    Save();
  } catch (...) {
  }
}

MailboxTotals TMailboxLock::Totals() {
  if (!valid_) {
    MailboxTotals m;
    const bool known = Measure(mailDir_, m);
    totals_ = m;
    if (known && Locked()) {
      valid_ = true;
      dirty_ = true;  // recorded when the lock ends
    }
  }
  return totals_;
}

void TMailboxLock::Added(std::int64_t bytes) {
  dirty_ = true;
  if (!valid_) return;  // measured when saved
  ++totals_.files;
  totals_.bytes += bytes;
}

void TMailboxLock::Removed(std::int64_t bytes) {
  dirty_ = true;
  if (!valid_) return;
  totals_.files = std::max<std::int64_t>(0, totals_.files - 1);
  totals_.bytes = std::max<std::int64_t>(0, totals_.bytes - bytes);
}

void TMailboxLock::Save() {
  if (!Locked() || (!dirty_ && valid_)) return;
  // The stamp is taken before a measure: a change made meanwhile by a writer
  // without the lock makes the next reader measure again.
  const std::string stamp = FolderStamp(mailDir_);
  if (!valid_) {
    MailboxTotals m;
    if (!Measure(mailDir_, m)) {
      static_cast<void>(::ftruncate(fd_.get(), 0));  // not known: the next reader measures
      dirty_ = false;
      return;
    }
    totals_ = m;
    valid_ = true;
  }
  const std::string text = Compose(totals_, stamp);
  if (::pwrite(fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::ftruncate(fd_.get(), static_cast<off_t>(text.size())) != 0)
    static_cast<void>(::ftruncate(fd_.get(), 0));
  dirty_ = false;
}

MailboxTotals MailboxSize(const std::string& mailDir) {
  TMailboxLock lock(mailDir);
  if (lock.Locked()) return lock.Totals();
  MailboxTotals m;
  static_cast<void>(Measure(mailDir, m));
  return m;
}

bool MailboxRecordCurrent(const std::string& mailDir) {
  TMailboxLock lock(mailDir);
  return lock.WasCurrent();
}

IoResult DeleteMessageFile(const std::string& mailDir, const std::string& path) {
  TMailboxLock lock(mailDir);
  struct stat st {};
  const std::int64_t size = ::lstat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  IoResult r = DeleteFile(path);
  if (r) lock.Removed(size);
  return r;
}

IoResult MoveMessageFile(const std::string& mailDir, const std::string& from, const std::string& to) {
  TMailboxLock lock(mailDir);
  IoResult r = RenameNoReplace(from, to);
  lock.Touched();
  return r;
}

}  // namespace qv::store
