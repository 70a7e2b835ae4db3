#include "service/uNetwork.h"

#include "store/ucLog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

namespace qv::net {

namespace {

void Describe(const sockaddr_storage& ss, std::string& addr, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  addr = buf;
}

// The stack of a thread started by StartThread (null elsewhere): its lowest
// usable address, above the guard page.
thread_local char* tStackLow = nullptr;

// How long a connection waits for the peer before its thread gives back the
// stack pages that deeper calls touched.
constexpr int kIdleTrimMs = 1000;

// Releases this thread's stack below this function's own frame (which lies
// below every caller's, hence noinline), keeping a margin for the calls that
// follow and the `keep` bytes below it: an idle connection then holds only
// the pages of the frames it waits in. A later call that goes deep gets
// fresh zero pages.
__attribute__((noinline)) void ReleaseStackBelowHere(std::uintptr_t keep = 0) {
  if (!tStackLow) return;
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  volatile char marker = 0;
  const auto here = reinterpret_cast<std::uintptr_t>(&marker);
  const auto low = (reinterpret_cast<std::uintptr_t>(tStackLow) + page - 1) & ~(page - 1);
  const std::uintptr_t margin = 512 + keep;  // 512 for madvise itself
  if (here < low + margin + page) return;
  const std::uintptr_t high = (here - margin) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

bool ParseAddress(const std::string& host, int port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

IoStatus WaitFd(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  // Log lines this thread holds back (an SMTP or POP3 session's) go out once the peer
  // has kept us waiting a moment: a busy dialogue writes them now and then,
  // an idle one does not sit on them.
  if ((events & POLLIN) && TLogBatch::Holding()) {
    constexpr int kHeldLinesWaitMs = 100;
    const int first = timeoutMs > 0 ? std::min(timeoutMs, kHeldLinesWaitMs) : kHeldLinesWaitMs;
    for (;;) {
      const int r = poll(&p, 1, first);
      if (r > 0) return IoStatus::Ok;
      if (r == 0) break;
      if (errno != EINTR) return IoStatus::Error;
    }
    TLogBatch::WriteHeld();
    if (timeoutMs > 0) {
      timeoutMs -= first;
      if (timeoutMs <= 0) return IoStatus::Timeout;
    }
  }
  for (;;) {
    int r = poll(&p, 1, timeoutMs > 0 ? timeoutMs : -1);
    if (r > 0) return IoStatus::Ok;
    if (r == 0) return IoStatus::Timeout;
    if (errno != EINTR) return IoStatus::Error;
  }
}

// ---- TPlainTransport -------------------------------------------------------------

TPlainTransport::~TPlainTransport() {
  if (fd_ >= 0) ::close(fd_);
}

IoStatus TPlainTransport::Receive(char* buf, std::size_t n, std::size_t& got, int flags) {
  got = 0;
  for (;;) {
    const ssize_t r = ::recv(fd_, buf, n, flags);
    if (r > 0) {
      got = static_cast<std::size_t>(r);
      return IoStatus::Ok;
    }
    if (r == 0) return IoStatus::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStatus::Timeout;
    return errno == ECONNRESET ? IoStatus::Closed : IoStatus::Error;
  }
}

IoStatus TPlainTransport::Read(char* buf, std::size_t n, std::size_t& got, int timeoutMs) {
  // What has arrived is taken without waiting; only an empty socket is
  // waited for (a poll before every read would be one more system call each
  // time the peer was quicker than us).
  for (;;) {
    const IoStatus s = Receive(buf, n, got, MSG_DONTWAIT);
    if (s != IoStatus::Timeout) return s;
    const IoStatus w = WaitFd(fd_, POLLIN, timeoutMs);
    if (w != IoStatus::Ok) return w;
  }
}

IoStatus TPlainTransport::ReadWaiting(char* buf, std::size_t n, std::size_t& got, int sliceMs) {
  got = 0;
  if (sliceMs != receiveTimeoutMs_) {
    timeval tv{sliceMs / 1000, static_cast<suseconds_t>(sliceMs % 1000) * 1000};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return IoStatus::Error;
    receiveTimeoutMs_ = sliceMs;
  }
  return Receive(buf, n, got, 0);
}

IoStatus TPlainTransport::Write(const char* p, std::size_t left, int timeoutMs) {
  while (left > 0) {
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      IoStatus w = WaitFd(fd_, POLLOUT, timeoutMs);
      if (w != IoStatus::Ok) return w;
      continue;
    }
    return IoStatus::Error;
  }
  return IoStatus::Ok;
}

// ---- TSocketStream -------------------------------------------------------------

TSocketStream::TSocketStream(int fd, const sockaddr_storage* peer)
    : transport_(std::make_unique<TPlainTransport>(fd)), fd_(fd) {
  if (peer) {
    Describe(*peer, peerAddress_, peerPort_);
    return;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) Describe(ss, peerAddress_, peerPort_);
}

const std::string& TSocketStream::LocalAddress() const {
  if (!localKnown_) {
    localKnown_ = true;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) Describe(ss, localAddress_, localPort_);
  }
  return localAddress_;
}

int TSocketStream::LocalPort() const {
  LocalAddress();
  return localPort_;
}

TSocketStream::~TSocketStream() = default;

void TSocketStream::UpgradeTransport(
    const std::function<std::unique_ptr<ITransport>(std::unique_ptr<ITransport>)>& wrap) {
  buf_.clear();
  pos_ = 0;
  plain_ = false;
  transport_ = wrap(std::move(transport_));
}

int TSocketStream::WaitBudget() const {
  if (deadline_ == TClock::time_point::max()) return timeoutMs_;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - TClock::now()).count();
  if (left <= 0) return -1;
  if (timeoutMs_ > 0 && timeoutMs_ < left) return timeoutMs_;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

IoStatus TSocketStream::Fill() {
  int budget = WaitBudget();
  if (budget < 0) return IoStatus::Timeout;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 8192) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (plain_) return ReadPlain(budget);
  // A peer that stays silent for a while: the connection thread keeps only
  // the stack it waits in (thousands of idle connections stay cheap). The
  // read buffer's frame comes after the wait, so its pages are not kept.
  if (tStackLow && transport_->Pending() == 0 && (budget == 0 || budget > kIdleTrimMs)) {
    const auto t0 = TClock::now();
    if (WaitFd(fd_, POLLIN, kIdleTrimMs) == IoStatus::Timeout) {
      ReleaseStackBelowHere();
      auto left = [&] {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - t0).count();
        return budget == 0 ? 0 : static_cast<int>(std::max<long long>(1, budget - waited));
      };
      if (WaitFd(fd_, POLLIN, left()) == IoStatus::Timeout) return IoStatus::Timeout;
      budget = left();
    }
  }
  return ReadMore(budget);
}

