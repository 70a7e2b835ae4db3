// Assembling the service program: its five components in a host, a
// description of what came up, and the systemd unit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/uMain.h"
#include "service/uServiceLimits.h"

namespace qv::service {

struct TServiceHost {
  std::unique_ptr<TMailService> service;
  bool collectDomains = false;  // the collectors' enabling settings
  bool collectUsers = false;
};

// The host with the SMTP receiver, the POP3 server, the gateway and the
// collectors, configured from the store's Server settings.
TServiceHost CreateServiceHost();

// One line per component: what it listens on, or that it is off.
std::vector<std::string> DescribeListeners(const TServiceHost& host);

// The listeners (SMTP receiver, POP3 server) that should be listening and
// are not, comma-separated; empty when all are up.
std::string MissingListeners(const TServiceHost& host);

// Descriptors the service needs for its listener caps (a socket per SMTP
// connection, a socket and a mailbox lock per POP3 one, room for store files,
// the gateway and the collectors), and what it could get.
struct TDescriptorLimit {
  std::uint64_t needed = 0;  // 0: a listener has no cap (as many as allowed)
  std::uint64_t soft = 0;    // RLIMIT_NOFILE's soft limit afterwards
  bool enough() const { return needed != 0 && soft >= needed; }
};
std::uint64_t DescriptorsNeeded(const TListenerCaps& caps);
// Raises the soft limit (and the hard one when the process may) to what the
// caps in Quorvex.ini need, or as far as it goes.
TDescriptorLimit RaiseDescriptorLimit();

// The systemd unit "QuorvexService": least privilege (a system user
// "quorvex" owning the store, only CAP_NET_BIND_SERVICE), Type=notify.
bool InstallUnit();
bool UninstallUnit();
std::string UnitText(const std::string& programPath, const std::string& storeRoot, const std::string& user);

// Ownership and modes of an installed store: the root folder root's and
// `group`'s (02770), every data file and folder `user`'s and the
// group's (folders 02770, files 0660, a message's unread mark kept), the
// programs root's and not writable by the group. False when a step failed.
bool PrepareStoreModes(const std::string& root, const std::string& user, const std::string& group);
bool IsProgramFile(const std::string& name);

}  // namespace qv::service
