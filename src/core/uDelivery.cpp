// The delivery engine (IServer.DeliverMail) and the deliveries it hands out:
// domain (IDomain.DeliverMail), alias expansion and account delivery
// (IUser.DeliverMail), with the virus scan, notices, auto-reply and
// auto-forwarding.
//
// Results: every DeliverMail reports Ret with ErrNo / ErrMsg (551 not
// delivered, 552 virus, 0 delivered, -1 mailbox full). Durability: message and
// queue files are written through the store (staged, fsynced, renamed into
// place), and a file that cannot be written is a failed delivery, never a
// reported success.
#include "core/uDelivery.h"

#include "core/uVirusScan.h"
#include "core/ucServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>

#include "automation/Automation.h"
#include "directory/ucAlias.h"
#include "directory/ucDomain.h"
#include "directory/ucUser.h"
#include "filters/uFilterProcess.h"
#include "messages/ucAttachments.h"
#include "messages/ucMessage.h"
#include "messages/ucNewMail.h"
#include "store/uCommon.h"
#include "store/uFunction.h"
#include "store/uSettings.h"
#include "store/uStore.h"
#include "store/uText.h"
#include "store/ucLog.h"

namespace qv {

namespace {

// Removes a read-receipt request from the header lines; false when there
// was none.
bool DropReceiptRequest(std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (LowerAscii(lines[i].substr(0, 28)) == "disposition-notification-to:") {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

// The archive copies' text for a message received into a file: a staged
// file with the new header block and the old body, removed when done.
class TArchiveSource {
 public:
  TArchiveSource() = default;
  TArchiveSource(const TArchiveSource&) = delete;
  TArchiveSource& operator=(const TArchiveSource&) = delete;
  ~TArchiveSource() { Remove(); }

  // `header` without its final empty line. On any failure the message keeps
  // its text (the request stays rather than losing the archive copy) and the
  // reason is returned.
  // `oldHead` is the length of the message's header block as it stands.
  std::string Rewrite(TMessage& msg, const std::string& header, std::size_t oldHeadLength) {
    original_ = msg.SourceFile();
    originalSize_ = msg.SourceSize();
    originalOffset_ = msg.SourceOffset();
    originalHead_ = msg.SourceFileHead();
    originalClaim_ = msg.SourceFileClaim();
    store::TFd in = store::OpenReadOnly(original_);
    // The old text from its header's last line end on: "\r\n" and the body
    // (`header` ends with its own line end).
    const std::size_t oldHead = oldHeadLength + 2;
    if (!in.valid()) return "open " + original_;
    // Named by this process: removed at start after a crash.
    path_ = store::NewStagingPath("archive");
    if (store::IoResult r = store::WriteFileFromDescriptor(path_, header, in.get(),
                                                           originalOffset_ + static_cast<std::int64_t>(oldHead), nullptr);
        !r) {
      path_.clear();
      return r.Text();
    }
    const std::int64_t size = originalSize_ - static_cast<std::int64_t>(oldHead) +
                              static_cast<std::int64_t>(header.size());
    msg.SetSourceFile(path_, size);
    return {};
  }

  void Restore(TMessage& msg) {
    if (path_.empty()) return;
    msg.SetSourceFile(original_, originalSize_, originalOffset_);
    msg.SetSourceFileHead(originalHead_, originalClaim_);
    Remove();
  }

 private:
  void Remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }
  std::string original_;
  std::int64_t originalOffset_ = 0;
  std::string originalHead_;
  std::shared_ptr<std::atomic<bool>> originalClaim_;
  std::int64_t originalSize_ = 0;
  std::string path_;
};

constexpr std::int32_t kNotDelivered = 551;
constexpr std::int32_t kVirusFound = 552;
// Not stored for a reason that may pass: local I/O error, lock, unreadable
// settings (451), or no space left on the disk (452).
constexpr std::int32_t kTemporary = 451;
constexpr std::int32_t kNoSpace = 452;
const char* const kInvalidAddress = "收件人之一的邮件地址是无效的";
const char* const kDeliveredText = "邮件投递到用户成功!";
const char* const kNoticeSubject = "邮件投递失败";

// One recipient line: Address (between '<' and '>' or the whole line,
// trimmed), User and Domain (split at the first '@').
struct TRoute {
  std::string address, name, user, domain;
};

bool ParseRoute(const std::string& line, TRoute& r) {
  r.address = AddressPart(line);
  r.name = DisplayName(line);
  auto at = r.address.find('@');
  if (at == std::string::npos) return false;
  r.user = r.address.substr(0, at);
  r.domain = r.address.substr(at + 1);
  // An address with an empty user or domain part can go nowhere.
  return !r.user.empty() && !r.domain.empty();
}

// The log text of a delivery that failed with an error.
std::string ErrorReport(const std::string& head, std::int32_t code, const std::string& source) {
  return head + "\r\n       错误号=" + std::to_string(code) + "\r\n       发生位置:" + source +
         "\r\n       帮助文件:\r\n       帮助上下文:0";
}
std::string ErrorReport(const std::string& head, const EQuorvexError& e) {
  return ErrorReport(head, e.code(), e.source());
}
std::string ErrorReport(const std::string& head, const std::exception&) {
  return ErrorReport(head, static_cast<std::int32_t>(0x8000FFFF), "Quorvex");
}

// Replaces every `key` (ASCII case ignored) by `value`.
std::string ReplaceNoCase(const std::string& text, std::string_view key, const std::string& value) {
  std::string out;
  std::string lower = LowerAscii(text), k = LowerAscii(key);
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = lower.find(k, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += value;
    pos = hit + k.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

// ---- Shared helpers ----------------------------------------------------------------

std::string MessageFileHead(const std::string& smtpFrom, const std::string& senderIP) {
  // A sender already written in brackets ("<>" from the collectors) is not
  // bracketed twice.
  std::string sender = NoBreaks(smtpFrom);
  if (sender.size() >= 2 && sender.front() == '<' && sender.back() == '>') sender = sender.substr(1, sender.size() - 2);
  return "Return-Path: <" + sender + ">\r\nX-LastHopIP: " + NoBreaks(senderIP) + "\r\n";
}

TRef<TMessage> CopyForDelivery(const TMessage& m, bool keepAuth, bool sameId) {
  TRef<TMessage> c = MakeRef<TMessage>();
  if (keepAuth) c->put_SMTP_AuthPassed(m.get_SMTP_AuthPassed());
  c->put_SMTP_SenderIP(m.get_SMTP_SenderIP());
  c->put_SMTP_HELO(m.get_SMTP_HELO());
  c->put_SMTP_From(m.get_SMTP_From());
  c->put_SMTP_FromDomain(m.get_SMTP_FromDomain());
  if (!m.SourceFile().empty()) {
    c->SetSourceFile(m.SourceFile(), m.SourceSize(), m.SourceOffset());  // shares the received file, no copy
    c->SetSourceFileHead(m.SourceFileHead(), m.SourceFileClaim());
  } else
    c->put_Source(m.get_Source());
  c->put_IsSystemMessage(m.get_IsSystemMessage());
  if (sameId) c->SetId(m.get_id());
  return c;
}

bool DeliverToAlias(const std::string& domain, const std::string& alias, const TRef<TMessage>& message,
                    bool noFilter, std::int32_t forwardCount, std::int32_t& errNo, std::string& errMsg) {
  errNo = 0;
  errMsg.clear();
  // Aliases expand only for mail the system has not passed on yet.
  if (forwardCount > 0) return true;
  if (!store::IsSafePathName(domain) || !store::IsSafePathName(alias)) return true;
  std::string file = store::Path({"Domains", domain, "Aliases", alias});
  for (const std::string& line : LoadListFile(file)) {
    std::string member = Trim(line);
    // The name rule of existence tests and delivery alike.
    if (!TDomain::IsAccountName(member)) continue;
    TRef<TUser> user = MakeRef<TUser>();
    try {
      user->BindUser(member + "@" + domain);
    } catch (const std::exception&) {
      continue;  // names no account
    }
    if (!user->get_Enabled()) continue;
    // Every member gets a copy of its own (one id for all), so one member's
    // rules cannot change or delete another member's mail.
    TRef<TMessage> copy = CopyForDelivery(*message, true, true);
    user->DeliverMail(copy, std::string(), noFilter, forwardCount + 1, errNo, errMsg);
  }
  return true;
}

// ---- IAlias.DeliverMail ------------------------------------------------------------

bool TAlias::DeliverMail(const TRef<TMessage>& messageInfo, bool noFilter, std::int32_t forwardCount,
                         std::int32_t& errNo, std::string& errMsg) {
  if (!IsBound()) throw EQuorvexError("别名必须带有域名!");
  if (!messageInfo) throw EQuorvexError("MessageInfo 不是一个邮件对象!");
  return DeliverToAlias(domainName_, aliasName_, messageInfo, noFilter, forwardCount, errNo, errMsg);
}

// ---- IServer.DeliverMail ------------------------------------------------------------

bool TServer::DeliverMail(const std::string& recipientList, const TRef<TMessage>& messageInfo, bool noFilter,
                          std::int32_t forwardCount, std::int32_t& errNo, std::string& errMsg) {
  TDeliveryReport report;
  return DeliverMailReport(recipientList, messageInfo, noFilter, forwardCount, errNo, errMsg, report);
}

bool TServer::DeliverMailReport(const std::string& recipientList, const TRef<TMessage>& messageInfo,
                                bool noFilter, std::int32_t forwardCount, std::int32_t& errNo,
                                std::string& errMsg, TDeliveryReport& report) {
  errNo = kNotDelivered;
  errMsg.clear();
  report.recipients.clear();
  if (!messageInfo) throw EQuorvexError("MessageInfo 不是一个邮件对象!");
  TMessage& msg = *messageInfo;

  // Loop limit.
  if (forwardCount > 10) return false;

  // Settings that could not be read: nothing is decided on defaults.
  if (LoadFailed()) {
    errNo = kTemporary;
    errMsg = "服务器设置暂时无法读取, 请稍后再试!";
    return false;
  }

  const std::string notifyFrom = "Mailer-Daemon@" + get_DefaultDomainName();
  const std::string sender = AddressPart(msg.get_SMTP_From());

  // Virus scan.
  if (get_AllowScanVirus() && !Trim(get_AntiVirusApplication()).empty()) {
    if (ScanFindsVirus(msg, Trim(get_AntiVirusApplication()))) {
      errNo = kVirusFound;
      errMsg = "邮件中发现病毒，服务器拒绝投递!";
      // Notices never go to an empty sender: a notice's own notice would loop.
      if (get_AntiVirus_NotifySender() && !sender.empty())
        TNewMail::QuickSendNotice(msg.get_SMTP_From(), notifyFrom, kNoticeSubject,
                        "很抱歉的通知您, 您发送到本服务器的邮件投递失败!\r\n"
                        "邮件投递失败原因是因为所发的邮件中发现病毒！\r\n",
                        true, 1, true);
      return false;
    }
  }

  // Server rules.
  if (!noFilter) {
    msg.SetForwardCount(forwardCount);
    RunFilter(TFilterLevel::Server, store::Path({"Filter.ini"}), msg);
  }
  if (msg.get_Deleted()) return false;

  // Mail from a banned sender is dropped and reported as taken.
  if (IsSMTPBannedIPAddress(msg.get_SMTP_SenderIP()) || IsSMTPBannedDomain(msg.get_SMTP_FromDomain()) ||
      IsSMTPBannedMailbox(msg.get_SMTP_From())) {
    for (const std::string& line : SplitLines(recipientList))
      if (!Trim(line).empty())
        report.recipients.push_back({AddressPart(line), TRecipientFate::Dropped, 0, "banned sender"});
    errNo = 0;
    errMsg = "OK";
    return true;
  }

  // Delivers to every line of `list`, adding one outcome per line to `out`.
  auto deliverList = [&](const std::string& list, bool copyPerLocal, std::vector<TRecipientOutcome>& out) {
    std::vector<std::string> lines = SplitLines(list);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (Trim(*it).empty()) continue;
      TRoute route;
      if (!ParseRoute(*it, route)) {
        // An address with an empty user or domain part goes nowhere: refused.
        LogEvent("收件人地址无效: " + NoBreaks(*it));
        out.push_back({NoBreaks(Trim(*it)), TRecipientFate::Failed, kNotDelivered, kInvalidAddress});
        continue;
      }
      TRecipientOutcome o;
      o.address = route.address;
      bool local = false;
      try {
        local = store::IsSafePathName(route.domain) && DomainExists(route.domain);
        if (local) {
          TRef<TDomain> domain = MakeRef<TDomain>();
          domain->BindDomain(route.domain);
          if (domain->get_Enabled()) {
            LogEvent("此邮件是发给本地域 [ " + route.domain + " ], 开始投递到该域");
            TRef<TMessage> target = copyPerLocal ? CopyForDelivery(msg, true, false) : messageInfo;
            std::int32_t code = kNotDelivered;
            std::string text;
            const bool ok = domain->DeliverMail(route.user, target, noFilter, forwardCount, code, text);
            o.code = ok ? 0 : code;
            o.text = text;
            if (ok)
              o.fate = TRecipientFate::Stored;
            else if (code == kTemporary || code == kNoSpace)
              o.fate = TRecipientFate::TempFailed;
            else if (code == kNotDelivered && text.empty())
              o.fate = TRecipientFate::Dropped;  // deleted by rules
            else
              o.fate = TRecipientFate::Failed;
          } else if (!sender.empty()) {
            TNewMail::QuickSendNotice(msg.get_SMTP_From(), notifyFrom, kNoticeSubject,
                            "很抱歉的通知您, 您发送到本服务器的邮件投递失败!\r\n邮件投递失败原因:\r\n\r\n"
                            "目标域未激活, 无法接收邮件!\r\n",
                            true, 1, true);
            o.fate = TRecipientFate::Notified;
            o.code = kNotDelivered;
            o.text = "目标域未激活, 无法接收邮件!";
          } else {
            o.fate = TRecipientFate::Dropped;
          }
        }
      } catch (const EQuorvexError& e) {
        LogEvent(ErrorReport("此邮件是发给本地域[" + route.domain + "], 投递失败********** : 信息=" + e.message(), e));
        o.fate = e.code() == errc::kStoreUnavailable ? TRecipientFate::TempFailed : TRecipientFate::Failed;
        o.code = e.code() == errc::kStoreUnavailable ? kTemporary : kNotDelivered;
        o.text = e.message();
      } catch (const std::exception& e) {
        LogEvent(ErrorReport("此邮件是发给本地域[" + route.domain + "], 投递失败********** : 信息=" + e.what(), e));
        o.fate = TRecipientFate::TempFailed;
        o.code = kTemporary;
        o.text = e.what();
      }
      if (!local && o.text.empty() && o.fate == TRecipientFate::Failed) {
        TQueueFile q;
        q.from = sender;
        q.to = route.address;
        q.start = Now();
        std::string id = msg.GenNewID();
        // A message received into a file is copied from it, never through
        // memory; a received file that already begins with this queue file's
        // head (one remote recipient) becomes the queue file itself.
        if (msg.SourceFile().empty()) q.message = msg.get_Source();
        store::IoResult r = store::IoResult::Failure("open", "Queue/" + id, EINVAL);
        bool copy = true;
        if (!msg.SourceFile().empty() && IsQueueFileHeadFor(msg.SourceFileHead(), q) && msg.ClaimSourceFile()) {
          bool linkUnsupported = false;
          r = AdoptQueueFile(id, msg.SourceFile(), &linkUnsupported);
          copy = linkUnsupported;
        }
        if (copy)
          r = msg.SourceFile().empty() ? WriteQueueFile(id, q)
                                       : WriteQueueFile(id, q, msg.SourceFile(), msg.SourceOffset());
        if (r) {
          LogEvent("此邮件是发给外部地址[" + NoBreaks(route.address) + "]的, 放入队列中");
          o.fate = TRecipientFate::Queued;
          o.code = 0;
        } else {
          // Not queued is not delivered: the caller must not report success.
          LogEvent("此邮件是发给外部地址[" + NoBreaks(route.address) + "]的, 放入队列失败! " + r.Text());
          o.fate = TRecipientFate::TempFailed;
          o.code = r.NoSpace() ? kNoSpace : kTemporary;
          o.text = "邮件放入发送队列失败!";
        }
      }
      out.push_back(std::move(o));
    }
  };

  deliverList(recipientList, true, report.recipients);

  // Archive copies of mail that came from outside; their outcome is logged,
  // not reported to the sender.
  if (get_AllowArchive() && forwardCount == 0) {
    // Archive copies never ask for a read receipt: the header line goes. A
    // message in a file gets a new file (new header, the body copied in
    // pieces) that lives while the archive copies are made.
    TArchiveSource archiveSource;
    if (msg.SourceFile().empty()) {
      std::string source = msg.get_Source();
      std::size_t headerEnd = source.find("\r\n\r\n");
      std::string header = headerEnd == std::string::npos ? source : source.substr(0, headerEnd);
      std::vector<std::string> lines = SplitLines(header);
      if (DropReceiptRequest(lines)) {
        std::string rebuilt = JoinLinesCRLF(lines);
        if (headerEnd != std::string::npos) rebuilt += source.substr(headerEnd + 2);
        msg.put_Source(rebuilt);
      }
    } else {
      bool complete = false;
      const std::string head = msg.HeadText(&complete);
      std::vector<std::string> lines = SplitLines(head);
      if (complete && DropReceiptRequest(lines)) {
        const std::string failed = archiveSource.Rewrite(msg, JoinLinesCRLF(lines), head.size());
        if (!failed.empty()) LogEvent("存档邮件无法准备: " + failed);
      }
    }
    std::vector<TRecipientOutcome> archive;
    deliverList(get_ArchiveTo(), false, archive);
    archiveSource.Restore(msg);
    for (const TRecipientOutcome& o : archive)
      if (o.fate == TRecipientFate::TempFailed || o.fate == TRecipientFate::Failed)
        LogEvent("存档邮件投递失败 [" + NoBreaks(o.address) + "]: " + NoBreaks(o.text));
  }

  // The summary. The recipients are listed in the order given.
  std::reverse(report.recipients.begin(), report.recipients.end());
  bool anyTaken = false, anyTemp = false, anyFailed = false, allNoSpace = true;
  const TRecipientOutcome* firstTemp = nullptr;
  const TRecipientOutcome* firstFailed = nullptr;
  for (const TRecipientOutcome& o : report.recipients) {
    switch (o.fate) {
      case TRecipientFate::Stored:
      case TRecipientFate::Queued:
        anyTaken = true;
        break;
      case TRecipientFate::TempFailed:
        anyTemp = true;
        allNoSpace = allNoSpace && o.code == kNoSpace;
        if (!firstTemp) firstTemp = &o;
        break;
      case TRecipientFate::Failed:
        anyFailed = true;
        if (!firstFailed) firstFailed = &o;
        break;
      default:
        break;
    }
  }
  if (!anyTemp && !anyFailed) {
    errNo = 0;
    errMsg = "OK";
    return true;
  }
  if (anyTaken) {
    // Some copies are stored: the message is taken, and every recipient that
    // did not get it is reported to the sender in one notice.
    std::string failed;
    for (TRecipientOutcome& o : report.recipients) {
      if (o.fate != TRecipientFate::TempFailed && o.fate != TRecipientFate::Failed) continue;
      failed += NoBreaks(o.address) + " : " + NoBreaks(o.text) + "\r\n";
      if (!sender.empty()) o.fate = TRecipientFate::Notified;
    }
    if (!sender.empty()) {
      TNewMail::QuickSendNotice(msg.get_SMTP_From(), notifyFrom, kNoticeSubject,
                                "很抱歉的通知您, 您发送到本服务器的邮件未能投递到以下收件人:\r\n\r\n" + failed +
                                    "\r\n----- 原邮件头信息 -----\r\n" + msg.HeadText() + "\r\n",
                                true, 1, true);
    }
    LogEvent("邮件部分投递失败, 未投递的收件人:\r\n" + failed);
    errNo = 0;
    errMsg = "OK";
    return true;
  }
  // Nothing stored: a reason that may pass makes the whole message temporary.
  if (anyTemp) {
    errNo = allNoSpace ? kNoSpace : kTemporary;
    errMsg = firstTemp->text.empty() ? std::string("邮件暂时无法投递, 请稍后再试!") : firstTemp->text;
    return false;
  }
  errNo = firstFailed->code;
  errMsg = firstFailed->text;
  return false;
}

// ---- IDomain.DeliverMail ------------------------------------------------------------

bool TDomain::DeliverMail(const std::string& userName, const TRef<TMessage>& messageInfo, bool noFilter,
                          std::int32_t forwardCount, std::int32_t& errNo, std::string& errMsg) {
  if (!IsBound()) throw EQuorvexError("域 [] 不存在!");
  if (!messageInfo) throw EQuorvexError("MessageInfo 不是一个邮件对象!");
  const std::string domain = get_DomainName();

  if (!noFilter) {
    try {
      messageInfo->SetForwardCount(forwardCount);
      RunFilter(TFilterLevel::Domain, store::Resolve(DomainDir(), {"Filter.ini"}), *messageInfo);
    } catch (const std::exception&) {
      LogEvent("处理域过滤器失败");
    }
  }
  if (messageInfo->get_Deleted()) {
    errNo = kNotDelivered;
    errMsg.clear();
    return false;
  }

  // The same name rule as the existence tests: an account that exists also
  // receives mail (o'brien included).
  const bool safeName = TDomain::IsAccountName(userName);
  auto deliverToAccount = [&](const std::string& name, const TRef<TMessage>& m) -> bool {
    try {
      TRef<TUser> user = MakeRef<TUser>();
      user->BindUser(name + "@" + domain);
      return user->DeliverMail(m, std::string(), noFilter, forwardCount, errNo, errMsg);
    } catch (const EQuorvexError& e) {
      LogEvent(ErrorReport("此邮件是发给本地用户[" + name + "@" + domain + "], 投递到该用户失败, 错误信息=" + e.message(), e));
      // An account that could not be read may be readable later.
      errNo = e.code() == errc::kStoreUnavailable ? kTemporary : kNotDelivered;
      errMsg = e.message();
    } catch (const std::exception& e) {
      LogEvent(ErrorReport("此邮件是发给本地用户[" + name + "@" + domain + "], 投递到该用户失败, 错误信息=" + e.what(), e));
      errNo = kTemporary;
      errMsg = e.what();
    }
    return false;
  };

  // An account of the domain.
  if (safeName && UserExists(userName)) {
    LogEvent("此邮件是发给本域用户 " + userName + ", 开始投递到该用户");
    return deliverToAccount(userName, messageInfo);
  }

  // An alias.
  if (safeName && AliasExists(userName)) {
    LogEvent("此邮件是发给本域别名 " + userName + ", 开始投递到该别名");
    try {
      return DeliverToAlias(domain, userName, messageInfo, noFilter, forwardCount, errNo, errMsg);
    } catch (const std::exception& e) {
      LogEvent(ErrorReport("此邮件是发给本地别名[" + userName + "@" + domain + "], 投递到该别名失败, 错误信息=" + e.what(), e));
      errNo = kNotDelivered;
      errMsg = e.what();
      return false;
    }
  }

  const std::string unknown = "用户 [" + userName + "] 不存在!";

  // Catch-all: each listed account gets its own copy (one id for all).
  if (get_AcceptUnknownMail()) {
    LogEvent("本域用户" + userName + "@" + domain + "不存在, 但域设置了接收未知用户的邮件");
    bool ret = false, any = false;
    std::int32_t lastCode = kNotDelivered;
    std::string lastText;
    for (const std::string& line : unknownMailTo_) {
      if (line.empty() || !IsAccountName(line) || !UserExists(line)) continue;
      LogEvent("发给本域不存在用户" + userName + "的邮件转投给" + line);
      any = true;
      if (deliverToAccount(line, CopyForDelivery(*messageInfo, true, true))) {
        ret = true;
      } else {
        lastCode = errNo;
        lastText = errMsg;
      }
    }
    // Stored for one catch-all account is stored; else the last failure.
    if (any) {
      errNo = ret ? 0 : lastCode;
      errMsg = ret ? std::string(kDeliveredText) : lastText;
      return ret;
    }
    // No catch-all account exists: the name is as unknown as without one.
  }

  LogEvent(unknown);
  errNo = kNotDelivered;
  errMsg = unknown;
  return false;
}

// ---- IUser.DeliverMail -----------------------------------------------------------------

bool TUser::DeliverMail(const TRef<TMessage>& messageInfo, const std::string& toFolder, bool noFilter,
                        std::int32_t forwardCount, std::int32_t& errNo, std::string& errMsg) {
  if (accountDir_.empty()) throw EQuorvexError("用户 [" + user_ + "@" + domain_ + "] 不存在!");
  if (!messageInfo) throw EQuorvexError("MessageInfo 不是一个邮件对象!");
  if (loadFailed_) {
    // Rules, forwarding and quota of an account that could not be read are
    // unknown: try again later.
    errNo = kTemporary;
    errMsg = "用户 [" + user_ + "@" + domain_ + "] 的设置暂时无法读取, 请稍后再试!";
    return false;
  }
  TMessage& msg = *messageInfo;
  const std::string address = user_ + "@" + domain_;

  // Personal rules.
  if (!noFilter) {
    msg.SetForwardCount(forwardCount);
    RunFilter(TFilterLevel::User, store::Resolve(accountDir_, {"Filter.ini"}), msg, address);
  }
  if (msg.get_Deleted()) {
    errNo = kNotDelivered;
    errMsg.clear();
    return false;
  }

  LogEvent("投递到用户 " + user_);

  // Auto-reply to mail that came from outside.
  if (get_AllowAutoReply() && forwardCount == 0) {
    LogEvent("处理用户 " + user_ + " 的自动回复");
    bool complete = false;
    const std::string head = msg.HeadText(&complete);
    std::string sender, subject;
    if (complete) {
      for (const std::string& line : SplitLines(head)) {
        std::string lower = LowerAscii(line.substr(0, 9));
        if (lower.rfind("from: ", 0) == 0) sender = line.substr(6, 1024);
        else if (lower.rfind("subject: ", 0) == 0) subject = line.substr(9);
      }
    }
    std::string replyTo = Trim(AddressPart(msg.get_SMTP_From()));
    if (!replyTo.empty()) {
      subject = subject.empty() ? "(无标题)" : DecodeMimeWords(subject);
      sender = DecodeMimeWords(sender);
      TDateTime now = Now();
      std::string text = get_ReplyMessage();
      text = ReplaceNoCase(text, "%date%", FormatDate(now));
      text = ReplaceNoCase(text, "%time%", FormatDateTime(now).substr(11));
      text = ReplaceNoCase(text, "%sender%", DisplayName(sender));
      text = ReplaceNoCase(text, "%subject%", subject);
      TNewMail::QuickSendNotice(replyTo, address, "Re: " + subject, text, true, forwardCount + 1, true);
    }
    LogEvent("处理自动回复结束");
  }

  // Auto-forwarding.
  if (get_AllowAutoForward() && forwardCount < 2) {
    try {
      TRef<TDomain> domain = MakeRef<TDomain>();
      domain->BindDomain(domain_);
      if (domain->get_AllowForward()) {
        LogEvent("处理自动转发");
        TRef<TMessage> copy = CopyForDelivery(msg, false, false);
        TRef<TServer> server = MakeRef<TServer>();
        server->GetInfo();
        std::int32_t e = 0;
        std::string m;
        server->DeliverMail(get_ForwardTo(), copy, true, forwardCount + 1, e, m);
        if (!get_RetainLocalCopy()) {
          errNo = 0;
          errMsg = kDeliveredText;
          return true;
        }
        LogEvent("处理自动转发结束");
      }
    } catch (const std::exception&) {
      LogEvent("处理自动转发失败");
    }
  }

  // Quota (system messages are always stored).
  const std::string fileHead = MessageFileHead(msg.get_SMTP_From(), msg.get_SMTP_SenderIP());
  if (!msg.get_IsSystemMessage()) {
    std::int32_t size = static_cast<std::int32_t>(std::min<std::int64_t>(msg.SourceSize(), INT32_MAX));
    if (!CheckQuota(size)) {
      bool complete = false;
      std::string head = msg.HeadText(&complete);
      head = complete ? fileHead + head : std::string();
      // The notice is a system message and bypasses the quota: at most one a
      // day, or a sender (or a collector) retrying would fill the mailbox with
      // notices without end.
      const TDateTime now = Now();
      bool due = false;
      if (!UpdateSettingsFile(store::Resolve(accountDir_, {"Statistics.ini"}), [&](TSettingsFile& f) {
            due = std::floor(f.GetDateTime("LastQuotaFullNotice", 0)) < std::floor(now);
            if (due) f.SetDateTime("LastQuotaFullNotice", now);
          }))
        due = false;
      if (due) TNewMail::QuickSendNotice(address, "Mailer-Daemon@" + domain_, "警告: 无法接收邮件",
                      "由于您的邮箱空间或邮件数量已达到最大值, 系统无法接收您的新邮件。\r\n源邮件信息:\r\n" +
                          head + "\r\n",
                      true, forwardCount + 1, true);
      errNo = -1;
      errMsg = "邮件投递到用户失败, 用户的邮箱已满!";
      return false;
    }
  }

  // Target folder: ToFolder when it exists, else Inbox (created on demand).
  std::string mail = store::Resolve(accountDir_, {"Mail"});
  std::string folder;
  if (!toFolder.empty() && store::IsSafePathName(toFolder)) {
    std::string f = store::Resolve(mail, {toFolder});
    if (store::DirectoryExists(f)) folder = f;
  }
  const std::string id = msg.get_id();
  store::IoResult written = store::IoResult::Failure("open", folder, ENOENT);
  if (folder.empty()) {
    folder = store::Resolve(mail, {"Inbox"});
    if (store::DirectoryExists(accountDir_)) written = store::ForceDirectories(folder);
  }
  LogEvent("保存邮件到用户 " + user_ + " 的收件箱. Msg ID:" + id);
  store::WriteOptions opt;
  opt.mode = store::kFileMode | store::kUnreadBit;
  opt.mailbox = mail;  // counted in the mailbox record
  // A message received into a file is copied from it, never through memory;
  // the first delivery that finds the file beginning with this head makes
  // the file itself the message file (a second name, nothing copied).
  if (!store::IsSafePathName(id)) {
    written = store::IoResult::Failure("open", folder + "/" + id, EINVAL);
  } else if (store::DirectoryExists(folder)) {
    bool copy = true;
    if (!msg.SourceFile().empty() && msg.SourceFileHead() == fileHead && msg.ClaimSourceFile()) {
      bool linkUnsupported = false;
      written = store::AdoptFile(msg.SourceFile(), folder + "/" + id, opt, &linkUnsupported);
      copy = linkUnsupported;
    }
    if (copy)
      written = msg.SourceFile().empty()
                    ? store::WriteFile(folder + "/" + id, fileHead + msg.get_Source(), opt)
                    : store::WriteFileFromParts(folder + "/" + id, fileHead, msg.SourceFile(), opt, msg.SourceOffset());
  }
  if (!written) {
    LogEvent("保存邮件到用户 " + user_ + " 的收件箱失败. Msg ID:" + id + " " + written.Text());
    // A local write failure is temporary: the sender keeps the message.
    errNo = written.NoSpace() ? kNoSpace : kTemporary;
    errMsg = "邮件投递到用户失败, 无法保存邮件!";
    return false;
  }
  errNo = 0;
  errMsg = kDeliveredText;
  return true;
}

}  // namespace qv
