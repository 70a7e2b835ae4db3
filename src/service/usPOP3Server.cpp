#include "service/usPOP3Server.h"
#include "service/uServiceLimits.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "directory/ucDomain.h"
#include "directory/ucUser.h"
#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uMailbox.h"
#include "store/uPassword.h"
#include "store/uStore.h"
#include "store/uText.h"
#include "store/ucLog.h"
#include "core/ucServer.h"
#include "service/uTls.h"

namespace qv::service {

namespace {

constexpr const char* kInbox = "Inbox";
constexpr std::size_t kMaxCommandLine = 4096;
constexpr auto kFailedLoginDelay = std::chrono::milliseconds(1000);

std::string Hex8(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// A signed 32-bit decimal number, nothing else.
std::optional<std::int32_t> ParseNumber(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    if (v > static_cast<std::int64_t>(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Splits at spaces; runs of spaces give no empty words.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t p = 0;
  while (p < s.size()) {
    while (p < s.size() && s[p] == ' ') ++p;
    std::size_t e = p;
    while (e < s.size() && s[e] != ' ') ++e;
    if (e > p) out.push_back(s.substr(p, e - p));
    p = e;
  }
  return out;
}

// The outcome of sending a stored message.
enum class TSendResult { Sent, NoMessage, WriteFailed };

// Sends the stored message open at `fd` (-1: none; closed here) as a
// multi-line reply after `status`, from the file in fixed pieces (never the
// whole text in memory): lines end at LF, CRs are dropped, a line that begins
// with "." gets one more, every line goes out with CR LF, then ".". With
// `top` only the header block, the empty line that ends it and then
// `bodyLines` lines of the body. A missing or empty file sends nothing.
TSendResult SendStored(net::TSocketStream& s, int fd, const std::string& status, bool top, std::int64_t bodyLines) {
  constexpr std::size_t kChunk = 64 * 1024;
  if (fd < 0) return TSendResult::NoMessage;
  struct TClose {
    int fd;
    ~TClose() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return TSendResult::NoMessage;

  std::string out = status + "\r\n";
  // Room for the whole reply of a usual message, at most a piece and a half
  // (more grows as needed): a small message takes no large block.
  const std::int64_t usual = st.st_size + st.st_size / 16 + static_cast<std::int64_t>(out.size()) + 8;
  out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(kChunk + kChunk / 2, usual)));
  auto flush = [&] {
    const bool ok = s.Write(out);
    out.clear();
    return ok;
  };
  bool lineStart = true;   // no byte of the current line emitted yet (CRs aside)
  bool pending = false;    // bytes (CRs included) since the last LF
  bool lineEmpty = true;   // the current line has no byte but CRs
  bool header = top;       // still in the header block
  std::int64_t body = 0;   // body lines sent (TOP)
  bool done = top && !header;
  char buf[kChunk];
  std::int64_t left = st.st_size;  // a message file is never written in place: no read past it
  while (!done && left > 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= n;
    const char* p = buf;
    const char* const end = buf + n;
    while (p < end) {
      if (top && !header && body >= bodyLines) {
        done = true;
        break;
      }
      // At a line start, whole lines already as they go out (CR LF at the
      // end, no other CR, no leading ".") are copied as one run.
      if (!top && !pending) {
        const char* r = p;
        while (r < end && *r != '.') {
          const char* lf = static_cast<const char*>(std::memchr(r, '\n', static_cast<std::size_t>(end - r)));
          if (!lf || lf == r || lf[-1] != '\r' || std::memchr(r, '\r', static_cast<std::size_t>(lf - 1 - r))) break;
          r = lf + 1;
        }
        if (r != p) {
          out.append(p, static_cast<std::size_t>(r - p));
          p = r;
          continue;
        }
      }
      // A run of ordinary bytes goes out in one piece (up to the next CR or
      // LF, found a word at a time).
      const char* q = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!q) q = end;
      if (const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(q - p))) q = static_cast<const char*>(cr);
      if (q != p) {
        if (lineStart && *p == '.') out += '.';
        out.append(p, static_cast<std::size_t>(q - p));
        lineStart = lineEmpty = false;
        pending = true;
        p = q;
        continue;
      }
      if (*p++ == '\r') {
        pending = true;  // a CR goes only with its LF
        continue;
      }
      out += "\r\n";
      if (top) {
        if (header) {
          if (lineEmpty) header = false;
        } else {
          ++body;
        }
      }
      lineStart = lineEmpty = true;
      pending = false;
    }
    if (out.size() >= kChunk && !flush()) return TSendResult::WriteFailed;
  }
  // A last line without LF still counts as a line.
  if (pending && !(top && !header && body >= bodyLines)) out += "\r\n";
  out += ".\r\n";
  return flush() ? TSendResult::Sent : TSendResult::WriteFailed;
}

}  // namespace

struct TPop3Server::TState {
  int maxConnections = kMaxConnections;     // the plain listener's cap (<= 0: none)
  int tlsMaxConnections = kMaxConnections;  // POP3S
  int idleTimeoutSeconds = 20;
  bool stls = true;        // STLS offered on the plain port
  int plainTextLogin = 1;  // USER/PASS before TLS: 0 never, 1 loopback, 2 everyone
  std::atomic<std::int32_t> connections{0};
  std::atomic<std::uint32_t> nextId{0};
  mutable std::mutex lockedMutex;
  std::set<std::string> locked;  // lower-case full addresses
  std::set<std::string> inUse;   // mailboxes a logged-in session holds
  TServiceLimits limits;
  TAuthThrottle throttle;

