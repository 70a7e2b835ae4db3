// How messages reach the Server object. The Server object and the delivery
// engine sit above this layer (they use messages), so a message that passes
// itself on goes through the object model, late-bound, as any client would.
#pragma once

#include <cstdint>
#include <string>

#include "automation/Object.h"

namespace qv {

class TMessage;

// A fresh Server object with its settings loaded (IServer.GetInfo).
TRef<TAutoObject> LoadedServer();

// IServer.DeliverMail on `server`: the Ret result, with ErrNo and ErrMsg.
bool ServerDeliverMail(TAutoObject& server, const std::string& recipientList, const TRef<TMessage>& message,
                       bool noFilter, std::int32_t forwardCount, std::int32_t& errNo, std::string& errMsg);

}  // namespace qv
