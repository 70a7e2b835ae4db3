// The daily event log: log/<yyyy-mm-dd>.log under the store root.
//
// A line is the local time `yyyy-mm-dd hh:nn:ss`, " " + tag when there is one,
// " " + the message, CR LF; in GBK, appended with one write under the file's
// lock so lines of different writers never mix. The log folder is created when
// missing. Writing never reports failure. The day's file stays open (one
// descriptor per log name, see ucLog.cpp).
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <string_view>

namespace qv {

class TinternalLog {
 public:
  // `name` (optional) prefixes the file name with a dash: <name>-<date>.log.
  explicit TinternalLog(std::string name = {});

  void Write(std::string_view tag, std::string_view message) const;
  void Write(std::string_view message) const { Write({}, message); }
  // Several lines with one tag, in one write (one turn of the log's locks).
  void Write(std::string_view tag, std::initializer_list<std::string_view> messages) const;

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }

  // The file a line written now goes to.
  std::string CurrentFile() const;

 private:
  std::string name_;
};

// While one lives, the lines its thread logs are held and written when it
// ends, each log's lines in one write: the lines of a session stay together
// and cost one turn of the log's locks (a session writes what it holds
// before a reply that must follow its lines, and net::WaitFd when the peer
// keeps it waiting). A line keeps the time it was
// logged at; a line logged when the oldest held one is 100 ms old, or when
// more than 64 KB are held, writes them all at once. Nested batches of a
// thread are one: the outermost writes.
class TLogBatch {
 public:
  TLogBatch();
  ~TLogBatch();
  // Writes what this thread holds now (before something that may take long,
  // such as running another program).
  static void WriteHeld();
  // Whether this thread holds lines now.
  static bool Holding();
  TLogBatch(const TLogBatch&) = delete;
  TLogBatch& operator=(const TLogBatch&) = delete;

 private:
  bool owner_ = false;
};

// The rule runner's log: log/Filter-<yyyy-mm-dd>.log, same layout.
void WriteFilterLog(std::string_view tag, std::string_view message);
// Several lines of it (tag, text) with one write, so that a block stays
// together among other writers' lines.
void WriteFilterLog(std::initializer_list<std::pair<std::string_view, std::string_view>> lines);

// Composes one log line (without writing it); exposed for tests.
std::string ComposeLogLine(std::string_view tag, std::string_view message);

}  // namespace qv
