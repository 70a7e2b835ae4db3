#include "service/usSMTPGateway.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <unordered_set>
#include <string_view>

#include "messages/ucNewMail.h"
#include "service/uDns.h"
#include "service/uSmtpClient.h"
#include "store/uCommon.h"
#include "store/uDateTime.h"
#include "store/uFileIdentity.h"
#include "store/uFunction.h"
#include "store/uStore.h"
#include "store/uText.h"
#include "store/ucLog.h"
#include "core/ucServer.h"

namespace qv::service {

namespace {

constexpr std::size_t kWorkerStack = 512 * 1024;
// How long switching off waits for delivery threads after cutting their sessions.
constexpr int kStopWaitMs = 2000;
constexpr std::size_t kMaxDomain = 256;

std::string Hex8(unsigned long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08lX", v & 0xFFFFFFFFul);
  return buf;
}

long ThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string QueuePath(const std::string& name) { return store::Path({"Queue", name}); }

// Now, to the nanosecond: what a file's last-write time is compared with to
// tell whether it is due. (Now() keeps milliseconds only: a file placed in
// the current millisecond would seem to lie in the future and wait for the
// next listing.)
TDateTime PreciseNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return DateTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

// The header block of a message: its lines up to the first empty one, each
// followed by CR LF.
std::string HeaderBlock(std::string_view m) {
  std::string out;
  std::size_t p = 0;
  while (p < m.size()) {
    std::size_t eol = m.find_first_of("\r\n", p);
    std::size_t end = eol == std::string_view::npos ? m.size() : eol;
    if (end == p) break;
    out.append(m.substr(p, end - p));
    out += "\r\n";
    if (eol == std::string_view::npos) break;
    p = (m[eol] == '\r' && eol + 1 < m.size() && m[eol + 1] == '\n') ? eol + 2 : eol + 1;
  }
  return out;
}

// What a tick's settings are read from: Quorvex.ini and the resolver
// configuration (the host's DNS servers). Equal stamps, none of them changed
// in the last 50 ms (file times move in clock ticks): the files are as they
// were, and so are the settings read from them.
struct TSourceStamp {
  std::string path;
  bool exists = false;
  store::TFileIdentity id;
  bool operator==(const TSourceStamp& o) const { return path == o.path && exists == o.exists && id == o.id; }
};

std::vector<TSourceStamp> SettingsSources(const std::string& resolvConf) {
  std::vector<TSourceStamp> out;
  std::vector<std::string> paths{store::Path({"Quorvex.ini"}), "/etc/resolv.conf"};
  if (resolvConf != paths.back()) paths.push_back(resolvConf);
  for (const std::string& path : paths) {
    TSourceStamp t;
    t.path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      t.exists = true;
      t.id = store::TFileIdentity::Of(st);
    }
    out.push_back(std::move(t));
  }
  return out;
}

bool SettledSources(const std::vector<TSourceStamp>& stamps) {
  for (const TSourceStamp& t : stamps)
    if (t.exists && !t.id.Settled()) return false;
  return true;
}

// The claim on one queue file: an exclusive flock on QueueClaims/<name>, held
// while the file is sent. Every service that drains this Queue (another
// process on the same store, another host on a shared file system with
// working flock) claims a file before it reads it, so one message is never
// sent by two of them at once. A finished claim removes its file while still
// holding it; a claim that finds its file gone from the path meanwhile (it
// locked a removed one) is not held. A claim file that cannot be made at all
// does not stop the delivery (one service alone needs no claim).
class TQueueClaim {
 public:
  explicit TQueueClaim(const std::string& name) {
    const std::string dir = store::Path({"QueueClaims"});
    if (!store::DirectoryExists(dir) && !store::ForceDirectories(dir)) return;
    path_ = dir + "/" + name;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, store::kFileMode);
    if (fd_ < 0) return;
    struct stat held {}, now {};
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd_, &held) != 0 ||
        ::stat(path_.c_str(), &now) != 0 || held.st_ino != now.st_ino || held.st_dev != now.st_dev) {
      ::close(fd_);
      fd_ = -1;
      taken_ = true;  // another service has it (or had it and is done)
    }
  }
  ~TQueueClaim() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
  }
  TQueueClaim(const TQueueClaim&) = delete;
  TQueueClaim& operator=(const TQueueClaim&) = delete;

  // False when another service holds the file now.
  bool Held() const { return !taken_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool taken_ = false;
};

// The SMTP session of a delivery thread. After the peer accepted a queue
// file the session stays open, and the thread sends the next due file for
// the same destination (the master relay, or the same recipient domain)
// over it: MAIL FROM again, no new connection, greeting or QUIT in between.
// A thread sends at most kMessages files and takes no new one after
// kSeconds, so threads end now and then and the next one starts with the
// settings of its tick. Any failure closes the session and ends the thread.
struct TSession {
  static constexpr int kMessages = 100;
  static constexpr auto kSeconds = std::chrono::seconds(30);
  // How long a thread with nothing to send keeps its session for new files.
  static constexpr auto kIdle = std::chrono::milliseconds(2000);

