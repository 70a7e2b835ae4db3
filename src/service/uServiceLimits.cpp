#include "service/uServiceLimits.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "store/uSettings.h"
#include "store/uStore.h"

namespace qv::service {

TServiceLimits LoadServiceLimits() {
  TServiceLimits l;
  const TSettingsFile ini = TSettingsFile::Load(store::Path({"Quorvex.ini"}));
  l.address.maxPerAddress = ini.GetInt("MaxConnectionsPerIP", l.address.maxPerAddress);
  l.address.perMinute = ini.GetInt("ConnectionRatePerIP", l.address.perMinute);
  l.address.exemptLoopback = ini.GetBool("ExemptLoopbackFromLimits", false);
  l.minDataRate = std::max<std::int64_t>(0, ini.GetInt64("SMTPMinDataRate", l.minDataRate));
  l.auth.failureLimit = ini.GetInt("AuthFailureLimit", l.auth.failureLimit);
  l.auth.windowSeconds = ini.GetInt("AuthFailureWindow", l.auth.windowSeconds);
  l.auth.blockSeconds = ini.GetInt("AuthBlockTime", l.auth.blockSeconds);
  l.auth.exemptLoopback = l.address.exemptLoopback;
  l.listeners.smtp = ini.GetInt("SMTPListenerMaxConnections", l.listeners.smtp);
  l.listeners.submission = ini.GetInt("SubmissionListenerMaxConnections", l.listeners.submission);
  l.listeners.smtps = ini.GetInt("SMTPSListenerMaxConnections", l.listeners.smtps);
  l.listeners.pop3 = ini.GetInt("POP3ListenerMaxConnections", l.listeners.pop3);
  l.listeners.pop3s = ini.GetInt("POP3SListenerMaxConnections", l.listeners.pop3s);
  return l;
}

namespace {
std::atomic<bool> failedLoginPauses{true};
}  // namespace

void PauseAfterFailedLogin(std::chrono::milliseconds pause) {
  if (failedLoginPauses.load(std::memory_order_relaxed)) std::this_thread::sleep_for(pause);
}

void SetFailedLoginPausesForTesting(bool on) { failedLoginPauses.store(on, std::memory_order_relaxed); }

bool TAuthThrottle::Exempt(const std::string& address) const {
  return settings_.failureLimit <= 0 || (settings_.exemptLoopback && net::IsLoopbackAddress(address));
}

void TAuthThrottle::Prune(std::chrono::steady_clock::time_point now) {
  if (entries_.size() < 4096) return;
  const auto window = std::chrono::seconds(settings_.windowSeconds);
  std::erase_if(entries_, [&](const auto& e) { return e.second.blockedUntil <= now && now - e.second.windowStart > window; });
}

TAuthThrottle::TVerdict TAuthThrottle::Before(const std::string& address) {
  TVerdict v;
  if (Exempt(address)) return v;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return v;
  TEntry& e = it->second;
  if (e.blockedUntil > now) {
    v.refused = true;
    return v;
  }
  if (now - e.windowStart > std::chrono::seconds(settings_.windowSeconds)) {
    entries_.erase(it);
    return v;
  }
  if (e.failures >= settings_.failureLimit)
    v.delayMs = std::min(8000, 1000 * (e.failures - settings_.failureLimit + 1));
  return v;
}

bool TAuthThrottle::Failed(const std::string& address) {
  if (Exempt(address)) return false;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  Prune(now);
  TEntry& e = entries_[address];
  if (e.failures == 0 || now - e.windowStart > std::chrono::seconds(settings_.windowSeconds)) {
    e.failures = 0;
    e.windowStart = now;
  }
  ++e.failures;
  if (e.failures >= 2 * settings_.failureLimit && e.blockedUntil <= now) {
    e.blockedUntil = now + std::chrono::seconds(std::max(1, settings_.blockSeconds));
    // A fresh window once the refusal is over.
    e.failures = 0;
    e.windowStart = e.blockedUntil;
    return true;
  }
  return false;
}

}  // namespace qv::service
