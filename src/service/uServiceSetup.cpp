#include "service/uServiceSetup.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "automation/Automation.h"
#include "service/usOutPOP3Domain.h"
#include "service/usOutPOP3User.h"
#include "service/usPOP3Server.h"
#include "service/usSMTPGateway.h"
#include "service/usSMTPServer.h"
#include "store/uProcess.h"
#include "store/uStore.h"
#include "core/ucServer.h"

namespace qv::service {

namespace {

constexpr const char* kUnitName = "QuorvexService";
constexpr const char* kUnitPath = "/etc/systemd/system/QuorvexService.service";
constexpr const char* kServiceUser = "quorvex";

std::string ProgramPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool Run(std::vector<std::string> argv) {
  int code = -1;
  return RunAndWait(argv, &code) && code == 0;
}

}  // namespace

TServiceHost CreateServiceHost() {
  TServiceHost host;
  TRef<TServer> server = MakeRef<TServer>();
  server->GetInfo();
  host.collectDomains = server->get_AllowDomainOutPOP3();
  host.collectUsers = server->get_AllowUserOutPOP3();
  std::array<std::unique_ptr<TServerComponent>, 5> components;
  components[static_cast<int>(TComponentId::Smtp)] = std::make_unique<TSmtpServer>();
  components[static_cast<int>(TComponentId::Pop3)] = std::make_unique<TPop3Server>();
  components[static_cast<int>(TComponentId::Gateway)] = std::make_unique<TSmtpGateway>();
  components[static_cast<int>(TComponentId::UserCollector)] = std::make_unique<TOutPOP3Server>();
  components[static_cast<int>(TComponentId::DomainCollector)] = std::make_unique<TOutPOP3DomainServer>();
  host.service = std::make_unique<TMailService>(std::move(components));
  return host;
}

std::vector<std::string> DescribeListeners(const TServiceHost& host) {
  std::vector<std::string> out;
  auto describe = [&](TComponentId id, const char* what) {
    TServerComponent* c = host.service->Component(id);
    if (!c) return;
    std::string line = std::string(what) + ": ";
    if (!c->Active()) {
      line += "NOT running";
    } else if (auto* smtp = dynamic_cast<TSmtpServer*>(c)) {
      line += "listening on " + smtp->BindAddress() + ":" + std::to_string(smtp->BoundPort());
    } else if (auto* pop3 = dynamic_cast<TPop3Server*>(c)) {
      line += "listening on " + pop3->BindAddress() + ":" + std::to_string(pop3->BoundPort());
    } else {
      line += "running";
    }
    out.push_back(line);
  };
  describe(TComponentId::Smtp, "SMTP receiver");
  describe(TComponentId::Pop3, "POP3 server");
  describe(TComponentId::Gateway, "outbound gateway");
  describe(TComponentId::DomainCollector, "domain POP3 collector");
  describe(TComponentId::UserCollector, "user POP3 collector");
  return out;
}

std::string UnitText(const std::string& programPath, const std::string& storeRoot, const std::string& user) {
  return "[Unit]\n"
         "Description=Quorvex\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + programPath + " --service\n"
         "WorkingDirectory=" + storeRoot + "\n"
         "User=" + user + "\n"
         "Group=" + user + "\n"
         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
         "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
         "NoNewPrivileges=yes\n"
         "PrivateTmp=yes\n"
         "ProtectSystem=full\n"
         "ReadWritePaths=" + storeRoot + "\n"
         "Restart=on-failure\n"
         "TimeoutStopSec=30\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool InstallUnit() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "qvservice --install must run as root\n");
    return false;
  }
  const std::string program = ProgramPath();
  const std::string root = store::Root();
  if (!getpwnam(kServiceUser) &&
      !Run({"useradd", "--system", "--no-create-home", "--home-dir", root, "--shell", "/usr/sbin/nologin",
            kServiceUser})) {
    std::fprintf(stderr, "could not create the service user %s\n", kServiceUser);
    return false;
  }
  // The service user owns the store's data; the programs stay root's.
  for (const char* entry : {"Domains", "Queue", "log", "AntiVirusTemp", ".staging"}) {
    if (store::IoResult r = store::ForceDirectories(root + "/" + entry); !r) {
      std::fprintf(stderr, "%s\n", r.Text().c_str());
      return false;
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    std::string name = e.path().filename().string();
    if (name == "qvservice" || name == "qvconsole" || name.rfind("libquorvex", 0) == 0) continue;
    Run({"chown", "-R", std::string(kServiceUser) + ":" + kServiceUser, e.path().string()});
  }
  Run({"chgrp", kServiceUser, root});
  Run({"chmod", "g+rwx", root});
  FILE* f = std::fopen(kUnitPath, "w");
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", kUnitPath);
    return false;
  }
  std::string unit = UnitText(program, root, kServiceUser);
  std::fwrite(unit.data(), 1, unit.size(), f);
  std::fclose(f);
  bool ok = Run({"systemctl", "daemon-reload"}) && Run({"systemctl", "enable", kUnitName});
  std::printf("%s %s (%s)\n", kUnitPath, ok ? "installed and enabled" : "written; systemctl is not available",
              program.c_str());
  return true;
}

bool UninstallUnit() {
  Run({"systemctl", "disable", "--now", kUnitName});
  bool removed = std::remove(kUnitPath) == 0;
  Run({"systemctl", "daemon-reload"});
  std::printf("%s %s\n", kUnitPath, removed ? "removed" : "was not installed");
  return true;
}

}  // namespace qv::service
