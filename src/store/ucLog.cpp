#include "store/ucLog.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

// The day's log files stay open: one descriptor per file name, reopened when
// the day (and with it the name) changes or the file at the name is no longer
// the one held (removed or replaced). Each write takes the file's lock, so the
// lines of other processes never mix with ours. The table is never destroyed:
// objects that log from their destructors at exit still find it.
struct TOpenLog {
  std::string file;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct TOpenLogs {
  std::recursive_mutex mutex;  // a refused link in the log's path is logged from inside
  std::unordered_map<std::string, TOpenLog> byPrefix;
};

TOpenLogs& OpenLogs() {
  static TOpenLogs* logs = new TOpenLogs;  // never destroyed, see above
  return *logs;
}

int OpenLogFile(const std::string& file) {
  const int fd = store::OpenBookkeepingFile(file, O_WRONLY | O_APPEND | O_CREAT, store::kFileMode);
  if (fd < 0) return -1;
  // A file just created carries the umask's mode: store files are kFileMode.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == 0 && (st.st_mode & 07777) != store::kFileMode)
    static_cast<void>(::fchmod(fd, store::kFileMode));
  return fd;
}

bool WriteLocked(int fd, const std::string& text) {
  if (!store::LockWithRetries(fd, LOCK_EX)) return false;
  const char* p = text.data();
  std::size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::flock(fd, LOCK_UN);
  return ok;
}

void AppendText(const std::string& prefix, const std::string& utf8Lines) {
  // The date of the file name and the time of the line are read separately,
  // so a line written at midnight may carry the new day's time in the old file.
  struct tm d = LocalNow();
  char date[48];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
  const std::string dir = LogDir();
  const std::string file = dir + "/" + prefix + date + ".log";
  const std::string text = Utf8ToGbk(utf8Lines);

  TOpenLogs& logs = OpenLogs();
  std::lock_guard<std::recursive_mutex> lock(logs.mutex);
  TOpenLog& open = logs.byPrefix[prefix];
  if (open.fd >= 0) {
    struct stat st {};
    if (open.file != file || ::lstat(file.c_str(), &st) != 0 || st.st_dev != open.dev || st.st_ino != open.ino) {
      ::close(open.fd);
      open.fd = -1;
    }
  }
  if (open.fd < 0) {
    int fd = OpenLogFile(file);
    // A missing log folder loses no line: create it and try once more. A log
    // line that still cannot be written is lost (the log reports nothing).
    if (fd < 0 && errno == ENOENT && store::ForceDirectories(dir)) fd = OpenLogFile(file);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return;
    }
    open.file = file;
    open.fd = fd;
    open.dev = st.st_dev;
    open.ino = st.st_ino;
  }
  static_cast<void>(WriteLocked(open.fd, text));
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

void TinternalLog::Write(std::string_view tag, std::initializer_list<std::string_view> messages) const {
  if (!name_.empty() && !store::IsSafePathName(name_)) return;
  std::string text;
  for (std::string_view message : messages) text += ComposeLogLine(tag, message);
  AppendText(name_.empty() ? std::string() : name_ + "-", text);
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
