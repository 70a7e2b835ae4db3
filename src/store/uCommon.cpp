// Store formats shared by several objects: the dollar escape, GUIDs, message
// ids and queue files.

#include "store/uCommon.h"
#include "store/uText.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "store/uDateTime.h"
#include "store/uSettings.h"
#include "store/uStore.h"

namespace qv {

namespace {


}  // namespace

// ---- Dollar escape --------------------------------------------------------

std::string DollarEncode(std::string_view text, bool withColon) {
  // One pass gives the same result as replacing '$' first and then each other
  // character in turn: none of the inserted escapes holds a character that a
  // later replacement would touch.
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    switch (c) {
      case '$': out += "$24"; break;
      case '\r': out += "$0D"; break;
      case '\n': out += "$0A"; break;
      case '|': out += "$7C"; break;
      case '=': out += "$3D"; break;
      case ',': out += "$2C"; break;
      case ' ': out += "$20"; break;
      case ':':
        if (withColon) out += "$3A";
        else out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

std::string DollarDecode(std::string_view text, bool withColon) {
  // One left-to-right pass gives the same result as replacing "$0D", "$0A",
  // "$7C", "$3D", "$2C", "$20", "$3A" and lastly "$24" each in turn: two escapes
  // can never overlap (each starts with '$' followed by two hex digits), and no
  // decoded character except the final '$' could start a new escape.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && i + 2 < text.size()) {
      char a = text[i + 1];
      char b = text[i + 2];
      if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
      char decoded = 0;
      if (a == '0' && b == 'D') decoded = '\r';
      else if (a == '0' && b == 'A') decoded = '\n';
      else if (a == '7' && b == 'C') decoded = '|';
      else if (a == '3' && b == 'D') decoded = '=';
      else if (a == '2' && b == 'C') decoded = ',';
      else if (a == '2' && b == '0') decoded = ' ';
      else if (a == '3' && b == 'A' && withColon) decoded = ':';
      else if (a == '2' && b == '4') decoded = '$';
      if (decoded) {
        out += decoded;
        i += 3;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

// ---- GUIDs and message ids ------------------------------------------------

namespace {

void RandomBytes(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (got == n) return;
  // Kernels without getrandom(2): the same source through the device file.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (got < n) {
      ssize_t r = ::read(fd, buf + got, n - got);
      if (r > 0) got += static_cast<std::size_t>(r);
      else if (r < 0 && errno == EINTR) continue;
      else break;
    }
    ::close(fd);
  }
  if (got != n) throw std::runtime_error("no random source for GUID creation");
}

}  // namespace

std::string NewGuidName() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789ABCDEF";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[static_cast<std::size_t>(2 * i)] = kHex[b[i] >> 4];
    out[static_cast<std::size_t>(2 * i + 1)] = kHex[b[i] & 0x0F];
  }
  return out;
}

std::string NewMessageId() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  LocalTime(ts.tv_sec, tm);
  char buf[160];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ts.tv_nsec / 1000000));
  return std::string(buf) + NewGuidName();
}

// ---- Queue files ----------------------------------------------------------

