#include "service/uServiceSetup.h"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
      if (smtp->SubmissionBoundPort())
        line += ", submission on " + smtp->SubmissionBindAddress() + ":" + std::to_string(smtp->SubmissionBoundPort());
      if (smtp->SmtpsBoundPort())
        line += ", implicit TLS on " + smtp->SmtpsBindAddress() + ":" + std::to_string(smtp->SmtpsBoundPort());
    } else if (auto* pop3 = dynamic_cast<TPop3Server*>(c)) {
      line += "listening on " + pop3->BindAddress() + ":" + std::to_string(pop3->BoundPort());
      if (pop3->TlsBoundPort())
        line += ", implicit TLS on " + pop3->TlsBindAddress() + ":" + std::to_string(pop3->TlsBoundPort());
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

std::string MissingListeners(const TServiceHost& host) {
  std::string out;
  for (auto [id, what] : {std::pair{TComponentId::Smtp, "SMTP receiver"}, std::pair{TComponentId::Pop3, "POP3 server"}}) {
    TServerComponent* c = host.service->Component(id);
    if (!c || c->Active()) continue;
    std::string where;
    if (auto* smtp = dynamic_cast<TSmtpServer*>(c)) where = smtp->BindAddress() + ":" + std::to_string(smtp->Port());
    if (auto* pop3 = dynamic_cast<TPop3Server*>(c)) where = pop3->BindAddress() + ":" + std::to_string(pop3->Port());
    if (!out.empty()) out += ", ";
    out += std::string(what) + " " + where;
  }
  return out;
}

namespace {

// A path as a systemd unit reads it: '%' starts a specifier.
std::string UnitPath(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

// A path as one quoted word (ExecStart, ReadWritePaths): a blank inside
// does not split it.
std::string UnitWord(const std::string& path) {
  std::string out = "\"";
  for (char c : UnitPath(path)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Paths a unit cannot carry: line breaks and other control characters.
bool UnitSafe(const std::string& path) {
  for (char c : path)
    if (static_cast<unsigned char>(c) < 32 || c == 127) return false;
  return !path.empty();
}

}  // namespace

std::uint64_t DescriptorsNeeded(const TListenerCaps& caps) {
  constexpr std::uint64_t kRoom = 1024;  // store files, logs, listeners, gateway, collectors
  std::uint64_t n = kRoom;
  for (int smtp : {caps.smtp, caps.submission, caps.smtps}) {
    if (smtp <= 0) return 0;
    n += static_cast<std::uint64_t>(smtp);
  }
  for (int pop3 : {caps.pop3, caps.pop3s}) {
    if (pop3 <= 0) return 0;
    n += 2 * static_cast<std::uint64_t>(pop3);
  }
  return n;
}

TDescriptorLimit RaiseDescriptorLimit() {
  TDescriptorLimit out;
  out.needed = DescriptorsNeeded(LoadServiceLimits().listeners);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return out;
  // No process opens more than the kernel's nr_open, whatever the limits say.
  rlim_t ceiling = 1 << 20;
  if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) == 1 && v > 0) ceiling = static_cast<rlim_t>(v);
    std::fclose(f);
  }
  const rlim_t want = std::min(out.needed == 0 ? rl.rlim_max : static_cast<rlim_t>(out.needed), ceiling);
  if (want > rl.rlim_max && rl.rlim_max != RLIM_INFINITY) {
    rlimit raised{want, want};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;  // allowed to (CAP_SYS_RESOURCE)
  }
  if (rl.rlim_cur < want) {
    rlimit raised{std::min(want, rl.rlim_max), rl.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  out.soft = rl.rlim_cur;
  return out;
}

std::string UnitText(const std::string& programPath, const std::string& storeRoot, const std::string& user) {
  // WorkingDirectory takes the rest of the line as one path and does not
  // remove quotes: it is written plain (only '%' escaped).
  return "[Unit]\n"
         "Description=Quorvex\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + UnitWord(programPath) + " --service\n"
         "WorkingDirectory=" + UnitPath(storeRoot) + "\n"
         "User=" + user + "\n"
         "Group=" + user + "\n"
         "UMask=0007\n"
         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
         "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
         "NoNewPrivileges=yes\n"
         "PrivateTmp=yes\n"
         "ProtectSystem=full\n"
         "ReadWritePaths=" + UnitWord(storeRoot) + "\n"
         // Room for the listener caps (1000 connections each by default, the
         // gateway and collectors) and the files each connection opens; the
         // service raises its soft limit to what the caps need, up to this.
         "LimitNOFILE=65536\n"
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
  if (!UnitSafe(program) || !UnitSafe(root)) {
    std::fprintf(stderr, "the store path cannot be used in a systemd unit (control characters)\n");
    return false;
  }
  // The service's user and group. Files that root's tools (qvsetup) make in
  // the store stay usable by the service: every store folder belongs to the
  // group and is setgid, so whatever is made in it inherits the group, and
  // every program runs with umask 007.
  if (!getgrnam(kServiceUser) && !Run({"groupadd", "--system", kServiceUser})) {
    std::fprintf(stderr, "could not create the service group %s\n", kServiceUser);
    return false;
  }
  if (!getpwnam(kServiceUser) &&
      !Run({"useradd", "--system", "--gid", kServiceUser, "--no-create-home", "--home-dir", root, "--shell",
            "/usr/sbin/nologin", kServiceUser})) {
    std::fprintf(stderr, "could not create the service user %s\n", kServiceUser);
    return false;
  }
  for (const char* entry : {"Domains", "Queue", "log", "AntiVirusTemp", ".staging"}) {
    if (store::IoResult r = store::ForceDirectories(root + "/" + entry); !r) {
      std::fprintf(stderr, "%s\n", r.Text().c_str());
      return false;
    }
  }
  PrepareStoreModes(root, kServiceUser, kServiceUser);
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

bool IsProgramFile(const std::string& name) {
  return name == "qvservice" || name == "qvsetup" || name == "qvconsole" || name == "qvweb" ||
         name.rfind("libquorvex", 0) == 0;
}

bool PrepareStoreModes(const std::string& root, const std::string& user, const std::string& group) {
  const struct passwd* pw = getpwnam(user.c_str());
  const struct group* gr = getgrnam(group.c_str());
  if (!pw || !gr) return false;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = gr->gr_gid;
  bool ok = true;
  // The root folder: root's, the group's to write in (settings files live
  // there), setgid.
  ok = ::lchown(root.c_str(), 0, gid) == 0 && ok;
  ok = ::chmod(root.c_str(), 02770) == 0 && ok;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const std::string name = e.path().filename().string();
    const std::string path = e.path().string();
    if (e.is_symlink(ec)) continue;
    if (IsProgramFile(name)) {
      // Programs stay root's and are not writable by the service's group.
      ok = ::lchown(path.c_str(), 0, 0) == 0 && ok;
      ok = ::chmod(path.c_str(), e.is_directory(ec) ? 0755 : (::access(path.c_str(), X_OK) == 0 ? 0755 : 0644)) == 0 && ok;
      continue;
    }
    auto fix = [&](const fs::path& p, bool dir) {
      const std::string s = p.string();
      ok = ::lchown(s.c_str(), uid, gid) == 0 && ok;
      if (dir) {
        ok = ::chmod(s.c_str(), 02770) == 0 && ok;
      } else {
        // Keep the owner-execute bit: it is a message's unread mark.
        struct stat st {};
        const mode_t exec = ::lstat(s.c_str(), &st) == 0 ? (st.st_mode & S_IXUSR) : 0;
        ok = ::chmod(s.c_str(), 0660 | exec) == 0 && ok;
      }
    };
    const bool dir = e.is_directory(ec);
    fix(e.path(), dir);
    if (!dir) continue;
    for (auto it = fs::recursive_directory_iterator(e.path(), fs::directory_options::none, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_symlink(ec)) continue;
      fix(it->path(), it->is_directory(ec));
    }
  }
  return ok;
}

bool UninstallUnit() {
  Run({"systemctl", "disable", "--now", kUnitName});
  bool removed = std::remove(kUnitPath) == 0;
  Run({"systemctl", "daemon-reload"});
  std::printf("%s %s\n", kUnitPath, removed ? "removed" : "was not installed");
  return true;
}

}  // namespace qv::service
