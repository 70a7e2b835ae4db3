#include "service/usSMTPServer.h"
#include "service/uServiceLimits.h"
#include "service/uSmtpData.h"
#include "messages/ucMessage.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>
#include <tuple>

#include "automation/Errors.h"
#include "directory/ucDomain.h"
#include "directory/ucUser.h"
#include "store/uCommon.h"
#include "store/uDateTime.h"
#include "store/uEncoding.h"
#include "store/uFunction.h"
#include "store/uPassword.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "store/uText.h"
#include "store/ucLog.h"
#include "core/uDelivery.h"
#include "core/ucServer.h"
#include "service/uSmtpExtensions.h"
#include "service/uTls.h"

namespace qv::service {

using net::IoStatus;
using net::TSocketStream;

namespace {

constexpr char kGreeting[] = "220 Quorvex ESMTP Server Ready.";
constexpr char kBusy[] = "520 Quorvex ESMTP Server Busy. Try again later.";
constexpr char kBanned[] =
    "520 Quorvex ESMTP Server Ready. But your IP be banned. Connect postmaster for more info.";
constexpr char kNoLocal[] = "520 不允许本地连接";
constexpr char kTooMany[] = "421 Sorry. Too much connections.";
constexpr char kNonAscii[] = "553 Non-ASCII address not permitted";
constexpr char kTooManyFromAddress[] = "421 Too many connections from your address. Try again later.";
constexpr char kSyntax[] = "500 Syntax error, command unrecognized";
constexpr char kParamSyntax[] = "501 Syntax Error in parameters or arguments";
constexpr char kPolite[] = "501 Polite people say HELO";
constexpr char kBadSequence[] = "503 ";
constexpr char kAuthFailed[] = "535 Authentication Failed";
constexpr char kUserChallenge[] = "334 VXNlcm5hbWU6";  // "Username:"
constexpr char kPassChallenge[] = "334 UGFzc3dvcmQ6";  // "Password:"

constexpr std::size_t kCommandLineMax = 4096;
constexpr std::size_t kMaxCachedAccounts = 64;

// Text that goes into a reply or a log line on one line: every line break
// (and any other control character) becomes one space.
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingBreak = false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) {
      pendingBreak = true;
      continue;
    }
    if (pendingBreak && !out.empty()) out += ' ';
    pendingBreak = false;
    out += c;
  }
  return out;
}

std::string Hex8(unsigned long value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08lX", value & 0xFFFFFFFFul);
  return buf;
}

std::string HostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
  return host;
}

// The host's own addresses as the Server object reports them, without the
// loopback address.
std::vector<std::string> HostAddresses() {
  TRef<TServer> server = MakeRef<TServer>();
  std::vector<std::string> out;
  for (const std::string& ip : SplitLines(server->LocalIPs().AsString())) {
    const std::string t = Trim(ip);
    if (!t.empty() && t != "127.0.0.1") out.push_back(t);
  }
  return out;
}

// Strict base64: groups of four from the alphabet, '=' only as padding at
// the end. False for anything else.
bool DecodeBase64Strict(std::string_view text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/';
    if (c == '=') {
      ++pad;
      continue;
    }
    if (!alpha || pad > 0) return false;
  }
  if (pad > 2) return false;
  out = Base64Decode(text);
  return true;
}

// The bare address of a MAIL or RCPT argument (the text after "FROM:" /
// "TO:"): the text inside the angle brackets when there are any, else the
// first word; ESMTP parameters and display names are dropped.
std::string BareAddress(std::string_view arg) {
  std::string_view t = TrimView(arg);
  const std::size_t lt = t.find('<');
  if (lt != std::string_view::npos) {
    std::string_view rest = t.substr(lt + 1);
    const std::size_t gt = rest.find('>');
    if (gt != std::string_view::npos) rest = rest.substr(0, gt);
    return Trim(rest);
  }
  const std::size_t sp = t.find_first_of(" \t");
  return Trim(t.substr(0, sp));
}

// Envelope addresses are ASCII: the receiver offers no SMTPUTF8.
bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A name that may become a path component of the store.
bool Usable(const std::string& name) { return !name.empty() && store::IsSafePathName(name); }

}  // namespace

// ---- Delivery ------------------------------------------------------------------

std::string TAcceptedMessage::Source() const {
  if (sourceFile.empty()) return source;
  std::string text;
  store::TFd fd = store::OpenReadOnly(sourceFile);
  if (!fd.valid() || !store::ReadAt(fd.get(), sourceOffset, static_cast<std::size_t>(sourceSize), text)) text.clear();
  return text;
}

TDeliveryResult DeliverToServer(TServer& server, const TAcceptedMessage& message) {
  TRef<TMessage> msg = MakeRef<TMessage>();
  if (!message.sourceFile.empty()) {
    // Read from the file where needed; one account delivery may take the file
    // itself as its message file.
    msg->SetSourceFile(message.sourceFile, message.sourceSize, message.sourceOffset);
    if (!message.fileHead.empty())
      msg->SetSourceFileHead(message.fileHead, std::make_shared<std::atomic<bool>>(false));
  } else
    msg->put_Source(message.source);
  msg->put_SMTP_From(message.mailFrom);
  const auto at = message.mailFrom.find('@');
  msg->put_SMTP_FromDomain(at == std::string::npos ? std::string() : message.mailFrom.substr(at + 1));
  msg->put_SMTP_SenderIP(message.senderIP);
  msg->put_SMTP_HELO(message.helo);
  msg->put_SMTP_AuthPassed(message.authenticated);
  TDeliveryResult r;
  // An error raised here reaches the receiver, which answers 451.
  r.ok = server.DeliverMail(message.recipientList, msg, /*noFilter=*/false, /*forwardCount=*/0, r.errNo, r.errMsg);
  return r;
}

