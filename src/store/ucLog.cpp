#include "store/ucLog.h"

#include <cstdio>
#include <time.h>

#include "store/uEncoding.h"
#include "store/uStore.h"

namespace qv {

namespace {

struct tm LocalNow() {
  time_t t = time(nullptr);
  struct tm lt {};
  localtime_r(&t, &lt);
  return lt;
}

std::string LogDir() { return store::Path({"log"}); }

void AppendText(const std::string& prefix, const std::string& utf8Lines) {
  // The date of the file name and the time of the line are read separately,
  // so a line written at midnight may carry the new day's time in the old file.
  struct tm d = LocalNow();
  char date[48];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
  std::string dir = LogDir();
  std::string file = dir + "/" + prefix + date + ".log";
  std::string line = Utf8ToGbk(utf8Lines);
  if (!store::AppendFile(file, line)) {
    // A missing log folder loses no line: create it and try once more. A log
    // line that still cannot be written is lost (the log reports nothing).
    if (!store::DirectoryExists(dir) && store::ForceDirectories(dir)) static_cast<void>(store::AppendFile(file, line));
  }
}

void AppendLine(const std::string& prefix, std::string_view tag, std::string_view message) {
  AppendText(prefix, ComposeLogLine(tag, message));
}

}  // namespace

std::string ComposeLogLine(std::string_view tag, std::string_view message) {
  struct tm t = LocalNow();
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line;
  line.reserve(24 + tag.size() + message.size());
  line += stamp;
  if (!tag.empty()) {
    line += ' ';
    line += tag;
  }
  line += ' ';
  line += message;
  line += "\r\n";
  return line;
}

TinternalLog::TinternalLog(std::string name) : name_(std::move(name)) {}

std::string TinternalLog::CurrentFile() const {
  struct tm d = LocalNow();
  char date[48];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
  return LogDir() + "/" + (name_.empty() ? std::string() : name_ + "-") + date + ".log";
}

void TinternalLog::Write(std::string_view tag, std::string_view message) const {
  // A name that could leave the log folder is never used as a file name.
  if (!name_.empty() && !store::IsSafePathName(name_)) return;
  AppendLine(name_.empty() ? std::string() : name_ + "-", tag, message);
}

void WriteFilterLog(std::string_view tag, std::string_view message) {
  AppendLine("Filter-", tag, message);
}

void WriteFilterLog(std::initializer_list<std::pair<std::string_view, std::string_view>> lines) {
  std::string text;
  for (const auto& [tag, message] : lines) text += ComposeLogLine(tag, message);
  AppendText("Filter-", text);
}

}  // namespace qv