// A plain socket waits in recv itself, with the socket's receive timeout as
// the slice: one system call a read, where a poll before it made two. The
// slices do what the poll's did: held log lines go out after 100 ms of
// waiting, a connection silent for a second gives back its stack pages and
// waits on in poll, and the wait never passes the budget. The timeout is set
// only when the slice changes.
IoStatus TSocketStream::ReadPlain(int budget) {
  constexpr long long kHeldLinesWaitMs = 100;
  const auto t0 = TClock::now();
  bool trimmed = !tStackLow;
  for (;;) {
    const long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - t0).count();
    long long slice = 0;  // 0: without limit
    if (budget > 0) {
      slice = budget - waited;
      if (slice <= 0) return IoStatus::Timeout;
    }
    auto within = [&slice](long long ms) { slice = slice == 0 ? ms : std::min(slice, ms); };
    if (TLogBatch::Holding()) {
      if (waited >= kHeldLinesWaitMs) {
        TLogBatch::WriteHeld();
        continue;
      }
      within(kHeldLinesWaitMs);
    } else if (!trimmed) {
      if (waited >= kIdleTrimMs) {
        // Silent for a second: the stack goes back, and the rest of the wait
        // is a poll in a small frame (a wait in recv would touch the page
        // below its read buffer again).
        ReleaseStackBelowHere();
        trimmed = true;
        if (WaitFd(fd_, POLLIN, budget > 0 ? static_cast<int>(std::max<long long>(1, budget - waited)) : 0) ==
            IoStatus::Timeout)
          return IoStatus::Timeout;
        return ReadMore(budget);
      }
      within(kIdleTrimMs);
    }
    const IoStatus s = ReadMore(budget, static_cast<int>(std::min<long long>(slice, 1LL << 30)));
    if (s != IoStatus::Timeout) return s;
    // A socket that does not block (made so by someone else) answers at
    // once: it is waited for with poll from here on.
    if ((fcntl(fd_, F_GETFL) & O_NONBLOCK) != 0) {
      plain_ = false;
      return Fill();
    }
  }
}

