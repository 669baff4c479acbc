/*
 * Ties the notifier to an application's run. The started hook reports readiness and creates the
 * watchdog, whose rounds call back into CheckHealth; the stopping hook merely asks that watchdog
 * to end, and Stop takes it out of its slot and joins it. The hooks and the health callback refer
 * to this object without owning it, so it must outlive them.
 */
#include "framework/notify/supervision.h"

#include <algorithm>
#include <string>

namespace vizuzado::notify {

Supervision::Supervision(std::shared_ptr<Notifier> notifier, std::function<std::string()> status,
                         std::shared_ptr<env::Env> env, HealthCheck health)
    : notifier_(std::move(notifier)),
      status_(std::move(status)),
      env_(std::move(env)),
      health_(std::move(health)) {}

Supervision::~Supervision() { Stop(); }

void Supervision::Waiting(std::string_view what) { notifier_->Notify(StatusLine(what)); }

root::RunHooks Supervision::Hooks() {
  return {.started = [this](root::App& app) { Started(app); }, .stopping = [this] { Stopping(); }};
}

void Supervision::Started(root::App& app) {
  if (!notifier_->Enabled()) return;
  notifier_->Notify(kReady);
  std::lock_guard lock(mu_);
  watchdog_ = std::make_unique<Watchdog>(
      notifier_, WatchdogOptions{.interval = notifier_->WatchdogInterval(),
                                 .health =
                                     [this, &app](std::chrono::milliseconds probe_wait) {
                                       return CheckHealth(app, probe_wait);
                                     },
                                 .status = status_,
                                 .env = env_});
}

Status Supervision::CheckHealth(root::App& app, std::chrono::milliseconds probe_wait) {
  const env::SteadyTime start = env_->SteadyNow();
  if (auto healthy = app.CheckHealth(probe_wait); !healthy) return healthy;
  if (!health_) return {};
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(env_->SteadyNow() - start);
  // With a wait of 1000 ms, 300 ms spent leaves 700 ms; 800 ms spent would leave 200 ms, so the
  // floor of 500 ms applies and both checks together may exceed the wait.
  return health_(std::max(probe_wait - spent, probe_wait / 2));
}

void Supervision::Stopping() {
  if (!notifier_->Enabled()) return;
  {
    // Not joined here: the stop must not wait for a health check in progress.
    std::lock_guard lock(mu_);
    if (watchdog_) watchdog_->RequestStop();
  }
  notifier_->Notify(std::string(kStopping) + "\n" + StatusLine("stopping"));
}

void Supervision::Stop() {
  std::unique_ptr<Watchdog> ending;
  {
    std::lock_guard lock(mu_);
    // Emptying the slot makes a second Stop do nothing. Joining under the lock would hold up
    // Stopping while a health check runs.
    ending = std::move(watchdog_);
  }
  ending.reset();  // joins, outside the lock
}

}  // namespace vizuzado::notify
