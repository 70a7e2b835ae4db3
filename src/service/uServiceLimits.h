// Fair-use limits of the mail service's listeners, read from Quorvex.ini when
// a listener is made, and the per-address throttle of failed logins.
//
//   MaxConnectionsPerIP=20        live SMTP / POP3 connections from one address
//   ConnectionRatePerIP=60        new connections from one address per minute
//   ExemptLoopbackFromLimits=False  loopback clients are limited like others
//   SMTPMinDataRate=1024          bytes per second a client must keep up in DATA
//                                 (after a grace of SMTPServiceTimeout seconds)
//   AuthFailureLimit=5            failed logins from one address in the window
//                                 before further attempts are slowed down;
//                                 twice as many and the address is refused
//   AuthFailureWindow=600         seconds
//   AuthBlockTime=900             seconds an address is refused
//   SMTPListenerMaxConnections=1000        connections each listener serves at
//   SubmissionListenerMaxConnections=1000  once; the next one is answered that
//   SMTPSListenerMaxConnections=1000       the server is busy (in the clear on
//   POP3ListenerMaxConnections=1000        the plain ports), logged and closed.
//   POP3SListenerMaxConnections=1000       The service raises its descriptor
//                                          limit at start to fit them.
// A value of 0 switches the limit off.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "service/uNetwork.h"

namespace qv::service {

struct TAuthThrottleSettings {
  int failureLimit = 5;
  int windowSeconds = 600;
  int blockSeconds = 900;
  bool exemptLoopback = false;
};

// Connections each listener serves at once (<= 0: no limit but the
// descriptors the process may open).
struct TListenerCaps {
  static constexpr int kDefault = 1000;
  int smtp = kDefault;
  int submission = kDefault;
  int smtps = kDefault;
  int pop3 = kDefault;
  int pop3s = kDefault;
};

struct TServiceLimits {
  net::TAddressLimits address{20, 60, false};
  TListenerCaps listeners;
  std::int64_t minDataRate = 1024;
  TAuthThrottleSettings auth;
};

// The limits as stored (missing keys: the defaults above).
TServiceLimits LoadServiceLimits();

// The fixed pause after a failed login. The fuzz harnesses switch the pauses
// off for their process (nothing else calls the setter; not a setting).
void PauseAfterFailedLogin(std::chrono::milliseconds pause);
void SetFailedLoginPausesForTesting(bool on);

// Failed logins per client address. Thread-safe; one per listener.
class TAuthThrottle {
 public:
  explicit TAuthThrottle(TAuthThrottleSettings settings = {}) : settings_(settings) {}
  void Configure(const TAuthThrottleSettings& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
  }

  struct TVerdict {
    bool refused = false;  // no credential check at all
    int delayMs = 0;       // an extra wait before the check
  };
  TVerdict Before(const std::string& address);
  // Records a failure; true when it starts a refusal period (log it). A
  // success does not clear the count: one known password must not buy
  // guesses at others.
  bool Failed(const std::string& address);

 private:
  struct TEntry {
    int failures = 0;
    std::chrono::steady_clock::time_point windowStart, blockedUntil;
  };
  bool Exempt(const std::string& address) const;
  void Prune(std::chrono::steady_clock::time_point now);

  TAuthThrottleSettings settings_;
  std::mutex mutex_;
  std::map<std::string, TEntry> entries_;
};

}  // namespace qv::service