  TSmtpClient client;
  std::string destination;  // what the open session reaches; empty: none
  int sent = 0;             // files the thread had accepted
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // Whether the thread may take another file.
  bool MayGoOn() const { return sent < kMessages && std::chrono::steady_clock::now() - started < kSeconds; }
  // The session to `dest` is open and the peer has not ended it.
  bool ResumableFor(const std::string& dest) {
    if (destination.empty() || destination != dest) return false;
    if (client.Idle()) return true;
    destination.clear();
    return false;
  }
  void Opened(const std::string& dest) { destination = dest; }
  // QUIT when a session is open.
  void End() {
    if (client.Connected()) client.Quit();
    destination.clear();
  }
  void Drop() {
    client.Close();
    destination.clear();
  }
};

// One delivery of one queue file, over the thread's session.
class TDelivery {
 public:
  // `dueOnly`: nothing to do when the file's next attempt lies ahead (another
  // service tried it since it was listed).
  TDelivery(const TSmtpGateway::TSettings& s, std::string name, const std::atomic<bool>* stop, TSession& session,
            bool dueOnly = false)
      : s_(s), name_(std::move(name)), stop_(stop), dueOnly_(dueOnly),
        tag_("<GATE" + Hex8(static_cast<unsigned long>(ThreadId())) + ">"), session_(session),
        client_(session.client) {}

  // False when the delivery failed (the session is closed then); true when
  // the file was sent or there was nothing to do.
  bool Run() {
    TQueueClaim claim(name_);
    if (!claim.Held()) return true;
    if (dueOnly_ && store::FileTime(QueuePath(name_)) > Now() + 1.0 / 86400.0) return true;
    if (!Read()) return true;
    const bool sent = s_.forwardToMaster ? SendToMaster() : SendDirect();
    if (sent) {
      ++session_.sent;
      Succeeded();
      return true;
    }
    session_.Drop();
    if (!Stopping()) Failed();  // cut short by a stop: stays queued as it was
    return false;
  }

 private:
  void Log(const std::string& msg) const { log_.Write(tag_, msg); }
  bool Stopping() const { return stop_ && stop_->load(); }

  // False when there is nothing to do now: the file is gone (delivered or
  // removed meanwhile) or cannot be read at this moment (it stays queued).
  bool Read() {
    // The message stays in the file: it is sent and rewritten in pieces from
    // this descriptor (a replaced file keeps its old content for it).
    file_ = store::OpenReadOnly(QueuePath(name_));
    if (!file_.valid()) return false;
    struct stat st {};
    if (::fstat(file_.get(), &st) != 0) return false;
    const std::int64_t size = st.st_size;
    std::string head;
    if (!store::ReadAt(file_.get(), 0, kHeadBytes, head)) return false;
    std::size_t offset = 0;
    bool parsed = ParseQueueFileHead(head, q_, offset);
    if (!parsed && static_cast<std::int64_t>(head.size()) < size) {
      // Sections longer than the usual head: read on.
      if (!store::ReadAt(file_.get(), 0, static_cast<std::size_t>(size), head)) return false;
      parsed = ParseQueueFileHead(head, q_, offset);
    }
    // A file without its [Message] section reads as empty values: no start
    // time (long ago), no sender, no recipient, no message.
    if (!parsed) {
      q_ = TQueueFile{};
      offset = static_cast<std::size_t>(size);
    }
    messageOffset_ = static_cast<std::int64_t>(offset);
    messageSize_ = std::max<std::int64_t>(0, size - messageOffset_);
    from_ = Trim(QueueAddress(q_.from));
    to_ = Trim(QueueAddress(q_.to));
    std::size_t at = to_.find('@');
    if (at != std::string::npos) domain_ = to_.substr(at + 1, kMaxDomain);
    std::size_t fromAt = from_.find('@');
    helo_ = fromAt != std::string::npos ? from_.substr(fromAt + 1) : std::string();
    if (helo_.empty()) helo_ = HostName();
    std::replace(helo_.begin(), helo_.end(), ' ', '_');
    client_.SetTimeoutSeconds(s_.connectionTimeoutSeconds);
    return true;
  }

  // MAIL FROM, RCPT TO and DATA after the greeting step.
  bool Transaction() {
    std::string params;
    if (client_.HasExtension("SIZE")) params = "SIZE=" + std::to_string(messageSize_);
    if (client_.HasExtension("8BITMIME")) params += std::string(params.empty() ? "" : " ") + "BODY=8BITMIME";
    mailRefused_ = false;
    if (!client_.MailFrom(from_, params)) {
      mailRefused_ = true;
      return false;
    }
    return client_.RcptTo(to_) && client_.DataFromFile(file_.get(), messageOffset_);
  }

