// The service's network layer: blocking TCP sockets with poll-based timeouts,
// one thread per connection, a listener with a connection limit and a
// registry of live connections that can be stopped cleanly from any thread.
// Shared by the SMTP receiver, the POP3 server, the control channel, the
// gateway's SMTP client and the POP3 collectors.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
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

// How a piece read by TSocketStream::ReadRawLine ends: not at all (the piece
// filled the room given; the line goes on), at a bare LF, or at CR LF.
enum class LineEnd { None, Lf, CrLf };

using TClock = std::chrono::steady_clock;

// The byte transport under a connection: the plain socket, or a secure layer
// over it. Every call waits at most timeoutMs (<= 0: without limit).
class ITransport {
 public:
  virtual ~ITransport() = default;
  // Reads at least one byte into buf (up to n): Ok with `got` set, or why not.
  virtual IoStatus Read(char* buf, std::size_t n, std::size_t& got, int timeoutMs) = 0;
  // Writes all n bytes, or fails.
  virtual IoStatus Write(const char* p, std::size_t n, int timeoutMs) = 0;
  // Bytes the transport holds already decoded (a read will not wait).
  virtual std::size_t Pending() const { return 0; }
  // The socket underneath (for peer addresses and shutdown).
  virtual int Fd() const = 0;
};

// The plain socket; owns and closes the descriptor.
class TPlainTransport final : public ITransport {
 public:
  explicit TPlainTransport(int fd) : fd_(fd) {}
  ~TPlainTransport() override;
  TPlainTransport(const TPlainTransport&) = delete;
  TPlainTransport& operator=(const TPlainTransport&) = delete;
  IoStatus Read(char* buf, std::size_t n, std::size_t& got, int timeoutMs) override;
  // Waits in the read itself, at most sliceMs (the socket's receive timeout,
  // set only when it changes; 0: without limit): Timeout when nothing came.
  // The socket must block.
  IoStatus ReadWaiting(char* buf, std::size_t n, std::size_t& got, int sliceMs);
  IoStatus Write(const char* p, std::size_t n, int timeoutMs) override;
  int Fd() const override { return fd_; }

 private:
  // One recv with `flags`: Timeout when it would have to wait (or waited its
  // receive timeout).
  IoStatus Receive(char* buf, std::size_t n, std::size_t& got, int flags);
  int fd_;
  int receiveTimeoutMs_ = -1;  // the socket's receive timeout as last set (-1: not set)
};

// Waits for `events` (POLLIN, POLLOUT) on fd at most timeoutMs (<= 0: without
// limit): Ok, Timeout or Error.
IoStatus WaitFd(int fd, short events, int timeoutMs);

// One connection. Reads are buffered; every read and write waits at most the
// stream's timeout for the peer, and never past the deadline when one is set.
class TSocketStream {
 public:
  // `peer`: the peer's address as accept gave it (else it is asked for).
  explicit TSocketStream(int fd, const sockaddr_storage* peer = nullptr);
  ~TSocketStream();
  TSocketStream(const TSocketStream&) = delete;
  TSocketStream& operator=(const TSocketStream&) = delete;

  int fd() const { return fd_; }
  const std::string& PeerAddress() const { return peerAddress_; }
  int PeerPort() const { return peerPort_; }
  // Our end: asked for the first time it is wanted.
  const std::string& LocalAddress() const;
  int LocalPort() const;

  // Idle timeout in milliseconds for each read or write (<= 0: wait forever).
  void SetTimeout(int ms) { timeoutMs_ = ms; }
  int Timeout() const { return timeoutMs_; }

  // A point in time after which every read and write gives Timeout, whatever
  // the idle timeout (a whole-command or whole-message limit).
  void SetDeadline(TClock::time_point deadline) { deadline_ = deadline; }
  void ClearDeadline() { deadline_ = TClock::time_point::max(); }

  // Replaces the transport by `wrap(current)` (a secure layer over the
  // socket). Bytes read ahead and not yet consumed are discarded: nothing the
  // peer sent before the switch is taken as sent after it.
  void UpgradeTransport(const std::function<std::unique_ptr<ITransport>(std::unique_ptr<ITransport>)>& wrap);
  ITransport& Transport() { return *transport_; }

  // One line without its end. A line ends at LF; a CR before it is dropped and
  // so is any other (bare) CR, so no bare CR or LF ever comes out of a line.
  // A line longer than maxLen gives TooLong (the rest of it is skipped).
  IoStatus ReadLine(std::string& line, std::size_t maxLen = 4096);

