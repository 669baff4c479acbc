// The service manager's view of the service (systemd's notification protocol): readiness, the
// orderly stop, a status line for `systemctl status`, and watchdog pings sent only while the
// service is healthy, so that a wedged service is restarted. The only user of libsystemd.
// Without NOTIFY_SOCKET in the environment (run by hand, in tests, in the demo) nothing is sent
// and no watchdog runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/env/env.h"
#include "base/error/error.h"

namespace vizuzado::notify {

inline constexpr char kReady[] = "READY=1";
inline constexpr char kStopping[] = "STOPPING=1";
inline constexpr char kWatchdog[] = "WATCHDOG=1";

// "STATUS=<text>", a line break in the text becoming a space (it would end the assignment).
std::string StatusLine(std::string_view text);

// Where notifications go. Safe to share between threads.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // False when no service manager listens: every Notify is then dropped.
  virtual bool Enabled() const = 0;
  // Sends newline-separated assignments ("READY=1\nSTATUS=...") as one notification; a
  // failure is logged at debug level and otherwise ignored.
  virtual void Notify(std::string_view assignments) = 0;
  // The watchdog interval the service manager asks of this process, if any.
  virtual std::optional<std::chrono::microseconds> WatchdogInterval() const = 0;
};

// sd_notify to the socket NOTIFY_SOCKET names; the watchdog interval from sd_watchdog_enabled
// (WATCHDOG_USEC, and WATCHDOG_PID when set must be this process). The environment is read at
// every call and left as it is.
std::shared_ptr<Notifier> NewSystemdNotifier();

// How often the status line is refreshed when the service manager asks for no watchdog.
inline constexpr std::chrono::seconds kStatusPeriod{15};

// The shortest ping period, whatever interval the service manager asks for: a tiny
// WATCHDOG_USEC would otherwise make the watchdog spin, sending pings back to back.
inline constexpr std::chrono::milliseconds kMinPingPeriod{100};

// A health check that may take up to the given wait; an error says what is wrong.
using HealthCheck = std::function<Status(std::chrono::milliseconds)>;

struct WatchdogOptions {
  // The service manager's watchdog interval: a ping goes out every half of it (at least
  // kMinPingPeriod) while healthy. None: no pings, only the status line every kStatusPeriod.
  std::optional<std::chrono::microseconds> interval;
  // The health check, allowed to take up to the given wait (half the ping period).
  HealthCheck health;
  // The status line's text now; sent whenever it changes.
  std::function<std::string()> status;
  // The environment whose stop-aware wait spaces the rounds; tests step it.
  std::shared_ptr<env::Env> env = env::Real();
};

// A thread that checks the service's health and sends "WATCHDOG=1" (only when healthy) and the
// status line (when it changed) at once and then every period. A change of health is logged
// once. Thread-safe; destroying it stops and joins the thread.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<Notifier> notifier, WatchdogOptions options);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Asks the thread to end without waiting for it (a health check in progress is finished).
  void RequestStop() { thread_.request_stop(); }

 private:
  void Loop(std::stop_token stop);

  const std::shared_ptr<Notifier> notifier_;
  const WatchdogOptions options_;
  std::jthread thread_;  // last: joined first
};

}  // namespace vizuzado::notify
