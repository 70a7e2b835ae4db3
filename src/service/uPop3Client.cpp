#include "service/uPop3Client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>

namespace qv::service {

namespace {

constexpr std::size_t kMaxStatusLine = 4096;

std::string Number(std::int64_t n) { return std::to_string(n); }

// The first decimal number of `text` after position `from` (leading blanks
// skipped); false when there is none.
bool ParseNumber(std::string_view text, std::size_t& from, std::int64_t& out) {
  while (from < text.size() && text[from] == ' ') ++from;
  const char* first = text.data() + from;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec != std::errc() || ptr == first || out < 0) return false;
  from = static_cast<std::size_t>(ptr - text.data());
  return true;
}

}  // namespace

std::string ResolveHost(const std::string& host) {
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
  std::string out;
  for (addrinfo* a = res; a && out.empty(); a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    char buf[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) out = buf;
  }
  ::freeaddrinfo(res);
  return out;
}

TPop3Client::~TPop3Client() { Close(); }

void TPop3Client::Close() {
  std::lock_guard<std::mutex> lock(streamMutex_);
  stream_.reset();
}

void TPop3Client::Abort() {
  std::lock_guard<std::mutex> lock(streamMutex_);
  aborted_ = true;
  if (stream_) stream_->Shutdown();
}

void TPop3Client::Fail(std::string text, bool close) {
  lastReply_ = std::move(text);
  if (close) Close();
}

bool TPop3Client::ReadStatus() {
  if (!stream_) {
    Fail("-ERR Not connected", false);
    return false;
  }
  stream_->SetTimeout(timeoutMs_);
  std::string line;
  const net::IoStatus st = stream_->ReadLine(line, kMaxStatusLine);
  if (st != net::IoStatus::Ok) {
    if (Aborted())
      Fail("-ERR Aborted", true);
    else if (st == net::IoStatus::Timeout)
      Fail("-ERR Timeout", true);
    else if (st == net::IoStatus::TooLong)
      Fail("-ERR Reply line too long", true);
    else
      Fail("-ERR Connection closed", true);
    return false;
  }
  // A server that echoes the password back never gets it into the log.
  if (!password_.empty())
    for (std::size_t p = line.find(password_); p != std::string::npos; p = line.find(password_, p + 3))
      line.replace(p, password_.size(), "***");
  if (trace_) trace_('S', line);
  lastReply_ = line;
  return line.compare(0, 3, "+OK") == 0;
}

bool TPop3Client::Command(std::string_view line, bool secret) {
  if (!stream_ || Aborted()) {
    Fail(Aborted() ? "-ERR Aborted" : "-ERR Not connected", true);
    return false;
  }
  if (trace_ && !secret) trace_('C', line);
  stream_->SetTimeout(timeoutMs_);
  std::string data(line);
  data += "\r\n";
  if (!stream_->Write(data)) {
    Fail(Aborted() ? "-ERR Aborted" : "-ERR Connection closed", true);
    return false;
  }
  return ReadStatus();
}

bool TPop3Client::Open(const std::string& host, int port, const std::string& user, const std::string& password) {
  Close();
  if (Aborted()) {
    Fail("-ERR Aborted", false);
    return false;
  }
  const std::string address = ResolveHost(host);
  if (address.empty()) {
    Fail("-ERR Cannot resolve " + host, false);
    return false;
  }
  std::unique_ptr<net::TSocketStream> s = net::Connect(address, port, timeoutMs_);
  if (!s) {
    Fail("-ERR Cannot connect to " + address + ":" + std::to_string(port), false);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(streamMutex_);
    if (aborted_) {
      lastReply_ = "-ERR Aborted";
      return false;
    }
    stream_ = std::move(s);
  }
  password_ = password;
  const bool ok = ReadStatus() && Command("USER " + user) && Command("PASS " + password, true);
  password_.clear();
  if (!ok) Close();
  return ok;
}

bool TPop3Client::Stat(std::int64_t& count, std::int64_t& size) {
  if (!Command("STAT")) return false;
  std::size_t p = 3;
  if (!ParseNumber(lastReply_, p, count) || !ParseNumber(lastReply_, p, size)) {
    lastReply_ = "-ERR Malformed STAT reply: " + lastReply_;
    return false;
  }
  return true;
}

bool TPop3Client::List(std::int64_t n, std::int64_t& size) {
  if (!Command("LIST " + Number(n))) return false;
  std::size_t p = 3;
  std::int64_t number = 0;
  if (!ParseNumber(lastReply_, p, number) || !ParseNumber(lastReply_, p, size) || number != n) {
    lastReply_ = "-ERR Malformed LIST reply: " + lastReply_;
    return false;
  }
  return true;
}

bool TPop3Client::Retr(std::int64_t n, const LineSink& sink) {
  bool tooBig = false;
  return Retr(n, sink, 0, tooBig);
}

bool TPop3Client::Retr(std::int64_t n, const LineSink& sink, std::int64_t maxBytes, bool& tooBig) {
  tooBig = false;
  std::int64_t total = 0;
  auto take = [&](std::string_view line) {
    total += static_cast<std::int64_t>(line.size()) + 2;
    if (maxBytes > 0 && total > maxBytes) tooBig = true;
    if (!tooBig) sink(line);
  };
  if (!Command("RETR " + Number(n))) return false;
  std::string line;
  for (;;) {
    const net::IoStatus st = stream_->ReadLine(line, kMaxLine);
    if (st != net::IoStatus::Ok) {
      if (Aborted())
        Fail("-ERR Aborted", true);
      else if (st == net::IoStatus::Timeout)
        Fail("-ERR Timeout", true);
      else if (st == net::IoStatus::TooLong)
        Fail("-ERR Message line too long", true);
      else
        Fail("-ERR Connection closed", true);
      return false;
    }
    if (!line.empty() && line[0] == '.') {
      if (line.size() == 1) return true;
      take(std::string_view(line).substr(1));
    } else {
      take(line);
    }
  }
}

bool TPop3Client::Dele(std::int64_t n) { return Command("DELE " + Number(n)); }

bool TPop3Client::Quit() {
  const bool ok = Command("QUIT");
  Close();
  return ok;
}

}  // namespace qv::service
