// What the two external POP3 collectors share: the pass timer, the pending
// list, the worker threads and the fetch loop over the entries of one
// OutPOP3List.ini.
//
// The timer is a thread waiting on a condition variable with a stop token; it
// ticks once a second. Every tick adds a second to the time since the last
// listing; when that exceeds the interval, no worker runs and the pending list
// is empty, a pass begins: the settings are read again from a fresh Server
// object and the pending list is filled (accounts or domains that have
// entries). While fewer workers run than the maximum, the tick starts workers
// for the first pending names, one thread each. The elapsed time starts equal
// to the interval, so the first pass begins on the first tick.
//
// A worker fetches every entry of its file in order: log in, STAT, then for
// each message RETR, local delivery and — only when the delivery succeeded —
// DELE; QUIT at the end commits the deletions. A message that could not be
// retrieved or delivered stays on the remote server and comes again next pass.
// Before each entry and each message a stop request ends the work
// ("Terminated..."), with QUIT so the deletions of the messages already
// delivered are kept.
//
// Switching off stops the timer, asks every worker to stop and waits until the
// worker list is empty; a worker still blocked on its server after a grace
// period has its connection cut. Workers remove themselves from the list under
// its lock, which the waiting side never holds while it sleeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "directory/ucOutPOP3.h"
#include "service/uMain.h"
#include "service/uPop3Client.h"
#include "store/ucLog.h"

namespace qv {
class TMessage;
class TServer;
}  // namespace qv

namespace qv::service {

class TOutPOP3Collector : public TServerComponent {
 public:
  // Values that replace built-in constants (tests).
  struct TOptions {
    int pop3Port = TPop3Client::kDefaultPort;  // the remote servers' port
    std::optional<int> tickMs = {};            // the timer period (1000)
    int stopGraceMs = 3000;  // after this, stopping cuts the workers' connections
  };

  // The settings a pass runs with.
  struct TSettings {
    int intervalSeconds = 1200;
    int timeoutSeconds = 20;
    int maxWorkers = 20;
    // Larger messages are skipped, logged and left on the server (<= 0: no limit).
    std::int64_t messageMaxSize = 0;
  };

  // One running worker: what its thread and the stopping side share.
  struct TWorker {
    std::string name;  // account address or domain
    std::atomic<bool> stop{false};
    TPop3Client client;
  };

  // What makes the two collectors differ.
  struct TKind {
    std::string componentName;
    const char* startedText;
    const char* stoppedText;
    bool (*readEnabled)(const TServer&);
    TSettings (*readSettings)(const TServer&);
    std::vector<std::string> (*list)();
    // Runs one worker on its own thread (must not refer to the collector).
    void (*work)(TWorker& worker, const TSettings& settings, int pop3Port);
  };

  ~TOutPOP3Collector() override;

  // The enabling setting, read when the collector was created.
  bool Enabled() const { return enabled_; }

  // One timer tick now, on the calling thread (overlapping ticks return at
  // once after counting their second).
  void Tick();
  // Asks every worker to stop and waits until the worker list is empty.
  void StopAllWorkers();

  int RunningCount() const;
  std::size_t PendingCount() const;
  int ElapsedSeconds() const;
  TSettings Settings() const;

  struct TState;

 protected:
  TOutPOP3Collector(TKind kind, TOptions options);

  bool DoStart() override;
  void DoStop() override;

 private:
  std::shared_ptr<TState> state_;
  bool enabled_ = false;
  std::jthread timer_;
};

// ---- The fetch loop shared by both workers ------------------------------------------------

// The log lines of one kind of worker.
struct TFetchTexts {
  const char* who;          // "User:" / "Domain:"
  const char* deliveredOk;  // "Deliver OutPOP3 message to user OK. MessageNo:"
  const char* deliveredErr; // "Deliver OutPOP3 message to user Err:"
};

// Delivers one retrieved message locally; errMsg is the library's text.
using TDeliverFn = std::function<bool(const TRef<TMessage>& message, const std::string& source, std::string& errMsg)>;

// The daily-log prefix of a worker: "<OUTPOP" + 8 upper-case hex digits + ">".
std::string WorkerTag();

// Fetches every entry in order and hands each retrieved message to `deliver`.
// Returns false when a stop request ended the work.
bool FetchEntries(TOutPOP3Collector::TWorker& worker, const std::vector<TOutPOP3Entry>& entries,
                  const TOutPOP3Collector::TSettings& settings, int pop3Port, const TFetchTexts& texts,
                  const std::string& tag, const TDeliverFn& deliver);

}  // namespace qv::service