  // The transaction over the session kept from the thread's last file. True
  // when it was sent; false with `fresh` set when the peer had ended the
  // session meanwhile (no reply to MAIL FROM, or 421): then a new session is
  // made for this file as for any other.
  bool ResumedTransaction(bool& fresh) {
    fresh = false;
    if (Transaction()) return true;
    if (mailRefused_ && (!client_.Connected() || client_.LastCode() == 421 || client_.LastCode() == 0)) {
      session_.Drop();
      fresh = true;
    }
    return false;
  }

  // EHLO (HELO when the server refuses EHLO), then STARTTLS when offered
  // (required when `tls.verify`: the master relay under its TLS setting),
  // and EHLO again over TLS. False with the reason in the client's last
  // reply; client_.TlsFailed() tells a failed handshake.
  bool Greet(bool requireTls, const tls::TClientOptions& tls) {
    if (!client_.Ehlo(helo_)) {
      if (!client_.Connected() || client_.LastCode() / 100 != 5 || requireTls) return false;
      return client_.Helo(helo_);
    }
    if ((s_.startTls || requireTls) && client_.HasExtension("STARTTLS")) {
      if (!client_.StartTls(tls)) return false;
      Log("TLS 已建立: " + client_.TlsDescription());
      return client_.Ehlo(helo_);
    }
    if (requireTls) {
      client_.Close();
      lastTlsMissing_ = true;
      return false;
    }
    return true;
  }

  void SendFailed() { Log("邮件发送失败, 最后返回信息: " + client_.LastReply()); }

  bool SendToMaster() {
    const std::string dest = "master " + s_.masterAddress + " " + std::to_string(s_.masterPort);
    if (!session_.ResumableFor(dest)) {
      Log("ForwardToMasterSMTP");
    } else {
      log_.Write(tag_, {"ForwardToMasterSMTP", "开始发送邮件"});
      bool fresh = false;
      if (ResumedTransaction(fresh)) return true;
      if (!fresh) {
        SendFailed();
        return false;
      }
    }
    session_.End();
    if (!client_.Connect(s_.masterAddress, s_.masterPort)) {
      Log("与对方邮件主机连接失败! 域: " + domain_ + ", IP: " + s_.masterAddress);
      return false;
    }
    Log("开始发送邮件");
    tls::TClientOptions tls;
    tls.verify = s_.masterRequireTls;
    tls.serverName = s_.masterTlsName.empty() ? s_.masterAddress : s_.masterTlsName;
    tls.caFile = s_.tlsCaFile;
    if (!Greet(s_.masterRequireTls, tls)) {
      if (lastTlsMissing_) Log("主 SMTP 服务器没有提供 STARTTLS, 但设置要求 TLS");
      SendFailed();
      return false;
    }
    bool ok = (!s_.masterNeedAuth || client_.AuthLogin(s_.masterUser, s_.masterPassword)) && Transaction();
    if (!ok) SendFailed();
    else session_.Opened(dest);
    return ok;
  }

