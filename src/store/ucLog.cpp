#include "store/ucLog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uStore.h"

namespace qv {

namespace {

struct tm LocalNow() {
  time_t t = time(nullptr);
  struct tm lt {};
  LocalTime(t, lt);
  return lt;
}

std::string DateText(const struct tm& d) {
  char date[48];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
  return date;
}

std::string LogDir() { return store::Path({"log"}); }

// The day's log files stay open: one descriptor per log kind (the prefix of
// its file names), kept with the store root and the day it was opened for.
// A line of the same root and day goes straight to it: the file's lock, a
// look at the descriptor, one write, unlock. Each write takes the file's
// lock, so the lines of other processes (another service, the console) never
// mix with ours. A file that is in no folder any more (removed, or replaced
// at its name by a rename or a link) is seen under that lock and the line
// goes to the name opened again; a failed write also opens the name again,
// once, and writes the rest there. At most once a second (and whenever the
// day or the store root changes) the name is looked up again and compared
// with the descriptor (device and inode, a regular file, not a link), so a
// file renamed away takes the lines of at most that second. The table is
// never destroyed: objects that log from their destructors at exit still
// find it.
constexpr long long kRecheckNs = 1'000'000'000LL;

// An open log file. Writers hold it while they write, outside the table's
// lock, so one that is replaced meanwhile closes only after their lines.
struct TLogFile {
  explicit TLogFile(int f) : fd(f) {}
  ~TLogFile() { ::close(fd); }
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;
  const int fd;
};

struct TOpenLog {
  std::string root;  // the store root and day the descriptor was opened for
  std::string date;
  std::string file;
  std::shared_ptr<TLogFile> log;
  dev_t dev = 0;
  ino_t ino = 0;
  long long checkedAt = 0;  // monotonic ns of the last look at the name
};

struct TOpenLogs {
  std::recursive_mutex mutex;  // a refused link in the log's path is logged from inside
  std::unordered_map<std::string, TOpenLog> byPrefix;
};

TOpenLogs& OpenLogs() {
  static TOpenLogs* logs = new TOpenLogs;  // never destroyed, see above
  return *logs;
}

long long MonotonicNs() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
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

void CloseLog(TOpenLog& open) { open.log.reset(); }

// Whether the name still leads to the open file: the same device and inode,
// a regular file, not a link.
bool StillAtName(const TOpenLog& open) {
  struct stat st {};
  return ::lstat(open.file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == open.dev &&
         st.st_ino == open.ino;
}

// Opens the day's file (creating the log folder when missing).
bool Reopen(TOpenLog& open, const std::string& prefix, long long now) {
  CloseLog(open);
  const std::string dir = LogDir();
  const std::string file = dir + "/" + prefix + open.date + ".log";
  int fd = OpenLogFile(file);
  // A missing log folder loses no line: create it and try once more.
  if (fd < 0 && errno == ENOENT && store::ForceDirectories(dir)) fd = OpenLogFile(file);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  open.file = file;
  open.log = std::make_shared<TLogFile>(fd);
  open.dev = st.st_dev;
  open.ino = st.st_ino;
  open.checkedAt = now;
  return true;
}

enum class TWrite { Done, Gone, Failed };

// Appends `text` from `done` on under the file's lock (`done` then says how
// much went out). A file no longer in any folder (removed, or replaced by a
// rename or a link) takes nothing: Gone.
TWrite WriteLocked(int fd, const std::string& text, std::size_t& done) {
  if (!store::LockWithRetries(fd, LOCK_EX)) return TWrite::Failed;
  struct stat st {};
  TWrite result = TWrite::Done;
  if (::fstat(fd, &st) != 0) {
    result = TWrite::Failed;
  } else if (st.st_nlink == 0) {
    result = TWrite::Gone;
  } else {
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        result = TWrite::Failed;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ::flock(fd, LOCK_UN);
  return result;
}

// The lines a thread holds back while a TLogBatch of it lives: per log
// (file-name prefix) the text in the order it was logged. A plain pointer,
// so that nothing of it is destroyed at exit under a late writer.
struct TBatch {
  long long firstNs = 0;  // when the oldest line held was logged
  std::size_t bytes = 0;
  std::vector<std::pair<std::string, std::string>> pending;
};

thread_local TBatch* t_batch = nullptr;

// Lines held longer than this, or more than this many bytes, go out at once:
// a slow delivery still shows in the log as it goes.
constexpr long long kBatchHoldNs = 100'000'000;
constexpr std::size_t kBatchMaxBytes = 64 * 1024;

void WriteNow(const std::string& prefix, const std::string& utf8Lines);

void FlushBatch(TBatch& b) {
  std::vector<std::pair<std::string, std::string>> pending;
  pending.swap(b.pending);
  b.bytes = 0;
  for (const auto& [prefix, text] : pending) WriteNow(prefix, text);
}

void AppendText(const std::string& prefix, const std::string& utf8Lines) {
  if (TBatch* b = t_batch) {
    const long long now = MonotonicNs();
    if (b->pending.empty()) b->firstNs = now;
    auto it = std::find_if(b->pending.begin(), b->pending.end(), [&](const auto& e) { return e.first == prefix; });
    if (it == b->pending.end()) {
      b->pending.emplace_back(prefix, utf8Lines);
    } else {
      it->second += utf8Lines;
    }
    b->bytes += utf8Lines.size();
    if (b->bytes > kBatchMaxBytes || now - b->firstNs > kBatchHoldNs) FlushBatch(*b);
    return;
  }
  WriteNow(prefix, utf8Lines);
}

void WriteNow(const std::string& prefix, const std::string& utf8Lines) {
  // The date of the file name and the time of the line are read separately,
  // so a line written at midnight may carry the new day's time in the old file.
  const std::string date = DateText(LocalNow());
  const std::string text = Utf8ToGbk(utf8Lines);
  const std::string& root = store::Root();
  const long long now = MonotonicNs();

  TOpenLogs& logs = OpenLogs();
  std::shared_ptr<TLogFile> log;
  {
    std::lock_guard<std::recursive_mutex> lock(logs.mutex);
    TOpenLog& open = logs.byPrefix[prefix];
    if (open.log && (open.root != root || open.date != date)) CloseLog(open);
    if (open.log && now - open.checkedAt >= kRecheckNs) {
      // The folder is resolved again too: a log folder renamed to another
      // letter case is followed like the name of every store folder.
      if (open.file != LogDir() + "/" + prefix + date + ".log" || !StillAtName(open))
        CloseLog(open);
      else
        open.checkedAt = now;
    }
    if (!open.log) {
      open.root = root;
      open.date = date;
      // A log line that cannot be written is lost (the log reports nothing).
      if (!Reopen(open, prefix, now)) return;
    }
    log = open.log;
  }
  // The write itself is outside the table's lock: the threads of this
  // process share the file's lock (one open file), and each of their
  // appends goes to the end whole.
  std::size_t done = 0;
  if (WriteLocked(log->fd, text, done) == TWrite::Done) return;
  // The file was removed or replaced, or went bad under us (a full or
  // failing disk): open the name again and write the rest there, once. A
  // thread that got there first has opened it already.
  {
    std::lock_guard<std::recursive_mutex> lock(logs.mutex);
    TOpenLog& open = logs.byPrefix[prefix];
    if (open.log == log && !Reopen(open, prefix, now)) return;
    if (!open.log) return;
    log = open.log;
  }
  static_cast<void>(WriteLocked(log->fd, text, done));
}

void AppendLine(const std::string& prefix, std::string_view tag, std::string_view message) {
  AppendText(prefix, ComposeLogLine(tag, message));
}

}  // namespace

std::string ComposeLogLine(std::string_view tag, std::string_view message) {
  // The stamp is formatted once a second per thread: a busy session writes
  // several lines a second, all with the same stamp. (A change of the zone
  // shows from the next second on.)
  thread_local time_t stampSecond = -1;
  thread_local char stamp[80];
  const time_t now = time(nullptr);
  if (now != stampSecond) {
    struct tm t {};
    LocalTime(now, t);
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    stampSecond = now;
  }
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

TLogBatch::TLogBatch() {
  if (t_batch) return;  // an outer batch of this thread holds the lines
  t_batch = new TBatch;
  owner_ = true;
}

void TLogBatch::WriteHeld() {
  if (TBatch* b = t_batch) FlushBatch(*b);
}

bool TLogBatch::Holding() {
  const TBatch* b = t_batch;
  return b && !b->pending.empty();
}

TLogBatch::~TLogBatch() {
  if (!owner_) return;
  TBatch* b = t_batch;
  t_batch = nullptr;  // what is logged from here on goes out at once
  try {
    FlushBatch(*b);
  } catch (...) {
    // A line that cannot be written is lost (the log reports nothing).
  }
  delete b;
}

TinternalLog::TinternalLog(std::string name) : name_(std::move(name)) {}

std::string TinternalLog::CurrentFile() const {
  return LogDir() + "/" + (name_.empty() ? std::string() : name_ + "-") + DateText(LocalNow()) + ".log";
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