IoStatus TSocketStream::ReadMore(int budget, int sliceMs) {
  char chunk[16384];
  std::size_t got = 0;
  const IoStatus s = sliceMs >= 0
                         ? static_cast<TPlainTransport&>(*transport_).ReadWaiting(chunk, sizeof chunk, got, sliceMs)
                         : transport_->Read(chunk, sizeof chunk, got, budget);
  if (s == IoStatus::Ok) {
    buf_.append(chunk, got);
    bytesRead_ += got;
  }
  return s;
}

IoStatus TSocketStream::ReadRawLine(std::string& piece, std::size_t maxLen, LineEnd& end) {
  piece.clear();
  end = LineEnd::None;
  if (maxLen < 2) maxLen = 2;
  for (;;) {
    const std::size_t avail = buf_.size() - pos_;
    // Room for maxLen bytes and a CR LF after them.
    const std::size_t window = std::min(avail, maxLen + 2);
    const char* base = buf_.data() + pos_;
    bool longer = avail >= maxLen + 2;  // the line goes on past maxLen
    if (const void* lf = std::memchr(base, '\n', window)) {
      const std::size_t k = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
      const bool crlf = k > 0 && base[k - 1] == '\r';
      const std::size_t take = crlf ? k - 1 : k;
      if (take <= maxLen) {
        end = crlf ? LineEnd::CrLf : LineEnd::Lf;
        piece.assign(base, take);
        pos_ += k + 1;
        return IoStatus::Ok;
      }
      longer = true;
    }
    if (longer) {
      std::size_t take = maxLen;
      if (base[take - 1] == '\r') --take;  // keep a CR with the LF that may follow
      piece.assign(base, take);
      pos_ += take;
      return IoStatus::Ok;
    }
    IoStatus s = Fill();
    if (s != IoStatus::Ok) return s;
  }
}

IoStatus TSocketStream::ReadLine(std::string& line, std::size_t maxLen) {
  line.clear();
  bool overflow = false;
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    size_t end = nl == std::string::npos ? buf_.size() : nl;
    if (!overflow) {
      for (size_t i = pos_; i < end; ++i) {
        char c = buf_[i];
        if (c == '\r') continue;
        if (line.size() >= maxLen) {
          overflow = true;
          break;
        }
        line += c;
      }
    }
    pos_ = nl == std::string::npos ? buf_.size() : nl + 1;
    if (nl != std::string::npos) {
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      if (overflow) {
        line.clear();
        return IoStatus::TooLong;
      }
      return IoStatus::Ok;
    }
    IoStatus s = Fill();
    if (s != IoStatus::Ok) return s;
  }
}

IoStatus TSocketStream::ReadExact(std::size_t n, std::string& out) {
  out.clear();
  while (buf_.size() - pos_ < n) {
    IoStatus s = Fill();
    if (s != IoStatus::Ok) return s;
  }
  out.assign(buf_, pos_, n);
  pos_ += n;
  return IoStatus::Ok;
}

bool TSocketStream::Write(std::string_view data) {
  const int budget = WaitBudget();
  if (budget < 0) return false;
  return transport_->Write(data.data(), data.size(), budget) == IoStatus::Ok;
}

bool TSocketStream::WriteLine(std::string_view line) {
  std::string s;
  s.reserve(line.size() + 2);
  s.append(line);
  s += "\r\n";
  return Write(s);
}

void TSocketStream::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

IoStatus ReadDotData(TSocketStream& s, std::size_t maxBytes, std::string& out, bool& tooBig,
                     std::size_t maxLine) {
  tooBig = false;
  std::size_t count = 0;
  std::string line;
  for (;;) {
    IoStatus st = s.ReadLine(line, maxLine);
    if (st == IoStatus::TooLong) {
      tooBig = true;
      continue;
    }
    if (st != IoStatus::Ok) return st;
    if (line == ".") return IoStatus::Ok;
    std::string_view v = line;
    if (!v.empty() && v[0] == '.') v.remove_prefix(1);
    count += v.size() + 2;
    if (count > maxBytes) {
      if (!tooBig) {
        tooBig = true;
        out.clear();
        out.shrink_to_fit();
      }
      continue;
    }
    out.append(v);
    out += "\r\n";
  }
}