  bool IsLocked(const std::string& address) const {
    std::lock_guard<std::mutex> lock(lockedMutex);
    return locked.count(LowerAscii(address)) != 0;
  }
  // One session per mailbox: false when another session holds it, in this
  // process or in another service on the same store (a flock on
  // MailboxLocks/<address>, kept while the session holds the mailbox; the
  // lock files stay). A lock file that cannot be made does not refuse the
  // login (this process's own set still holds).
  bool Claim(const std::string& address) {
    std::lock_guard<std::mutex> lock(lockedMutex);
    const std::string key = LowerAscii(address);
    if (inUse.count(key)) return false;
    int fd = -1;
    if (store::IsSafePathName(key)) {
      const std::string dir = store::Path({"MailboxLocks"});
      if (store::DirectoryExists(dir) || store::ForceDirectories(dir))
        fd = ::open((dir + "/" + key).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, store::kFileMode);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool elsewhere = errno == EWOULDBLOCK;
        ::close(fd);
        fd = -1;
        if (elsewhere) return false;
      }
    }
    inUse.insert(key);
    if (fd >= 0) lockFds[key] = fd;
    return true;
  }
  void Release(const std::string& address) {
    std::lock_guard<std::mutex> lock(lockedMutex);
    const std::string key = LowerAscii(address);
    inUse.erase(key);
    if (auto it = lockFds.find(key); it != lockFds.end()) {
      ::close(it->second);
      lockFds.erase(it);
    }
  }
  std::map<std::string, int> lockFds;  // the flocked lock files of inUse
};

namespace {

// One POP3 connection: its own Server, Domain and User objects (created and
// released on the connection's thread), the account it logged in to and the
// Inbox snapshot.
class TPop3Connection {
 public:
  struct TEntry {
    std::string id;
    std::int32_t size = 0;
    bool deleted = false;
  };

  TPop3Connection(TPop3Server::TState& state, net::TSocketStream& stream, std::uint32_t id)
      : state_(state), s_(stream), tag_("<POP3 " + Hex8(id) + ">"), objectTag_("<POP3Connection " + Hex8(id) + ">") {
    log_.Write(objectTag_, "建立POP3连接对象");
    server_ = MakeRef<TServer>();
    server_->GetInfo();
  }

  ~TPop3Connection() {
    LetGo();
    // The objects go before the line that says so.
    user_.reset();
    domain_.reset();
    server_.reset();
    log_.Write(objectTag_, "释放POP3连接对象");
  }