// ---- Shared state --------------------------------------------------------------

struct TSmtpServer::TShared {
  TDeliverFunction deliver;
  std::vector<std::string> ownAddresses;
  std::string hostName;
  std::int64_t messageMaxSize = 0;
  std::atomic<int> connections{0};
  TServiceLimits limits;
  TAuthThrottle throttle;
};

// ---- One connection ------------------------------------------------------------

namespace {

// Which listener a connection came in on.
enum TListenerKind { kPlain = 0, kSubmission = 1, kImplicitTls = 2 };

// A connection over a listener's cap: logged, told so (on the implicit-TLS
// port a line in the clear means nothing to the client) and closed.
void RefuseBusy(TSocketStream& s, int kind, int cap) {
  static const char* const kNames[] = {"SMTP", "SMTP提交服务", "SMTPS"};
  TinternalLog().Write({}, std::string(kNames[kind]) + "连接太多 (上限 " + std::to_string(cap) + "), 来自 " +
                               s.PeerAddress() + " 的连接被拒绝");
  if (kind != kImplicitTls) s.WriteLine(kTooMany);
}

class TSmtpSession {
 public:
  TSmtpSession(TSmtpServer::TShared& shared, TSocketStream& s, int kind = kPlain)
      : shared_(shared), s_(s), tag_("<SMTP Thread " + Hex8(static_cast<unsigned long>(::syscall(SYS_gettid))) + ">"),
        submission_(kind != kPlain), implicitTls_(kind == kImplicitTls) {}

  void Run();

 private:
  // Admission after the greeting; false when the connection is turned away.
  bool Admit(int count);
  void Dialogue();
  bool Reply(std::string_view line) {
    return enhanced_ ? s_.WriteLine(smtpext::WithEnhancedCode(verb_, line)) : s_.WriteLine(line);
  }
  void Log(std::string_view message) const { log_.Write(tag_, message); }
  void LogError(std::string_view kind, std::string_view message) const {
    Log("发生异常. 异常类名称=" + std::string(kind) + " 信息=" + OneLine(message));
  }
  // Reads one line of the dialogue; false when the connection is over (the
  // reason is logged unless the peer closed in an orderly way).
  bool ReadLine(std::string& line);

  void CmdHelo(const std::string& arg, bool extended);
  // STARTTLS: false when the connection must end (the handshake failed).
  bool CmdStartTls(const std::string& arg);
  bool StartTlsOffered() const;
  bool AuthOffered() const;
  // The handshake of an implicit-TLS connection, before the greeting.
  bool ImplicitTls();
  // After STARTTLS: everything the client said before is forgotten.
  void ResetSession();
  // Submission: MAIL is taken from authenticated clients only.
  bool SubmissionRefusesMail();
  // AUTH PLAIN (RFC 4616), with or without the initial response.
  void AuthPlain(const std::string& initial);
  void FinishAuth(const std::string& userName, const std::string& passwordBytes);
  void CmdAuth(const std::string& arg);
  void CmdMail(const std::string& arg);
  void CmdRcpt(const std::string& arg);
  // False when the connection must end.
  bool CmdData();
  void ResetTransaction();

  bool CheckCredentials(const std::string& userName, const std::string& password);
  bool CheckMailFrom(const std::string& address);
  bool CheckRcptTo(const std::string& address, std::string& recipient);
  void Penalty(int ms) const { PauseAfterFailedLogin(std::chrono::milliseconds(ms)); }

  bool LocalDomain(const std::string& domain) const { return Usable(domain) && server_->DomainExists(domain); }
  // The connection's Domain / User objects, loaded once per connection.
  TRef<TDomain> Domain(const std::string& domain);
  TRef<TUser> Account(const std::string& user, const std::string& domain);

  TSmtpServer::TShared& shared_;
  TSocketStream& s_;
  std::string tag_;
  TinternalLog log_;

  // The connection's information.
  TRef<TServer> server_;
  bool authenticated_ = false;
  bool authTempFailure_ = false;  // the account could not be read: try again later
  std::string peerIP_;
  bool isLocalSender_ = false;
  std::string mailFrom_, senderUser_, senderDomain_;
  std::map<std::string, TRef<TDomain>> domains_;
  std::map<std::string, TRef<TUser>> accounts_;

  // Protocol state.
  std::string helo_;
  bool greeted_ = false;
  std::string acceptedFrom_;
  std::vector<std::string> recipients_;
  std::string authUser_;
  int state_ = 0;  // 0 connected, 1 greeted, 2 sender, 3 recipients, 4 message accepted
  bool quit_ = false;

