#include "cmd/execute.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/log/log.h"
#include "cmd/registry.h"
#include "cmd/status_line.h"
#include "cmd/version.h"
#include "framework/bootstrap/bootstrap.h"
#include "framework/notify/supervision.h"
#include "framework/root/app.h"
#include "internal/routing/routing.h"
#include "internal/tasks/tasks.h"
#include "messaging/address/address.h"

namespace vizuzado::cmd {
namespace {

// The configuration routings, then the session routings.
void newRouting(Registry& registry, root::Builder& builder) {
  auto config = registry.getConfigService();
  auto sessions = registry.getSessionManager();
  builder.WithRouting(routing::New(std::move(config), std::move(sessions)));
}

// The polling and clean-up tasks, with the periods the configuration holds now.
void newTasks(Registry& registry, root::Builder& builder) {
  auto config = registry.getConfigService();
  auto sessions = registry.getSessionManager();
  builder.WithTask(tasks::New(*config, std::move(sessions)));
}

Result<std::unique_ptr<root::App>> Build(Registry& registry, notify::Supervision& supervision) {
  auto builder = root::NewCoreAppBuilder();
  builder.WithEnv(registry.getEnv());
  builder.WithRunHooks(supervision.Hooks());
  builder.WithMQTT(registry.getMQTT());
  builder.WithServiceDiscovery(routing::GetDiscoveryResource());
  builder.WithTopicSubscription(messaging::TopicPatternApplication(routing::kServiceName).String());
  newRouting(registry, builder);
  newTasks(registry, builder);
  return builder.Build();
}

}  // namespace

void LogBuildVersion(std::string_view version) {
  if (!IsBlank(version)) log::Info(fmt::format("vizuzado build version: {}", version));
}

int Execute(int argc, const char* const argv[]) {
  // Blocks SIGINT and SIGTERM before any thread exists, so that every thread inherits the mask
  // that Run's catcher needs, and meanwhile lets them end the process as they would by default.
  root::StartupSignalWatcher startup_signals;

  bootstrap::SetArguments(argc, argv);
  auto config_dir = bootstrap::GetConfigurationDirectory();
  if (!config_dir) {
    std::fputs(config_dir.error().text.c_str(), stderr);
    return config_dir.error().status;
  }
  Registry registry(*config_dir, bootstrap::GetWorkingDirectory());
  const config::Config cfg = registry.getConfigService()->Model();
  bootstrap::InitializeLogger(cfg.LogFile, cfg.LogLevel, cfg.LogFormat, registry.getEnv());
  LogBuildVersion(BuildVersion);

  // The status line reads the live state of the parts the registry made. The pings also need a
  // session manager that answers: one wedged in an SSH call holds its lock, and the service
  // can then neither open nor stop a session.
  notify::Supervision supervision(
      registry.getNotifier(),
      [&registry] {
        return StatusText(registry.getMQTT()->Connected(), registry.getPollRecord()->Last(),
                          registry.getSessionManager()->OpenSessions());
      },
      registry.getEnv(),
      [sessions = registry.getSessionManager()](std::chrono::milliseconds wait) {
        return sessions->Probe(wait);
      });
  auto app = Build(registry, supervision);
  if (!app) Fatal("failed to build the application", app.error());
  supervision.Waiting("connecting to the MQTT broker");
  auto result = (*app)->Run();
  supervision.Stop();
  if (!result) Fatal("the application has stopped with an error", result.error());
  return 0;
}

}  // namespace vizuzado::cmd
