#include "service/usOutPOP3Collector.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>

#include "messages/ucMessage.h"
#include "service/uSmtpData.h"
#include "core/ucServer.h"

namespace qv::service {

namespace {
// The header block kept in memory for the recipient lookup, at most.
constexpr std::size_t kMaxHead = 256 * 1024;
}  // namespace


namespace {

constexpr std::size_t kWorkerStack = 512 * 1024;
constexpr int kStopStepMs = 10;

}  // namespace

std::string WorkerTag() {
  char buf[32];
  const unsigned long id = static_cast<unsigned long>(::syscall(SYS_gettid)) & 0xFFFFFFFFul;
  std::snprintf(buf, sizeof buf, "<OUTPOP%08lX>", id);
  return buf;
}

// ---- Shared state ------------------------------------------------------------------------

struct TOutPOP3Collector::TState {
  TKind kind;
  TOptions options;

  std::atomic<int> elapsed{0};
  mutable std::mutex settingsMutex;
  TSettings settings;

  // The pending list belongs to the tick; the guard keeps ticks from overlapping.
  std::mutex tickMutex;
  std::deque<std::string> pending;
  std::atomic<std::size_t> pendingCount{0};

  // The worker list, under one lock.
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<TWorker>> workers;

  // The timer.
  std::mutex timerMutex;
  std::condition_variable_any timerCv;

  TSettings Settings() const {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return settings;
  }
  void Load(const TServer& server) {
    TSettings s = kind.readSettings(server);
    s.messageMaxSize = server.get_MessageMaxSize();
    s.timeoutSeconds = std::max(1, s.timeoutSeconds);
    s.maxWorkers = std::max(1, s.maxWorkers);
    std::lock_guard<std::mutex> lock(settingsMutex);
    settings = s;
  }
  int Running() const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(workers.size());
  }
  void Remove(const std::shared_ptr<TWorker>& w) {
    std::lock_guard<std::mutex> lock(mutex);
    workers.erase(std::remove(workers.begin(), workers.end(), w), workers.end());
  }

  static void Tick(const std::shared_ptr<TState>& st);
  static void StartWorker(const std::shared_ptr<TState>& st, std::shared_ptr<TWorker> w, const TSettings& s);
};

void TOutPOP3Collector::TState::StartWorker(const std::shared_ptr<TState>& st, std::shared_ptr<TWorker> w,
                                            const TSettings& s) {
  const int port = st->options.pop3Port;
  const bool started = net::StartThread(
      [st, w, s, port]() {
        try {
          st->kind.work(*w, s, port);
        } catch (...) {
          // The work function logs its own errors; nothing may escape the thread.
        }
        st->Remove(w);
        w->client.Close();  // a connection still open ends without QUIT
      },
      kWorkerStack);
  if (!started) st->Remove(w);
}

void TOutPOP3Collector::TState::Tick(const std::shared_ptr<TState>& st) {
  st->elapsed.fetch_add(1);
  std::unique_lock<std::mutex> guard(st->tickMutex, std::try_to_lock);
  if (!guard.owns_lock()) return;
  try {
    const int running = st->Running();
    TSettings s = st->Settings();
    if (st->elapsed.load() > s.intervalSeconds && running == 0 && st->pending.empty()) {
      st->elapsed = 0;
      TRef<TServer> server = MakeRef<TServer>();
      server->GetInfo();
      st->Load(*server);
      s = st->Settings();
      std::vector<std::string> names = st->kind.list();
      st->pending.assign(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
    }
    if (running < s.maxWorkers) {
      const std::size_t n = std::min(static_cast<std::size_t>(s.maxWorkers - running), st->pending.size());
      // The first n pending names, from the n-th down to the first.
      for (std::size_t k = n; k-- > 0;) {
        auto w = std::make_shared<TWorker>();
        w->name = st->pending[k];
        {
          std::lock_guard<std::mutex> lock(st->mutex);
          st->workers.push_back(w);
          st->pending.erase(st->pending.begin() + static_cast<std::ptrdiff_t>(k));
        }
        StartWorker(st, std::move(w), s);
      }
    }
  } catch (...) {
    // A failing tick waits for the next one.
  }
  st->pendingCount = st->pending.size();
}

// ---- The collector ----------------------------------------------------------------------

TOutPOP3Collector::TOutPOP3Collector(TKind kind, TOptions options)
    : TServerComponent(kind.componentName), state_(std::make_shared<TState>()) {
  state_->kind = std::move(kind);
  state_->options = options;
  try {
    TRef<TServer> server = MakeRef<TServer>();
    server->GetInfo();
    enabled_ = state_->kind.readEnabled(*server);
    state_->Load(*server);
  } catch (const std::exception&) {
    enabled_ = false;
  }
  state_->elapsed = state_->Settings().intervalSeconds;
}

TOutPOP3Collector::~TOutPOP3Collector() {
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  StopAllWorkers();
}

void TOutPOP3Collector::Tick() { TState::Tick(state_); }

int TOutPOP3Collector::RunningCount() const { return state_->Running(); }

std::size_t TOutPOP3Collector::PendingCount() const { return state_->pendingCount.load(); }

int TOutPOP3Collector::ElapsedSeconds() const { return state_->elapsed.load(); }

TOutPOP3Collector::TSettings TOutPOP3Collector::Settings() const { return state_->Settings(); }

void TOutPOP3Collector::StopAllWorkers() {
  using Clock = std::chrono::steady_clock;
  const auto cutAt = Clock::now() + std::chrono::milliseconds(state_->options.stopGraceMs);
  bool cut = false;
  for (;;) {
    {
      // Held only to look at the list: a finishing worker removes itself in
      // between the steps.
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->workers.empty()) return;
      const bool cutNow = !cut && Clock::now() >= cutAt;
      for (auto& w : state_->workers) {
        w->stop = true;
        if (cutNow) w->client.Abort();
      }
      cut = cut || cutNow;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopStepMs));
  }
}

