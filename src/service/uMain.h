// The service host: the five server components, their state model (what the
// tray icon shows: menu flags, images and the three-line hint), and the
// loopback control channel through which the console queries and switches
// the SMTP receiver, the POP3 server and the gateway.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/uNetwork.h"

namespace qv::service {

// A component of the service that can be switched on and off.
class TServerComponent {
 public:
  using ActiveChange = std::function<void(TServerComponent* sender, bool active)>;

  explicit TServerComponent(std::string name) : name_(std::move(name)) {}
  virtual ~TServerComponent() = default;

  const std::string& Name() const { return name_; }
  bool Active() const { return active_.load(); }

  // Switches the component; raises OnActiveChange when the state changed.
  // A component that cannot start (a port taken) stays off.
  void SetActive(bool on);

  void SetOnActiveChange(ActiveChange fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    onActiveChange_ = std::move(fn);
  }

 protected:
  virtual bool DoStart() = 0;  // true when running afterwards
  virtual void DoStop() = 0;

 private:
  std::string name_;
  std::atomic<bool> active_{false};
  std::mutex mutex_;  // serialises switching
  ActiveChange onActiveChange_;
};

// What the tray icon shows, kept without any GUI.
struct TTrayState {
  // SMTP, POP3, gateway
  std::array<bool, 3> startEnabled{true, true, true};
  std::array<bool, 3> stopEnabled{false, false, false};
  std::array<int, 3> image{0, 0, 0};
  std::string hint;  // three lines separated by CR LF
};

enum class TComponentId { Smtp = 0, Pop3 = 1, Gateway = 2, UserCollector = 3, DomainCollector = 4 };

// The control channel's own limits: any local user may connect, so neither
// the number of connections nor their life is open-ended.
struct TControlLimits {
  int maxConnections = 16;  // further ones are closed without a reply
  int idleSeconds = 60;     // a connection silent this long is closed
};

class TMailService {
 public:
  // Takes the five components (any may be null while not built); the control
  // channel starts listening at once on controlAddress:controlPort.
  TMailService(std::array<std::unique_ptr<TServerComponent>, 5> components,
               std::string controlAddress = "127.0.0.1", int controlPort = 6721, TControlLimits limits = {});
  ~TMailService();

  bool ControlChannelListening() const { return control_.Active(); }
  int ControlPort() const { return control_.BoundPort(); }
  const std::string& ControlError() const { return control_.ErrorText(); }

  // Service start and stop, in the fixed orders. `collectUsers` /
  // `collectDomains` are the collectors' enabling settings.
  void Start(bool collectDomains, bool collectUsers);
  void Stop();

  TServerComponent* Component(TComponentId id) const { return components_[static_cast<int>(id)].get(); }

  TTrayState Tray() const;

  // Who may switch components over the control channel: root and the
  // service's own user. Queries stay open to everybody on the host.
  void SetTrustedUid(long uid) { trustedUid_ = uid; }

  // Called with the new state after every change (the systemd status line).
  void SetOnStateChange(std::function<void(const TTrayState&)> fn);

  // The answer to one control command (nullopt: no reply).
  std::optional<int> Command(int command, bool mayControl);

 private:
  void OnActiveChange(TServerComponent* sender, bool active);
  void ServeControl(net::TSocketStream& s);

  std::array<std::unique_ptr<TServerComponent>, 5> components_;
  net::TTcpServer control_{"control"};
  mutable std::mutex stateMutex_;
  TTrayState tray_;
  std::function<void(const TTrayState&)> onStateChange_;
  long trustedUid_ = -1;
  TControlLimits limits_;
};

// The three-line hint for the given states.
std::string TrayHint(bool smtp, bool pop3, bool gateway);

}  // namespace qv::service