  // Extensions and TLS.
  const bool submission_;       // 587 / 465: AUTH before MAIL, authenticated users relay
  const bool implicitTls_;      // 465: TLS from the first byte
  bool enhanced_ = false;       // EHLO given: replies carry enhanced status codes
  std::string verb_;            // the command being answered (upper case)
};

void TSmtpSession::Run() {
  // The session's log lines are held and written together: before the reply
  // to a message's data, when the client keeps the session waiting 100 ms,
  // at the next line once the oldest is 100 ms old, and at the end. Each
  // keeps the time it was logged at.
  TLogBatch batch;
  if (implicitTls_ && !ImplicitTls()) return;
  if (!Reply(kGreeting)) return;
  const int count = ++shared_.connections;
  struct TCountGuard {
    TSmtpSession& self;
    ~TCountGuard() {
      const int left = --self.shared_.connections;
      self.Log("当前连接数 " + std::to_string(left) + ", 将释放连接");
    }
  } guard{*this};
  try {
    if (Admit(count)) Dialogue();
  } catch (const EQuorvexError& e) {
    LogError("EQuorvexError", e.what());
  } catch (const std::exception& e) {
    LogError("Exception", e.what());
  }
}

bool TSmtpSession::Admit(int count) {
  server_ = MakeRef<TServer>();
  server_->GetInfo();
  peerIP_ = s_.PeerAddress();
  Log("已连接, 用户来自 " + peerIP_ + ":" + std::to_string(s_.PeerPort()));

  bool served = true;
  const int limit = server_->get_SMTP_MaxConnectionNum();
  const bool own = std::find(shared_.ownAddresses.begin(), shared_.ownAddresses.end(), peerIP_) !=
                   shared_.ownAddresses.end();
  if (limit > 0 && count > limit) {
    Log("连接太多, 该连接被拒绝");
    Reply(kBusy);
    served = false;
  } else if (!own) {
    if (server_->IsSMTPBannedIPAddress(peerIP_)) {
      Log("IP 地址 " + peerIP_ + " 已被禁止");
      Reply(kBanned);
      served = false;
    } else {
      const int seconds = server_->get_SMTPServiceTimeout();
      s_.SetTimeout(seconds > 0 ? seconds * 1000 : 0);
    }
  } else {
    const std::string bind = server_->get_SMTP_BindAddress();
    if (bind == "0.0.0.0" || bind == peerIP_) {
      Log("IP 地址 " + peerIP_ + " 已被禁止");
      Reply(kNoLocal);
      served = false;
    }
  }
  Log("当前连接数: " + std::to_string(count));
  return served;
}

bool TSmtpSession::ReadLine(std::string& line) {
  // The whole line must arrive within the timeout: a client that sends a byte
  // now and then does not keep its connection for ever.
  struct TClear {
    TSocketStream& s;
    ~TClear() { s.ClearDeadline(); }
  } clear{s_};
  for (;;) {
    if (s_.Timeout() > 0) s_.SetDeadline(net::TClock::now() + std::chrono::milliseconds(s_.Timeout()));
    const IoStatus st = s_.ReadLine(line, kCommandLineMax);
    switch (st) {
      case IoStatus::Ok:
        return true;
      case IoStatus::TooLong:
        if (!Reply("500 Line too long")) return false;
        continue;
      case IoStatus::Timeout:
        LogError("EReadTimeout", "Read timed out.");
        return false;
      case IoStatus::Closed:
        return false;
      case IoStatus::Error:
        LogError("ESocketError", LastOSErrorText());
        return false;
    }
  }
}

void TSmtpSession::Dialogue() {
  std::string raw;
  while (!quit_ && ReadLine(raw)) {
    // Command lines are text: UTF-8 when valid, else GBK. MAIL and RCPT are
    // not decoded: their address is taken from the bytes as sent (a GBK
    // reading could join an 8-bit byte with the "@" after it).
    const std::string_view rawView = TrimView(raw);
    const bool envelope = StartsWithNoCase(rawView, "MAIL ") || StartsWithNoCase(rawView, "RCPT ");
    const std::string line = envelope ? std::string(rawView) : AnyToUtf8(raw);
    std::string_view v = TrimView(line);
    const std::size_t sp = v.find(' ');
    const std::string verb(v.substr(0, sp));
    const std::string arg = sp == std::string_view::npos ? std::string() : Trim(v.substr(sp + 1));
    verb_.clear();
    for (char c : verb) verb_ += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);

    if (SameText(verb, "STARTTLS")) {
      if (!CmdStartTls(arg)) return;
    } else if (SameText(verb, "HELO")) {
      CmdHelo(arg, false);
    } else if (SameText(verb, "EHLO")) {
      CmdHelo(arg, true);
    } else if (SameText(verb, "AUTH")) {
      CmdAuth(arg);
    } else if (SameText(verb, "MAIL")) {
      CmdMail(arg);
    } else if (SameText(verb, "RCPT")) {
      CmdRcpt(arg);
    } else if (SameText(verb, "DATA")) {
      if (!CmdData()) return;
    } else if (SameText(verb, "RSET")) {
      ResetTransaction();
      Reply("250 Ok");
    } else if (SameText(verb, "NOOP")) {
      Reply("250 Ok");
    } else if (SameText(verb, "QUIT")) {
      Reply("221 Signing Off");
      quit_ = true;
    } else if (SameText(verb, "HELP")) {
      Reply("214 Commands: HELO EHLO AUTH MAIL RCPT DATA RSET NOOP QUIT");
    } else {
      Reply(kSyntax);
    }
  }
}