  void Log(std::string_view message) const { log_.Write(tag_, message); }

  // Lets go of the mailbox this session holds.
  void LetGo() {
    if (held_.empty()) return;
    state_.Release(held_);
    held_.clear();
  }

  // The dialogue after the greeting, until QUIT, the peer leaves, the idle
  // timeout passes or the server stops.
  void Run() {
    std::string line;
    // The session's log lines are held and written together: when the
    // oldest is 100 ms old at the next line, when the client keeps us
    // waiting 100 ms for a command, and at the end. Each keeps its time.
    TLogBatch batch;
    struct TClear {
      TPop3Connection& c;
      ~TClear() {
        c.s_.ClearDeadline();
        c.LetGo();  // the mailbox is free once the dialogue is over
      }
    } clear{*this};
    for (;;) {
      // The whole command within the timeout, not one byte at a time.
      if (s_.Timeout() > 0) s_.SetDeadline(net::TClock::now() + std::chrono::milliseconds(s_.Timeout()));
      net::IoStatus st = s_.ReadLine(line, kMaxCommandLine);
      switch (st) {
        case net::IoStatus::Ok:
          break;
        case net::IoStatus::TooLong:
          if (!Reply("-ERR Sorry, Unknown Command")) return;
          continue;
        case net::IoStatus::Timeout:
          Log("空闲超过 " + std::to_string(state_.idleTimeoutSeconds) + " 秒, 断开连接");
          return;
        case net::IoStatus::Closed:
          return;  // the peer closed the connection
        case net::IoStatus::Error:
          Log("连接错误, 断开连接");
          return;
      }
      if (!Command(line)) return;
    }
  }

 private:
  bool Reply(std::string_view text) { return s_.WriteLine(text); }

  // One command; false ends the connection.
  bool Command(const std::string& line) {
    const std::size_t sp = line.find(' ');
    const std::string_view verb = std::string_view(line).substr(0, sp);
    const std::string_view rest = sp == std::string::npos ? std::string_view() : std::string_view(line).substr(sp + 1);
    const std::vector<std::string_view> args = Words(rest);
    auto number = [&](std::size_t i) -> std::optional<std::int32_t> {
      return i < args.size() ? ParseNumber(args[i]) : std::nullopt;
    };

    if (SameText(verb, "CAPA")) return Capa();
    if (SameText(verb, "STLS")) return Stls();
    if ((SameText(verb, "USER") || SameText(verb, "PASS")) && !tls::PlainTextLoginAllowed(s_, state_.plainTextLogin))
      return Reply("-ERR Plain-text login needs TLS; use STLS first");
    if (SameText(verb, "USER")) {
      userName_ = args.empty() ? std::string() : AnyToUtf8(args[0]);
      return Reply("+OK Password required");
    }
    if (SameText(verb, "PASS")) {
      // Password guessing from one address is slowed down, then refused.
      const std::string peer = s_.PeerAddress();
      const TAuthThrottle::TVerdict verdict = state_.throttle.Before(peer);
      if (verdict.refused) {
        Log("IP 地址 " + peer + " 身份验证失败次数过多, 暂时拒绝验证");
        return Reply("-ERR [SYS/TEMP] Too many failed logins. Try again later.");
      }
      if (verdict.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(verdict.delayMs));
      // The password is the rest of the line, spaces included.
      inUse_ = false;
      tempFailure_ = false;
      // The password is checked in both readings of its bytes (GBK, UTF-8).
      const bool ok = CheckCredentials(std::string(rest));
      if (!ok && tempFailure_) return Reply("-ERR [SYS/TEMP] Mailbox temporarily unavailable, try again later");
      if (!ok && !inUse_ && state_.throttle.Failed(peer))
        Log("IP 地址 " + peer + " 身份验证失败次数过多, " + std::to_string(state_.limits.auth.blockSeconds) +
            " 秒内拒绝验证");
      if (inUse_) return Reply("-ERR [IN-USE] Mailbox in use by another session");
      return Reply(ok ? "+OK Login OK" : "-ERR Login failed");
    }
    if (SameText(verb, "APOP")) {
      if (loggedIn_) return Reply("-ERR Wrong State");
      if (args.size() != 2) return Reply("-ERR Invalid Syntax");
      return Reply("-ERR Login failed");
    }
    if (SameText(verb, "NOOP")) return Reply("+OK NOOP");
    if (SameText(verb, "QUIT")) {
      if (loggedIn_) Quit();
      else Reply("+OK Closing communication channel");
      return false;
    }

    static constexpr std::string_view kTransaction[] = {"STAT", "LIST", "UIDL", "RETR", "TOP", "DELE", "RSET"};
    bool known = false;
    for (std::string_view k : kTransaction) known = known || SameText(verb, k);
    if (!known) return Reply("-ERR Sorry, Unknown Command");
    if (!loggedIn_) return Reply("-ERR Please login first");

    if (SameText(verb, "STAT")) return Stat();
    if (SameText(verb, "LIST")) return List(number(0));
    if (SameText(verb, "UIDL")) return Uidl(number(0));
    if (SameText(verb, "RETR")) return Retr(number(0).value_or(-1));
    if (SameText(verb, "TOP")) {
      auto n = number(0), k = number(1);
      if (args.size() != 2 || !n || !k) return Reply("-ERR Invalid Syntax");
      return Top(*n, *k);
    }
    if (SameText(verb, "DELE")) {
      auto n = number(0);
      if (!n) return Reply("-ERR Invalid Message Number");
      return Dele(*n);
    }
    return Rset();
  }

