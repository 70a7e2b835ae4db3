// Delivery helpers shared by the Server, Domain, Alias and User objects.
#pragma once

#include <cstdint>
#include <string>

#include "automation/Object.h"

namespace qv {

class TMessage;

// A copy of `m` for one recipient: the envelope fields, Source and the system
// mark; `keepAuth` also copies SMTP_AuthPassed. The copy has a new id unless
// `sameId`.
TRef<TMessage> CopyForDelivery(const TMessage& m, bool keepAuth, bool sameId);

// Expands the alias `alias` of `domain` to its enabled members (IAlias.DeliverMail).
bool DeliverToAlias(const std::string& domain, const std::string& alias, const TRef<TMessage>& message,
                    bool noFilter, std::int32_t forwardCount, std::int32_t& errNo, std::string& errMsg);

}  // namespace qv
