/*
 * Connects to the service's control port on the local address, writes encoded commands and turns
 * received bytes into reply signals. Received data collects in buffer_; whole frames are cut from
 * its front, and a partial frame waits for the next read.
 */
#include "console/uControlChannel.h"

#include <QHostAddress>
#include <string_view>
#include <vector>

namespace qv::console {

TControlChannel::TControlChannel(int port, QObject* parent) : QObject(parent), port_(port) {
  connect(&socket_, &QTcpSocket::readyRead, this, &TControlChannel::ReadReplies);
  connect(&socket_, &QTcpSocket::connected, this, &TControlChannel::connected);
  // A partial frame left by a dropped connection must not prefix the next connection's replies.
  connect(&socket_, &QTcpSocket::disconnected, this, [this] { buffer_.clear(); });
}

void TControlChannel::Open() {
  if (socket_.state() != QAbstractSocket::UnconnectedState) return;
  buffer_.clear();
  socket_.connectToHost(QHostAddress(QString::fromLatin1(control::kAddress)), static_cast<quint16>(port_));
}

void TControlChannel::Close() {
  socket_.abort();
  buffer_.clear();
}

bool TControlChannel::Send(std::int32_t command) {
  if (!IsConnected()) return false;
  const auto frame = control::Encode(command);
  // True only when write accepted the whole frame; a short or failed write gives false.
  return socket_.write(frame.data(), static_cast<qint64>(frame.size())) == static_cast<qint64>(frame.size());
}

void TControlChannel::ReadReplies() {
  buffer_.append(socket_.readAll());
  // Take every whole frame out first: a slot may close the channel.
  std::vector<std::int32_t> values;
  qsizetype used = 0;
  while (buffer_.size() - used >= static_cast<qsizetype>(control::kFrameSize)) {
    values.push_back(control::Decode(std::string_view(buffer_.constData() + used, control::kFrameSize)));
    used += static_cast<qsizetype>(control::kFrameSize);
  }
  // All consumed frames are removed in one step; a trailing partial frame stays for the next read.
  buffer_.remove(0, used);
  for (std::int32_t v : values) emit reply(v);
}

}  // namespace qv::console