  // ---- Capabilities and TLS -----------------------------------------------------------

  bool StlsOffered() const { return state_.stls && !loggedIn_ && !tls::IsSecure(s_) && tls::ServerContext(); }

  bool Capa() {
    std::string out = "+OK Capability list follows\r\nTOP\r\nUIDL\r\n";
    if (tls::PlainTextLoginAllowed(s_, state_.plainTextLogin)) out += "USER\r\n";
    if (StlsOffered()) out += "STLS\r\n";
    out += "IMPLEMENTATION Quorvex\r\n.\r\n";
    return s_.Write(out);
  }

  // False ends the connection (the handshake failed).
  bool Stls() {
    if (loggedIn_) return Reply("-ERR Wrong State");
    if (tls::IsSecure(s_)) return Reply("-ERR Command not permitted when TLS active");
    auto ctx = state_.stls ? tls::ServerContext() : nullptr;
    if (!ctx) return Reply("-ERR TLS not available");
    if (!Reply("+OK Begin TLS negotiation")) return false;
    std::string error;
    if (!tls::StartServer(s_, *ctx, HandshakeTimeoutMs(state_), error)) {
      Log("TLS 握手失败: " + error);
      return false;
    }
    // Nothing said before the handshake counts after it.
    userName_.clear();
    Log("TLS 已建立: " + tls::Describe(s_));
    return true;
  }

 public:
  static int HandshakeTimeoutMs(const TPop3Server::TState& st) {
    return st.idleTimeoutSeconds > 0 ? st.idleTimeoutSeconds * 1000 : 60000;
  }

 private:
  // ---- Login ----------------------------------------------------------------------

