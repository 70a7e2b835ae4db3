// The POP3 server of the mail service: mail clients log in to a local account
// and download and delete the messages of its Inbox.
//
// At login the connection takes a snapshot of the Inbox (identifiers and
// sizes); STAT, LIST, UIDL, RETR, TOP, DELE and RSET work on that snapshot and
// the messages marked with DELE leave the store only at QUIT. Every store
// access goes through the library's Server, Domain and User objects, which
// each connection creates on its own thread and releases when it ends.
//
// The listener address and port come from the store's Server object, read once
// when the server is created; a change takes effect when the service restarts.
// Each listener serves at most POP3ListenerMaxConnections (POP3S:
// POP3SListenerMaxConnections; 1000 by default, see uServiceLimits) connections
// at once; POP3MaxConnectionNum (> 0) caps them lower. A connection over the cap
// is logged, told so (plain port) and closed. POP3ServiceTimeout (seconds,
// > 0) is the idle timeout after which a silent client is disconnected.
//
// Secure connections: CAPA lists what is offered; STLS (POP3ServerStls) puts
// TLS under a connection before login, and a second listener (POP3S: on/off,
// address, port 995) speaks TLS from the first byte. USER and PASS are taken
// before TLS only as PlainTextLogin allows (by default from loopback clients).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "service/uMain.h"
#include "service/uNetwork.h"

namespace qv::service {

class TPop3Server : public TServerComponent {
 public:
  // The listener cap when Quorvex.ini sets none.
  static constexpr int kMaxConnections = 1000;
  // How long switching off waits for connection threads.
  static constexpr int kStopWaitMs = 5000;

  // Values that replace the stored settings (for tests and benchmarks).
  struct TOverrides {
    std::optional<std::string> bindAddress = {};
    std::optional<int> port = {};
    std::optional<int> maxConnections = {};      // POP3MaxConnectionNum; <= 0: only the listener cap
    std::optional<int> idleTimeoutSeconds = {};  // <= 0: no idle timeout
    std::optional<int> tlsPort = {};             // the implicit-TLS listener's port
  };

  // Loads the listener settings from the store's Server object.
  TPop3Server();
  explicit TPop3Server(const TOverrides& overrides);
  ~TPop3Server() override;

  const std::string& BindAddress() const { return bindAddress_; }
  int Port() const { return port_; }
  // The plain and the POP3S listener's cap (<= 0: no limit).
  int MaxConnections() const;
  int TlsMaxConnections() const;
  int IdleTimeoutSeconds() const;
  // The port actually bound while active (useful when the port setting is 0).
  int BoundPort() const { return listener_.BoundPort(); }
  // The implicit-TLS listener (POP3S): its address and port, and the port
  // bound while it listens (0 when it is off or could not listen).
  const std::string& TlsBindAddress() const { return tlsBindAddress_; }
  int TlsPort() const { return tlsPort_; }
  int TlsBoundPort() const { return tlsListener_.Active() ? tlsListener_.BoundPort() : 0; }
  // Live connections (greeted and not yet released).
  int ConnectionCount() const;

  // The locked-mailbox set (full addresses, without regard to case): a mailbox
  // in it refuses POP3 logins even with the right password.
  void LockMailbox(const std::string& address);
  void UnlockMailbox(const std::string& address);
  bool IsMailboxLocked(const std::string& address) const;

  // What connection threads share with the server; it outlives the server
  // object while a late thread still finishes.
  struct TState;

 protected:
  bool DoStart() override;
  void DoStop() override;

 private:
  void StartTlsListener();

  std::string bindAddress_;
  int port_ = 110;
  bool tlsEnabled_ = true;
  std::string tlsBindAddress_;
  int tlsPort_ = 995;
  std::shared_ptr<TState> state_;
  net::TTcpServer listener_{"pop3"};
  net::TTcpServer tlsListener_{"pop3s"};
};

}  // namespace qv::service
