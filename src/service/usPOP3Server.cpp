#include "service/usPOP3Server.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "directory/ucDomain.h"
#include "directory/ucUser.h"
#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uText.h"
#include "store/ucLog.h"
#include "core/ucServer.h"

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

// The lines of a stored message: each ends at LF; a CR before it, and any
// other bare CR, is not part of the line. A last line without LF counts.
std::vector<std::string_view> MessageLines(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(text.size() / 40 + 1);
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t nl = text.find('\n', p);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    out.push_back(text.substr(p, end - p));
    p = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}

// Appends one line of a multi-line reply: dot-stuffed, CRs dropped, CR LF.
void AppendStuffed(std::string& out, std::string_view line) {
  const std::size_t first = line.find_first_not_of('\r');
  if (first != std::string_view::npos && line[first] == '.') out += '.';
  std::size_t p = 0;
  for (;;) {
    std::size_t cr = line.find('\r', p);
    if (cr == std::string_view::npos) {
      out.append(line.substr(p));
      break;
    }
    out.append(line.substr(p, cr - p));
    p = cr + 1;
  }
  out += "\r\n";
}

}  // namespace

struct TPop3Server::TState {
  int maxConnections = kMaxConnections;
  int idleTimeoutSeconds = 20;
  std::atomic<std::int32_t> connections{0};
  std::atomic<std::uint32_t> nextId{0};
  mutable std::mutex lockedMutex;
  std::set<std::string> locked;  // lower-case full addresses

  bool IsLocked(const std::string& address) const {
    std::lock_guard<std::mutex> lock(lockedMutex);
    return locked.count(LowerAscii(address)) != 0;
  }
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
    // The objects go before the line that says so.
    user_.reset();
    domain_.reset();
    server_.reset();
    log_.Write(objectTag_, "释放POP3连接对象");
  }

  void Log(std::string_view message) const { log_.Write(tag_, message); }

  // The dialogue after the greeting, until QUIT, the peer leaves, the idle
  // timeout passes or the server stops.
  void Run() {
    std::string line;
    for (;;) {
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

    if (SameText(verb, "USER")) {
      userName_ = args.empty() ? std::string() : AnyToUtf8(args[0]);
      return Reply("+OK Password required");
    }
    if (SameText(verb, "PASS")) {
      // The password is the rest of the line, spaces included.
      // The password is checked in both readings of its bytes (GBK, UTF-8).
      tempFailure_ = false;
      const bool ok = CheckCredentials(std::string(rest));
      if (!ok && tempFailure_) return Reply("-ERR [SYS/TEMP] Mailbox temporarily unavailable, try again later");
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
      } else {
        ok = true;
      }
    }
    if (!ok) {
      std::this_thread::sleep_for(kFailedLoginDelay);
      return false;
    }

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
    entries_.clear();
    const std::string list = user_->MessageList(kInbox);
    std::size_t p = 0;
    while (p < list.size()) {
      std::size_t nl = list.find('\n', p);
      std::size_t end = nl == std::string::npos ? list.size() : nl;
      std::string id = list.substr(p, end - p);
      if (!id.empty() && id.back() == '\r') id.pop_back();
      p = nl == std::string::npos ? list.size() : nl + 1;
      if (id.empty()) continue;
      TEntry e;
      e.size = user_->MessageSize(kInbox, id);
      e.id = std::move(id);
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
    Log("命令: RETR MsgNum=" + std::to_string(n));
    if (n < 0) return Reply("-ERR No Message Specified");
    TEntry* e = Entry(n);
    if (!e) return Reply("-ERR No Such Message");
    if (e->deleted) return Reply("-ERR Message Delete");
    const std::string text = user_->MessageLoad(kInbox, e->id);
    const std::vector<std::string_view> lines = MessageLines(text);
    if (lines.empty()) return Reply("-ERR No Such Message");
    std::string out;
    out.reserve(text.size() + text.size() / 64 + 64);
    out += "+OK " + std::to_string(e->size) + " octets\r\n";
    for (std::string_view l : lines) AppendStuffed(out, l);
    out += ".\r\n";
    return s_.Write(out);
  }

  bool Top(std::int32_t n, std::int32_t k) {
    Log("命令: TOP MsgNum=" + std::to_string(n) + "  NumLines=" + std::to_string(k));
    if (n < 0) return Reply("-ERR No Message Specified");
    TEntry* e = Entry(n);
    if (!e) return Reply("-ERR No Such Message");
    if (e->deleted) return Reply("-ERR Message Deleted");
    const std::string text = user_->MessageLoad(kInbox, e->id);
    const std::vector<std::string_view> lines = MessageLines(text);
    if (lines.empty()) return Reply("-ERR No Such Message");
    std::string out = "+OK\r\n";
    std::size_t i = 0;
    // The header block and the empty line that ends it.
    for (; i < lines.size(); ++i) {
      AppendStuffed(out, lines[i]);
      if (TrimCr(lines[i]).empty()) {
        ++i;
        break;
      }
    }
    for (std::int64_t taken = 0; i < lines.size() && taken < k; ++i, ++taken) AppendStuffed(out, lines[i]);
    out += ".\r\n";
    return s_.Write(out);
  }

  static std::string_view TrimCr(std::string_view l) {
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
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
  std::string userPart_, domainPart_;
  bool loggedIn_ = false;
  bool tempFailure_ = false;  // the last login met an account that could not be read
  std::vector<TEntry> entries_;
};

void Serve(TPop3Server::TState& state, net::TSocketStream& s) {
  const std::uint32_t id = ++state.nextId;
  const std::string tag = "<POP3 " + Hex8(id) + ">";
  TinternalLog log;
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
  const int max = o.maxConnections.value_or(server->get_POP3_MaxConnectionNum());
  state_->maxConnections = max > 0 && max < kMaxConnections ? max : kMaxConnections;
  state_->idleTimeoutSeconds = o.idleTimeoutSeconds.value_or(server->get_POP3ServiceTimeout());
}

TPop3Server::~TPop3Server() {
  if (Active()) SetActive(false);
}

int TPop3Server::MaxConnections() const { return state_->maxConnections; }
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
  const bool ok = listener_.Start(
      bindAddress_, port_, [st](net::TSocketStream& s) { Serve(*st, s); }, st->maxConnections,
      [](net::TSocketStream& s) {
        TinternalLog().Write({}, "POP3连接太多, 来自 " + s.PeerAddress() + " 的连接被拒绝");
      });
  if (ok) TinternalLog().Write({}, "POP3服务已启动");
  return ok;  // a failure to open is not logged; the server stays off
}

void TPop3Server::DoStop() {
  listener_.Stop(kStopWaitMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  TinternalLog().Write({}, "POP3服务已停止");
}

}  // namespace qv::service