std::unique_ptr<TSocketStream> Connect(const std::string& host, int port, int timeoutMs,
                                       const std::string& bindAddress) {
  sockaddr_storage ss;
  socklen_t len;
  if (!ParseAddress(host, port, ss, len)) return nullptr;
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  if (!bindAddress.empty()) {
    sockaddr_storage bs;
    socklen_t blen;
    if (!ParseAddress(bindAddress, 0, bs, blen) || ::bind(fd, reinterpret_cast<sockaddr*>(&bs), blen) != 0) {
      ::close(fd);
      return nullptr;
    }
  }
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (r != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return nullptr;
  }
  if (r != 0) {
    int err = 0;
    socklen_t elen = sizeof err;
    if (WaitFd(fd, POLLOUT, timeoutMs) != IoStatus::Ok || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 ||
        err != 0) {
      ::close(fd);
      return nullptr;
    }
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto s = std::make_unique<TSocketStream>(fd);
  s->SetTimeout(timeoutMs);
  return s;
}

// ---- Threads -----------------------------------------------------------------------

namespace {

// Threads are kept a while for the next piece of work after theirs ends:
// starting one (clone, its stack, its thread data) and ending it cost about
// as much as a short session's own work, and a service that takes a
// connection per message starts thousands a second. A kept thread waits
// with the stack pages below its first 128 KB given back.
constexpr auto kKeptIdle = std::chrono::seconds(10);
constexpr std::size_t kMaxKept = 32;
constexpr std::uintptr_t kKeptStack = 128 * 1024;

// A kept thread. `handed` is posted once `job` is set; the thread waits on it
// (a POSIX semaphore: no spinning, and posting touches nothing after the
// thread may see it).
struct TWorker {
  TWorker() { sem_init(&handed, 0, 0); }
  ~TWorker() { sem_destroy(&handed); }
  std::size_t stackBytes = 0;
  bool keep = true;  // waits for more work once its own is done
  sem_t handed;
  std::function<void()> job;  // its first work, then set by whoever takes it off the idle list
};

// Waits up to `wait` for the worker's job; false when none came.
bool AwaitJob(TWorker& w, std::chrono::seconds wait) {
  struct timespec until {};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += wait.count();
  for (;;) {
    if (sem_clockwait(&w.handed, CLOCK_MONOTONIC, &until) == 0) return true;
    if (errno != EINTR) return false;
  }
}

struct TWorkers {
  std::mutex mutex;
  std::vector<TWorker*> idle;  // the last one waiting is taken first: its pages are warmest
};

// Never destroyed: threads still waiting at exit find it.
TWorkers& Workers() {
  static TWorkers* workers = new TWorkers;
  return *workers;
}

void RunJob(std::function<void()>& job) {
  std::function<void()> fn = std::move(job);
  job = nullptr;
  fn();
}

// A thread's life: its first job, then each job handed to it while it waits,
// until it has waited kKeptIdle for none or enough others wait (a thread
// started not to be kept ends with its first job).
void WorkerMain(TWorker* self) {
  RunJob(self->job);
  TWorkers& workers = Workers();
  while (self->keep) {
    // The pages most work touches stay for the next job; deeper ones go.
    ReleaseStackBelowHere(kKeptStack);
    {
      std::lock_guard<std::mutex> lock(workers.mutex);
      if (workers.idle.size() >= kMaxKept) break;
      workers.idle.push_back(self);
    }
    if (!AwaitJob(*self, kKeptIdle)) {
      std::unique_lock<std::mutex> lock(workers.mutex);
      auto it = std::find(workers.idle.begin(), workers.idle.end(), self);
      if (it != workers.idle.end()) {  // still listed: nobody took it, and nobody will
        workers.idle.erase(it);
        break;
      }
      lock.unlock();
      // Taken just now: its job is on the way.
      while (sem_wait(&self->handed) != 0) continue;
    }
    RunJob(self->job);
  }
  delete self;
}

}  // namespace

bool StartThread(std::function<void()> fn, std::size_t stackBytes, bool keep) {
#if defined(__SANITIZE_ADDRESS__)
  stackBytes *= 8;  // the sanitizer's frames are much larger
#endif
  TWorker* taken = nullptr;
  if (keep) {
    TWorkers& workers = Workers();
    std::lock_guard<std::mutex> lock(workers.mutex);
    for (auto it = workers.idle.rbegin(); it != workers.idle.rend(); ++it) {
      TWorker* w = *it;
      if (w->stackBytes != stackBytes) continue;
      workers.idle.erase(std::next(it).base());
      taken = w;
      break;
    }
  }
  if (taken) {
    // Off the list, the worker waits for this job and cannot leave.
    taken->job = std::move(fn);
    sem_post(&taken->handed);
    return true;
  }
  auto* worker = new TWorker;
  worker->stackBytes = stackBytes;
  worker->keep = keep;
  worker->job = std::move(fn);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int r = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        pthread_attr_t own;
        if (pthread_getattr_np(pthread_self(), &own) == 0) {
          void* addr = nullptr;
          std::size_t size = 0;
          // The reported stack leaves the guard page out.
          if (pthread_attr_getstack(&own, &addr, &size) == 0) tStackLow = static_cast<char*>(addr);
          pthread_attr_destroy(&own);
        }
        WorkerMain(static_cast<TWorker*>(p));
        return nullptr;
      },
      worker);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    delete worker;
    return false;
  }
  return true;
}

