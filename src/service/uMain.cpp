#include "service/uMain.h"

#include <unistd.h>

#include <cstring>

#include "store/ucLog.h"

namespace qv::service {

void TServerComponent::SetActive(bool on) {
  ActiveChange notify;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on == active_.load()) return;
    if (on) {
      changed = DoStart();
      if (changed) active_ = true;
    } else {
      DoStop();
      active_ = false;
      changed = true;
    }
    notify = onActiveChange_;
  }
  if (changed && notify) notify(this, on);
}

std::string TrayHint(bool smtp, bool pop3, bool gateway) {
  return std::string(smtp ? "SMTP服务已启动" : "SMTP服务已停止") + "\r\n" +
         (pop3 ? "POP3服务已启动" : "POP3服务已停止") + "\r\n" + (gateway ? "SMTP网关已启动" : "SMTP网关已停止");
}

TMailService::TMailService(std::array<std::unique_ptr<TServerComponent>, 5> components,
                           std::string controlAddress, int controlPort)
    : components_(std::move(components)) {
  tray_.hint = TrayHint(false, false, false);
  for (auto& c : components_)
    if (c) c->SetOnActiveChange([this](TServerComponent* s, bool a) { OnActiveChange(s, a); });
  if (!control_.Start(controlAddress, controlPort, [this](net::TSocketStream& s) { ServeControl(s); })) {
    TinternalLog().Write({}, "控制通道无法监听 " + controlAddress + ":" + std::to_string(controlPort) + ": " +
                                 control_.ErrorText());
  }
}

TMailService::~TMailService() {
  control_.Stop(1000);
  // Off in the stop order before the components go.
  Stop();
  for (auto& c : components_)
    if (c) c->SetOnActiveChange(nullptr);
}

void TMailService::Start(bool collectDomains, bool collectUsers) {
  for (TComponentId id : {TComponentId::Smtp, TComponentId::Pop3, TComponentId::Gateway})
    if (auto* c = Component(id)) c->SetActive(true);
  if (collectDomains)
    if (auto* c = Component(TComponentId::DomainCollector)) c->SetActive(true);
  if (collectUsers)
    if (auto* c = Component(TComponentId::UserCollector)) c->SetActive(true);
}

void TMailService::Stop() {
  for (TComponentId id : {TComponentId::Smtp, TComponentId::Pop3, TComponentId::Gateway, TComponentId::UserCollector,
                          TComponentId::DomainCollector})
    if (auto* c = Component(id)) c->SetActive(false);
}

TTrayState TMailService::Tray() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return tray_;
}

void TMailService::SetOnStateChange(std::function<void(const TTrayState&)> fn) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  onStateChange_ = std::move(fn);
}

void TMailService::OnActiveChange(TServerComponent* sender, bool active) {
  TTrayState snapshot;
  std::function<void(const TTrayState&)> notify;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (int i = 0; i < 3; ++i) {
      if (components_[static_cast<size_t>(i)].get() != sender) continue;
      tray_.startEnabled[static_cast<size_t>(i)] = !active;
      tray_.stopEnabled[static_cast<size_t>(i)] = active;
      tray_.image[static_cast<size_t>(i)] = active ? 1 : 0;
    }
    auto on = [&](TComponentId id) {
      auto* c = Component(id);
      return c && c->Active();
    };
    tray_.hint = TrayHint(on(TComponentId::Smtp), on(TComponentId::Pop3), on(TComponentId::Gateway));
    snapshot = tray_;
    notify = onStateChange_;
  }
  if (notify) notify(snapshot);
}

std::optional<int> TMailService::Command(int command, bool mayControl) {
  struct Row {
    TComponentId id;
    int onReply;
  };
  // Commands 1..9 come in threes: query, switch on, switch off.
  if (command < 1 || command > 9) return std::nullopt;
  static const Row rows[] = {{TComponentId::Smtp, 1002}, {TComponentId::Pop3, 1005}, {TComponentId::Gateway, 1008}};
  const Row& row = rows[(command - 1) / 3];
  int action = (command - 1) % 3;  // 0 query, 1 on, 2 off
  if (action != 0 && !mayControl) return std::nullopt;
  TServerComponent* c = Component(row.id);
  if (c && action == 1) c->SetActive(true);
  if (c && action == 2) c->SetActive(false);
  return c && c->Active() ? row.onReply : row.onReply + 1;
}

void TMailService::ServeControl(net::TSocketStream& s) {
  s.SetTimeout(0);  // the console keeps its connection open while it runs
  long peer = net::LoopbackPeerUid(s);
  bool mayControl = peer == 0 || (trustedUid_ >= 0 && peer == trustedUid_);
  std::string raw;
  while (s.ReadExact(4, raw) == net::IoStatus::Ok) {
    uint32_t v = static_cast<uint8_t>(raw[0]) | static_cast<uint8_t>(raw[1]) << 8 |
                 static_cast<uint32_t>(static_cast<uint8_t>(raw[2])) << 16 |
                 static_cast<uint32_t>(static_cast<uint8_t>(raw[3])) << 24;
    int32_t command;
    std::memcpy(&command, &v, sizeof command);
    std::optional<int> reply = Command(command, mayControl);
    if (!reply) continue;
    uint32_t r = static_cast<uint32_t>(*reply);
    char out[4] = {static_cast<char>(r & 0xFF), static_cast<char>((r >> 8) & 0xFF),
                   static_cast<char>((r >> 16) & 0xFF), static_cast<char>((r >> 24) & 0xFF)};
    if (!s.Write(std::string_view(out, 4))) break;
  }
}

}  // namespace qv::service
