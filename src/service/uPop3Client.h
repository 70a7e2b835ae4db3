// A small blocking POP3 client for the external POP3 collectors.
//
// Every step (connect with greeting, USER, PASS, STAT, RETR, DELE, QUIT) waits
// at most the step timeout for the server; while a RETR text arrives, each read
// waits at most that long. A step succeeds only on a "+OK" status line. The
// last status line received (or the client's own error text, "-ERR Timeout"
// when a step timed out) is kept for the log. The password never reaches the
// trace, and a reply that happens to echo it has it masked.
//
// Another thread may call Abort() to end the dialogue at once (service stop):
// a blocked read or write returns and every later step fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service/uNetwork.h"

namespace qv::service {

class TPop3Client {
 public:
  // Optional dialogue trace: 'C' for a line sent, 'S' for a status line
  // received. PASS commands are never passed to it.
  using Trace = std::function<void(char direction, std::string_view line)>;
  // Receives each line of a retrieved message, dot-unstuffed, without its end.
  using LineSink = std::function<void(std::string_view line)>;

  static constexpr int kDefaultPort = 110;
  // The longest message line accepted (a longer one fails the RETR).
  static constexpr std::size_t kMaxLine = 1 << 20;

  TPop3Client() = default;
  ~TPop3Client();
  TPop3Client(const TPop3Client&) = delete;
  TPop3Client& operator=(const TPop3Client&) = delete;

  void SetTimeoutSeconds(int seconds) { timeoutMs_ = seconds > 0 ? seconds * 1000 : 1000; }
  void SetTimeoutMs(int ms) { timeoutMs_ = ms > 0 ? ms : 1; }
  void SetTrace(Trace trace) { trace_ = std::move(trace); }

  // Connects to host:port (a name is looked up with the system resolver),
  // waits for the greeting and logs in with USER and PASS. On failure the
  // connection is closed.
  bool Open(const std::string& host, int port, const std::string& user, const std::string& password);
  bool Connected() const { return stream_ != nullptr; }

  // STAT: the number of messages and their total size.
  bool Stat(std::int64_t& count, std::int64_t& size);
  // RETR n: every line of the message goes to `sink` as it arrives. A failure
  // after the "+OK" (timeout, closed connection, a line too long) also closes
  // the connection, since the dialogue is out of step then.
  bool Retr(std::int64_t n, const LineSink& sink);
  // As above with a size limit (> 0), counted as the lines arrive (each line
  // and its CR LF): past it no more lines go to `sink`, the rest is read and
  // dropped (the dialogue stays in step) and `tooBig` is set.
  bool Retr(std::int64_t n, const LineSink& sink, std::int64_t maxBytes, bool& tooBig);
  // LIST n: the size the server gives for message n.
  bool List(std::int64_t n, std::int64_t& size);
  bool Dele(std::int64_t n);
  // QUIT (the server then removes the messages marked with DELE) and close.
  bool Quit();
  // Closes without QUIT: the server keeps every message.
  void Close();

  // Ends the dialogue from another thread; later steps fail at once.
  void Abort();

  const std::string& LastReply() const { return lastReply_; }

 private:
  bool Command(std::string_view line, bool secret = false);
  bool ReadStatus();
  void Fail(std::string text, bool close);
  bool Aborted() const { return aborted_.load(); }

  std::unique_ptr<net::TSocketStream> stream_;
  std::mutex streamMutex_;  // guards stream_ against Abort from another thread
  std::atomic<bool> aborted_{false};
  int timeoutMs_ = 60000;
  std::string lastReply_;
  std::string password_;  // masked in replies while a login runs
  Trace trace_;
};

// Resolves a host name or a numeric address to a numeric IPv4 or IPv6
// address (the first the system resolver gives); empty when it cannot.
std::string ResolveHost(const std::string& host);

}  // namespace qv::service