// ---- TTcpServer ----------------------------------------------------------------------

bool IsLoopbackAddress(const std::string& address) {
  in_addr a4{};
  if (inet_pton(AF_INET, address.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

struct TTcpServer::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<TSocketStream*> live;
  int starting = 0;  // threads started but not yet registered
  bool stopping = false;
  // Per client address: live connections, and a token bucket of new ones.
  struct TBucket {
    double tokens = 0;
    TClock::time_point last;
  };
  std::map<std::string, int> perAddress;
  std::map<std::string, TBucket> buckets;
};

TTcpServer::TTcpServer(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}

TTcpServer::~TTcpServer() { Stop(); }

void TTcpServer::SetAddressLimits(const TAddressLimits& limits, Handler refused) {
  addressLimits_ = limits;
  addressRefused_ = std::move(refused);
}

bool TTcpServer::Start(const std::string& bindAddress, int port, Handler handler, int maxConnections,
                       Handler refused) {
  if (active_) return true;
  sockaddr_storage ss;
  socklen_t len;
  std::string addr = bindAddress.empty() ? "0.0.0.0" : bindAddress;
  if (!ParseAddress(addr, port, ss, len)) {
    errorText_ = "invalid bind address " + addr;
    return false;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    errorText_ = std::strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // accepted connections inherit it
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 512) != 0) {
    errorText_ = std::strerror(errno);
    ::close(fd);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  std::string a;
  Describe(bound, a, boundPort_);
  listenFd_ = fd;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = false;
  }
  active_ = true;
  acceptThread_ = std::thread([this, handler = std::move(handler), maxConnections, refused = std::move(refused),
                               limits = addressLimits_, addressRefused = addressRefused_] {
    enum class Verdict { Serve, Busy, AddressLimit };
    for (;;) {
      sockaddr_storage peerAddr{};
      socklen_t peerLen = sizeof peerAddr;
      int cfd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peerAddr), &peerLen, SOCK_CLOEXEC);
      if (cfd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
          if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          std::lock_guard<std::mutex> lock(state_->mutex);
          if (state_->stopping) return;
          continue;
        }
        return;  // the listening socket was shut down
      }
      // TCP_NODELAY comes from the listening socket.
      auto stream = std::make_unique<TSocketStream>(cfd, &peerAddr);
      std::shared_ptr<State> st = state_;
      const std::string peer = stream->PeerAddress();
      const bool limited = (limits.maxPerAddress > 0 || limits.perMinute > 0) &&
                           !(limits.exemptLoopback && IsLoopbackAddress(peer));
      Verdict verdict = Verdict::Serve;
      {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->stopping) return;
        if (maxConnections > 0 && static_cast<int>(st->live.size()) + st->starting >= maxConnections) {
          verdict = Verdict::Busy;
        } else if (limited) {
          if (limits.perMinute > 0) {
            const auto now = TClock::now();
            auto [it, fresh] = st->buckets.try_emplace(peer);
            State::TBucket& b = it->second;
            if (fresh) {
              b.tokens = limits.perMinute;
            } else {
              const double seconds = std::chrono::duration<double>(now - b.last).count();
              b.tokens = std::min<double>(limits.perMinute, b.tokens + seconds * limits.perMinute / 60.0);
            }
            b.last = now;
            if (b.tokens < 1.0) verdict = Verdict::AddressLimit;
            else b.tokens -= 1.0;
            // Full buckets say nothing: drop them now and then.
            if (st->buckets.size() > 4096) {
              std::erase_if(st->buckets, [&](const auto& e) {
                const double idle = std::chrono::duration<double>(now - e.second.last).count();
                return e.second.tokens + idle * limits.perMinute / 60.0 >= limits.perMinute;
              });
            }
          }
          if (verdict == Verdict::Serve && limits.maxPerAddress > 0) {
            auto it = st->perAddress.find(peer);
            if (it != st->perAddress.end() && it->second >= limits.maxPerAddress) verdict = Verdict::AddressLimit;
          }
        }
        if (verdict == Verdict::Serve) {
          st->live.push_back(stream.get());
          if (limited) ++st->perAddress[peer];
        }
      }
      if (verdict != Verdict::Serve) {
        // Outside the lock: finishing connections are never held up by a
        // refusal. A fresh socket takes a short reply without waiting.
        const Handler& answer = verdict == Verdict::Busy ? refused : addressRefused;
        if (answer) {
          stream->SetTimeout(200);
          try {
            answer(*stream);
          } catch (...) {
          }
        }
        continue;
      }
      TSocketStream* raw = stream.release();
      auto release = [st, raw, limited, peer] {
        std::lock_guard<std::mutex> lock(st->mutex);
        std::erase(st->live, raw);
        if (limited) {
          auto it = st->perAddress.find(peer);
          if (it != st->perAddress.end() && --it->second <= 0) st->perAddress.erase(it);
        }
        st->cv.notify_all();
      };
      bool started = StartThread([raw, handler, release] {
        std::unique_ptr<TSocketStream> own(raw);
        try {
          handler(*own);
        } catch (...) {
          // Handlers log their own errors; nothing may stop the service.
        }
        release();  // out of the live list before the stream goes (Stop shuts live ones down)
      });
      if (!started) {
        release();
        delete raw;
      }
    }
  });
  return true;
}