std::string QueueAddress(std::string_view address) {
  std::string_view v = address;
  std::size_t lt = address.find('<');
  if (lt != std::string_view::npos) {
    std::size_t gt = address.find('>', lt + 1);
    if (gt != std::string_view::npos) v = address.substr(lt + 1, gt - lt - 1);
  }
  std::string out;
  out.reserve(v.size());
  for (char c : v)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::string ComposeQueueFile(const TQueueFile& q) {
  std::string out;
  out.reserve(q.message.size() + 160);
  out += "[Reverse Path]\r\n";
  out += "From=" + QueueAddress(q.from) + "\r\n";
  out += "\r\n";
  out += "[Forward Path]\r\n";
  out += "To=" + QueueAddress(q.to) + "\r\n";
  out += "\r\n";
  out += "[Retry]\r\n";
  out += "RetriedCount=" + std::to_string(q.retriedCount) + "\r\n";
  out += "Start=" + DateTimeToText(q.start) + "\r\n";
  out += "\r\n";
  out += "[Message]\r\n";
  out += q.message;
  return out;
}

void TLineEndNormaliser::Feed(std::string_view in, std::string& out) {
  out.reserve(out.size() + in.size() + in.size() / 32 + 2);
  std::size_t p = 0;
  if (afterCr_ && !in.empty()) {
    afterCr_ = false;
    if (in[0] == '\n') p = 1;
  }
  while (p < in.size()) {
    if (atLineStart_ && dotStuff_ && in[p] == '.') out += '.';
    const std::size_t eol = in.find_first_of("\r\n", p);
    if (eol == std::string_view::npos) {
      out.append(in.substr(p));
      atLineStart_ = false;
      return;
    }
    out.append(in.substr(p, eol - p));
    out += "\r\n";
    atLineStart_ = true;
    if (in[eol] == '\n') {
      p = eol + 1;
    } else if (eol + 1 < in.size()) {
      p = in[eol + 1] == '\n' ? eol + 2 : eol + 1;
    } else {
      afterCr_ = true;
      p = eol + 1;
    }
  }
}

void TLineEndNormaliser::Finish(std::string& out) {
  if (!atLineStart_) out += "\r\n";
  atLineStart_ = true;
  afterCr_ = false;
}

std::string ComposeRequeuedFile(const TQueueFile& q) {
  TQueueFile head;
  head.from = q.from;
  head.to = q.to;
  head.retriedCount = q.retriedCount;
  head.start = q.start;
  std::string out = ComposeQueueFile(head);
  TLineEndNormaliser lines;
  lines.Feed(q.message, out);
  lines.Finish(out);
  return out;
}

bool ParseQueueFile(std::string_view text, TQueueFile& out) {
  std::size_t offset = 0;
  if (!ParseQueueFileHead(text, out, offset)) return false;
  out.message = std::string(text.substr(offset));
  return true;
}

bool ParseQueueFileHead(std::string_view text, TQueueFile& out, std::size_t& messageOffset) {
  TQueueFile q;
  enum class Expect { None, From, To } expect = Expect::None;
  bool inRetry = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // One line and the position after its line break (CR LF, LF or CR).
    std::size_t eol = text.find_first_of("\r\n", pos);
    std::size_t next;
    if (eol == std::string_view::npos) {
      eol = text.size();
      next = text.size();
    } else if (text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n') {
      next = eol + 2;
    } else {
      next = eol + 1;
    }
    std::string_view line = text.substr(pos, eol - pos);
    std::string_view trimmed = TrimView(line);
    pos = next;

    if (SameText(trimmed, "[Message]")) {
      messageOffset = next;
      out = std::move(q);
      return true;
    }

    Expect was = expect;
    expect = Expect::None;
    if (was == Expect::From && StartsWithNoCase(line, "From=")) {
      q.from = std::string(line.substr(5));
      continue;
    }
    if (was == Expect::To && StartsWithNoCase(line, "To=")) {
      q.to = std::string(line.substr(3));
      continue;
    }

    if (!line.empty() && line.front() == '[') inRetry = false;
    if (SameText(trimmed, "[Reverse Path]")) {
      expect = Expect::From;
    } else if (SameText(trimmed, "[Forward Path]")) {
      expect = Expect::To;
    } else if (SameText(trimmed, "[Retry]")) {
      inRetry = true;
    } else if (inRetry) {
      if (StartsWithNoCase(line, "RetriedCount=")) {
        std::int32_t n;
        if (ParseInt32(TrimView(line.substr(13)), n)) q.retriedCount = n;
      } else if (StartsWithNoCase(line, "Start=")) {
        TDateTime t;
        if (TextToDateTime(std::string(TrimView(line.substr(6))), t)) q.start = t;
      }
    }
  }
  return false;
}