  bool SendDirect() {
    const std::string dest = "domain " + store::FoldCase(domain_);
    if (!domain_.empty() && session_.ResumableFor(dest)) {
      Log("开始发送邮件");
      bool fresh = false;
      if (ResumedTransaction(fresh)) return true;
      if (!fresh) {
        SendFailed();
        return false;
      }
    }
    session_.End();  // a session to another domain ends with QUIT
    // The exchangers, from the first DNS server whose MX query succeeds.
    std::vector<dns::TMxHost> hosts;
    int dnsIndex = -1;
    auto add = [&hosts](const std::string& host, int preference) {
      if (host.empty()) return;  // a null MX names no host
      for (const dns::TMxHost& h : hosts)
        if (SameText(h.host, host)) return;
      hosts.push_back({host, preference});
    };
    if (!domain_.empty()) {
      for (std::size_t i = 0; i < s_.dnsServers.size() && !Stopping(); ++i) {
        const std::string& server = s_.dnsServers[i];
        dns::TResult mx = dns::Query(server, domain_, dns::TQueryType::MX, s_.dnsTimeoutSeconds, s_.dnsPort);
        if (!mx.ok) continue;
        for (const dns::TMxHost& h : mx.Exchangers()) add(h.host, h.preference);
        if (hosts.empty()) {
          // No exchanger: the domain's own addresses stand in for one (IPv4 first).
          for (dns::TQueryType type : {dns::TQueryType::A, dns::TQueryType::AAAA}) {
            dns::TResult a = dns::Query(server, domain_, type, s_.dnsTimeoutSeconds, s_.dnsPort);
            for (const std::string& addr : a.Addresses()) add(addr, 10);
          }
        }
        dnsIndex = static_cast<int>(i);
        break;
      }
    }
    // Lowest preference first; ties keep the order received.
    std::stable_sort(hosts.begin(), hosts.end(),
                     [](const dns::TMxHost& a, const dns::TMxHost& b) { return a.preference < b.preference; });
    if (hosts.empty()) {
      Log("找不到域 " + domain_ + " 的MX或A记录");
      return false;
    }

    std::string lastAddress;
    bool connected = false;
    tls::TClientOptions tls;  // opportunistic: no certificate check
    for (const dns::TMxHost& h : hosts) {
      if (Stopping()) break;
      std::vector<std::string> addresses;
      if (dns::IsIPv4Address(h.host) || dns::IsIPv6Address(h.host)) {
        addresses.push_back(h.host);
      } else {
        // The exchanger's first IPv4 address, then its first IPv6 address.
        for (dns::TQueryType type : {dns::TQueryType::A, dns::TQueryType::AAAA}) {
          dns::TResult a = dns::Query(s_.dnsServers[static_cast<std::size_t>(dnsIndex)], h.host, type,
                                      s_.dnsTimeoutSeconds, s_.dnsPort);
          std::vector<std::string> found = a.Addresses();
          if (!found.empty()) addresses.push_back(found.front());
        }
        // An exchanger without an address is skipped silently.
      }
      for (const std::string& address : addresses) {
        if (Stopping()) break;
        Log("正在连接对方的邮件服务器: " + h.host + ", IP: " + address);
        lastAddress = address;
        if (!client_.Connect(address, s_.smtpPort)) continue;
        Log("开始发送邮件");
        tls.serverName = h.host;
        if (Greet(false, tls)) {
          connected = true;
          break;
        }
        if (!client_.TlsFailed()) {
          SendFailed();
          return false;
        }
        // A failed handshake counts as a failed connection: the next one.
        Log("与 " + h.host + " 的 TLS 握手失败: " + client_.LastReply());
        client_.Close();
      }
      if (connected) break;
    }
    if (!connected) {
      Log("与对方邮件主机连接失败! 域: " + domain_ + ", IP: " + lastAddress);
      return false;
    }
    bool ok = Transaction();
    if (!ok) SendFailed();
    else if (!domain_.empty()) session_.Opened(dest);
    return ok;
  }

  // The peer accepted the message (its 250 after DATA): the file goes now;
  // the session stays open for the thread's next file (QUIT when it ends).
  void Succeeded() {
    log_.Write(tag_, {"邮件发送成功", "邮件发送成功, 将其从队列中删除"});
    const std::string path = QueuePath(name_);
    if (store::FileExists(path)) {
      // A file left here would be sent again: say so loudly.
      if (store::IoResult r = store::DeleteFile(path); !r) Log("邮件已发送, 但无法从队列中删除: " + r.Text());
    }
  }

  void Failed() {
    const std::string path = QueuePath(name_);
    const double age = std::floor((Now() - q_.start) * 86400.0);
    if (age > static_cast<double>(s_.deliverFailedTimeout)) {
      Log("邮件在队列中已放置太长的时间. 超期, 删除");
      // No notice to an empty sender: notices themselves leave with an empty
      // reverse path, so a notice that cannot be delivered ends here. The
      // notice is written before the file goes: a notice that could not be
      // written keeps the file for the next pass.
      if (!from_.empty() && !Notify()) {
        Log("退信无法写入, 邮件留在队列中");
        return;
      }
      if (store::FileExists(path)) {
        if (store::IoResult r = store::DeleteFile(path); !r) Log("超期邮件无法从队列中删除: " + r.Text());
      }
      return;
    }
    Log("邮件发送失败, 再放入队列");
    TQueueFile next;
    next.from = q_.from;
    next.to = q_.to;
    next.retriedCount = q_.retriedCount + 1;
    next.start = q_.start;
    // Staged and renamed over the old file: on any error the file keeps its
    // old content and time. The message is copied in pieces, its line ends
    // made CR LF.
    TLineEndNormaliser lines;
    if (store::IoResult r =
            store::WriteFileFromDescriptor(path, ComposeQueueFile(next), file_.get(), messageOffset_, &lines);
        !r) {
      Log("Save message to queue failed! " + r.Text());
      return;
    }
    const int wait = TSmtpGateway::RetryWait(s_, q_.retriedCount);
    if (store::IoResult r = store::SetFileTime(path, Now() + wait / 86400.0); !r)
      Log("Save message to queue failed! " + r.Text());
  }

  bool Notify() {
    const std::string content =
        "您好: 抱歉的通知您, 您的邮件无法投递到目的地址, 可能的原因是: "
        "收信人地址不正确或不存在、收信人邮箱空间已满、收信人对您的电子邮件地址设置了拒收. "
        "请确认后再次尝试发送。谢谢!\r\n\r\n无法投递到以下地址:\r\n" +
        q_.to + "\r\n\r\n----- 原邮件头信息 ----- \r\n" + HeaderBlock(MessageHead()) + "\r\n\r\n";
    return TNewMail::QuickSendNotice(Trim(q_.from), "Quorvex (Mail Delivery System)", "无法投递的退信", content,
                                     true, 1, true);
  }

