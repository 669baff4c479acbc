/*
 * Runs the watchdog thread: a round checks health, joins the ping and the status line into one
 * message, sends it unless it is empty, and waits out the period. The last health and status carry
 * over between rounds, so a change of health is logged once and an unchanged status is not sent
 * again.
 */
#include <algorithm>

#include "base/log/log.h"
#include "framework/notify/notify.h"

namespace vizuzado::notify {

Watchdog::Watchdog(std::shared_ptr<Notifier> notifier, WatchdogOptions options)
    : notifier_(std::move(notifier)), options_(std::move(options)) {
  // Started in the body, when the members that Loop reads are already built.
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void Watchdog::Loop(std::stop_token stop) {
  // An interval of 30 s gives a period of 15 s and a probe wait of 7.5 s.
  const std::chrono::microseconds period =
      options_.interval
          ? std::max<std::chrono::microseconds>(*options_.interval / 2, kMinPingPeriod)
          : std::chrono::microseconds(kStatusPeriod);
  // Half the period: a check that takes longer would delay the next ping past the interval.
  const auto probe_wait =
      std::max(std::chrono::milliseconds(1),
               std::chrono::duration_cast<std::chrono::milliseconds>(period / 2));
  bool healthy = true;
  std::string last_status;
  // Makes the first round send its status line even when the text is empty.
  bool status_sent = false;
  while (!stop.stop_requested()) {
    std::string message;
    std::string problem;
    // Without an interval health is not checked at all, and just the status line can go out.
    if (options_.interval && options_.health) {
      Status health = options_.health(probe_wait);
      if (health) {
        message = kWatchdog;
        if (!healthy) log::Info("watchdog: the service is healthy again, pings resume");
      } else {
        problem = health.error().message();
        if (healthy) {
          log::Error("watchdog: the service is not healthy, pings withheld",
                     {{"error", health.error()}});
        }
      }
      healthy = static_cast<bool>(health);
    }
    std::string status = options_.status ? options_.status() : "";
    // A problem "x" with the status "y" gives "not healthy: x; y".
    if (!problem.empty())
      status = "not healthy: " + problem + (status.empty() ? "" : "; " + status);
    if (!status_sent || status != last_status) {
      if (!message.empty()) message += '\n';
      message += StatusLine(status);
      last_status = std::move(status);
      status_sent = true;
    }
    if (!message.empty()) notifier_->Notify(message);
    if (!options_.env->WaitFor(stop, period)) break;
  }
}

}  // namespace vizuzado::notify
