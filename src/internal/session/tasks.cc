#include "internal/session/tasks.h"

#include "base/log/log.h"

namespace vizuzado::session {
namespace {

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
      Periodic(config.GetTunnelPollingInterval(), [manager] { return manager->PollTunnel(); },
               "session: failed to perform tunnel polling"),
      Periodic(config.GetSessionCleanupInterval(), [manager] { return manager->Cleanup(); },
               "session: failed to perform session cleanup"),
  };
}

}  // namespace vizuzado::session
