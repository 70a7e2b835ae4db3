// qvservice: the mail service program.
//
//   qvservice --debug       run in the foreground (Ctrl-C or SIGTERM stops it)
//   qvservice --service     run under systemd (Type=notify); used by the unit
//   qvservice --install     install and enable the systemd unit QuorvexService
//   qvservice --uninstall   stop, disable and remove the unit
//   qvservice --reinstall   both, in that order
//   qvservice --version     the version and compile date
//
// SIGHUP reloads the TLS certificate files.
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/uMain.h"
#include "service/uPidFile.h"
#include "service/uServiceSetup.h"
#include "service/uTls.h"
#include "store/uFunction.h"
#include "store/uStore.h"
#include "store/ucLog.h"

namespace {

using namespace qv;
using namespace qv::service;

void PrintVersion() {
  std::printf("Quorvex 邮件服务\n版本 : %s\n最后编译日期: %s\n", VersionText().c_str(),
              FormatDateTime(CompileDateTime()).c_str());
}

void Usage() {
  std::fprintf(stderr,
               "usage: qvservice --debug | --service | --install | --uninstall | --reinstall | --version\n");
}

// One status line for systemd and the log: the tray hint on one line.
std::string StatusLine(const TTrayState& t) {
  std::string s = t.hint;
  for (std::size_t p; (p = s.find("\r\n")) != std::string::npos;) s.replace(p, 2, "; ");
  return s;
}

// glibc keeps a cache of freed blocks per thread for as long as the thread
// lives, and the service runs a thread per connection: with thousands of idle
// connections those caches (and the holes they pin in the heap) were most of
// the service's memory. The cache can only be switched off before a program
// starts, so the service starts itself once more with it off (same process,
// same arguments). When that fails it runs on as it is.
void StartWithoutThreadCaches(char** argv) {
  constexpr char kSetting[] = "glibc.malloc.tcache_count=0";
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::strstr(tunables, "glibc.malloc.tcache_count")) return;
  std::string value = tunables && *tunables ? std::string(tunables) + ":" + kSetting : std::string(kSetting);
  if (setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
}

int Run(bool underSystemd) {
  // The service's work is throughput work: its threads run as batch threads
  // (every thread started later inherits this). A batch thread that is woken
  // (by a client's next command, a finished flush) waits for the next turn
  // of the scheduler instead of preempting the thread that woke it, so a
  // reply and the wake-up it causes no longer cost a switch each way. An
  // idle machine sees no difference; on a busy one a reply may wait up to a
  // scheduler slice longer.
  const sched_param batch{};
  if (sched_setscheduler(0, SCHED_BATCH, &batch) != 0)
    std::fprintf(stderr, "qvservice: batch scheduling not set: %s\n", std::strerror(errno));
  // Signals are taken by sigwait on this thread; every thread started later
  // inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  TinternalLog log;
  std::printf("Quorvex %s, store %s\n", VersionText().c_str(), store::Root().c_str());
  // One service per store; the console follows it through this file.
  if (HoldPidFile(store::Root() + "/" + kPidFileName) == -2) {
    std::fprintf(stderr, "qvservice: another service runs on this store\n");
    return 1;
  }
  // Room for every connection the listeners may take.
  const TDescriptorLimit fds = RaiseDescriptorLimit();
  if (fds.needed != 0 && !fds.enough()) {
    log.Write({}, "文件描述符上限 " + std::to_string(fds.soft) + " 低于连接上限所需的 " + std::to_string(fds.needed));
    std::fprintf(stderr, "qvservice: descriptor limit %llu is below the %llu the connection caps need\n",
                 static_cast<unsigned long long>(fds.soft), static_cast<unsigned long long>(fds.needed));
  }
  // Writes that a crash interrupted left only staged files behind: drop them.
  if (int stale = store::RemoveStaleStagingFiles())
    log.Write({}, "删除了 " + std::to_string(stale) + " 个未完成的暂存文件");

  TServiceHost host = CreateServiceHost();
  TMailService& service = *host.service;
  service.SetTrustedUid(static_cast<long>(getuid()));
  service.SetOnStateChange([&](const TTrayState& t) {
    std::string line = StatusLine(t);
    log.Write({}, "服务状态: " + line);
    if (underSystemd) sd_notifyf(0, "STATUS=%s", line.c_str());
  });

  if (service.ControlChannelListening())
    std::printf("control channel: 127.0.0.1:%d\n", service.ControlPort());
  else
    std::printf("control channel: NOT listening (%s)\n", service.ControlError().c_str());

  service.Start(host.collectDomains, host.collectUsers);
  for (const auto& line : DescribeListeners(host)) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  // Ready only with every listener bound: a service that listens on nothing
  // ends with an error, so systemd's restart applies and the failure shows.
  const std::string missing = MissingListeners(host);
  if (!missing.empty()) {
    log.Write({}, "服务无法启动: " + missing + " 无法监听");
    std::fprintf(stderr, "cannot listen: %s\n", missing.c_str());
    if (underSystemd) sd_notifyf(0, "STATUS=cannot listen: %s", missing.c_str());
    service.Stop();
    return 1;
  }
  if (underSystemd) sd_notify(0, "READY=1");

  int sig = 0;
  for (;;) {
    sigwait(&stopSignals, &sig);
    if (sig != SIGHUP) break;
    const bool reloaded = qv::tls::ReloadServerContext();
    std::printf("SIGHUP: certificate %s\n", reloaded ? "reloaded" : "NOT reloaded (see the log)");
    std::fflush(stdout);
  }
  std::printf("stopping (%s)\n", strsignal(sig));
  std::fflush(stdout);
  if (underSystemd) sd_notify(0, "STOPPING=1");
  service.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Files made by the service stay usable by root's tools and the other way
  // round (the store's folders pass on their group); nothing for others.
  umask(007);
  if (argc != 2) {
    Usage();
    return 2;
  }
  std::string arg = argv[1];
  if (arg == "--version") {
    PrintVersion();
    return 0;
  }
  if (arg == "--debug" || arg == "--service") StartWithoutThreadCaches(argv);
  if (arg == "--debug") return Run(false);
  if (arg == "--service") return Run(true);
  if (arg == "--install") return qv::service::InstallUnit() ? 0 : 1;
  if (arg == "--uninstall") return qv::service::UninstallUnit() ? 0 : 1;
  if (arg == "--reinstall") {
    qv::service::UninstallUnit();
    return qv::service::InstallUnit() ? 0 : 1;
  }
  Usage();
  return 2;
}