void TSmtpSession::ResetTransaction() {
  recipients_.clear();
  acceptedFrom_.clear();
  mailFrom_.clear();
  senderUser_.clear();
  senderDomain_.clear();
  isLocalSender_ = false;
  state_ = greeted_ ? 1 : 0;
}

void TSmtpSession::CmdHelo(const std::string& arg, bool extended) {
  if (state_ != 0) {
    Reply(kBadSequence);
    return;
  }
  if (arg.empty()) {
    Reply(kParamSyntax);
    return;
  }
  helo_ = OneLine(arg);
  greeted_ = true;
  state_ = 1;
  if (extended) {
    smtpext::TEhloOffer offer;
    offer.hostName = shared_.hostName;
    offer.maxSize = shared_.messageMaxSize;
    offer.startTls = StartTlsOffered();
    offer.auth = AuthOffered();
    std::string lines;
    for (const std::string& l : smtpext::EhloLines(offer)) lines += l + "\r\n";
    s_.Write(lines);
    enhanced_ = true;  // from here on (RFC 2034)
  } else {
    Reply("250 Hello " + helo_);
  }
}

// ---- TLS and submission ----------------------------------------------------------

int HandshakeTimeoutMs(const TSocketStream& s) { return s.Timeout() > 0 ? s.Timeout() : 60000; }

bool TSmtpSession::StartTlsOffered() const {
  return !tls::IsSecure(s_) && server_ && server_->get_SMTP_StartTLS() && tls::ServerContext() != nullptr;
}

bool TSmtpSession::AuthOffered() const { return tls::PlainTextLoginAllowed(s_, server_->get_PlainTextLogin()); }

bool TSmtpSession::ImplicitTls() {
  auto ctx = tls::ServerContext();
  std::string error = "no certificate";
  if (ctx && tls::StartServer(s_, *ctx, 20000, error)) return true;
  Log("来自 " + s_.PeerAddress() + " 的 TLS 握手失败: " + error);
  return false;
}

bool TSmtpSession::CmdStartTls(const std::string& arg) {
  if (!arg.empty()) return Reply(kParamSyntax);
  if (tls::IsSecure(s_)) return Reply("503 TLS already active");
  if (!server_->get_SMTP_StartTLS()) return Reply(kSyntax);
  auto ctx = tls::ServerContext();
  if (!ctx) return Reply("454 TLS not available due to temporary reason");
  if (!Reply("220 Ready to start TLS")) return false;
  std::string error;
  // Whatever the client sent after STARTTLS in the clear is dropped here
  // with the read-ahead: only what comes over TLS is read.
  if (!tls::StartServer(s_, *ctx, HandshakeTimeoutMs(s_), error)) {
    Log("TLS 握手失败: " + error);
    return false;
  }
  Log("TLS 已建立: " + tls::Describe(s_));
  ResetSession();
  return true;
}

void TSmtpSession::ResetSession() {
  ResetTransaction();
  helo_.clear();
  greeted_ = false;
  state_ = 0;
  authenticated_ = false;
  authUser_.clear();
  enhanced_ = false;
}

bool TSmtpSession::SubmissionRefusesMail() {
  if (!submission_ || authenticated_) return false;
  Log("提交端口: 未认证, 不接受 MAIL");
  Reply("530 Authentication required");
  return true;
}

void TSmtpSession::AuthPlain(const std::string& initial) {
  std::string line = initial;
  if (line.empty()) {
    if (!Reply("334 ") || !ReadLine(line)) {
      quit_ = true;
      return;
    }
    line = Trim(line);
  }
  if (line == "*") {
    Reply("501 Authentication cancelled");
    return;
  }
  std::string decoded, user, password;
  if (line == "=") line.clear();
  if (line.empty() || !DecodeBase64Strict(line, decoded) || !smtpext::SplitAuthPlain(decoded, user, password)) {
    Reply(kAuthFailed);
    return;
  }
  const std::string userName = Trim(OneLine(AnyToUtf8(user)));
  FinishAuth(userName, password);
}

// ---- AUTH LOGIN ------------------------------------------------------------------

void TSmtpSession::CmdAuth(const std::string& arg) {
  const std::size_t sp = arg.find(' ');
  const std::string mechanism = arg.substr(0, sp);
  if (!greeted_ || mechanism.empty()) {
    Reply(kSyntax);
    return;
  }
  if (!tls::PlainTextLoginAllowed(s_, server_->get_PlainTextLogin())) {
    Reply("538 Encryption required for requested authentication mechanism");
    return;
  }
  if (SameText(mechanism, "PLAIN")) {
    AuthPlain(sp == std::string::npos ? std::string() : Trim(arg.substr(sp + 1)));
    return;
  }
  if (!SameText(mechanism, "LOGIN")) {
    CheckCredentials({}, {});
    Reply(kAuthFailed);
    return;
  }
  // One base64 answer: given with the command (RFC 4954 initial response,
  // user name only) or asked for with `challenge`. False when the dialogue
  // ends here (the reply is sent).
  auto answer = [&](std::string line, const char* challenge, std::string& bytes) {
    if (line.empty()) {
      if (!Reply(challenge) || !ReadLine(line)) {
        quit_ = true;
        return false;
      }
      line = Trim(line);
    }
    if (line == "*") {
      Reply("501 Authentication cancelled");
      return false;
    }
    if (line.empty() || !DecodeBase64Strict(line, bytes)) {
      Reply(kAuthFailed);
      return false;
    }
    return true;
  };
  std::string userBytes, passwordBytes;
  if (!answer(sp == std::string::npos ? std::string() : Trim(arg.substr(sp + 1)), kUserChallenge, userBytes) ||
      !answer(std::string(), kPassChallenge, passwordBytes))
    return;
  // Clients send UTF-8 or GBK: the name is compared as UTF-8, the password
  // is checked in both readings of its bytes.
  const std::string userName = Trim(OneLine(AnyToUtf8(userBytes)));
  FinishAuth(userName, passwordBytes);
}

