// The client side of a fuzzed dialogue: connects to a listener on loopback,
// sends the input while reading whatever comes back, half-closes, and reads
// until the server closes. A server that neither answers nor closes within
// the time given is a fault (a hang) and stops the process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "service/uNetwork.h"

namespace qv::fuzz {

inline std::string RunDialogue(const std::string& server, int port, const std::string& client,
                               std::string_view input, int limitMs = 20000) {
  auto stream = net::Connect(server, port, 3000, client);
  if (!stream) {
    std::fprintf(stderr, "cannot connect to %s:%d\n", server.c_str(), port);
    std::abort();
  }
  const int fd = stream->fd();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string replies;
  std::size_t sent = 0;
  bool writeOpen = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    if (writeOpen && sent == input.size()) {
      shutdown(fd, SHUT_WR);
      writeOpen = false;
    }
    pollfd pfd{fd, static_cast<short>(POLLIN | (writeOpen ? POLLOUT : 0)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "the server neither closed nor answered within %d ms\n", limitMs);
      std::abort();
    }
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) replies.append(buf, static_cast<std::size_t>(n));
    }
    if (writeOpen && (pfd.revents & POLLOUT)) {
      const ssize_t n = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) writeOpen = false;  // closed by the server
    }
  }
  return replies;
}

// Waits until `count()` is 0 (the server released the connection).
template <class Count>
void WaitIdle(Count count, int limitMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (count() > 0) {
    if (std::chrono::steady_clock::now() > end) {
      std::fprintf(stderr, "a connection was not released within %d ms\n", limitMs);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace qv::fuzz
