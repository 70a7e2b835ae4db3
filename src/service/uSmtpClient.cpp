#include "service/uSmtpClient.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "store/uCommon.h"
#include "store/uStore.h"

namespace qv::service {

namespace {

constexpr std::size_t kMaxReplyLine = 4096;
constexpr int kMaxReplyLines = 100;

bool ReplyCode(std::string_view line, int& code) {
  if (line.size() < 3) return false;
  for (int i = 0; i < 3; ++i)
    if (line[i] < '0' || line[i] > '9') return false;
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return false;
  code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  return true;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string DotStuff(std::string_view message) {
  std::string out;
  TLineEndNormaliser lines(true);
  lines.Feed(message, out);
  lines.Finish(out);
  out += ".\r\n";
  return out;
}

TSmtpClient::~TSmtpClient() { Close(); }

void TSmtpClient::Fail(std::string text) {
  lastReply_ = std::move(text);
  lastCode_ = 0;
}

void TSmtpClient::Close() {
  std::unique_ptr<net::TSocketStream> gone;
  std::lock_guard<std::mutex> lock(streamMutex_);
  gone = std::move(stream_);
  extensions_.clear();
}

void TSmtpClient::Abort() {
  std::lock_guard<std::mutex> lock(streamMutex_);
  aborted_ = true;
  if (stream_) stream_->Shutdown();
}

bool TSmtpClient::SendRaw(std::string_view data) {
  if (!stream_) {
    Fail("421 Not connected");
    return false;
  }
  stream_->SetTimeout(timeoutMs_);
  if (!stream_->Write(data)) {
    Fail("426 Timeout");  // a write fails when the peer stops reading or resets
    Close();
    return false;
  }
  return true;
}

bool TSmtpClient::ReadReply(int expectedClass) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  std::string text;
  std::string line;
  for (int n = 0; n < kMaxReplyLines; ++n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      Fail("426 Timeout");
      Close();
      return false;
    }
    stream_->SetTimeout(static_cast<int>(left));
    net::IoStatus st = stream_->ReadLine(line, kMaxReplyLine);
    if (st == net::IoStatus::Timeout) {
      Fail("426 Timeout");
      Close();
      return false;
    }
    if (st != net::IoStatus::Ok) {
      Fail(st == net::IoStatus::TooLong ? "500 Reply line too long" : "421 Connection closed");
      Close();
      return false;
    }
    if (trace_) trace_('S', line);
    int code = 0;
    if (!ReplyCode(line, code)) {
      Fail("500 Malformed reply: " + line);
      Close();
      return false;
    }
    if (!text.empty()) text += "\r\n";
    text += line;
    if (line.size() == 3 || line[3] == ' ') {
      lastReply_ = std::move(text);
      lastCode_ = code;
      return code / 100 == expectedClass;
    }
  }
  Fail("500 Reply too long");
  Close();
  return false;
}

bool TSmtpClient::Command(std::string_view line, int expectedClass, bool secret) {
  if (!stream_) {
    Fail("421 Not connected");
    return false;
  }
  if (trace_) trace_('C', secret ? std::string_view("AUTH LOGIN ***") : line);
  std::string out;
  out.reserve(line.size() + 2);
  out.append(line);
  out += "\r\n";
  if (!SendRaw(out)) return false;
  return ReadReply(expectedClass);
}

bool TSmtpClient::Connect(const std::string& address, int port) {
  Close();
  tlsFailed_ = false;
  auto stream = net::Connect(address, port, timeoutMs_);
  {
    std::lock_guard<std::mutex> lock(streamMutex_);
    if (!aborted_) stream_ = std::move(stream);
  }
  if (!stream_) {
    Fail("421 Cannot connect to " + address + ":" + std::to_string(port));
    return false;
  }
  if (ReadReply(2)) return true;
  Close();
  return false;
}

bool TSmtpClient::Idle() {
  if (!stream_) return false;
  if (stream_->Buffered() == 0) {
    struct pollfd p = {stream_->fd(), POLLIN, 0};
    const int n = ::poll(&p, 1, 0);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) return true;
  }
  Close();
  return false;
}

