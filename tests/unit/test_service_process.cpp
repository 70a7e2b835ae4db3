// The mail service as a program: qvsetup prepares a fresh store, qvservice
// --debug serves it, a real SMTP client sends a message and a real POP3
// client fetches it, the control channel answers, and SIGTERM stops it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "automation/Automation.h"
#include "service/uNetwork.h"
#include "store/uStore.h"
#include "support/TempStore.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Capture(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Have(const char* tool) { return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

class ServiceProcessTest : public test::StoreTest {
 protected:
  void SetUp() override {
    // The programs find their store beside themselves: install a copy here.
    const fs::path bin = QV_TEST_TOOLS_DIR;
    for (const char* f : {"qvservice", "qvsetup"}) fs::copy_file(bin / f, fs::path(store.root()) / f);
    for (const auto& e : fs::directory_iterator(bin)) {
      std::string name = e.path().filename().string();
      if (name.rfind("libquorvex.so", 0) == 0) fs::copy(e.path(), fs::path(store.root()) / name, fs::copy_options::copy_symlinks);
    }
    store.put("Quorvex.ini",
              "SmtpServerBindAddress=127.0.0.41\r\nSmtpServerPort=2525\r\n"
              "POP3ServerBindAddress=127.0.0.41\r\nPOP3ServerPort=1110\r\n");
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Starts qvservice --debug and waits for its listener lines.
  std::string StartService() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::string prog = store.root() + "/qvservice";
      execl(prog.c_str(), prog.c_str(), "--debug", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    std::string text;
    char buf[1024];
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (text.find("user POP3 collector") == std::string::npos && text.find("POP3 server:") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(200ms);
    return text;
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

TEST_F(ServiceProcessTest, FirstRunSendFetchControlAndStop) {
  if (!Have("swaks") || !Have("curl")) GTEST_SKIP() << "swaks and curl are installed by the bootstrap script";
  int status = 0;
  std::string setup = Capture(store.root() + "/qvsetup 2>&1", &status);
  ASSERT_EQ(status, 0) << setup;
  EXPECT_NE(setup.find("admin@localhost"), std::string::npos) << setup;
  // A second run changes nothing.
  EXPECT_NE(Capture(store.root() + "/qvsetup 2>&1").find("nothing to set up"), std::string::npos);

  // A random password, printed once; the store keeps only its digest.
  EXPECT_EQ(setup.find("Vantorila7"), std::string::npos) << setup;
  auto printed = [&](const std::string& head) {
    auto at = setup.find(head);
    EXPECT_NE(at, std::string::npos) << setup;
    if (at == std::string::npos) return std::string();
    auto end = setup.find('\n', at);
    return setup.substr(at + head.size(), end - at - head.size());
  };
  const std::string send = printed("send a first message:  ");
  const std::string fetch = printed("fetch it:              ");
  const std::string password = printed("  its password is: ");
  ASSERT_EQ(password.size(), 16u) << setup;
  EXPECT_EQ(ReadFileText(store.root() + "/Domains/localhost/Users/admin/User.ini").find(password), std::string::npos);

  std::string started = StartService();
  EXPECT_NE(started.find("SMTP receiver: listening on 127.0.0.41:2525"), std::string::npos) << started;
  EXPECT_NE(started.find("POP3 server: listening on 127.0.0.41:1110"), std::string::npos) << started;
  // Every thread of the service runs as a batch thread.
  int threads = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
    const pid_t tid = std::stoi(task.path().filename().string());
    EXPECT_EQ(sched_getscheduler(tid), SCHED_BATCH) << "thread " << tid;
    ++threads;
  }
  EXPECT_GT(threads, 1);

  // The printed commands work as printed.
  EXPECT_NE(send.find("--server 127.0.0.41:2525 "), std::string::npos) << send;
  std::string sent = Capture(send + " 2>&1", &status);
  EXPECT_EQ(status, 0) << sent;
  std::string fetched = Capture(fetch + " -s 2>&1", &status);
  EXPECT_EQ(status, 0) << fetched;
  EXPECT_NE(fetched.find("This is a test mailing"), std::string::npos) << fetched;

  // SIGHUP reloads the certificate (the self-signed one made at the start).
  EXPECT_TRUE(fs::exists(store.root() + "/Tls/selfsigned.crt"));
  kill(pid_, SIGHUP);
  std::string hup;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       hup.find("SIGHUP: certificate reloaded") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char b[512];
    ssize_t n = read(out_, b, sizeof b);
    if (n <= 0) break;
    hup.append(b, static_cast<size_t>(n));
  }
  EXPECT_NE(hup.find("SIGHUP: certificate reloaded"), std::string::npos) << hup;

  // The control channel answers the console.
  auto c = net::Connect("127.0.0.1", 6721, 2000);
  if (c) {
    c->SetTimeout(2000);
    std::string r;
    ASSERT_TRUE(c->Write(std::string("\x01\x00\x00\x00", 4)));
    ASSERT_EQ(c->ReadExact(4, r), net::IoStatus::Ok);
    EXPECT_EQ(r, std::string("\xEA\x03\x00\x00", 4));
  }

  kill(pid_, SIGTERM);
  int st = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  pid_t done = 0;
  while ((done = waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(done, pid_) << "the service did not stop on SIGTERM";
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// With a port it is configured for taken, the service does not pretend to
// run: it says what it cannot listen on and ends with an error (so systemd
// restarts it), never reporting ready with nothing listening.
TEST_F(ServiceProcessTest, ATakenPortEndsTheServiceWithAnError) {
  // An address of its own: the other tests of this file listen on 127.0.0.41
  // and may run at the same time.
  store.put("Quorvex.ini",
            "SmtpServerBindAddress=127.0.0.46\r\nSmtpServerPort=2525\r\n"
            "POP3ServerBindAddress=127.0.0.46\r\nPOP3ServerPort=1110\r\n");
  net::TTcpServer squatter("squatter");
  ASSERT_TRUE(squatter.Start("127.0.0.46", 2525, [](net::TSocketStream&) {}));
  std::string out = StartService();
  int st = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((done = waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(done, pid_) << "the service kept running without its SMTP listener\n" << out;
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0);
  EXPECT_NE(out.find("SMTP receiver: NOT running"), std::string::npos) << out;
}

}  // namespace
}  // namespace qv