  const TSmtpGateway::TSettings& s_;
  std::string name_;
  const std::atomic<bool>* stop_;
  bool dueOnly_ = false;
  std::string tag_;
  TinternalLog log_;
  // The first bytes of the message (its header block, for the notice).
  std::string MessageHead() const {
    std::string head;
    if (!store::ReadAt(file_.get(), messageOffset_, kHeadBytes, head)) head.clear();
    return head;
  }

  static constexpr std::size_t kHeadBytes = 256 * 1024;

  TQueueFile q_;
  store::TFd file_;
  std::int64_t messageOffset_ = 0, messageSize_ = 0;
  std::string from_, to_, domain_, helo_;
  TSession& session_;
  TSmtpClient& client_;
  bool lastTlsMissing_ = false;  // the master relay did not offer the TLS required
  bool mailRefused_ = false;     // the last transaction failed at MAIL FROM
};

}  // namespace

// ---- Shared state ------------------------------------------------------------------

struct TSmtpGateway::TState {
  TOptions options;
  std::atomic<int> intervalMs{kInitialIntervalMs};

  // The timer.
  std::mutex timerMutex;
  std::condition_variable_any timerCv;
  bool nudge = false;     // a delivery ended while names were pending
  bool timerOn = false;
  std::vector<std::string> fresh;  // new queue files, for the next tick

  // The pending list belongs to the tick; delivery threads take names from
  // it under the same lock.
  std::mutex tickMutex;
  // Delivery threads that finished their file wait here a while for the
  // next one (their session stays open): the tick wakes them when it added
  // names, when the settings changed and when switching off.
  std::condition_variable workCv;
  int idle = 0;                   // threads waiting for a name
  std::uint64_t generation = 0;   // raised when a tick reads settings that differ
  TSmtpGateway::TSettings settings;  // the last ones read
  std::vector<TSourceStamp> sources;  // the files they were read from, as they were then
  std::deque<std::string> pending;
  std::unordered_set<std::string> pendingNames;  // folded
  std::chrono::steady_clock::time_point lastListing{};
  std::atomic<std::size_t> pendingCount{0};

  // The delivery threads and the names they handle, under one lock.
  struct TWorker {
    std::atomic<bool> stop{false};
    std::string name;
    std::mutex clientMutex;
    TSmtpClient* client = nullptr;  // while a delivery runs: aborted at stop
    std::uint64_t generation = 0;   // of the settings it runs with
  };
  mutable std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::shared_ptr<TWorker>> workers;
  std::set<std::string> inProgress;  // folded names

  // New queue files join the pending list when they are due, not pending
  // already and not being delivered (a rewritten file of a failed delivery
  // waits for its time). Under tickMutex. False when there were none.
  bool AdmitFresh() {
    std::vector<std::string> names;
    {
      std::lock_guard<std::mutex> lock(timerMutex);
      names.swap(fresh);
    }
    if (names.empty()) return false;
    const std::string queue = store::Path({"Queue"}) + "/";
    const TDateTime now = PreciseNow();
    std::lock_guard<std::mutex> lock(mutex);
    for (std::string& name : names) {
      const std::string folded = store::FoldCase(name);
      if (!store::IsSafePathName(name) || inProgress.count(folded) || pendingNames.count(folded)) continue;
      struct stat fs {};
      if (::lstat((queue + name).c_str(), &fs) != 0 || !S_ISREG(fs.st_mode)) continue;
      if (DateTimeFromUnix(fs.st_mtim.tv_sec, fs.st_mtim.tv_nsec) > now) continue;
      pendingNames.insert(folded);
      pending.push_back(std::move(name));
    }
    pendingCount = pending.size();
    return true;
  }

  bool Active() {
    std::lock_guard<std::mutex> lock(timerMutex);
    return timerOn;
  }

  // A delivery thread that finished its file takes the first pending name
  // in its place. With none pending, while the gateway is on, it waits up to
  // idleMs for the tick to add one. False when none came, when the thread is
  // asked to stop, or when the settings it runs with are no longer the
  // current ones. (New files join the list only in a tick, after it read the
  // settings: a thread never takes one with settings older than that.)
  bool TakeNext(TWorker& w, std::chrono::milliseconds idleMs) {
    std::unique_lock<std::mutex> tickLock(tickMutex);
    auto ready = [&] { return !pending.empty() || w.stop.load() || w.generation != generation; };
    if (!ready() && idleMs.count() > 0 && Active()) {
      ++idle;
      workCv.wait_for(tickLock, idleMs, [&] { return ready() || !Active(); });
      --idle;
    }
    if (pending.empty() || w.stop.load() || w.generation != generation) return false;
    std::string next = std::move(pending.front());
    pending.pop_front();
    pendingNames.erase(store::FoldCase(next));
    pendingCount = pending.size();
    std::lock_guard<std::mutex> lock(mutex);
    inProgress.erase(store::FoldCase(w.name));
    w.name = std::move(next);
    inProgress.insert(store::FoldCase(w.name));
    return true;
  }

