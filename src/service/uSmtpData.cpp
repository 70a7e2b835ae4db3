#include "service/uSmtpData.h"

#include "store/uStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace qv::service {

namespace {

// The largest piece of a line held at once; longer lines arrive in pieces.
constexpr std::size_t kPiece = 64 * 1024;

}  // namespace

TStagedFile::TStagedFile() {
  const std::string dir = store::StagingDir();
  if (!store::ForceDirectories(dir)) return;
  for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
    path_ = store::NewStagingPath("received");  // named by this process: removed at start after a crash
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd_ < 0) path_.clear();
  buffer_.reserve(kPiece * 2);
}

TStagedFile::~TStagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool TStagedFile::Write(std::string_view bytes) {
  if (fd_ < 0 || failed_) return false;
  buffer_.append(bytes);
  size_ += static_cast<std::int64_t>(bytes.size());
  return buffer_.size() < kPiece || Flush();
}

bool TStagedFile::Flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return true;
}

bool TStagedFile::Finish() { return fd_ >= 0 && !failed_ && Flush(); }

TDataOutcome ReadSmtpData(net::TSocketStream& s, const TDataLimits& limits, const TDataSink& sink,
                          std::int64_t& counted) {
  struct TClear {
    net::TSocketStream& s;
    ~TClear() { s.ClearDeadline(); }
  } clear{s};
  counted = 0;
  const auto start = net::TClock::now();
  const std::uint64_t firstByte = s.BytesRead();
  bool lineStart = true;  // the next piece begins a line
  bool afterCrLf = true;  // the last line ended CR LF (the DATA line did)
  std::string piece, text;
  text.reserve(kPiece + 2);
  for (;;) {
    if (limits.minBytesPerSecond > 0) {
      // By then the peer must have sent one more byte than it has.
      const double got = static_cast<double>(s.BytesRead() - firstByte + 1);
      const auto due = std::chrono::seconds(limits.graceSeconds) +
                       std::chrono::duration_cast<net::TClock::duration>(
                           std::chrono::duration<double>(got / static_cast<double>(limits.minBytesPerSecond)));
      s.SetDeadline(start + due);
    }
    net::LineEnd end = net::LineEnd::None;
    const net::IoStatus st = s.ReadRawLine(piece, kPiece, end);
    switch (st) {
      case net::IoStatus::Ok:
        break;
      case net::IoStatus::Timeout:
        if (limits.minBytesPerSecond > 0 && net::TClock::now() >= start + std::chrono::seconds(limits.graceSeconds))
          return TDataOutcome::TooSlow;
        return TDataOutcome::Timeout;
      case net::IoStatus::Closed:
        return TDataOutcome::Closed;
      default:
        return TDataOutcome::Error;
    }
    if (lineStart && afterCrLf && end == net::LineEnd::CrLf && piece == ".") {
      counted += 3;
      if (limits.maxBytes > 0 && counted > limits.maxBytes) return TDataOutcome::TooBig;
      return TDataOutcome::Complete;
    }
    text.clear();
    for (char c : piece)
      if (c != '\r') text += c;
    counted += static_cast<std::int64_t>(text.size()) + (end == net::LineEnd::None ? 0 : 2);
    if (limits.maxBytes > 0 && counted > limits.maxBytes) return TDataOutcome::TooBig;
    std::string_view v = text;
    if (lineStart && v.size() >= 2 && v[0] == '.' && v[1] == '.') v.remove_prefix(1);
    if (end != net::LineEnd::None) {
      text += "\r\n";
      v = std::string_view(text).substr(text.size() - 2 - (v.size()));
    }
    if (!v.empty() && !sink(v)) return TDataOutcome::SinkFailed;
    lineStart = end != net::LineEnd::None;
    if (lineStart) afterCrLf = end == net::LineEnd::CrLf;
  }
}

}  // namespace qv::service
