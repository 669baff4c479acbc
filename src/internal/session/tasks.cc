#include "internal/session/tasks.h"

#include <string>

#include "base/bounds/bounds.h"
#include "base/log/log.h"
#include "base/span/span.h"

namespace vizuzado::session {
namespace {

// Any client of the broker can store either period, and a period out of these bounds breaks
// the service from its next start: a zero clean-up period never withdraws keys nor ends
// tunnels, a zero polling period polls once only, and a huge one of either never runs again.
constexpr bounds::Bounds<span::Duration> kPollingBounds{
    "tunnel_polling_interval", std::chrono::seconds(1), std::chrono::hours(24)};
constexpr bounds::Bounds<span::Duration> kCleanupBounds{
    "session_cleanup_interval", std::chrono::seconds(1), std::chrono::hours(1)};

// The period a task uses for the stored one; the stored setting itself is left as it is.
span::Duration Bounded(span::Duration stored, const bounds::Bounds<span::Duration>& bounds) {
  return bounds::Held("session: a task period is out of bounds, the task runs on the nearest bound",
                      stored, bounds);
}

task::Task Periodic(span::Duration period, std::function<Status()> run, const char* failure) {
  return task::New(
      [run = std::move(run), failure] {
        if (auto status = run(); !status) log::Error(failure, {{"error", status.error()}});
      },
      period);
}

}  // namespace

std::vector<task::Task> Task(config::Service& config, std::shared_ptr<Manager> manager) {
  return {
      Periodic(
          Bounded(config.GetTunnelPollingInterval(), kPollingBounds),
          [manager] { return manager->PollTunnel(); }, "session: failed to perform tunnel polling"),
      Periodic(
          Bounded(config.GetSessionCleanupInterval(), kCleanupBounds),
          [manager] { return manager->Cleanup(); }, "session: failed to perform session cleanup"),
  };
}

}  // namespace vizuzado::session
