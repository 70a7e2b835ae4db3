#include "store/uTextCache.h"

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <sys/stat.h>

#include "store/uEncoding.h"
#include "store/uFileIdentity.h"

namespace qv::store {

namespace {

constexpr std::size_t kMaxEntries = 4096;
constexpr std::size_t kMaxBytes = 256 * 1024;  // larger files are read each time

struct TEntry {
  TFileIdentity id;
  std::shared_ptr<const std::string> text;
};

struct TCache {
  std::mutex mutex;
  std::unordered_map<std::string, TEntry> entries;
};

// Never destroyed: objects that read settings from their destructors at exit
// still find it.
TCache& Cache() {
  static TCache* cache = new TCache;
  return *cache;
}

long long Ns(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

// The last lstat Resolve made on this thread (see NoteResolvedPath).
constexpr long long kResolvedFreshNs = 1'000'000;

struct TResolved {
  bool valid = false;
  bool exists = false;
  long long at = 0;  // CLOCK_MONOTONIC ns
  std::string path;
  struct stat st {};
};

// A plain pointer, freed by a guard when the thread ends: settings read from
// destructors at exit, after the thread's own objects are gone, find no slot
// and stat as usual.
thread_local TResolved* t_resolved = nullptr;
thread_local bool t_resolvedGone = false;

struct TResolvedOwner {
  ~TResolvedOwner() {
    delete t_resolved;
    t_resolved = nullptr;
    t_resolvedGone = true;
  }
};

thread_local TResolvedOwner t_resolvedOwner;

long long MonotonicNs() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Ns(now);
}

// The lstat of `path`: Resolve's when it is fresh, else a new one. -1 with
// errno as lstat sets it.
int StatForRead(const std::string& path, struct stat& st) {
  if (TResolved* r = t_resolved; r && r->valid) {
    r->valid = false;
    if (r->path == path && MonotonicNs() - r->at < kResolvedFreshNs) {
      if (!r->exists) {
        errno = ENOENT;
        return -1;
      }
      st = r->st;
      return 0;
    }
  }
  return ::lstat(path.c_str(), &st);
}

}  // namespace

bool RecentFolderStat(const std::string& path, struct stat& st) {
  const TResolved* r = t_resolved;
  if (!r || !r->valid || !r->exists || !S_ISDIR(r->st.st_mode) || r->path != path ||
      MonotonicNs() - r->at >= kResolvedFreshNs)
    return false;
  st = r->st;
  return true;
}

void ForgetResolvedPath() {
  if (t_resolved) t_resolved->valid = false;
}

void NoteResolvedPath(const std::string& path, const struct stat* st) {
  if (!t_resolved) {
    if (t_resolvedGone) return;
    static_cast<void>(&t_resolvedOwner);  // frees the slot when the thread ends
    t_resolved = new TResolved;
  }
  TResolved& r = *t_resolved;
  r.valid = true;
  r.exists = st != nullptr;
  if (st) r.st = *st;
  r.path = path;
  r.at = MonotonicNs();
}

ReadStatus ReadStoreText(const std::string& path, std::string& text) {
  text.clear();
  struct stat before {};
  if (StatForRead(path, before) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      ForgetStoreText(path);
      return ReadStatus::Missing;
    }
  } else if (S_ISREG(before.st_mode)) {
    std::lock_guard<std::mutex> lock(Cache().mutex);
    auto it = Cache().entries.find(path);
    if (it != Cache().entries.end() && it->second.id == TFileIdentity::Of(before)) {
      text = *it->second.text;
      return ReadStatus::Ok;
    }
  }
  // Read through the store (its lock, no links), then keep the text when the
  // file stayed the same while it was read and has settled.
  ReadResult r = ReadFileEx(path);
  if (!r.ok()) {
    ForgetStoreText(path);
    return r.status;
  }
  text = GbkToUtf8(r.data);
  struct stat after {};
  if (S_ISREG(before.st_mode) && ::lstat(path.c_str(), &after) == 0 && S_ISREG(after.st_mode) &&
      TFileIdentity::Of(after) == TFileIdentity::Of(before) && r.data.size() <= kMaxBytes &&
      TFileIdentity::Of(after).Settled()) {
    std::lock_guard<std::mutex> lock(Cache().mutex);
    if (Cache().entries.size() >= kMaxEntries) Cache().entries.clear();
    Cache().entries[path] = TEntry{TFileIdentity::Of(after), std::make_shared<const std::string>(text)};
  } else {
    ForgetStoreText(path);
  }
  return ReadStatus::Ok;
}

void ForgetStoreText(const std::string& path) {
  ForgetResolvedPath();  // a change on this thread: the next read stats anew
  std::lock_guard<std::mutex> lock(Cache().mutex);
  Cache().entries.erase(path);
}

void ClearStoreTextCache() {
  std::lock_guard<std::mutex> lock(Cache().mutex);
  Cache().entries.clear();
}

}  // namespace qv::store