  void WorkerEnded(const std::shared_ptr<TWorker>& w) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      workers.erase(std::remove(workers.begin(), workers.end(), w), workers.end());
      inProgress.erase(store::FoldCase(w->name));
    }
    ended.notify_all();
    if (pendingCount.load() > 0) {
      {
        std::lock_guard<std::mutex> lock(timerMutex);
        if (!timerOn) return;
        nudge = true;
      }
      timerCv.notify_all();
    }
  }
};

// ---- The gateway ----------------------------------------------------------------------

TSmtpGateway::TSmtpGateway() : TSmtpGateway(TOptions{}) {}

TSmtpGateway::TSmtpGateway(TOptions options) : TServerComponent("gateway"), state_(std::make_shared<TState>()) {
  state_->options = std::move(options);
  if (state_->options.pollIntervalMs) state_->intervalMs = std::max(1, *state_->options.pollIntervalMs);
}

TSmtpGateway::~TSmtpGateway() {
  if (listener_) RemoveQueueListener(listener_);
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    static_cast<void>(::write(watchStopFd_, &one, sizeof one));
    watcher_.join();
  }
  if (watchStopFd_ >= 0) ::close(watchStopFd_);
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  StopAllThreads();
}

int TSmtpGateway::RunningCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<int>(state_->workers.size());
}

std::size_t TSmtpGateway::PendingCount() const { return state_->pendingCount.load(); }

int TSmtpGateway::IntervalMs() const { return state_->intervalMs.load(); }

int TSmtpGateway::RetryWait(const TSettings& s, std::int32_t retriedCount) {
  switch (retriedCount) {
    case 1:
      return s.interval1;
    case 2:
      return s.interval2;
    case 3:
      return s.interval3;
    default:
      return s.intervalOther;
  }
}

TSmtpGateway::TSettings TSmtpGateway::ReadSettings() const {
  auto server = MakeRef<TServer>();
  server->GetInfo();
  TSettings s;
  s.forwardToMaster = server->get_Gateway_ForwardToMasterSMTP();
  s.masterAddress = Trim(server->get_Gateway_MasterSMTPServerIPAddress());
  s.masterPort = server->get_Gateway_MasterSMTPServerPort();
  s.masterNeedAuth = server->get_Gateway_MasterSMTPServerNeedAuth();
  s.masterUser = server->get_Gateway_MasterSMTPServerAuthUser();
  s.masterPassword = server->get_Gateway_MasterSMTPServerAuthPass();
  s.pollingIntervalSeconds = server->get_Gateway_PollingInterval();
  s.interval1 = server->get_Gateway_Interval_1();
  s.interval2 = server->get_Gateway_Interval_2();
  s.interval3 = server->get_Gateway_Interval_3();
  s.intervalOther = server->get_Gateway_Interval_Other();
  if (server->get_UseSystemDNS())
    s.dnsServers = DnsServers(state_->options.resolvConf);
  else
    s.dnsServers = {Trim(server->get_PrimaryDNS()), Trim(server->get_SecondDNS())};
  s.dnsTimeoutSeconds = server->get_DNSTimeout();
  s.connectionTimeoutSeconds = server->get_Gateway_ConnectionTimeout();
  s.deliverFailedTimeout = server->get_Gateway_DeliverFailedTimeout();
  s.maxSessions = server->get_Gateway_MaxSessionsNum();
  s.smtpPort = state_->options.smtpPort;
  s.dnsPort = state_->options.dnsPort;
  s.startTls = server->get_Gateway_StartTLS();
  s.masterRequireTls = server->get_Gateway_MasterSMTPServerRequireTLS();
  s.masterTlsName = Trim(server->get_Gateway_MasterSMTPServerTLSName());
  s.tlsCaFile = Trim(server->get_Gateway_TLSCAFile());
  if (!s.tlsCaFile.empty() && s.tlsCaFile[0] != '/') s.tlsCaFile = store::Root() + "/" + s.tlsCaFile;
  return s;
}

void TSmtpGateway::DeliverNow(const TSettings& s, const std::string& name) {
  TSession session;
  TDelivery(s, name, nullptr, session).Run();
  session.End();
}

