// What the store's caches compare to know that a file is the one they read.
//
// A file counts as unchanged while its device, inode, size and modification
// and status-change times (ns) all stay the same. File times move in clock
// ticks, so two changes within one tick could look alike: a cache keeps only
// what changed more than 50 ms ago.
#pragma once

#include <ctime>

#include <sys/stat.h>

namespace qv::store {

struct TFileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  static TFileIdentity Of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const TFileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
  bool operator!=(const TFileIdentity& o) const { return !(*this == o); }
  // Whether both file times lie more than kSettleNs back (what a cache may keep).
  bool Settled() const;
};

inline constexpr long long kSettleNs = 50'000'000;

// Whether the file time `t` lies more than kSettleNs back.
inline bool Settled(const struct timespec& t) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long age = (static_cast<long long>(now.tv_sec) - t.tv_sec) * 1'000'000'000LL + (now.tv_nsec - t.tv_nsec);
  return age > kSettleNs;
}

inline bool TFileIdentity::Settled() const { return store::Settled(mtime) && store::Settled(ctime); }

}  // namespace qv::store
