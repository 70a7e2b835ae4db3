// Assembling the service program: its five components in a host, a
// description of what came up, and the systemd unit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/uMain.h"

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

// The systemd unit "QuorvexService": least privilege (a system user
// "quorvex" owning the store, only CAP_NET_BIND_SERVICE), Type=notify.
bool InstallUnit();
bool UninstallUnit();
std::string UnitText(const std::string& programPath, const std::string& storeRoot, const std::string& user);

}  // namespace qv::service
