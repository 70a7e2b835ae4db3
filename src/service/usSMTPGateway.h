// The outbound gateway: sends the queue files that delivery leaves in Queue
// for remote recipients.
//
// A poll timer (a thread waiting on a condition variable with a stop token)
// reads the server settings on every tick, refills the pending list from a
// listing of Queue when it is empty (files whose last-write time has come and
// that no delivery thread is handling), and starts one delivery thread per
// queue file, at most Gateway_MaxSessionsNum at a time. A delivery thread
// either hands the message to the master relay (with AUTH LOGIN when asked)
// or looks up the recipient domain's exchangers (MX, else A) and tries them in
// ascending preference. Success deletes the queue file; a failure rewrites it
// (staged and renamed into place) with a raised retry count and sets its
// last-write time to the next attempt; a message queued for longer than
// Gateway_DeliverFailedTimeout is deleted and its sender gets a non-delivery
// notice (never a sender that is empty, so a notice never causes another).
//
// Every session says EHLO (HELO when EHLO is refused), takes STARTTLS when
// the exchanger offers it (Gateway_StartTls; a failed handshake counts as a
// failed connection, so the next exchanger is tried), and declares SIZE= and
// BODY=8BITMIME when they are offered. For the master relay TLS can be
// required with the relay's certificate checked. Exchangers are looked up by
// their A and AAAA records (IPv4 first).
//
// When a delivery thread ends while names are still pending, the timer runs
// its next tick at once instead of waiting out the poll interval, so a long
// queue is worked through at the session limit; the directory itself is
// still listed only when the pending list is empty.
//
// Sessions are kept: a delivery thread whose file was accepted takes the
// first pending name itself and, when that file goes to the same place (the
// master relay, or the same recipient domain), sends it over the open
// session (the next MAIL FROM; QUIT only when the session ends). With
// nothing pending it waits up to two seconds, while the gateway is on, for
// the tick to add a name; the tick starts no thread for names that waiting
// threads will take, and a tick that reads changed settings ends them. A
// thread sends at most 100 files and takes none after 30 seconds. Every file
// keeps its own claim, due check, log lines, removal after its own 250 and
// failure handling; a failure closes the session and ends the thread (the
// files after it stay queued as they were). A peer that closed the session
// meanwhile (no answer or 421 to MAIL FROM) costs a new connection, not a
// failed delivery.
//
// A new queue file wakes the timer at once: one written in this process tells
// the gateway directly (AddQueueListener), one written by another process is
// seen through inotify on Queue. The woken tick takes the new names without
// listing the folder (a listing comes at the latest one poll interval after
// the last). The first poll comes one configured interval after the start;
// the retry schedule does not change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/uMain.h"

namespace qv::service {

class TSmtpGateway : public TServerComponent {
 public:
  static constexpr int kInitialIntervalMs = 60000;

  // Values that replace built-in constants (tests and benchmarks).
  struct TOptions {
    int smtpPort = 25;  // the exchangers' SMTP port
    int dnsPort = 53;   // the DNS servers' port
    // Replaces the first interval and Gateway_PollingInterval (milliseconds).
    std::optional<int> pollIntervalMs = {};
    // Where the host's own DNS servers are found (UseSystemDNS).
    std::string resolvConf = "/etc/resolv.conf";
    // Switching off lets deliveries in progress finish this long, then cuts
    // their sessions (a cut delivery stays queued as it was).
    int stopGraceMs = 10000;
  };

  // The settings one delivery runs with, copied in when it starts.
  struct TSettings {
    bool forwardToMaster = false;
    std::string masterAddress;
    int masterPort = 25;
    bool masterNeedAuth = false;
    std::string masterUser;
    std::string masterPassword;
    std::vector<std::string> dnsServers;
    int dnsTimeoutSeconds = 20;
    int connectionTimeoutSeconds = 180;
    int interval1 = 900, interval2 = 900, interval3 = 900, intervalOther = 900;  // seconds
    int deliverFailedTimeout = 86400;                                           // seconds
    int maxSessions = 20;
    int pollingIntervalSeconds = 60;
    int smtpPort = 25;
    int dnsPort = 53;
    bool startTls = true;           // STARTTLS when offered
    bool masterRequireTls = false;  // master relay: TLS required, certificate checked
    std::string masterTlsName;      // the name its certificate must carry (empty: its address)
    std::string tlsCaFile;          // trusted roots for that check (empty: the system's)

    bool operator==(const TSettings&) const = default;
  };

  TSmtpGateway();
  explicit TSmtpGateway(TOptions options);
  ~TSmtpGateway() override;

  // One timer tick now, on the calling thread (ticks never overlap).
  void Tick();
  // Asks every delivery thread to stop and waits until all have ended.
  void StopAllThreads();

  int RunningCount() const;
  std::size_t PendingCount() const;
  int IntervalMs() const;

  // The settings a tick reads from the store (a fresh Server object).
  TSettings ReadSettings() const;

  // The wait before the next attempt after a failure of a file whose retry
  // count was `retriedCount` before it was raised (seconds).
  static int RetryWait(const TSettings& s, std::int32_t retriedCount);

  // Runs one delivery of Queue/<name> on the calling thread (tests).
  static void DeliverNow(const TSettings& s, const std::string& name);

  struct TState;

 protected:
  bool DoStart() override;
  void DoStop() override;

 private:
  void Refill();
  // A new queue file: taken by a tick at once.
  void Wake(const std::string& name);

  std::shared_ptr<TState> state_;
  std::jthread timer_;
  std::jthread watcher_;  // inotify on Queue
  int watchStopFd_ = -1;  // eventfd that ends the watcher
  int listener_ = 0;      // AddQueueListener token
};

}  // namespace qv::service
