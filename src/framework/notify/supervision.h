// What the service manager is told over an application's life: what the start waits for, READY
// once the application runs (connected, subscribed, tasks running), then the watchdog's pings
// while the application is healthy with the status line, and STOPPING when a signal begins the
// orderly stop. With a notifier that is not enabled nothing is sent and no thread is started.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/env/env.h"
#include "framework/notify/notify.h"
#include "framework/root/app.h"

namespace vizuzado::notify {

// Safe to share between threads; one lock guards the watchdog slot.
class Supervision {
 public:
  // `status` gives the status line's text while the application runs; `env` as in
  // WatchdogOptions. `health`, when given, is checked after the application's own health
  // (App::CheckHealth) and must pass too for a ping; it gets what is left of the wait, and at
  // least half of it.
  Supervision(std::shared_ptr<Notifier> notifier, std::function<std::string()> status,
              std::shared_ptr<env::Env> env = env::Real(), HealthCheck health = {});
  // Stops the watchdog.
  ~Supervision();
  Supervision(const Supervision&) = delete;
  Supervision& operator=(const Supervision&) = delete;

  // "STATUS=<what>" while the start waits for something.
  void Waiting(std::string_view what);
  // For the application's builder: READY and the watchdog once started, STOPPING on the
  // signal. The application must outlive the watchdog: call Stop once Run has returned.
  root::RunHooks Hooks();
  // Ends the watchdog and waits for its thread.
  void Stop();

 private:
  void Started(root::App& app);
  // The application's health, then health_ within the rest of the wait.
  Status CheckHealth(root::App& app, std::chrono::milliseconds probe_wait);
  void Stopping();

  const std::shared_ptr<Notifier> notifier_;
  const std::function<std::string()> status_;
  const std::shared_ptr<env::Env> env_;
  const HealthCheck health_;
  std::mutex mu_;
  std::unique_ptr<Watchdog> watchdog_;  // guarded by mu_
};

}  // namespace vizuzado::notify
