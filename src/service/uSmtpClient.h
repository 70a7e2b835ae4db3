// A small blocking SMTP client for the outbound gateway.
//
// Every step (connect with greeting, HELO/EHLO, AUTH LOGIN, MAIL FROM,
// RCPT TO, DATA, QUIT) waits at most the step timeout for the server's reply
// and succeeds only on the expected reply class. The last server reply (or the
// client's own error text, "426 Timeout" when a step timed out) is kept for
// the log. DATA sends the message lines as they stand, dot-stuffed, each
// ending in CR LF; no header is ever added. AUTH lines never reach the trace.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <mutex>

#include "service/uNetwork.h"
#include "service/uTls.h"

namespace qv::service {

class TSmtpClient {
 public:
  // Optional dialogue trace: 'C' for a line sent, 'S' for a line received.
  // AUTH commands and the credentials that follow them are shown as "AUTH LOGIN ***".
  using Trace = std::function<void(char direction, std::string_view line)>;

  TSmtpClient() = default;
  ~TSmtpClient();
  TSmtpClient(const TSmtpClient&) = delete;
  TSmtpClient& operator=(const TSmtpClient&) = delete;

  void SetTimeoutSeconds(int seconds) { timeoutMs_ = seconds > 0 ? seconds * 1000 : 1000; }
  void SetTimeoutMs(int ms) { timeoutMs_ = ms > 0 ? ms : 1; }
  void SetTrace(Trace trace) { trace_ = std::move(trace); }

  // TCP connect to a numeric address and wait for a 2xx greeting.
  bool Connect(const std::string& address, int port);
  bool Connected() const { return stream_ != nullptr; }
  // Connected, and the peer has neither closed the connection nor sent
  // anything unasked (a reply that waits is a "421 closing" notice or a
  // dialogue out of step): a session that may carry the next transaction.
  // Looks without waiting.
  bool Idle();

  bool Helo(const std::string& name);
  // EHLO; the keywords of a successful reply are kept (HasExtension).
  bool Ehlo(const std::string& name);
  // Whether the last EHLO reply offered `keyword` (e.g. "STARTTLS", "SIZE").
  bool HasExtension(std::string_view keyword) const;
  // STARTTLS and the handshake. False with LastReply() set to the refusal or
  // to "TLS: <reason>" (then TlsFailed() is true and the connection closed).
  // The keywords of the EHLO before are forgotten: EHLO again.
  bool StartTls(const tls::TClientOptions& options);
  bool TlsFailed() const { return tlsFailed_; }
  bool Secure() const { return stream_ && tls::IsSecure(*stream_); }
  std::string TlsDescription() const { return stream_ ? tls::Describe(*stream_) : std::string(); }
  bool AuthLogin(const std::string& user, const std::string& password);
  // `parameters` (e.g. "SIZE=1234 BODY=8BITMIME") follow the address.
  bool MailFrom(const std::string& address, const std::string& parameters = {});
  bool RcptTo(const std::string& address);
  // The message text is split into lines at CR LF, LF or CR; each line is sent
  // dot-stuffed with CR LF, then the final ".".
  bool Data(std::string_view message);
  // The same with the message read in pieces from `fd` from byte `offset` to
  // the end of the file: a large message never passes through memory whole.
  bool DataFromFile(int fd, std::int64_t offset);
  bool Quit();  // sends QUIT, waits for the reply and closes
  void Close(); // closes without QUIT
  // From another thread: ends the session now (a blocked read or write
  // returns) and refuses further connects. For a bounded stop.
  void Abort();

  // The last reply (all its lines joined by CR LF) or the client's error text.
  const std::string& LastReply() const { return lastReply_; }
  // The code of the last reply (0 for a client-side error).
  int LastCode() const { return lastCode_; }

 private:
  bool Command(std::string_view line, int expectedClass, bool secret = false);
  bool ReadReply(int expectedClass);
  bool SendRaw(std::string_view data);
  void Fail(std::string text);

  std::unique_ptr<net::TSocketStream> stream_;
  std::mutex streamMutex_;  // Abort against the owner replacing stream_
  bool aborted_ = false;
  int timeoutMs_ = 180000;
  std::string lastReply_;
  int lastCode_ = 0;
  std::vector<std::string> extensions_;  // upper-case keywords of the last EHLO
  bool tlsFailed_ = false;
  Trace trace_;
};

// Base64 of a byte string (AUTH LOGIN).
std::string Base64Encode(std::string_view data);

// SMTP dot-stuffing of a message text: lines split at CR LF, LF or CR, each
// sent with CR LF, a leading '.' doubled, ended by ".\r\n".
std::string DotStuff(std::string_view message);

}  // namespace qv::service