namespace {

struct TQueueListeners {
  std::mutex mutex;
  std::vector<std::pair<int, std::function<void(const std::string&)>>> list;
  int next = 1;
};

// Never destroyed: a gateway that goes at exit still unregisters safely.
TQueueListeners& QueueListeners() {
  static TQueueListeners* listeners = new TQueueListeners;
  return *listeners;
}

void TellQueueListeners(const std::string& id) {
  TQueueListeners& l = QueueListeners();
  std::lock_guard<std::mutex> lock(l.mutex);
  for (auto& [token, fn] : l.list) {
    try {
      fn(id);
    } catch (...) {
    }
  }
}

}  // namespace

int AddQueueListener(std::function<void(const std::string& id)> listener) {
  TQueueListeners& l = QueueListeners();
  std::lock_guard<std::mutex> lock(l.mutex);
  const int token = l.next++;
  l.list.emplace_back(token, std::move(listener));
  return token;
}

void RemoveQueueListener(int token) {
  TQueueListeners& l = QueueListeners();
  std::lock_guard<std::mutex> lock(l.mutex);
  std::erase_if(l.list, [token](const auto& e) { return e.first == token; });
}

store::IoResult WriteQueueFile(const std::string& id, const TQueueFile& q) {
  if (!store::IsSafePathName(id)) return store::IoResult::Failure("open", "Queue/" + id, EINVAL);
  std::string dir = store::Path({"Queue"});
  if (store::IoResult r = store::ForceDirectories(dir); !r) return r;
  store::WriteOptions opt;
  opt.createParents = true;
  opt.exclusive = true;  // a fresh id never replaces a queued message
  // The id is ours, fresh and in one letter case: the name is built, never
  // looked up (a lookup of a name that does not exist reads the whole folder).
  // The gateway may start while the folder is flushed (as inotify would
  // have it start at the rename).
  opt.placed = [&id] { TellQueueListeners(id); };
  return store::WriteFile(dir + "/" + id, ComposeQueueFile(q), opt);
}

bool IsQueueFileHeadFor(std::string_view head, const TQueueFile& q) {
  if (head.empty()) return false;
  TQueueFile parsed;
  std::size_t offset = 0;
  if (!ParseQueueFileHead(head, parsed, offset) || offset != head.size()) return false;
  TQueueFile expected;
  expected.from = q.from;
  expected.to = q.to;
  expected.retriedCount = 0;
  expected.start = parsed.start;
  return ComposeQueueFile(expected) == head;
}

store::IoResult AdoptQueueFile(const std::string& id, const std::string& stagedFile, bool* linkUnsupported) {
  if (linkUnsupported) *linkUnsupported = false;
  if (!store::IsSafePathName(id)) return store::IoResult::Failure("open", "Queue/" + id, EINVAL);
  std::string dir = store::Path({"Queue"});
  if (store::IoResult r = store::ForceDirectories(dir); !r) return r;
  store::WriteOptions opt;
  opt.exclusive = true;
  // The gateway may start while the folder is flushed.
  opt.placed = [&id] { TellQueueListeners(id); };
  return store::AdoptFile(stagedFile, dir + "/" + id, opt, linkUnsupported);
}

store::IoResult WriteQueueFile(const std::string& id, const TQueueFile& q, const std::string& messageFile,
                               std::int64_t offset) {
  if (!store::IsSafePathName(id)) return store::IoResult::Failure("open", "Queue/" + id, EINVAL);
  std::string dir = store::Path({"Queue"});
  if (store::IoResult r = store::ForceDirectories(dir); !r) return r;
  TQueueFile head = q;
  head.message.clear();
  store::WriteOptions opt;
  opt.createParents = true;
  opt.exclusive = true;
  opt.placed = [&id] { TellQueueListeners(id); };
  return store::WriteFileFromParts(dir + "/" + id, ComposeQueueFile(head), messageFile, opt, offset);
}

}  // namespace qv
