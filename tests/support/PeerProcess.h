// A real peer program (DNS or SMTP server) run by a test: started with
// posix_spawn, its stdout collected line by line on a reader thread, stopped
// with SIGTERM (then SIGKILL) when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::test {

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Stop(); }

  // Starts argv[0] (searched on PATH); stderr goes to `stderrFile`.
  bool Start(const std::vector<std::string>& argv, const std::string& stderrFile = "/dev/null") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int r = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (r != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return false;
    }
    readFd_ = fds[0];
    reader_ = std::thread([this] { ReadLoop(); });
    return true;
  }

  // Waits until the peer printed a line equal to `line`.
  bool WaitLine(const std::string& line, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string& l : lines_)
        if (l == line) return true;
      return eof_;
    }) && !eof_;
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 300; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    if (reader_.joinable()) reader_.join();
    if (readFd_ >= 0) {
      ::close(readFd_);
      readFd_ = -1;
    }
  }

 private:
  void ReadLoop() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(readFd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      std::lock_guard<std::mutex> lock(mutex_);
      while ((nl = buf.find('\n')) != std::string::npos) {
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// The directory of the test peers' scripts.
inline std::string PeerScript(const std::string& name) { return std::string(QV_TEST_SOURCE_DIR) + "/peers/" + name; }

}  // namespace qv::test