  // Checks userName_ with `password`. The check works on objects of its own:
  // the connection switches to the account only when the login succeeds, so a
  // failed second login keeps the account and snapshot it had.
  bool CheckCredentials(const std::string& password) {
    Log("开始身份验证");
    const std::size_t at = userName_.find('@');
    const std::string userPart = userName_.substr(0, at);
    std::string domainPart = at == std::string::npos ? std::string() : userName_.substr(at + 1);
    if (domainPart.empty()) domainPart = server_->get_DefaultDomainName();
    const std::string address = userPart + "@" + domainPart;

    auto domain = MakeRef<TDomain>();
    try {
      domain->BindDomain(domainPart);  // the path guard: an unsafe name does not exist
    } catch (const EQuorvexError& e) {
      if (e.code() == errc::kStoreUnavailable) {
        Log(e.message());
        tempFailure_ = true;
      }
      return false;
    } catch (const std::exception&) {
      return false;
    }
    // A disabled domain serves no mailbox, like one without POP3 access.
    if (!domain->get_Enabled() || !domain->get_AllowPOP3Access()) return false;

    bool ok = false;
    TRef<TUser> user;
    if (server_->UserExists(address)) {
      user = MakeRef<TUser>();
      try {
        user->BindUser(address);
      } catch (const EQuorvexError& e) {
        // An account that could not be read is not a wrong password.
        if (e.code() == errc::kStoreUnavailable) {
          Log(e.message());
          tempFailure_ = true;
          return false;
        }
        user.reset();
      } catch (const std::exception&) {
        user.reset();
      }
      if (!user || !user->CheckWirePassword(password)) {
        Log("用户 " + address + " 口令错误");
      } else if (state_.IsLocked(address)) {
        Log("用户口令正确, 但邮箱已被锁上.");
      } else if (!user->get_Enabled()) {
        Log("用户 " + address + " 已被禁用");
      } else if (!user->get_AllowPOP3()) {
        Log("不允许用户 " + address + " 使用POP3登录");
      } else if (!SameText(held_, address) && !state_.Claim(address)) {
        // One session per mailbox: two would download and delete the same mail.
        Log("用户口令正确, 但邮箱已被锁上.");
        inUse_ = true;
      } else {
        ok = true;
      }
    } else {
      PasswordMatches(password, std::string(32, '0'));  // as long as a known account
    }
    if (!ok) {
      PauseAfterFailedLogin(kFailedLoginDelay);
      return false;
    }

    // The session now holds this mailbox (and lets go of an earlier one).
    if (!held_.empty() && !SameText(held_, address)) state_.Release(held_);
    held_ = address;
    userPart_ = userPart;
    domainPart_ = domainPart;
    domain_ = std::move(domain);
    user_ = std::move(user);
    TakeSnapshot();
    Log("用户 " + address + " 口令正确");
    loggedIn_ = true;
    user_->put_LastAccessIP(s_.PeerAddress());
    try {
      user_->put_LastPOP3Login(TDate{Now()});
      user_->SetInfo();
    } catch (const std::exception& e) {
      Log(std::string("登录记录无法保存: ") + e.what());
    }
    return true;
  }

