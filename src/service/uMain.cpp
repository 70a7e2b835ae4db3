/*
 * Hosts the mail service's five switchable components and keeps the tray state in step with them.
 * TServerComponent::SetActive switches a component under its own mutex and then reports the change
 * to TMailService::OnActiveChange. That handler rebuilds the tray flags and hint under stateMutex_
 * and passes a copy to the state-change callback. The control channel reads fixed-size frames,
 * decodes each through Command, and answers with the switched component's state.
 */
#include "service/uMain.h"

#include "service/uControlProtocol.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "store/ucLog.h"

namespace qv::service {

// Repeating the current state returns early with no notification. A failed DoStart leaves the
// component off and also sends none.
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
    // The callback is copied under the lock and called after it is released, so a handler can
    // reach this component again without deadlocking on mutex_.
    notify = onActiveChange_;
  }
  if (changed && notify) notify(this, on);
}

std::string TrayHint(bool smtp, bool pop3, bool gateway) {
  return std::string(smtp ? "SMTP服务已启动" : "SMTP服务已停止") + "\r\n" +
         (pop3 ? "POP3服务已启动" : "POP3服务已停止") + "\r\n" + (gateway ? "SMTP网关已启动" : "SMTP网关已停止");
}

TMailService::TMailService(std::array<std::unique_ptr<TServerComponent>, 5> components,
                           std::string controlAddress, int controlPort, TControlLimits limits)
    : components_(std::move(components)), limits_(limits) {
  tray_.hint = TrayHint(false, false, false);
  for (auto& c : components_)
    if (c) c->SetOnActiveChange([this](TServerComponent* s, bool a) { OnActiveChange(s, a); });
  // A listen failure is only logged: the service still runs, and ControlChannelListening reports
  // false.
  if (!control_.Start(controlAddress, controlPort, [this](net::TSocketStream& s) { ServeControl(s); },
                      limits_.maxConnections)) {
    TinternalLog().Write({}, "控制通道无法监听 " + controlAddress + ":" + std::to_string(controlPort) + ": " +
                                 control_.ErrorText());
  }
}

TMailService::~TMailService() {
  // The control channel stops first, so no command can switch a component while Stop runs.
  control_.Stop(1000);
  // Off in the stop order before the components go.
  Stop();
  // Clearing the callbacks stops the components, destroyed after this body, from calling back into
  // this object.
  for (auto& c : components_)
    if (c) c->SetOnActiveChange(nullptr);
}

void TMailService::Start(bool collectDomains, bool collectUsers) {
  // The collectors start after the three servers, and only when their settings enable them.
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
    // Only slots 0 to 2 (SMTP, POP3, gateway) have tray flags. A collector's change only rebuilds
    // the hint. For example, POP3 going on sets slot 1 to start disabled, stop enabled and image
    // 1.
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
  const std::optional<control::TDecodedCommand> c = control::DecodeCommand(command);
  if (!c) return std::nullopt;
  // Queries are open to any peer; switching needs mayControl.
  if (c->action != control::TAction::Query && !mayControl) return std::nullopt;
  static constexpr TComponentId kComponents[] = {TComponentId::Smtp, TComponentId::Pop3, TComponentId::Gateway};
  TServerComponent* component = Component(kComponents[static_cast<int>(c->target)]);
  if (component && c->action == control::TAction::On) component->SetActive(true);
  if (component && c->action == control::TAction::Off) component->SetActive(false);
  // The reply carries the state after any switch. A missing component is reported as off.
  return control::Reply(c->target, component && component->Active());
}

void TMailService::ServeControl(net::TSocketStream& s) {
  // A silent connection is closed; the console connects again when it needs to.
  const int idleMs = limits_.idleSeconds > 0 ? limits_.idleSeconds * 1000 : 0;
  s.SetTimeout(idleMs);
  long peer = net::LoopbackPeerUid(s);
  // Root, or the trusted uid once it has been set. A lookup result of -1 never matches, because
  // trustedUid_ must be at least zero.
  bool mayControl = peer == 0 || (trustedUid_ >= 0 && peer == trustedUid_);
  std::string raw;
  for (;;) {
    // A whole command within the idle time, not a byte now and then.
    if (idleMs > 0) s.SetDeadline(net::TClock::now() + std::chrono::milliseconds(idleMs));
    if (s.ReadExact(control::kFrameSize, raw) != net::IoStatus::Ok) break;
    // The write that follows is then limited only by the idle timeout, not by the expired frame
    // deadline.
    s.ClearDeadline();
    std::optional<int> reply = Command(control::Decode(raw), mayControl);
    // An undecodable or refused command gets no reply, but the connection stays open.
    if (!reply) continue;
    const auto out = control::Encode(*reply);
    if (!s.Write(std::string_view(out.data(), out.size()))) break;
  }
}

}  // namespace qv::service