void TTcpServer::Stop(int joinTimeoutMs) {
  if (!active_.exchange(false)) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    for (TSocketStream* s : state_->live) s->Shutdown();
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->cv.wait_for(lock, std::chrono::milliseconds(joinTimeoutMs), [&] { return state_->live.empty(); });
}

int TTcpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<int>(state_->live.size());
}

// ---- Peer credentials ------------------------------------------------------------------

long LoopbackPeerUid(const TSocketStream& s) {
  // The peer's socket is the one whose local end is the peer address/port and
  // whose remote end is us; /proc/net/tcp names its owner.
  auto key = [](const std::string& addr, int port, bool v6, std::string& out) {
    char buf[64];
    if (!v6) {
      in_addr a{};
      if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
      std::snprintf(buf, sizeof buf, "%08X:%04X", a.s_addr, port);
    } else {
      in6_addr a{};
      if (inet_pton(AF_INET6, addr.c_str(), &a) != 1) return false;
      uint32_t w[4];
      std::memcpy(w, &a, sizeof w);
      std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], port);
    }
    out = buf;
    return true;
  };
  for (bool v6 : {false, true}) {
    std::string want_local, want_remote;
    if (!key(s.PeerAddress(), s.PeerPort(), v6, want_local) || !key(s.LocalAddress(), s.LocalPort(), v6, want_remote))
      continue;
    std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      char sl[16], local[64], remote[64], st[8], queues[40], timer[40], retr[16];
      long uid = -1;
      if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %ld", sl, local, remote, st, queues, timer,
                      retr, &uid) != 8)
        continue;
      if (want_local == local && want_remote == remote) return uid;
    }
  }
  return -1;
}

}  // namespace qv::net