  // One line, or a piece of one, exactly as sent: up to maxLen (at least 2)
  // bytes before the LF, bare CRs kept; `end` says whether and how the line
  // ended (the CR of a CR LF end is not part of `piece`). A CR LF pair is
  // never split between two pieces. For framing that must tell CR LF from a
  // bare LF (SMTP DATA).
  IoStatus ReadRawLine(std::string& piece, std::size_t maxLen, LineEnd& end);

  // Bytes taken from the peer since the stream was made.
  std::uint64_t BytesRead() const { return bytesRead_; }

  // Exactly n bytes.
  IoStatus ReadExact(std::size_t n, std::string& out);

  bool Write(std::string_view data);
  bool WriteLine(std::string_view line);  // appends CR LF

  // Ends the connection from another thread: blocked reads and writes return.
  void Shutdown();

  // Bytes received and not yet consumed (for pipelining checks).
  std::size_t Buffered() const { return buf_.size() - pos_ + transport_->Pending(); }

 private:
  IoStatus Fill();
  // One read from the transport into the buffer (its own frame: the piece
  // read lives on the stack only while it is read).
  // With `sliceMs` >= 0, a read of the plain socket waiting in the read
  // itself at most that long (0: without limit).
  __attribute__((noinline)) IoStatus ReadMore(int budget, int sliceMs = -1);
  IoStatus ReadPlain(int budget);
  int WaitBudget() const;  // the wait allowed now, in ms (< 0: deadline passed)

  std::unique_ptr<ITransport> transport_;
  int fd_;
  int timeoutMs_ = 60000;
  TClock::time_point deadline_ = TClock::time_point::max();
  std::string buf_;
  std::size_t pos_ = 0;
  std::uint64_t bytesRead_ = 0;
  bool plain_ = true;  // the transport is the plain socket (not upgraded)
  std::string peerAddress_;
  int peerPort_ = 0;
  mutable std::string localAddress_;
  mutable int localPort_ = 0;
  mutable bool localKnown_ = false;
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

// Limits per client address, applied by a listener before a connection gets a
// thread. Loopback clients (127.0.0.0/8, ::1) are limited too unless exempt.
struct TAddressLimits {
  int maxPerAddress = 0;  // live connections from one address (<= 0: no limit)
  int perMinute = 0;      // new connections from one address a minute (<= 0: no limit)
  bool exemptLoopback = false;
};

// True for 127.0.0.0/8 and ::1 (and their v4-mapped forms).
bool IsLoopbackAddress(const std::string& address);

// A listening server. Each accepted connection runs `handler` on a thread of
// its own; when maxConnections (> 0) are live, new ones go to `refused`
// instead (which may write a reply) and are closed. Refusals are answered
// outside the listener's lock, with a short write timeout.
class TTcpServer {
 public:
  using Handler = std::function<void(TSocketStream&)>;

  explicit TTcpServer(std::string name);
  ~TTcpServer();

  // Limits per client address (set before Start). A connection over them
  // goes to `refused` (which may write a reply) and is closed.
  void SetAddressLimits(const TAddressLimits& limits, Handler refused = nullptr);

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
  TAddressLimits addressLimits_;
  Handler addressRefused_;
};

// The stack of a connection thread. The deepest work a connection does is a
// delivery: rules (the script engine takes at most 512 KB and leaves 256 KB
// for what a script calls, and refuses to start with less; deliveries nested
// by scripts stop at the hop limit), MIME parsing (GMime stops at 1024 nested
// parts); measured in tests/unit/test_rules.cpp. Only the pages a thread
// touches cost memory, and an idle connection gives those back
// (TSocketStream): the size is address space, not memory.
inline constexpr std::size_t kConnectionStackBytes = 1024 * 1024;

// Runs `fn` on a thread of its own with the given stack (eight times as much
// under AddressSanitizer, whose frames are much larger): a thread kept from
// earlier work that waits for more (up to 10 s; at most 32 wait), else a new
// detached one.
// With `keep` false a new thread runs `fn` and ends with it (for work that
// changes its thread in ways the next work must not inherit).
bool StartThread(std::function<void()> fn, std::size_t stackBytes = kConnectionStackBytes, bool keep = true);

// The uid owning the local TCP socket at (address, port) that is connected to
// (peerAddress, peerPort) — i.e. who opened a loopback connection to us.
// -1 when it cannot be told.
long LoopbackPeerUid(const TSocketStream& s);

}  // namespace qv::net
