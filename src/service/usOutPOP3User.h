// The per-user external POP3 collector (TOutPOP3Server): for every account
// that has an OutPOP3List.ini in its directory (Domains/<domain>/Users/<user>),
// a worker fetches the mailbox of each entry and files every message into that
// account (IUser.DeliverMail). Enabled by AllowUserOutPOP3 (read when the
// collector is created); a pass every UserOutPOP3Interval seconds with at most
// UserOutPOP3MaxConnectionNum workers, each step waiting at most
// UserOutPOP3ConnectionTimeout seconds. The pass machinery is described in
// usOutPOP3Collector.h.
#pragma once

#include <string>
#include <vector>

#include "service/usOutPOP3Collector.h"

namespace qv::service {

class TOutPOP3Server : public TOutPOP3Collector {
 public:
  TOutPOP3Server() : TOutPOP3Server(TOptions{}) {}
  explicit TOutPOP3Server(TOptions options);

  // The accounts a pass lists: "user@domain" for every account directory
  // that holds OutPOP3List.ini.
  static std::vector<std::string> ListAccounts();

  // Runs the worker of one account on the calling thread (tests).
  static void FetchAccount(const std::string& address, const TSettings& settings,
                           int pop3Port = TPop3Client::kDefaultPort);
};

}  // namespace qv::service
