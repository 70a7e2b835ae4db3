// The outbound gateway in-process: queue files relayed per second to
// postfix's smtp-sink (as the master relay) with 20 sessions, 5 KB messages;
// and the cost of one tick that lists a Queue of 100 000 files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/uNetwork.h"
#include "service/usSMTPGateway.h"
#include "store/uCommon.h"
#include "store/uDateTime.h"
#include "store/uStore.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr const char* kSinkHost = "127.0.9.250";
constexpr int kSinkPort = 2625;

void PutFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string MakeRoot(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  std::string root = mkdtemp(tmpl.data());
  qv::store::SetRootForTesting(root);
  fs::create_directories(fs::path(root) / "Queue");
  fs::create_directories(fs::path(root) / "log");
  return root;
}

std::string Message() {
  std::string msg = "From: a@bench.test\r\nTo: u@remote.test\r\nSubject: bench\r\n\r\n";
  while (msg.size() < 5 * 1024) msg += "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ .,;\r\n";
  return msg;
}

struct Sink {
  pid_t pid = -1;
  Sink() {
    std::vector<std::string> argv = {"smtp-sink", "-u", "nobody", std::string(kSinkHost) + ":" + std::to_string(kSinkPort),
                                     "256"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnp(&pid, "smtp-sink", nullptr, nullptr, args.data(), environ);
    for (int i = 0; i < 250 && !qv::net::Connect(kSinkHost, kSinkPort, 200); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Sink() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

void BM_GatewayRelayToSmtpSink(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const int files = 2000;
  std::string root = MakeRoot("qvbench-gate");
  PutFile(fs::path(root) / "Quorvex.ini",
          "UseSystemDNS=False\r\nGateway_ForwardToMasterSMTP=True\r\nGateway_MasterSMTPServerIPAddress=" +
              std::string(kSinkHost) + "\r\nGateway_MasterSMTPServerPort=" + std::to_string(kSinkPort) +
              "\r\nGateway_MaxSessionsNum=" + std::to_string(sessions) + "\r\n");
  Sink sink;
  const std::string msg = Message();
  qv::service::TSmtpGateway gateway(qv::service::TSmtpGateway::TOptions{.pollIntervalMs = 60000});
  gateway.SetActive(true);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < files; ++i) {
      qv::TQueueFile q;
      q.from = "a@bench.test";
      // Formatted, not concatenated: g++ 12 at -O3 reports a false -Wrestrict
      // for `"u" + std::to_string(i) + ...` (GCC bug 105329).
      char to[48];
      std::snprintf(to, sizeof to, "u%d@remote.test", i);
      q.to = to;
      q.start = qv::Now();
      q.message = msg;
      if (!qv::WriteQueueFile(qv::NewMessageId(), q)) {
        state.SkipWithError("queue file not written");
        return;
      }
    }
    state.ResumeTiming();
    gateway.Tick();  // the first tick; ending deliveries start the rest
    while (!qv::store::ListFiles(qv::store::Path({"Queue"})).empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  gateway.SetActive(false);
  state.SetItemsProcessed(state.iterations() * files);
  state.counters["msg_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * files),
                                                   benchmark::Counter::kIsRate);
  fs::remove_all(root);
}
BENCHMARK(BM_GatewayRelayToSmtpSink)->Arg(20)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One tick with an empty pending list over 100 000 queue files: the listing
// with times, the in-progress check and the sort. One delivery starts (to a
// closed port, so it ends at once and is not part of the measure).
void BM_GatewayQueueScan100k(benchmark::State& state) {
  std::string root = MakeRoot("qvbench-gatescan");
  PutFile(fs::path(root) / "Quorvex.ini",
          "UseSystemDNS=False\r\nGateway_ForwardToMasterSMTP=True\r\nGateway_MasterSMTPServerIPAddress=127.0.9.251\r\n"
          "Gateway_MasterSMTPServerPort=1\r\nGateway_MaxSessionsNum=1\r\n");
  qv::TQueueFile q;
  q.from = "a@bench.test";
  q.to = "u@remote.test";
  q.start = qv::Now();
  q.message = "Subject: s\r\n\r\nbody\r\n";
  const std::string text = qv::ComposeQueueFile(q);
  for (int i = 0; i < 100000; ++i) PutFile(fs::path(root) / "Queue" / qv::NewMessageId(), text);
  for (auto _ : state) {
    qv::service::TSmtpGateway gateway;
    gateway.Tick();
    state.PauseTiming();
    gateway.StopAllThreads();
    state.ResumeTiming();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_GatewayQueueScan100k)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
