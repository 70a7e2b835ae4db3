// The SMTP DATA reader: strict end-of-data framing, dot-stuffing removed,
// size limit and minimum data rate applied while the bytes arrive.
//
// Framing. Only CR LF "." CR LF ends the data: the "." line must end in CR LF
// and so must the line before it (the DATA command's own CR LF counts for the
// first line). A bare LF is kept as a line end and stored as CR LF, but it
// never forms part of the end marker, so "\n.\n", "\n.\r\n", "\r\n.\n" and
// "\n.\r" are data. A bare CR (one not followed by LF) is dropped from the
// text: it is never a line end, never part of the marker, and never reaches
// the store where a later reader could take it for one ("\r.\r" is data).
//
// Size. Every line counts its length (bare CRs dropped, before the dot is
// removed) plus 2, the final "." included; once the count passes the limit the
// reader stops with TooBig and the rest is left unread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "service/uNetwork.h"

namespace qv::service {

enum class TDataOutcome { Complete, TooBig, TooSlow, Timeout, Closed, Error, SinkFailed };

struct TDataLimits {
  std::int64_t maxBytes = 0;  // <= 0: no limit
  // The peer must keep up this average from the start of the data, after a
  // first grace period (0: no minimum). Enforced with the stream's deadline,
  // so a client that trickles a byte now and then is cut off as well.
  std::int64_t minBytesPerSecond = 0;
  int graceSeconds = 0;
};

// Receives the message text in pieces: every line ends CR LF. False stops
// the reader with SinkFailed.
using TDataSink = std::function<bool(std::string_view)>;

// A file in the store's staging folder that received text goes into as it
// arrives (in fixed pieces), so a message is never held whole in memory. The
// file is removed when the object goes; a crash leaves it to the service's
// clean-up of stale staged files.
class TStagedFile {
 public:
  TStagedFile();
  ~TStagedFile();
  TStagedFile(const TStagedFile&) = delete;
  TStagedFile& operator=(const TStagedFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Write(std::string_view bytes);
  // Writes out what is buffered; false when a write failed at any point.
  bool Finish();
  const std::string& Path() const { return path_; }
  std::int64_t Size() const { return size_; }

 private:
  bool Flush();
  int fd_ = -1;
  bool failed_ = false;
  std::string path_;
  std::string buffer_;
  std::int64_t size_ = 0;
};

// Reads the data that follows the 354 reply. `counted` gets the size as
// counted for the limit. The stream's deadline is cleared on return.
TDataOutcome ReadSmtpData(net::TSocketStream& s, const TDataLimits& limits, const TDataSink& sink,
                          std::int64_t& counted);

}  // namespace qv::service
