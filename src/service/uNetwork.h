// The service's network layer: blocking TCP sockets with poll-based timeouts,
// one thread per connection, a listener with a connection limit and a
// registry of live connections that can be stopped cleanly from any thread.
// Shared by the SMTP receiver, the POP3 server, the control channel, the
// gateway's SMTP client and the POP3 collectors.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::net {

enum class IoStatus { Ok, Timeout, Closed, TooLong, Error };

// One connected socket. Reads are buffered; every read and write waits at most
// the stream's timeout for the peer.
class TSocketStream {
 public:
  explicit TSocketStream(int fd);
  ~TSocketStream();
  TSocketStream(const TSocketStream&) = delete;
  TSocketStream& operator=(const TSocketStream&) = delete;

  int fd() const { return fd_; }
  const std::string& PeerAddress() const { return peerAddress_; }
  int PeerPort() const { return peerPort_; }
  const std::string& LocalAddress() const { return localAddress_; }
  int LocalPort() const { return localPort_; }

  // Idle timeout in milliseconds for each read or write (<= 0: wait forever).
  void SetTimeout(int ms) { timeoutMs_ = ms; }
  int Timeout() const { return timeoutMs_; }

  // One line without its end. A line ends at LF; a CR before it is dropped and
  // so is any other (bare) CR, so no bare CR or LF ever comes out of a line.
  // A line longer than maxLen gives TooLong (the rest of it is skipped).
  IoStatus ReadLine(std::string& line, std::size_t maxLen = 4096);

  // Exactly n bytes.
  IoStatus ReadExact(std::size_t n, std::string& out);

  bool Write(std::string_view data);
  bool WriteLine(std::string_view line);  // appends CR LF

  // Ends the connection from another thread: blocked reads and writes return.
  void Shutdown();

  // Bytes received and not yet consumed (for pipelining checks).
  std::size_t Buffered() const { return buf_.size() - pos_; }

 private:
  IoStatus Fill();

  int fd_;
  int timeoutMs_ = 60000;
  std::string buf_;
  std::size_t pos_ = 0;
  std::string peerAddress_, localAddress_;
  int peerPort_ = 0, localPort_ = 0;
};

// Reads an SMTP DATA body up to the line ".": dot-stuffing is removed, every
// line is stored with CR LF. Bytes are counted as they arrive; once the text
// would pass maxBytes the rest is read and dropped (so the dialogue stays in
// step) and `tooBig` is set.
IoStatus ReadDotData(TSocketStream& s, std::size_t maxBytes, std::string& out, bool& tooBig,
                     std::size_t maxLine = 1 << 20);

// Connects to host:port (numeric IPv4/IPv6) within timeoutMs; nullptr on failure.
std::unique_ptr<TSocketStream> Connect(const std::string& host, int port, int timeoutMs,
                                       const std::string& bindAddress = {});

// A listening server. Each accepted connection runs `handler` on a thread of
// its own; when maxConnections (> 0) are live, new ones go to `refused`
// instead (which may write a reply) and are closed.
class TTcpServer {
 public:
  using Handler = std::function<void(TSocketStream&)>;

  explicit TTcpServer(std::string name);
  ~TTcpServer();

  // Binds and starts accepting; false (with errorText) when the address
  // cannot be bound.
  bool Start(const std::string& bindAddress, int port, Handler handler, int maxConnections = -1,
             Handler refused = nullptr);

  // Stops accepting, shuts every live connection down and waits up to
  // joinTimeoutMs for their threads to finish.
  void Stop(int joinTimeoutMs = 5000);

  bool Active() const { return active_.load(); }
  int ConnectionCount() const;
  int BoundPort() const { return boundPort_; }
  const std::string& ErrorText() const { return errorText_; }
  const std::string& Name() const { return name_; }

 private:
  struct State;
  void AcceptLoop();

  std::string name_;
  std::shared_ptr<State> state_;
  std::thread acceptThread_;
  int listenFd_ = -1;
  int boundPort_ = 0;
  std::atomic<bool> active_{false};
  std::string errorText_;
};

// Starts a detached worker thread with a small stack (connection handlers
// spend little stack; thousands of idle connections stay cheap).
bool StartThread(std::function<void()> fn, std::size_t stackBytes = 256 * 1024);

// The uid owning the local TCP socket at (address, port) that is connected to
// (peerAddress, peerPort) — i.e. who opened a loopback connection to us.
// -1 when it cannot be told.
long LoopbackPeerUid(const TSocketStream& s);

}  // namespace qv::net