  void TakeSnapshot() {
    // One read of the Inbox gives the names; the sizes come from the folder's
    // index (a stat only for files it does not know).
    entries_.clear();
    const std::string inboxDir = user_->MailFolderPath(kInbox);
    inboxFd_ = store::TFd(inboxDir.empty() ? -1
                                           : store::OpenBookkeepingFile(inboxDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<store::FileEntry> files;
    if (!inboxDir.empty()) files = store::ListMessageSizes(user_->MailboxDir(), inboxDir);
    entries_.reserve(files.size());
    for (store::FileEntry& f : files) {
      TEntry e;
      e.size = static_cast<std::int32_t>(std::min<std::int64_t>(f.size, INT32_MAX));
      e.id = std::move(f.name);
      entries_.push_back(std::move(e));
    }
  }

  // ---- Transaction -----------------------------------------------------------------

  TEntry* Entry(std::int32_t n) {
    if (n < 1 || static_cast<std::size_t>(n) > entries_.size()) return nullptr;
    return &entries_[static_cast<std::size_t>(n) - 1];
  }

  void Totals(std::int64_t& count, std::int64_t& bytes) const {
    count = bytes = 0;
    for (const TEntry& e : entries_)
      if (!e.deleted) {
        ++count;
        bytes += e.size;
      }
  }

  bool Stat() {
    std::int64_t count, bytes;
    Totals(count, bytes);
    Log("命令: STAT");
    Log("    邮件数=" + std::to_string(count));
    return Reply("+OK " + std::to_string(count) + " " + std::to_string(bytes));
  }

  bool List(std::optional<std::int32_t> n) {
    Log("命令: LIST MsgNum=" + std::to_string(n.value_or(-1)));
    if (n) {
      TEntry* e = Entry(*n);
      if (!e) return Reply("-ERR No Such Message");
      if (e->deleted) return Reply("-ERR Message Delete");
      return Reply("+OK " + std::to_string(*n) + " " + std::to_string(e->size));
    }
    std::int64_t count, bytes;
    Totals(count, bytes);
    std::string out = "+OK " + std::to_string(count) + " Messages " + std::to_string(bytes) + " octets\r\n";
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (!entries_[i].deleted) out += std::to_string(i + 1) + " " + std::to_string(entries_[i].size) + "\r\n";
    out += ".\r\n";
    return s_.Write(out);
  }

  bool Uidl(std::optional<std::int32_t> n) {
    Log("命令: UIDL MsgNum=" + std::to_string(n.value_or(-1)));
    if (n) {
      TEntry* e = Entry(*n);
      if (!e) return Reply("-ERR No Such Message");
      if (e->deleted) return Reply("-ERR Message Delete");
      return Reply("+OK " + std::to_string(*n) + " " + e->id);
    }
    std::string out = "+OK\r\n";
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (!entries_[i].deleted) out += std::to_string(i + 1) + " " + entries_[i].id + "\r\n";
    out += ".\r\n";
    return s_.Write(out);
  }

  bool Retr(std::int32_t n) {
    return SendEntry(n, "命令: RETR MsgNum=" + std::to_string(n), false, 0, "-ERR Message Delete");
  }

  bool Top(std::int32_t n, std::int32_t k) {
    return SendEntry(n, "命令: TOP MsgNum=" + std::to_string(n) + "  NumLines=" + std::to_string(k), true, k,
                     "-ERR Message Deleted");
  }

  // RETR (all of message `n`) and TOP (its header and `k` body lines). The
  // command's log line goes after a message that was sent: the client waits
  // for the message, not for the log. A refusal is logged before its answer.
  bool SendEntry(std::int32_t n, const std::string& logLine, bool top, std::int32_t k, std::string_view deleted) {
    TEntry* e = n < 0 ? nullptr : Entry(n);
    if (!e || e->deleted) {
      Log(logLine);
      return Reply(n < 0 ? "-ERR No Message Specified" : !e ? "-ERR No Such Message" : deleted);
    }
    const TSendResult sent =
        SendStored(s_, OpenMessage(e->id), top ? std::string("+OK") : "+OK " + std::to_string(e->size) + " octets",
                   top, k);
    Log(logLine);
    switch (sent) {
      case TSendResult::Sent:
        return true;
      case TSendResult::NoMessage:
        return Reply("-ERR No Such Message");
      case TSendResult::WriteFailed:
        return false;
    }
    return false;
  }

  // Opens an Inbox message of the logged-in account, relative to the Inbox
  // held open since login (one name to look up, not the whole path); -1
  // when it cannot be opened or the name cannot be a message.
  int OpenMessage(const std::string& id) const {
    // The names come from the listing taken at login, exactly as on disk.
    if (!inboxFd_.valid() || !store::IsSafePathName(id)) return -1;
    return ::openat(inboxFd_.get(), id.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }

  bool Dele(std::int32_t n) {
    Log("命令: DELE MsgNum=" + std::to_string(n));
    if (n < 0) return Reply("-ERR No Message Specified");
    TEntry* e = Entry(n);
    if (!e) return Reply("-ERR No Such Message");
    if (e->deleted) return Reply("-ERR Message Already Delete");
    e->deleted = true;
    return Reply("+OK Message " + std::to_string(n) + " Delete");
  }

  bool Rset() {
    Log("命令: Reset");
    for (TEntry& e : entries_) e.deleted = false;
    return Reply("+OK");
  }

  void Quit() {
    int count = 0;
    for (const TEntry& e : entries_)
      if (e.deleted && user_->MessageDelete(kInbox, e.id)) ++count;
    LetGo();  // before the reply: the client may log in again at once
    Reply("+OK " + std::to_string(count) + " Message(s) Deleted. Bye.");
    Log("命令: QUIT 删除了" + std::to_string(count) + "个邮件");
  }

  TPop3Server::TState& state_;
  net::TSocketStream& s_;
  const std::string tag_;
  const std::string objectTag_;
  TinternalLog log_;

  TRef<TServer> server_;
  TRef<TDomain> domain_;
  TRef<TUser> user_;
  std::string userName_;  // as given by USER
  store::TFd inboxFd_;  // the account's Inbox, opened at login (below the store root, no links)
  std::string userPart_, domainPart_;
  bool loggedIn_ = false;
  bool tempFailure_ = false;  // the last login met an account that could not be read
  std::vector<TEntry> entries_;
  std::string held_;     // the mailbox this session holds (one session per mailbox)
  bool inUse_ = false;   // the last login found the mailbox held by another session
};

// The handshake of a POP3S connection, before the greeting.
bool StartImplicitTls(TPop3Server::TState& state, net::TSocketStream& s, const std::string& tag) {
  auto ctx = tls::ServerContext();
  std::string error = "no certificate";
  if (ctx && tls::StartServer(s, *ctx, TPop3Connection::HandshakeTimeoutMs(state), error)) return true;
  TinternalLog().Write(tag, "来自 " + s.PeerAddress() + " 的 TLS 握手失败: " + error);
  return false;
}

// A connection over a listener's cap: logged, told so (not on the POP3S port,
// where a line in the clear means nothing to the client) and closed.
void RefuseBusy(net::TSocketStream& s, bool implicitTls, int cap) {
  TinternalLog().Write({}, std::string(implicitTls ? "POP3S" : "POP3") + "连接太多 (上限 " + std::to_string(cap) +
                               "), 来自 " + s.PeerAddress() + " 的连接被拒绝");
  if (!implicitTls) s.WriteLine("-ERR [SYS/TEMP] Too many connections. Try again later.");
}

void Serve(TPop3Server::TState& state, net::TSocketStream& s, bool implicitTls) {
  const std::uint32_t id = ++state.nextId;
  const std::string tag = "<POP3 " + Hex8(id) + ">";
  TinternalLog log;
  if (implicitTls && !StartImplicitTls(state, s, tag)) return;
  ++state.connections;
  s.SetTimeout(state.idleTimeoutSeconds > 0 ? state.idleTimeoutSeconds * 1000 : 0);
  try {
    TPop3Connection conn(state, s, id);
    if (s.WriteLine("+OK Quorvex5 POP3 server ready. " + FormatDateTime(Now()))) {
      conn.Log("已连接, 用户来自 " + s.PeerAddress() + ":" + std::to_string(s.PeerPort()));
      conn.Log("当前连接数: " + std::to_string(state.connections.load()));
      try {
        conn.Run();
      } catch (const std::exception& e) {
        conn.Log(e.what());
      }
    }
    const int left = --state.connections;
    conn.Log("当前连接数 " + std::to_string(left) + ", 将释放连接");
  } catch (const std::exception& e) {
    // The connection object could not be made.
    --state.connections;
    log.Write(tag, e.what());
  }
}

}  // namespace

// ---- TPop3Server ------------------------------------------------------------------------

TPop3Server::TPop3Server() : TPop3Server(TOverrides{}) {}

TPop3Server::TPop3Server(const TOverrides& o) : TServerComponent("POP3"), state_(std::make_shared<TState>()) {
  auto server = MakeRef<TServer>();
  server->GetInfo();
  bindAddress_ = o.bindAddress.value_or(server->get_POP3_BindAddress());
  port_ = o.port.value_or(server->get_POP3_Port());
  state_->idleTimeoutSeconds = o.idleTimeoutSeconds.value_or(server->get_POP3ServiceTimeout());
  state_->limits = LoadServiceLimits();
  // The stored limit only ever lowers a listener's cap.
  const int stored = o.maxConnections.value_or(server->get_POP3_MaxConnectionNum());
  auto cap = [stored](int listener) { return stored > 0 && (listener <= 0 || stored < listener) ? stored : listener; };
  state_->maxConnections = cap(state_->limits.listeners.pop3);
  state_->tlsMaxConnections = cap(state_->limits.listeners.pop3s);
  state_->throttle.Configure(state_->limits.auth);
  state_->stls = server->get_POP3_StartTLS();
  state_->plainTextLogin = server->get_PlainTextLogin();
  tlsEnabled_ = server->get_POP3S_Enabled();
  tlsBindAddress_ = Trim(server->get_POP3S_BindAddress());
  if (tlsBindAddress_.empty()) tlsBindAddress_ = bindAddress_;
  tlsPort_ = o.tlsPort.value_or(server->get_POP3S_Port());
}

TPop3Server::~TPop3Server() {
  if (Active()) SetActive(false);
}

int TPop3Server::MaxConnections() const { return state_->maxConnections; }
int TPop3Server::TlsMaxConnections() const { return state_->tlsMaxConnections; }
int TPop3Server::IdleTimeoutSeconds() const { return state_->idleTimeoutSeconds; }
int TPop3Server::ConnectionCount() const { return state_->connections.load(); }

void TPop3Server::LockMailbox(const std::string& address) {
  std::lock_guard<std::mutex> lock(state_->lockedMutex);
  state_->locked.insert(LowerAscii(address));
}

void TPop3Server::UnlockMailbox(const std::string& address) {
  std::lock_guard<std::mutex> lock(state_->lockedMutex);
  state_->locked.erase(LowerAscii(address));
}

bool TPop3Server::IsMailboxLocked(const std::string& address) const { return state_->IsLocked(address); }

bool TPop3Server::DoStart() {
  std::shared_ptr<TState> st = state_;
  listener_.SetAddressLimits(st->limits.address, [](net::TSocketStream& s) {
    s.WriteLine("-ERR [SYS/TEMP] Too many connections from your address. Try again later.");
  });
  const bool ok = listener_.Start(
      bindAddress_, port_, [st](net::TSocketStream& s) { Serve(*st, s, false); }, st->maxConnections,
      [cap = st->maxConnections](net::TSocketStream& s) { RefuseBusy(s, false, cap); });
  if (!ok) return false;  // a failure to open is not logged; the server stays off
  TinternalLog().Write({}, "POP3服务已启动");
  StartTlsListener();
  return true;
}

// POP3S beside the plain listener: a failure to listen there is logged and
// leaves the plain service running.
void TPop3Server::StartTlsListener() {
  const bool wantCertificate = tlsEnabled_ || state_->stls;
  if (!wantCertificate) return;
  if (!tls::ServerContext()) return;  // logged by the TLS layer; STLS is then not offered
  if (!tlsEnabled_) return;
  std::shared_ptr<TState> st = state_;
  tlsListener_.SetAddressLimits(st->limits.address, [](net::TSocketStream& s) {
    s.WriteLine("-ERR [SYS/TEMP] Too many connections from your address. Try again later.");
  });
  if (tlsListener_.Start(
          tlsBindAddress_, tlsPort_, [st](net::TSocketStream& s) { Serve(*st, s, true); }, st->tlsMaxConnections,
          [cap = st->tlsMaxConnections](net::TSocketStream& s) { RefuseBusy(s, true, cap); }))
    TinternalLog().Write({}, "POP3S服务已启动 " + tlsBindAddress_ + ":" + std::to_string(tlsListener_.BoundPort()));
  else
    TinternalLog().Write({}, "POP3S服务无法监听 " + tlsBindAddress_ + ":" + std::to_string(tlsPort_) + ": " +
                                 tlsListener_.ErrorText());
}

void TPop3Server::DoStop() {
  tlsListener_.Stop(kStopWaitMs);
  listener_.Stop(kStopWaitMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  TinternalLog().Write({}, "POP3服务已停止");
}

}  // namespace qv::service
