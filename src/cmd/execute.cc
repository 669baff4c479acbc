#include "cmd/execute.h"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "base/log/log.h"
#include "cmd/registry.h"
#include "cmd/version.h"
#include "framework/bootstrap/bootstrap.h"
#include "framework/root/app.h"
#include "internal/routing/routing.h"
#include "internal/tasks/tasks.h"
#include "messaging/address/address.h"

namespace vizuzado::cmd {
namespace {

Result<std::unique_ptr<root::App>> Build(Registry& registry) {
  auto builder = root::NewCoreAppBuilder();
  builder.WithMQTT(registry.getMQTT());
  builder.WithServiceDiscovery(routing::GetDiscoveryResource());
  builder.WithTopicSubscription(messaging::TopicPatternApplication(routing::kServiceName).String());
  // newRouting, then newTasks: the routing table makes the session manager and what it needs.
  builder.WithRouting(routing::New(registry.getConfigService(), registry.getSessionManager()));
  builder.WithTask(tasks::New(*registry.getConfigService(), registry.getSessionManager()));
  return builder.Build();
}

bool BlankVersion() {
  return std::string_view(BuildVersion).find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

int Execute(int argc, const char* const argv[]) {
  // Before any thread exists, so that every thread inherits the blocked signals.
  root::BlockTerminationSignals();

  bootstrap::SetArguments(argc, argv);
  auto config_dir = bootstrap::GetConfigurationDirectory();
  if (!config_dir) {
    std::fputs(config_dir.error().text.c_str(), stderr);
    return config_dir.error().status;
  }
  Registry registry(*config_dir, bootstrap::GetWorkingDirectory());
  const config::Config& cfg = registry.getConfigService()->Model();
  bootstrap::InitializeLogger(cfg.LogFile, cfg.LogLevel, cfg.LogFormat);
  if (!BlankVersion()) log::Info(fmt::format("vizuzado build version: {}", BuildVersion));

  auto app = Build(registry);
  if (!app) Fatal("failed to build the application", app.error());
  if (auto s = (*app)->Run(); !s) Fatal("the application has stopped with an error", s.error());
  return 0;
}

}  // namespace vizuzado::cmd