void TSmtpGateway::Refill() {
  TState& st = *state_;
  std::vector<store::FileEntry> files = store::ListFilesWithTime(store::Path({"Queue"}));
  const TDateTime now = PreciseNow();
  std::vector<std::string> due;
  due.reserve(files.size());
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    for (store::FileEntry& f : files) {
      if (f.time > now) continue;
      if (!st.inProgress.empty() && st.inProgress.count(store::FoldCase(f.name))) continue;
      due.push_back(std::move(f.name));
    }
  }
  // Sorted by name without regard to case, duplicates dropped.
  auto less = [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(AsciiLower(x)) < static_cast<unsigned char>(AsciiLower(y));
    });
  };
  if (!std::is_sorted(due.begin(), due.end(), less)) std::stable_sort(due.begin(), due.end(), less);
  due.erase(std::unique(due.begin(), due.end(), [](const std::string& a, const std::string& b) { return SameText(a, b); }),
            due.end());
  st.pending.assign(std::make_move_iterator(due.begin()), std::make_move_iterator(due.end()));
  st.pendingNames.clear();
  for (const std::string& n : st.pending) st.pendingNames.insert(store::FoldCase(n));
  st.lastListing = std::chrono::steady_clock::now();
}

void TSmtpGateway::Wake(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(state_->timerMutex);
    if (!state_->timerOn) return;
    state_->fresh.push_back(name);
    state_->nudge = true;
  }
  state_->timerCv.notify_all();
}

void TSmtpGateway::Tick() {
  std::shared_ptr<TState> st = state_;
  std::lock_guard<std::mutex> tickLock(st->tickMutex);
  // The settings, read anew when a file they come from changed: a tick per
  // new queue file must not read the server's whole settings each time.
  TSettings s;
  std::vector<TSourceStamp> sources = SettingsSources(st->options.resolvConf);
  if (!st->sources.empty() && sources == st->sources && SettledSources(sources)) {
    s = st->settings;
  } else {
    try {
      s = ReadSettings();
    } catch (const std::exception& e) {
      TinternalLog().Write({}, std::string("SMTP网关读取设置失败: ") + e.what());
      return;
    }
    st->sources = std::move(sources);
  }
  if (!st->options.pollIntervalMs && s.pollingIntervalSeconds > 0) {
    const int ms = s.pollingIntervalSeconds * 1000;
    if (ms != st->intervalMs.load()) st->intervalMs = ms;
  }
  const bool changed = !(s == st->settings);
  // Threads waiting for a name take what this tick leaves pending, one
  // thread woken per name (all of them end when the settings changed):
  // woken when the tick is done.
  struct TWakeIdle {
    TState& st;
    bool all;
    ~TWakeIdle() {
      if (all) {
        st.workCv.notify_all();
        return;
      }
      for (std::size_t k = std::min(st.pending.size(), static_cast<std::size_t>(st.idle)); k > 0; --k)
        st.workCv.notify_one();
    }
  } wakeIdle{*st, changed};
  if (changed) {
    st->settings = s;
    ++st->generation;
  }

  const bool anyFresh = st->AdmitFresh();

  const int running = RunningCount();
  if (running >= s.maxSessions) return;
  // The folder is listed when nothing is pending; new files that keep the
  // timer awake never hold back a listing (retries that came due) for more
  // than one interval.
  const bool listingDue = !anyFresh || std::chrono::steady_clock::now() - st->lastListing >=
                                               std::chrono::milliseconds(st->intervalMs.load());
  if (st->pending.empty() && listingDue) Refill();
  // Names that waiting threads (with these settings) will take start none.
  const std::size_t waiting = changed ? 0 : static_cast<std::size_t>(st->idle);
  const std::size_t n = std::min(static_cast<std::size_t>(s.maxSessions - running),
                                 st->pending.size() - std::min(waiting, st->pending.size()));

  std::vector<std::string> names(st->pending.begin(), st->pending.begin() + static_cast<std::ptrdiff_t>(n));
  // From the n-th down to the first.
  for (std::size_t k = n; k-- > 0;) {
    auto w = std::make_shared<TState::TWorker>();
    w->name = names[k];
    w->generation = st->generation;
    {
      std::lock_guard<std::mutex> lock(st->mutex);
      st->workers.push_back(w);
      st->inProgress.insert(store::FoldCase(w->name));
    }
    st->pending.erase(st->pending.begin() + static_cast<std::ptrdiff_t>(k));
    st->pendingNames.erase(store::FoldCase(w->name));
    st->pendingCount = st->pending.size();
    const bool started = net::StartThread(
        [st, w, s]() {
          // The lowest priority: a thread of its own, never kept for other
          // work (the priority could not always be raised again).
          ::setpriority(PRIO_PROCESS, static_cast<id_t>(ThreadId()), 19);
          try {
            TSession session;
            {
              std::lock_guard<std::mutex> lock(w->clientMutex);
              w->client = &session.client;
            }
            struct TUnregister {
              TState::TWorker& w;
              ~TUnregister() {
                std::lock_guard<std::mutex> lock(w.clientMutex);
                w.client = nullptr;
              }
            } unregister{*w};
            // One file, then the next pending ones over the same session
            // while they are delivered; Abort from a stop cuts it short.
            while (TDelivery(s, w->name, &w->stop, session, true).Run() && !w->stop.load() && session.MayGoOn() &&
                   st->TakeNext(*w, TSession::kIdle)) {
            }
            session.End();
          } catch (const std::exception& e) {
            TinternalLog().Write("<GATE" + Hex8(static_cast<unsigned long>(ThreadId())) + ">",
                                 std::string("SMTP Relay Execute procedure ERR: ") + e.what());
          }
          st->WorkerEnded(w);
        },
        kWorkerStack, /*keep=*/false);
    if (!started) st->WorkerEnded(w);  // a later refill takes the name again
  }
  st->pendingCount = st->pending.size();
}

