// The service's pid file: qvservice.pid in the store root. A running service
// holds an exclusive flock on it for its whole life and keeps its pid in it;
// the lock ends with the process, so a pid is only trusted while its file is
// locked. The console's process backend reads it to follow a service that it
// started (and never signals a pid whose lock is free). Header-only: the
// service and the console both include it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace qv::service {

inline constexpr const char* kPidFileName = "qvservice.pid";

// Takes the lock and writes the pid. Returns the open descriptor (kept open
// until the process ends), -1 when the file cannot be opened, and -2 when
// another process holds the lock (a service already runs on this store).
inline int HoldPidFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return errno == EWOULDBLOCK ? -2 : -1;
  }
  std::string text = std::to_string(static_cast<long>(::getpid())) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The pid of the process that holds the lock on `path`; nullopt when the file
// is missing, unlocked (no process holds it) or holds no valid pid.
inline std::optional<pid_t> LockedPid(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> result;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);  // free: nobody runs
  } else if (errno == EWOULDBLOCK) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) {
      char* end = nullptr;
      long v = std::strtol(buf, &end, 10);
      if (end != buf && v > 1) result = static_cast<pid_t>(v);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace qv::service
