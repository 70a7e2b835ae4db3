// The console's end of the service's control channel: a TCP connection to
// 127.0.0.1 that carries 32-bit little-endian commands and replies (the
// shared protocol header). Replies are buffered, so several in one read and
// one split across reads both arrive whole. Connection errors are ignored:
// the socket falls back to unconnected and the next Open connects again.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QTcpSocket>

#include <cstdint>

#include "service/uControlProtocol.h"

namespace qv::console {

class TControlChannel : public QObject {
  Q_OBJECT
 public:
  explicit TControlChannel(int port = control::kPort, QObject* parent = nullptr);

  // Starts connecting unless connected or connecting.
  void Open();
  void Close();
  bool IsConnected() const { return socket_.state() == QAbstractSocket::ConnectedState; }
  // Sends one command; false while not connected.
  bool Send(std::int32_t command);
  int Port() const { return port_; }

 signals:
  void connected();
  void reply(std::int32_t value);

 private:
  void ReadReplies();

  int port_;
  QTcpSocket socket_;
  QByteArray buffer_;
};

}  // namespace qv::console
