// The per-domain external POP3 collector (TOutPOP3DomainServer): for every
// domain that has an OutPOP3List.ini in its directory (Domains/<domain>), a
// worker fetches the mailbox of each entry (typically one that gathers the
// mail of a whole domain elsewhere) and hands every message to the domain
// (IDomain.DeliverMail) for the account named by the user part of the
// message's To header line. Enabled by AllowDomainOutPOP3 (read when the
// collector is created); a pass every DomainOutPOP3Interval seconds with at
// most DomainOutPOP3MaxConnectionNum workers, each step waiting at most
// DomainOutPOP3ConnectionTimeout seconds. The pass machinery is described in
// usOutPOP3Collector.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/usOutPOP3Collector.h"

namespace qv::service {

class TOutPOP3DomainServer : public TOutPOP3Collector {
 public:
  TOutPOP3DomainServer() : TOutPOP3DomainServer(TOptions{}) {}
  explicit TOutPOP3DomainServer(TOptions options);

  // The domains a pass lists: every domain directory.
  static std::vector<std::string> ListDomains();

  // Runs the worker of one domain on the calling thread (tests).
  static void FetchDomain(const std::string& domain, const TSettings& settings,
                          int pop3Port = TPop3Client::kDefaultPort);
};

// The local account a fetched message is meant for: in its header block (up
// to the first empty line), the first line starting with "to:" in any case;
// the rest of it trimmed, the address inside its angle brackets (all of it
// when there are none), and the part before its first at sign. Empty when
// there is no such line, or when the name is not a safe path component.
std::string OutPOP3Recipient(std::string_view message);

}  // namespace qv::service