bool TSmtpClient::Helo(const std::string& name) { return Command("HELO " + name, 2); }

bool TSmtpClient::Ehlo(const std::string& name) {
  extensions_.clear();
  if (!Command("EHLO " + name, 2)) return false;
  // Every line after the first: "250-KEYWORD params" / "250 KEYWORD".
  std::size_t p = lastReply_.find("\r\n");
  while (p != std::string::npos) {
    p += 2;
    const std::size_t end = lastReply_.find("\r\n", p);
    std::string line = lastReply_.substr(p, end == std::string::npos ? std::string::npos : end - p);
    if (line.size() > 4) {
      std::string keyword = line.substr(4);
      for (char& c : keyword)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      extensions_.push_back(keyword);
    }
    p = end;
  }
  return true;
}

bool TSmtpClient::HasExtension(std::string_view keyword) const {
  for (const std::string& e : extensions_)
    if (e.compare(0, keyword.size(), keyword) == 0 && (e.size() == keyword.size() || e[keyword.size()] == ' '))
      return true;
  return false;
}

bool TSmtpClient::StartTls(const tls::TClientOptions& options) {
  tlsFailed_ = false;
  if (!Command("STARTTLS", 2)) return false;
  extensions_.clear();
  std::string error;
  if (!tls::StartClient(*stream_, options, timeoutMs_, error)) {
    tlsFailed_ = true;
    Fail("TLS: " + error);
    Close();
    return false;
  }
  if (trace_) trace_('C', "<TLS " + tls::Describe(*stream_) + ">");
  return true;
}

bool TSmtpClient::AuthLogin(const std::string& user, const std::string& password) {
  return Command("AUTH LOGIN", 3, true) && Command(Base64Encode(user), 3, true) &&
         Command(Base64Encode(password), 2, true);
}

bool TSmtpClient::MailFrom(const std::string& address, const std::string& parameters) {
  return Command("MAIL FROM:<" + address + ">" + (parameters.empty() ? std::string() : " " + parameters), 2);
}

bool TSmtpClient::RcptTo(const std::string& address) { return Command("RCPT TO:<" + address + ">", 2); }

bool TSmtpClient::Data(std::string_view message) {
  if (!Command("DATA", 3)) return false;
  if (trace_) trace_('C', "<message>");
  if (!SendRaw(DotStuff(message))) return false;
  return ReadReply(2);
}

bool TSmtpClient::DataFromFile(int fd, std::int64_t offset) {
  if (!Command("DATA", 3)) return false;
  if (trace_) trace_('C', "<message>");
  TLineEndNormaliser lines(true);
  std::string piece, out;
  // The message is what the file holds when DATA begins (queue files are
  // replaced, never written in place): the last piece and the final dot go
  // out in one write.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Fail("451 Queue file unreadable");
    Close();
    return false;
  }
  std::int64_t left = static_cast<std::int64_t>(st.st_size) - offset;
  for (;;) {
    const std::size_t want = static_cast<std::size_t>(std::clamp<std::int64_t>(left, 0, 64 * 1024));
    if (!store::ReadAt(fd, offset, want, piece)) {
      // The message cannot be read: end the connection without the final
      // dot, so the peer discards what it got.
      Fail("451 Queue file unreadable");
      Close();
      return false;
    }
    out.clear();
    offset += static_cast<std::int64_t>(piece.size());
    left -= static_cast<std::int64_t>(piece.size());
    lines.Feed(piece, out);
    if (piece.empty() || left <= 0) {
      lines.Finish(out);
      out += ".\r\n";
      if (!SendRaw(out)) return false;
      break;
    }
    if (!SendRaw(out)) return false;
  }
  return ReadReply(2);
}

bool TSmtpClient::Quit() {
  bool ok = Command("QUIT", 2);
  Close();
  return ok;
}

}  // namespace qv::service
