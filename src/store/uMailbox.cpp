#include "store/uMailbox.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::store {

namespace {

constexpr const char* kRecordName = "MailboxSize";
constexpr const char* kIndexPrefix = "MessageIndex-";
constexpr const char* kIndexMagic = "QVINDEX 2\n";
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

// The last line of the record and of the indexes: '#', the body's check sum
// in 16 hex digits, a line end (18 bytes).
std::string SumLine(std::string_view body) {
  char sum[32];
  std::snprintf(sum, sizeof sum, "#%016" PRIx64 "\n", Fnv1a(body));
  return sum;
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

// The stamp FolderStamp would take now, without reading `Mail` while it is
// the one `recorded` saw: the same inode and modification time mean no entry
// of it was added, removed or renamed since, so its folders are the recorded
// ones and each is looked at by name. Anything else reads `Mail` again.
std::string CurrentStamp(const std::string& mailDir, std::string_view recorded) {
  if (recorded.empty() || recorded == "-\n") return FolderStamp(mailDir);
  struct stat self {};
  if (::lstat(mailDir.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return FolderStamp(mailDir);
  std::string out;
  out.reserve(recorded.size());
  AppendStamp(out, self, ".");
  if (recorded.substr(0, out.size()) != out) return FolderStamp(mailDir);
  std::string path = mailDir + "/";
  const std::size_t base = path.size();
  for (std::size_t p = out.size(); p < recorded.size();) {
    const std::size_t end = recorded.find('\n', p);
    if (end == std::string_view::npos) return FolderStamp(mailDir);
    const std::string_view line = recorded.substr(p, end - p);
    const std::size_t s1 = line.find(' ');
    const std::size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos || s2 + 1 >= line.size()) return FolderStamp(mailDir);
    const std::string_view name = line.substr(s2 + 1);
    path.resize(base);
    path += name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FolderStamp(mailDir);
    AppendStamp(out, st, name);
    p = end + 1;
  }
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
  return body + SumLine(body);
}

// Reads the record: false when it is empty, torn or damaged.
bool Parse(const std::string& text, MailboxTotals& t, std::string& stamp) {
  if (text.size() < 19 || text.back() != '\n') return false;
  const std::size_t sumAt = text.rfind('#', text.size() - 1);
  if (sumAt == std::string::npos || text.size() - sumAt != 18 || (sumAt > 0 && text[sumAt - 1] != '\n'))
    return false;
  const std::string_view body(text.data(), sumAt);
  if (text.compare(sumAt, std::string::npos, SumLine(body)) != 0) return false;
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

namespace {

// The turns of this process's threads on each mailbox (by record path). The
// file's lock alone made them retry with pauses of the store's lock while
// another thread held it: concurrent deliveries to one mailbox slept in
// turns of 2 ms. The table is never destroyed (used by objects at exit).
struct TTurnSlot {
  std::timed_mutex mutex;
  std::atomic<std::thread::id> owner{};
  int users = 0;  // under TTurns::mutex
};

struct TTurns {
  std::mutex mutex;
  std::unordered_map<std::string, TTurnSlot> slots;
};

TTurns& Turns() {
  static TTurns* turns = new TTurns;
  return *turns;
}

// As long as the store's lock retries (kLockAttempts pauses of 2 ms).
constexpr auto kTurnWait = std::chrono::milliseconds(1000);

void LeaveSlot(const std::string& key) {
  TTurns& turns = Turns();
  std::lock_guard<std::mutex> lock(turns.mutex);
  auto it = turns.slots.find(key);
  if (it != turns.slots.end() && --it->second.users == 0) turns.slots.erase(it);
}

}  // namespace

bool TMailboxLock::TTurn::Take(const std::string& key) {
  TTurns& turns = Turns();
  TTurnSlot* slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(turns.mutex);
    slot = &turns.slots[key];
    ++slot->users;
  }
  // A thread that holds the mailbox already would wait for itself: it does
  // not get a second lock (as a second flock of its own would not).
  if (slot->owner.load() == std::this_thread::get_id() || !slot->mutex.try_lock_for(kTurnWait)) {
    LeaveSlot(key);
    return false;
  }
  slot->owner.store(std::this_thread::get_id());
  slot_ = slot;
  key_ = key;
  return true;
}

TMailboxLock::TTurn::~TTurn() {
  if (!slot_) return;
  auto* slot = static_cast<TTurnSlot*>(slot_);
  slot->owner.store(std::thread::id());
  slot->mutex.unlock();
  LeaveSlot(key_);
}

TMailboxLock::TMailboxLock(std::string mailDir) : mailDir_(std::move(mailDir)) {
  if (!turn_.Take(MailboxRecordPath(mailDir_))) return;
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
  recordBytes_ = static_cast<std::int64_t>(st.st_size);
  std::string text;
  if (st.st_size > 0 && static_cast<std::size_t>(st.st_size) < kMaxRecord) {
    text.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::pread(fd_.get(), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  std::string recorded;
  const bool parsed = Parse(text, totals_, recorded);
  if (parsed) stamp_ = CurrentStamp(mailDir_, recorded);
  valid_ = parsed && stamp_ == recorded;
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
  added_ = true;
  if (!valid_) return;  // measured when saved
  ++totals_.files;
  totals_.bytes += bytes;
}

void TMailboxLock::Removed(std::int64_t bytes) {
  dirty_ = true;
  removed_ = true;
  if (!valid_) return;
  totals_.files = std::max<std::int64_t>(0, totals_.files - 1);
  totals_.bytes = std::max<std::int64_t>(0, totals_.bytes - bytes);
}

void TMailboxLock::DropIndexes() const {
  // Bookkeeping: the real system calls, like the record's.
  const int fd = OpenBookkeepingFile(mailDir_, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  const std::string account = ParentOf(mailDir_);
  while (dirent* e = readdir(d))
    if (!IsSkipped(e->d_name) && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN))
      static_cast<void>(::unlink((account + "/" + kIndexPrefix + e->d_name).c_str()));
  closedir(d);
}

void TMailboxLock::Save() {
  if (Locked() && added_ && removed_) DropIndexes();
  added_ = removed_ = false;
  if (!Locked() || (!dirty_ && valid_)) return;
  // The stamp is taken before a measure: a change made meanwhile by a writer
  // without the lock makes the next reader measure again.
  stamp_ = CurrentStamp(mailDir_, stamp_);
  const std::string& stamp = stamp_;
  if (!valid_) {
    MailboxTotals m;
    if (!Measure(mailDir_, m)) {
      static_cast<void>(::ftruncate(fd_.get(), 0));  // not known: the next reader measures
      recordBytes_ = 0;
      dirty_ = false;
      return;
    }
    totals_ = m;
    valid_ = true;
  }
  const std::string text = Compose(totals_, stamp);
  // Cut only a record that shrank: a truncation to the same length still
  // waits for the page to finish any writeback, under the mailbox's lock.
  if (::pwrite(fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      (static_cast<std::int64_t>(text.size()) < recordBytes_ &&
       ::ftruncate(fd_.get(), static_cast<off_t>(text.size())) != 0)) {
    static_cast<void>(::ftruncate(fd_.get(), 0));
    recordBytes_ = 0;
  } else {
    recordBytes_ = static_cast<std::int64_t>(text.size());
  }
  dirty_ = false;
}

namespace {

// The record read without its lock, taken only when it is whole and matches
// the folders as they are now. Writers change a folder first and then, still
// under the lock, write the totals with the new stamp: a record that matches
// the folders holds their totals, one older than the folders does not match,
// and one read while it is written fails its check sum. False: not taken.
bool ReadCurrentRecord(const std::string& mailDir, MailboxTotals& t) {
  // Bookkeeping: the real system calls, like the record's writes.
  const int fd = OpenBookkeepingFile(MailboxRecordPath(mailDir), O_RDONLY);
  if (fd < 0) return false;
  char buf[4096];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;  // larger records: under the lock
  const std::string text(buf, static_cast<std::size_t>(n));
  std::string recorded;
  return Parse(text, t, recorded) && CurrentStamp(mailDir, recorded) == recorded;
}

}  // namespace

MailboxTotals MailboxSize(const std::string& mailDir) {
  // A reader needs no lock while the record is current (the quota check of
  // every delivery): the delivery then takes the mailbox's lock only once,
  // to count its new file.
  MailboxTotals current;
  if (ReadCurrentRecord(mailDir, current)) return current;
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

std::string MessageIndexPath(const std::string& mailDir, const std::string& folderDir) {
  const auto slash = folderDir.find_last_of('/');
  return ParentOf(mailDir) + "/" + kIndexPrefix + folderDir.substr(slash == std::string::npos ? 0 : slash + 1);
}

namespace {

struct TIndexed {
  std::string_view name;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::size_t rank = 0;  // where the folder's read gave the file when the index was written
};

// The entries of an index text, sorted by name: false when it is torn,
// damaged or not in order (then nothing is taken from it).
bool ParseIndex(const std::string& text, std::vector<TIndexed>& out) {
  out.clear();
  const std::size_t magic = std::strlen(kIndexMagic);
  if (text.size() < magic + 18 || text.compare(0, magic, kIndexMagic) != 0 || text.back() != '\n') return false;
  const std::size_t sumAt = text.size() - 18;
  if (text[sumAt] != '#' || text[sumAt - 1] != '\n') return false;
  if (text.compare(sumAt, std::string::npos, SumLine(std::string_view(text.data(), sumAt))) != 0) return false;
  std::size_t p = magic;
  while (p < sumAt) {
    const std::size_t nl = text.find('\n', p);
    if (nl == std::string::npos || nl > sumAt) return false;
    TIndexed e;
    const char* s = text.data() + p;
    char* end = nullptr;
    e.ino = std::strtoull(s, &end, 10);
    if (end == s || *end != ' ') return false;
    s = end + 1;
    e.size = std::strtoll(s, &end, 10);
    if (end == s || *end != ' ' || e.size < 0) return false;
    s = end + 1;
    e.rank = static_cast<std::size_t>(std::strtoull(s, &end, 10));
    if (end == s || *end != ' ') return false;
    const std::size_t nameAt = static_cast<std::size_t>(end + 1 - text.data());
    if (nameAt >= nl) return false;
    e.name = std::string_view(text.data() + nameAt, nl - nameAt);
    if (!out.empty() && !(out.back().name < e.name)) return false;
    out.push_back(e);
    p = nl + 1;
  }
  return true;
}

std::string ReadWhole(int fd) {
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return text;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

std::vector<FileEntry> ListMessageSizes(const std::string& mailDir, const std::string& folderDir) {
  std::vector<FileEntry> out;
  if (mailDir.empty() || folderDir.empty()) return out;
  TMailboxLock lock(mailDir);  // no replacing write while the folder and its index are read
  const int dfd = OpenBookkeepingFile(folderDir, O_RDONLY | O_DIRECTORY);
  if (dfd < 0) return out;
  DIR* d = fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return out;
  }
  struct TDirCloser {
    DIR* d;
    ~TDirCloser() { closedir(d); }
  } closer{d};

  const std::string indexPath = MessageIndexPath(mailDir, folderDir);
  TFd index(lock.Locked() ? OpenBookkeepingFile(indexPath, O_RDWR | O_CREAT, kFileMode) : -1);
  const std::string text = index.valid() ? ReadWhole(index.get()) : std::string();
  if (index.valid() && text.empty()) static_cast<void>(::fchmod(index.get(), kFileMode));  // not the umask's
  std::vector<TIndexed> indexed;
  if (!ParseIndex(text, indexed)) indexed.clear();
  // The index in the order the folder was read when it was written: a folder
  // that did not change reads the same way, so each file is checked against
  // one entry, without a lookup by name.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> byRank(indexed.size(), kNone);
  bool inOrder = true;
  for (std::size_t i = 0; i < indexed.size() && inOrder; ++i) {
    if (indexed[i].rank >= byRank.size() || byRank[indexed[i].rank] != kNone) inOrder = false;
    else byRank[indexed[i].rank] = i;
  }

  // The folder as it is: every regular file.
  struct TFound {
    std::string name;
    std::uint64_t ino;
    bool regular;  // known from the read (else to be looked at)
    std::size_t rank;
  };
  std::vector<TFound> found;
  found.reserve(indexed.size());
  while (dirent* e = readdir(d)) {
    if (IsSkipped(e->d_name)) continue;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    const std::size_t k = found.size();
    found.push_back({e->d_name, static_cast<std::uint64_t>(e->d_ino), e->d_type == DT_REG, k});
    if (inOrder) {
      const TIndexed* x = k < byRank.size() ? &indexed[byRank[k]] : nullptr;
      inOrder = x && e->d_type == DT_REG && x->ino == found.back().ino && x->name == found.back().name;
    }
  }

  // The same files (names and inodes) as the index: its order (by name) is
  // the listing, its sizes the sizes.
  if (inOrder && found.size() == indexed.size()) {
    out.resize(indexed.size());
    for (TFound& f : found) {
      FileEntry& entry = out[byRank[f.rank]];
      entry.size = indexed[byRank[f.rank]].size;
      entry.name = std::move(f.name);
    }
    return out;
  }

  // Otherwise the sizes of the files the index knows (same name and inode)
  // come from it, the others from the files, and the index is written anew.
  std::sort(found.begin(), found.end(), [](const TFound& x, const TFound& y) { return x.name < y.name; });
  out.reserve(found.size());
  std::string fresh = kIndexMagic;
  fresh.reserve(text.size() + 4096);
  auto it = indexed.begin();
  for (TFound& f : found) {
    while (it != indexed.end() && it->name < f.name) ++it;
    std::int64_t size = 0;
    std::uint64_t ino = f.ino;
    if (f.regular && it != indexed.end() && it->name == f.name && it->ino == f.ino) {
      size = it->size;
    } else {
      struct stat st {};
      if (::fstatat(dirfd(d), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      size = static_cast<std::int64_t>(st.st_size);
      ino = static_cast<std::uint64_t>(st.st_ino);
    }
    char head[80];
    std::snprintf(head, sizeof head, "%" PRIu64 " %" PRId64 " %zu ", ino, size, f.rank);
    fresh += head;
    fresh += f.name;
    fresh += '\n';
    FileEntry entry;
    entry.name = std::move(f.name);
    entry.size = size;
    out.push_back(std::move(entry));
  }
  if (index.valid()) {
    fresh += SumLine(fresh);
    if (::pwrite(index.get(), fresh.data(), fresh.size(), 0) != static_cast<ssize_t>(fresh.size()) ||
        ::ftruncate(index.get(), static_cast<off_t>(fresh.size())) != 0)
      static_cast<void>(::ftruncate(index.get(), 0));
  }
  return out;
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