// The end of every AUTH mechanism: throttling, the check, the reply.
void TSmtpSession::FinishAuth(const std::string& userName, const std::string& passwordBytes) {
  // Password guessing from one address is slowed down, then refused.
  const TAuthThrottle::TVerdict verdict = shared_.throttle.Before(peerIP_);
  if (verdict.refused) {
    Log("IP 地址 " + peerIP_ + " 身份验证失败次数过多, 暂时拒绝验证");
    Reply("454 Too many authentication failures. Try again later.");
    return;
  }
  if (verdict.delayMs > 0) Penalty(verdict.delayMs);
  authTempFailure_ = false;
  const bool ok = CheckCredentials(userName, passwordBytes);
  if (!ok && !authTempFailure_ && shared_.throttle.Failed(peerIP_))
    Log("IP 地址 " + peerIP_ + " 身份验证失败次数过多, " + std::to_string(shared_.limits.auth.blockSeconds) +
        " 秒内拒绝验证");
  if (ok) {
    authUser_ = userName;
    Reply("235 welcome " + userName);
  } else if (authTempFailure_) {
    Reply("454 4.7.0 Temporary authentication failure");
  } else {
    Reply(kAuthFailed);
  }
}

bool TSmtpSession::CheckCredentials(const std::string& userName, const std::string& password) {
  Log("开始身份验证");
  auto [account, domain] = SplitAddress(userName);
  if (domain.empty()) {
    domain = server_->get_DefaultDomainName();
    Log("用户 " + account + " 提交身份凭证, 没有提供域名, 使用缺省域 " + domain);
  }
  const std::string full = account + "@" + domain;
  if (account.empty()) {
    Log("用户名为空?");
    return false;
  }
  if (!LocalDomain(domain)) {
    Log("域 " + domain + " 不存在");
    return false;
  }
  TRef<TDomain> dom;
  try {
    dom = Domain(domain);
  } catch (const EQuorvexError& e) {
    if (e.code() == errc::kStoreUnavailable) {
      Log("用户 " + full + " 提交身份凭证, " + e.message());
      authTempFailure_ = true;
      return false;
    }
    dom.reset();
  } catch (const std::exception&) {
    dom.reset();
  }
  if (!dom || !dom->get_Enabled() || !dom->get_AllowSMTPSendMail()) {
    Log("用户 " + full + " 提交身份凭证, 没有这个域或该域未激活");
    Penalty(1000);
    return false;
  }
  // An unknown account takes as long as a wrong password: the time of the
  // answer does not tell which accounts exist.
  if (!Usable(account) || !server_->UserExists(full)) {
    Log("用户 " + full + " 提交身份凭证, 没有这个用户");
    PasswordMatches(password, std::string(32, '0'));
    Penalty(2000);
    return false;
  }
  // A fresh object: the login stamps below are written back with SetInfo.
  TRef<TUser> user = MakeRef<TUser>();
  bool ok = false;
  try {
    user->BindUser(full);
    ok = user->CheckWirePassword(password);
  } catch (const EQuorvexError& e) {
    if (e.code() == errc::kStoreUnavailable) {
      // The account exists but could not be read: not a wrong password.
      Log("用户 " + full + " 提交身份凭证, " + e.message());
      authTempFailure_ = true;
      return false;
    }
    Log("用户 " + full + " 提交身份凭证, 没有这个用户");
    Penalty(1000);
    return false;
  } catch (const std::exception&) {
    Log("用户 " + full + " 提交身份凭证, 没有这个用户");
    Penalty(2000);
    return false;
  }
  if (ok && dom->get_LoginPOP3BeforeSMTP()) {
    const double seconds = std::floor((Now() - user->get_LastPOP3Login().value) * 86400.0 + 1e-6);
    if (seconds > 3600) ok = false;
  }
  if (!ok) {
    Log("用户 " + full + " 提交身份凭证, 密码验证失败");
    Penalty(2000);
    return false;
  }
  // A disabled account does not authenticate (it would relay in its name).
  if (user->get_Enabled() && user->get_AllowSMTP() && user->get_AllowSend()) {
    user->put_LastAccessIP(peerIP_);
    try {
      user->SetInfo();
      user->put_LastSMTPLogin(TDate{Now()});
    } catch (const std::exception& e) {
      Log("用户 " + full + " 的登录记录无法保存: " + e.what());
    }
    authenticated_ = true;
    Log("用户 " + full + " 提交身份凭证, 验证通过");
    return true;
  }
  Log("用户 " + full + " 提交身份凭证, 已认证, 但不允许SMTP或不允许发信");
  Penalty(2000);  // as long as a wrong password: the time does not confirm this one
  return false;
}

