// The mail service's inbound SMTP receiver.
//
// Mail clients and other mail servers hand mail over here. The receiver
// decides per connection (admission: connection limit, banned addresses, the
// host's own addresses), per sender (MAIL FROM) and per recipient (RCPT TO:
// the relay decision) whether to take the mail, checks AUTH LOGIN
// credentials against the accounts of the store, and hands every accepted
// message with its recipient list to delivery. It never writes the store
// itself (apart from the login stamps of an account that authenticates).
//
// Every connection runs on a thread of its own with a Server snapshot loaded
// once when it connects: settings and access lists as stored at that moment,
// never reloaded per command. Domains and accounts asked about by RCPT are
// loaded once per connection as well.
//
// The listening address, port and message size limit are read from the store
// (Quorvex.ini) when the receiver is constructed; a change to them takes
// effect when the process restarts.
//
// Secure connections: EHLO offers STARTTLS (SmtpServerStartTls) and, once the
// password would travel safely (after TLS, or before it as PlainTextLogin
// allows, by default from loopback clients), AUTH PLAIN LOGIN. Two more
// listeners take mail submission (RFC 6409, port 587, STARTTLS) and the same
// with implicit TLS (RFC 8314, port 465): there AUTH must come before MAIL
// and an authenticated user may relay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/uMain.h"
#include "service/uNetwork.h"
#include "store/ucLog.h"

namespace qv {
class TServer;
}

namespace qv::service {

// A message the receiver has taken, as it goes to delivery.
struct TAcceptedMessage {
  // The "Received:" line followed by the received lines, every line ending
  // CR LF; the bytes of the message are never converted. The receiver puts
  // the text in `sourceFile` (a staged file, `sourceSize` bytes from
  // `sourceOffset` on, removed after delivery) and leaves `source` empty;
  // Source() gives the text either way. The first `sourceOffset` bytes of the
  // file are `fileHead`: the lines a message file of this message begins with,
  // so one delivery can make the file itself its message file.
  std::string source;
  std::string sourceFile;
  std::int64_t sourceSize = 0;
  std::int64_t sourceOffset = 0;
  std::string fileHead;
  std::string Source() const;
  std::string mailFrom;  // the envelope sender as accepted (may be empty)
  std::string senderIP;
  std::string helo;
  std::vector<std::string> recipients;  // in the order accepted
  std::string recipientList;            // each recipient followed by CR LF
  bool authenticated = false;           // the connection passed AUTH LOGIN
};

// The outcome of delivery: ok, or a result code and text for the client.
struct TDeliveryResult {
  bool ok = false;
  std::int32_t errNo = 551;
  std::string errMsg;
};

// The one seam between the receiver and delivery. `server` is the
// connection's own Server snapshot. An exception thrown here means the mail
// was not stored: the client is answered 451 and keeps its recipients.
using TDeliverFunction =
    std::function<TDeliveryResult(TServer& server, const TAcceptedMessage& message)>;

// Delivery through the library's delivery engine (IServer.DeliverMail).
TDeliveryResult DeliverToServer(TServer& server, const TAcceptedMessage& message);

struct TSmtpOptions {
  // Where accepted mail goes; empty: DeliverToServer.
  TDeliverFunction deliver;
  // The host's own addresses (a client connecting from one of them while the
  // receiver listens on every address is turned away). Unset: the addresses
  // the host name resolves to, without the loopback address 127.0.0.1.
  std::optional<std::vector<std::string>> ownAddresses;
  // Connections each listener serves at once; further ones are turned away at
  // accept. Unset: the listener settings in Quorvex.ini
  // (SMTPListenerMaxConnections, ...; 1000 each by default).
  std::optional<int> maxConnections;
};

class TSmtpServer : public TServerComponent {
 public:
  // Reads the listening address, port and size limit from the store; the
  // receiver is not active.
  explicit TSmtpServer(TSmtpOptions options = {});
  ~TSmtpServer() override;

  const std::string& BindAddress() const { return bindAddress_; }
  int Port() const { return port_; }
  // The port actually listened on while active (useful with port 0).
  int BoundPort() const { return listener_.BoundPort(); }
  // The submission (587) and implicit-TLS (465) listeners: the port bound
  // while each listens, 0 when it is off or could not listen.
  int SubmissionBoundPort() const { return submissionListener_.Active() ? submissionListener_.BoundPort() : 0; }
  int SmtpsBoundPort() const { return smtpsListener_.Active() ? smtpsListener_.BoundPort() : 0; }
  const std::string& SubmissionBindAddress() const { return submissionBind_; }
  const std::string& SmtpsBindAddress() const { return smtpsBind_; }
  std::int64_t MessageMaxSize() const { return messageMaxSize_; }
  // Connections admitted to the dialogue and not yet closed.
  int ConnectionCount() const;
  // The connections each listener serves at once (<= 0: no limit).
  int ListenerMaxConnections(int kind) const;

  struct TShared;  // what the connection threads share with the receiver

 protected:
  bool DoStart() override;
  void DoStop() override;

 private:
  TSmtpOptions options_;
  std::string bindAddress_;
  int port_ = 25;
  std::int64_t messageMaxSize_ = 0;
  std::shared_ptr<TShared> shared_;
  // The two extra listeners; a failure to open one is logged and leaves the
  // others running.
  void StartExtraListener(net::TTcpServer& listener, const std::string& bind, int port, int kind, const char* what);
  bool submissionEnabled_ = true, smtpsEnabled_ = true;
  std::string submissionBind_, smtpsBind_;
  int submissionPort_ = 587, smtpsPort_ = 465;

  TinternalLog log_;
  net::TTcpServer listener_{"SMTP"};
  net::TTcpServer submissionListener_{"SMTP submission"};
  net::TTcpServer smtpsListener_{"SMTPS"};
};

}  // namespace qv::service