bool TOutPOP3Collector::DoStart() {
  if (!enabled_) return false;
  std::shared_ptr<TState> st = state_;
  const auto period = std::chrono::milliseconds(st->options.tickMs.value_or(1000));
  timer_ = std::jthread([st, period](std::stop_token token) {
    std::unique_lock<std::mutex> lock(st->timerMutex);
    while (!token.stop_requested()) {
      st->timerCv.wait_for(lock, token, period, [] { return false; });
      if (token.stop_requested()) break;
      lock.unlock();
      TState::Tick(st);
      lock.lock();
    }
  });
  TinternalLog().Write({}, state_->kind.startedText);
  return true;
}

void TOutPOP3Collector::DoStop() {
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  StopAllWorkers();
  TinternalLog().Write({}, state_->kind.stoppedText);
}

// ---- The fetch loop ---------------------------------------------------------------------

bool FetchEntries(TOutPOP3Collector::TWorker& worker, const std::vector<TOutPOP3Entry>& entries,
                  const TOutPOP3Collector::TSettings& settings, int pop3Port, const TFetchTexts& texts,
                  const std::string& tag, const TDeliverFn& deliver) {
  TinternalLog log;
  auto Log = [&](const std::string& line) { log.Write(tag, line); };
  TPop3Client& client = worker.client;
  client.SetTimeoutSeconds(settings.timeoutSeconds);
  const std::string who = std::string(texts.who) + worker.name + "  OutPOP3:";

  for (const TOutPOP3Entry& entry : entries) {
    if (worker.stop) {
      Log("Terminated...");
      return false;
    }
    if (!client.Open(entry.server, pop3Port, entry.account, entry.password)) {
      Log("OutPOP3 OPEN Error. " + who + entry.name);
      continue;
    }
    std::int64_t count = 0, size = 0;
    if (!client.Stat(count, size)) {
      Log("OutPOP3 STAT Error. " + who + entry.name);
      client.Close();
      continue;
    }
    for (std::int64_t n = 1; n <= count; ++n) {
      if (worker.stop) {
        Log("Terminated...");
        // Keeps the deletions of the messages already delivered.
        if (!client.Quit()) Log("OutPOP3 QUIT Error. " + who + entry.name + "  R=" + client.LastReply());
        return false;
      }
      // A lost connection leaves the rest of this mailbox for the next pass.
      if (!client.Connected()) break;
      // The size limit of the service applies here too: a larger message is
      // not fetched (or, when the server understated it, not kept) and stays
      // on the server.
      const std::int64_t limit = settings.messageMaxSize;
      std::int64_t listed = 0;
      if (limit > 0 && client.List(n, listed) && listed > limit) {
        Log("OutPOP3 message too large. " + who + entry.name + " MessageNo:" + std::to_string(n) +
            " Size:" + std::to_string(listed));
        continue;
      }
      if (!client.Connected()) break;
      // The message goes into a staged file as it arrives (bounded memory);
      // only its header block is kept in memory, for the recipient lookup.
      TStagedFile file;
      if (!file.ok()) {
        Log("OutPOP3 RETR Error. " + who + entry.name + "  R=cannot stage the message");
        break;
      }
      std::string head;
      bool inHead = true;
      bool tooBig = false;
      const bool retrieved = client.Retr(
          n,
          [&](std::string_view line) {
            file.Write(line);
            file.Write("\r\n");
            if (!inHead) return;
            if (line.empty()) inHead = false;
            if (head.size() < kMaxHead) {
              head.append(line);
              head += "\r\n";
            }
          },
          limit, tooBig);
      if (!retrieved) {
        Log("OutPOP3 RETR Error. " + who + entry.name + "  R=" + client.LastReply());
        continue;
      }
      if (tooBig) {
        Log("OutPOP3 message too large. " + who + entry.name + " MessageNo:" + std::to_string(n));
        continue;
      }
      if (!file.Finish()) {
        Log("OutPOP3 RETR Error. " + who + entry.name + "  R=cannot stage the message");
        continue;
      }
      TRef<TMessage> message = MakeRef<TMessage>();
      message->SetSourceFile(file.Path(), file.Size());
      message->put_SMTP_From("<>");
      message->put_SMTP_SenderIP("127.0.0.1");
      message->put_SMTP_HELO("localhost");
      std::string errMsg;
      const bool delivered = deliver(message, head, errMsg);
      if (delivered) {
        Log(texts.deliveredOk + std::to_string(n));
        // Removed remotely only once it is safely here.
        if (!client.Dele(n))
          Log("OutPOP3 DELE Error. " + who + entry.name + "  R=" + client.LastReply() + " MessageNo:" +
              std::to_string(n));
      } else {
        Log(texts.deliveredErr + errMsg + " MessageNo:" + std::to_string(n));
      }
    }
    // The server removes the messages only when QUIT succeeds; otherwise
    // they are fetched (and delivered) again on the next pass.
    if (client.Connected() && !client.Quit())
      Log("OutPOP3 QUIT Error. " + who + entry.name + "  R=" + client.LastReply());
  }
  return true;
}

}  // namespace qv::service