// ---- MAIL FROM / RCPT TO -----------------------------------------------------------

void TSmtpSession::CmdMail(const std::string& arg) {
  if (!greeted_) {
    Reply(kPolite);
    return;
  }
  if (!StartsWithNoCase(arg, "FROM:")) {
    Reply("501 Syntax error in parameters, for example: MAIL FROM:<user@example.com>");
    return;
  }
  const std::string address = OneLine(BareAddress(std::string_view(arg).substr(5)));
  if (SubmissionRefusesMail()) return;
  const smtpext::TMailParameters params = smtpext::ParseMailParameters(std::string_view(arg).substr(5));
  if (!params.error.empty()) {
    Reply(params.error);
    return;
  }
  if (params.size && *params.size > shared_.messageMaxSize) {
    Log("MAIL FROM: " + address + " SIZE=" + std::to_string(*params.size) + " 超过邮件大小限制");
    Reply("552 Message size exceeds fixed maximum message size");
    return;
  }
  recipients_.clear();
  acceptedFrom_.clear();
  if (!IsAscii(address)) {
    ResetTransaction();
    Reply(kNonAscii);
    return;
  }
  if (CheckMailFrom(address)) {
    acceptedFrom_ = address;
    state_ = 2;
    Reply("250 " + address + " Address Okay");
  } else {
    // A refused sender leaves no transaction behind: no sender, no local
    // sender flag, no recipients.
    ResetTransaction();
    Reply("500 " + address + " Address Error");
  }
}

bool TSmtpSession::CheckMailFrom(const std::string& address) {
  Log("MAIL FROM: " + address);
  mailFrom_ = address;
  std::tie(senderUser_, senderDomain_) = SplitAddress(address);
  isLocalSender_ = !senderDomain_.empty() && LocalDomain(senderDomain_);

  if (server_->IsTrustIPAddress(peerIP_)) {
    Log("发件人的IP在信任IP列表中");
    return true;
  }
  if (!isLocalSender_) {
    if (server_->IsSMTPBannedDomain(senderDomain_)) {
      Log("域 " + senderDomain_ + " 已被禁止");
      return false;
    }
    if (server_->IsSMTPBannedMailbox(address)) {
      Log("邮箱 " + address + " 已被禁止");
      return false;
    }
    return true;
  }
  if (peerIP_ != "127.0.0.1" && !authenticated_ && server_->get_UseESMTPAuthentication()) {
    Log(address + " 是本地用户, 未认证, 不接受");
    return false;
  }
  return true;
}

void TSmtpSession::CmdRcpt(const std::string& arg) {
  if (state_ != 2 && state_ != 3) {
    Reply(kBadSequence);
    return;
  }
  if (!greeted_) {
    Reply(kPolite);
    return;
  }
  if (!StartsWithNoCase(arg, "TO:")) {
    Reply("501 Syntax error in parameters, for example: RCPT TO:<user@example.com>");
    return;
  }
  const std::string address = OneLine(BareAddress(std::string_view(arg).substr(3)));
  if (!IsAscii(address)) {
    Reply(kNonAscii);
    return;
  }
  std::string recipient;
  if (CheckRcptTo(address, recipient)) {
    recipients_.push_back(recipient);
    state_ = 3;
    Reply("250 " + address + " Address Okay");
  } else {
    Reply("500 " + address + " Address Error");
  }
}

TRef<TDomain> TSmtpSession::Domain(const std::string& domain) {
  const std::string key = LowerAscii(domain);
  auto it = domains_.find(key);
  if (it != domains_.end()) return it->second;
  TRef<TDomain> d = MakeRef<TDomain>();
  d->BindDomain(domain);  // throws for a domain that does not exist
  if (domains_.size() < kMaxCachedAccounts) domains_.emplace(key, d);
  return d;
}

TRef<TUser> TSmtpSession::Account(const std::string& user, const std::string& domain) {
  const std::string key = LowerAscii(user + "@" + domain);
  auto it = accounts_.find(key);
  if (it != accounts_.end()) return it->second;
  TRef<TUser> u = MakeRef<TUser>();
  u->BindUser(user + "@" + domain);
  if (accounts_.size() < kMaxCachedAccounts) accounts_.emplace(key, u);
  return u;
}

