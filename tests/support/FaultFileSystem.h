// A file system for tests that fails the N-th call of one kind (open, write,
// fsync, rename ...) with a chosen errno, and otherwise makes the real calls.
// Installed for a scope with TFaultScope; the store then sees the failure
// exactly where a full disk, an I/O error or a permission change would hit.
#pragma once

#include <cerrno>
#include <mutex>

#include "store/uStore.h"

namespace qv::test {

class TFaultFileSystem : public store::IFileSystem {
 public:
  enum Op { kOpen, kRead, kWrite, kSync, kClose, kRename, kUnlink, kMkdir, kChmod, kTimes, kLink, kOpCount };
  static constexpr const char* kOpNames[kOpCount] = {"open",   "read",   "write", "fsync", "close", "rename",
                                                     "unlink", "mkdir",  "chmod", "times", "link"};

  // Fails the n-th call (from 1) of `op` from now on with `err`; n = 0 never.
  void FailAt(Op op, int n, int err) {
    std::lock_guard<std::mutex> lock(m_);
    op_ = op;
    n_ = n;
    err_ = err;
    seen_ = 0;
    fired_ = false;
  }
  bool fired() const {
    std::lock_guard<std::mutex> lock(m_);
    return fired_;
  }

  int OpenBeneath(int dirFd, const char* rel, int flags, unsigned mode) override {
    if (Hit(kOpen)) return -1;
    return IFileSystem::OpenBeneath(dirFd, rel, flags, mode);
  }
  long Read(int fd, void* buf, std::size_t n) override { return Hit(kRead) ? -1 : IFileSystem::Read(fd, buf, n); }
  long Write(int fd, const void* buf, std::size_t n) override {
    return Hit(kWrite) ? -1 : IFileSystem::Write(fd, buf, n);
  }
  int Sync(int fd) override { return Hit(kSync) ? -1 : IFileSystem::Sync(fd); }
  int SyncAll(int fd) override { return Hit(kSync) ? -1 : IFileSystem::SyncAll(fd); }
  int Close(int fd) override {
    // The descriptor is gone either way, as with a real close that fails.
    const int r = IFileSystem::Close(fd);
    return Hit(kClose) ? -1 : r;
  }
  int RenameAt(int fromDir, const char* from, int toDir, const char* to, bool noReplace) override {
    return Hit(kRename) ? -1 : IFileSystem::RenameAt(fromDir, from, toDir, to, noReplace);
  }
  int LinkAt(int fromDir, const char* from, int toDir, const char* to) override {
    return Hit(kLink) ? -1 : IFileSystem::LinkAt(fromDir, from, toDir, to);
  }
  int UnlinkAt(int dirFd, const char* name, bool directory) override {
    return Hit(kUnlink) ? -1 : IFileSystem::UnlinkAt(dirFd, name, directory);
  }
  int MkdirAt(int dirFd, const char* name, unsigned mode) override {
    return Hit(kMkdir) ? -1 : IFileSystem::MkdirAt(dirFd, name, mode);
  }
  int ChmodFd(int fd, unsigned mode) override { return Hit(kChmod) ? -1 : IFileSystem::ChmodFd(fd, mode); }
  int SetTimesFd(int fd, const struct timespec* times) override {
    return Hit(kTimes) ? -1 : IFileSystem::SetTimesFd(fd, times);
  }

 private:
  bool Hit(Op op) {
    std::lock_guard<std::mutex> lock(m_);
    if (op != op_ || n_ <= 0 || fired_) return false;
    if (++seen_ != n_) return false;
    fired_ = true;
    errno = err_;
    return true;
  }

  mutable std::mutex m_;
  Op op_ = kOpen;
  int n_ = 0;
  int err_ = EIO;
  int seen_ = 0;
  bool fired_ = false;
};

// Installs a file system for the scope's life.
class TFaultScope {
 public:
  explicit TFaultScope(store::IFileSystem& fs) { store::SetFileSystemForTesting(&fs); }
  ~TFaultScope() { store::SetFileSystemForTesting(nullptr); }
  TFaultScope(const TFaultScope&) = delete;
  TFaultScope& operator=(const TFaultScope&) = delete;
};

}  // namespace qv::test
