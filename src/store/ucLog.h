// The daily event log: log/<yyyy-mm-dd>.log under the store root.
//
// A line is the local time `yyyy-mm-dd hh:nn:ss`, " " + tag when there is one,
// " " + the message, CR LF; in GBK, appended with one write under the file's
// lock so lines of different writers never mix. The log folder is created when
// missing. Writing never reports failure.
#pragma once

#include <string>
#include <string_view>

namespace qv {

class TinternalLog {
 public:
  // `name` (optional) prefixes the file name with a dash: <name>-<date>.log.
  explicit TinternalLog(std::string name = {});

  void Write(std::string_view tag, std::string_view message) const;
  void Write(std::string_view message) const { Write({}, message); }

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }

  // The file a line written now goes to.
  std::string CurrentFile() const;

 private:
  std::string name_;
};

// The rule runner's log: log/Filter-<yyyy-mm-dd>.log, same layout.
void WriteFilterLog(std::string_view tag, std::string_view message);

// Composes one log line (without writing it); exposed for tests.
std::string ComposeLogLine(std::string_view tag, std::string_view message);

}  // namespace qv