bool TSmtpSession::CheckRcptTo(const std::string& address, std::string& recipient) {
  Log("RCPT TO: " + address);
  auto [user, domain] = SplitAddress(address);
  if (domain.empty()) domain = server_->get_DefaultDomainName();
  if (user.empty() || domain.empty()) return false;
  recipient = user + "@" + domain;

  const int maxRecipients = server_->get_MaxRecipientsNum();
  if (maxRecipients > 0 && static_cast<int>(recipients_.size()) >= maxRecipients) {
    Log("收件人太多,拒绝");
    return false;
  }
  const auto [fromUser, fromDomain] = SplitAddress(acceptedFrom_);
  const std::string sender = fromUser + "@" + fromDomain;

  if (LocalDomain(domain)) {
    try {
      TRef<TDomain> dom = Domain(domain);
      // A name that fails the path guard names nothing.
      const bool safe = Usable(user);
      const bool isUser = safe && dom->UserExists(user);
      const bool isOther = safe && !isUser && (dom->AliasExists(user) || dom->MaillistExists(user));
      if (!isUser && !isOther && !dom->get_AcceptUnknownMail()) {
        Log("目标是本地域  没有这个用户或没有这个邮件列表或没有这个别名");
        return false;
      }
      if (dom->IsBannedIPAddress(peerIP_) || dom->IsBannedDomain(fromDomain) || dom->IsBannedMailbox(sender)) {
        Log("目标是本地域  但域拒收");
        return false;
      }
      if (isUser) {
        TRef<TUser> account = Account(user, domain);
        if (account->IsBannedIPAddress(peerIP_) || account->IsBannedDomain(fromDomain) ||
            account->IsBannedMailbox(sender)) {
          Log("目标是本地用户, 但该用户拒收");
          return false;
        }
        return true;
      }
      return isOther || dom->get_AcceptUnknownMail();
    } catch (const std::exception&) {
      return false;
    }
  }
  if (isLocalSender_) {
    Log("来自本地, 到外地 <== 投递到队列");
    return true;
  }
  if (submission_ && authenticated_) {
    Log("已认证用户经提交端口, 到外地 <== 投递到队列");
    return true;
  }
  if (server_->get_NoRelayForeignMail()) {
    Log("来自外地, 到外地 <== 拒绝");
    return false;
  }
  const std::string mine = Trim(senderDomain_);
  for (const std::string& line : SplitLines(server_->get_RelayedDomains()))
    if (SameText(Trim(line), mine)) return true;
  return false;
}

// ---- DATA ----------------------------------------------------------------------------

bool TSmtpSession::CmdData() {
  if (state_ != 3) return Reply(kBadSequence);
  if (!greeted_) return Reply(kPolite);
  // The text goes into a staged file as it arrives: bounded memory whatever
  // the size. Past the size limit the connection ends without a reply.
  TStagedFile file;
  if (!file.ok()) {
    LogError("EStagingFailed", LastOSErrorText());
    return Reply("451 Requested action aborted: local error in processing");
  }
  if (!Reply("354 Start mail input; end with <CRLF>.<CRLF>")) return false;
  // The file begins with what the first file made of it puts before the
  // message: the queue file's sections for one remote recipient, else the
  // lines of a message file. That delivery then takes the file as it is,
  // nothing copied.
  std::string fileHead;
  if (recipients_.size() == 1) {
    const auto [rcptUser, rcptDomain] = SplitAddress(recipients_.front());
    if (!LocalDomain(rcptDomain)) {
      TQueueFile q;
      q.from = AddressPart(mailFrom_);
      q.to = AddressPart(recipients_.front());
      q.start = Now();
      fileHead = ComposeQueueFile(q);
    }
  }
  if (fileHead.empty()) fileHead = MessageFileHead(mailFrom_, peerIP_);
  file.Write(fileHead);
  file.Write("Received: from " + helo_ + " ([" + peerIP_ + "]) by " + server_->get_DefaultDomainName() +
             " (Quorvex) ; " + Rfc822DateNow() + "\r\n");
  const std::int64_t receivedLine = file.Size();
  TDataLimits limits;
  limits.maxBytes = shared_.messageMaxSize;
  limits.minBytesPerSecond = shared_.limits.minDataRate;
  limits.graceSeconds = std::max(1, s_.Timeout() / 1000);
  std::int64_t counted = 0;
  const TDataOutcome outcome = ReadSmtpData(
      s_, limits, [&file](std::string_view piece) { return file.Write(piece); }, counted);
  switch (outcome) {
    case TDataOutcome::Complete:
      break;
    case TDataOutcome::TooBig:
      LogError("EDataTooLarge", "Message exceeds the size limit of " + std::to_string(limits.maxBytes) + " bytes");
      return false;
    case TDataOutcome::TooSlow:
    case TDataOutcome::Timeout:
      LogError("EReadTimeout", "Read timed out.");
      return false;
    case TDataOutcome::Error:
      LogError("ESocketError", LastOSErrorText());
      return false;
    case TDataOutcome::SinkFailed:
      LogError("EStagingFailed", LastOSErrorText());
      return false;
    case TDataOutcome::Closed:
      return false;
  }

  if (!file.Finish()) {
    LogError("EStagingFailed", LastOSErrorText());
    return Reply("451 Requested action aborted: error in processing");
  }
  TAcceptedMessage msg;
  msg.recipients = recipients_;
  for (const std::string& r : recipients_) msg.recipientList += r + "\r\n";
  msg.sourceFile = file.Path();
  msg.sourceOffset = static_cast<std::int64_t>(fileHead.size());
  msg.sourceSize = file.Size() - msg.sourceOffset;
  msg.fileHead = fileHead;
  msg.mailFrom = mailFrom_;
  msg.senderIP = peerIP_;
  msg.helo = helo_;
  msg.authenticated = authenticated_;

  auto deliver = shared_.deliver ? shared_.deliver : TDeliverFunction(&DeliverToServer);
  TDeliveryResult result;
  bool failed = false;
  Log("DATA Received. Length=" + std::to_string(file.Size() - receivedLine));
  Log("Deliver mail to the server");
  try {
    result = deliver(*server_, msg);
  } catch (const EQuorvexError& e) {
    Log("SMTP服务器异常 : 错误信息=" + e.message() + "\r\n       代号=" + std::to_string(e.code()) +
        "\r\n       发生位置:" + e.source() + "\r\n");
    failed = true;  // not stored: the client keeps the mail and its recipients stay
  } catch (const std::exception& e) {
    LogError("Exception", e.what());
    failed = true;
  }
  // What the session logged so far, the delivery's lines last, goes to the
  // log before the reply.
  TLogBatch::WriteHeld();
  if (failed) return Reply("451 Requested action aborted: error in processing");
  const std::string text = Trim(OneLine(result.errMsg));
  if (result.ok || text.empty()) {
    state_ = 4;
    return Reply("250 Ok");
  }
  const int code = result.errNo >= 400 && result.errNo <= 599 ? result.errNo : 554;
  return Reply(std::to_string(code) + " " + text);
}

}  // namespace