void TSmtpGateway::StopAllThreads() {
  // Deliveries in progress may finish within the grace; then their sessions
  // are cut (sockets shut down) and waited for a short, bounded time. A cut
  // delivery stays queued as it was and is tried again later.
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (auto& w : state_->workers) w->stop = true;
  }
  {
    // Threads waiting for a name see the request at once.
    std::lock_guard<std::mutex> tickLock(state_->tickMutex);
  }
  state_->workCv.notify_all();
  std::unique_lock<std::mutex> lock(state_->mutex);
  auto none = [this] { return state_->workers.empty(); };
  if (state_->ended.wait_for(lock, std::chrono::milliseconds(state_->options.stopGraceMs), none)) return;
  for (auto& w : state_->workers) {
    std::lock_guard<std::mutex> clientLock(w->clientMutex);
    if (w->client) w->client->Abort();
  }
  if (!state_->ended.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), none))
    TinternalLog().Write({}, "SMTP网关停止时仍有 " + std::to_string(state_->workers.size()) + " 个投递线程未结束");
}

bool TSmtpGateway::DoStart() {
  std::shared_ptr<TState> st = state_;
  // The first poll comes one configured interval after the start.
  if (!st->options.pollIntervalMs) {
    try {
      auto server = MakeRef<TServer>();
      server->GetInfo();
      const int seconds = server->get_Gateway_PollingInterval();
      if (seconds > 0) st->intervalMs = seconds * 1000;
    } catch (const std::exception&) {
    }
  }
  {
    std::lock_guard<std::mutex> lock(st->timerMutex);
    st->timerOn = true;
    st->nudge = false;
    st->fresh.clear();
  }
  // New queue files wake the timer: this process's own directly, other
  // processes' through inotify.
  listener_ = AddQueueListener([this](const std::string& id) { Wake(id); });
  const std::string queue = store::Path({"Queue"});
  if (!store::ForceDirectories(queue)) TinternalLog().Write({}, "SMTP网关无法创建队列目录: " + queue);
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const int stopFd = in >= 0 ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
  if (in >= 0 && stopFd >= 0 &&
      ::inotify_add_watch(in, queue.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW) >= 0) {
    watchStopFd_ = stopFd;
    watcher_ = std::jthread([this, in, stopFd] {
      alignas(struct inotify_event) char buf[16384];
      for (;;) {
        struct pollfd fds[2] = {{in, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents) break;
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) continue;
        for (char* p = buf; p < buf + n;) {
          const auto* e = reinterpret_cast<const struct inotify_event*>(p);
          if (e->len > 0 && !(e->mask & IN_ISDIR) && e->name[0] != '.') Wake(e->name);
          p += sizeof(struct inotify_event) + e->len;
        }
      }
      ::close(in);
    });
  } else {
    if (in >= 0) ::close(in);
    if (stopFd >= 0) ::close(stopFd);
  }
  timer_ = std::jthread([this, st](std::stop_token token) {
    std::unique_lock<std::mutex> lock(st->timerMutex);
    while (!token.stop_requested()) {
      const auto wait = std::chrono::milliseconds(st->intervalMs.load());
      st->timerCv.wait_for(lock, token, wait, [&st] { return st->nudge; });
      if (token.stop_requested()) break;
      st->nudge = false;
      lock.unlock();
      Tick();
      lock.lock();
    }
  });
  TinternalLog().Write({}, "SMTP网关已启动");
  return true;
}

void TSmtpGateway::DoStop() {
  if (listener_) RemoveQueueListener(listener_);
  listener_ = 0;
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    static_cast<void>(::write(watchStopFd_, &one, sizeof one));
    watcher_.join();
  }
  if (watchStopFd_ >= 0) ::close(watchStopFd_);
  watchStopFd_ = -1;
  {
    std::lock_guard<std::mutex> lock(state_->timerMutex);
    state_->timerOn = false;
  }
  {
    std::lock_guard<std::mutex> tickLock(state_->tickMutex);
  }
  state_->workCv.notify_all();
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  StopAllThreads();
  TinternalLog().Write({}, "SMTP网关已停止");
}

}  // namespace qv::service
