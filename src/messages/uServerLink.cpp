#include "messages/uServerLink.h"

#include <array>

#include "automation/Automation.h"
#include "messages/ucMessage.h"

namespace qv {

TRef<TAutoObject> LoadedServer() {
  TRef<TAutoObject> server = CreateObject("Quorvex.Server");
  Call(*server, "GetInfo");
  return server;
}

bool ServerDeliverMail(TAutoObject& server, const std::string& recipientList, const TRef<TMessage>& message,
                       bool noFilter, std::int32_t forwardCount, std::int32_t& errNo, std::string& errMsg) {
  std::array<TVariant, 6> args{TVariant(recipientList), TVariant(message), TVariant(noFilter),
                               TVariant(forwardCount), TVariant(errNo), TVariant(errMsg)};
  TVariant ret = Invoke(server, "DeliverMail", TMemberKind::Method, args);
  errNo = args[4].AsInt();
  errMsg = args[5].AsString();
  return ret.AsBool();
}

}  // namespace qv