// ---- The receiver ----------------------------------------------------------------------

TSmtpServer::TSmtpServer(TSmtpOptions options)
    : TServerComponent("SMTP"), options_(std::move(options)), shared_(std::make_shared<TShared>()) {
  TRef<TServer> server = MakeRef<TServer>();
  server->GetInfo();
  bindAddress_ = server->get_SMTP_BindAddress();
  port_ = server->get_SMTP_Port();
  messageMaxSize_ = server->get_MessageMaxSize();
  shared_->deliver = options_.deliver;
  shared_->messageMaxSize = messageMaxSize_;
  shared_->hostName = HostName();
  shared_->limits = LoadServiceLimits();
  shared_->throttle.Configure(shared_->limits.auth);
  submissionEnabled_ = server->get_Submission_Enabled();
  submissionBind_ = Trim(server->get_Submission_BindAddress());
  if (submissionBind_.empty()) submissionBind_ = bindAddress_;
  submissionPort_ = server->get_Submission_Port();
  smtpsEnabled_ = server->get_SMTPS_Enabled();
  smtpsBind_ = Trim(server->get_SMTPS_BindAddress());
  if (smtpsBind_.empty()) smtpsBind_ = bindAddress_;
  smtpsPort_ = server->get_SMTPS_Port();
}

TSmtpServer::~TSmtpServer() {
  smtpsListener_.Stop();
  submissionListener_.Stop();
  listener_.Stop();
}

int TSmtpServer::ConnectionCount() const { return shared_->connections.load(); }

int TSmtpServer::ListenerMaxConnections(int kind) const {
  if (options_.maxConnections) return *options_.maxConnections;
  const TListenerCaps& caps = shared_->limits.listeners;
  return kind == kSubmission ? caps.submission : kind == kImplicitTls ? caps.smtps : caps.smtp;
}

bool TSmtpServer::DoStart() {
  shared_->ownAddresses = options_.ownAddresses ? *options_.ownAddresses : HostAddresses();
  std::shared_ptr<TShared> shared = shared_;
  listener_.SetAddressLimits(shared_->limits.address,
                             [](TSocketStream& s) { s.WriteLine(kTooManyFromAddress); });
  const int cap = ListenerMaxConnections(kPlain);
  const bool ok = listener_.Start(
      bindAddress_, port_,
      [shared](TSocketStream& s) {
        auto session = std::make_unique<TSmtpSession>(*shared, s);
        session->Run();
      },
      cap, [cap](TSocketStream& s) { RefuseBusy(s, kPlain, cap); });
  if (!ok) return false;
  log_.Write("SMTP服务已启动");
  // The certificate is made or loaded now, so the first client does not wait.
  tls::ServerContext();
  if (submissionEnabled_)
    StartExtraListener(submissionListener_, submissionBind_, submissionPort_, kSubmission, "SMTP提交服务");
  if (smtpsEnabled_) StartExtraListener(smtpsListener_, smtpsBind_, smtpsPort_, kImplicitTls, "SMTPS服务");
  return true;
}

void TSmtpServer::StartExtraListener(net::TTcpServer& listener, const std::string& bind, int port, int kind,
                                     const char* what) {
  std::shared_ptr<TShared> shared = shared_;
  listener.SetAddressLimits(shared_->limits.address, [](TSocketStream& s) { s.WriteLine(kTooManyFromAddress); });
  if (listener.Start(
          bind, port,
          [shared, kind](TSocketStream& s) {
            auto session = std::make_unique<TSmtpSession>(*shared, s, kind);
            session->Run();
          },
          ListenerMaxConnections(kind), [kind, cap = ListenerMaxConnections(kind)](TSocketStream& s) {
            RefuseBusy(s, kind, cap);
          }))
    log_.Write(std::string(what) + "已启动 " + bind + ":" + std::to_string(listener.BoundPort()));
  else
    log_.Write(std::string(what) + "无法监听 " + bind + ":" + std::to_string(port) + ": " + listener.ErrorText());
}

void TSmtpServer::DoStop() {
  smtpsListener_.Stop();
  submissionListener_.Stop();
  listener_.Stop();
  log_.Write("SMTP服务已停止");
}

}  // namespace qv::service
