// Delivery helpers shared by the Server, Domain, Alias and User objects.
#pragma once

#include <cstdint>
#include <string>

#include "automation/Object.h"

namespace qv {

class TMessage;

// The lines a message file begins with, before the message: the envelope
// sender (Return-Path) and the address it came from (X-LastHopIP).
std::string MessageFileHead(const std::string& smtpFrom, const std::string& senderIP);

// A copy of `m` for one recipient: the envelope fields, Source and the system
// mark; `keepAuth` also copies SMTP_AuthPassed. The copy has a new id unless
// `sameId`.
TRef<TMessage> CopyForDelivery(const TMessage& m, bool keepAuth, bool sameId);

// Expands the alias `alias` of `domain` to its enabled members (IAlias.DeliverMail).
bool DeliverToAlias(const std::string& domain, const std::string& alias, const TRef<TMessage>& message,
                    bool noFilter, std::int32_t forwardCount, std::int32_t& errNo, std::string& errMsg);

}  // namespace qv
