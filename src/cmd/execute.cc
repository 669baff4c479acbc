#include "cmd/execute.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/log/log.h"
#include "base/text/printable.h"
#include "cmd/registry.h"
#include "cmd/status_line.h"
#include "cmd/version.h"
#include "framework/bootstrap/bootstrap.h"
#include "framework/notify/supervision.h"
#include "framework/root/app.h"
#include "internal/login/listener.h"
#include "internal/routing/routing.h"
#include "internal/tasks/tasks.h"
#include "messaging/address/address.h"

namespace vizuzado::cmd {
namespace {

constexpr char kLoginSocketOption[] = "login-socket";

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

// The login socket, started after the trail it records to and stopped before it. A socket that
// cannot be opened leaves the service running without it: a hub has no other way in than the
// sessions, and the login wrapper tells each user that the login is not in the trail.
class LoginService final : public root::Service {
 public:
  explicit LoginService(std::shared_ptr<login::Listener> listener)
      : listener_(std::move(listener)) {}
  Status Start() override {
    if (auto started = listener_->Start(); !started) {
      log::Error("login: the login socket cannot be opened, logins are not in the audit trail",
                 {{"error", started.error()}});
    }
    return {};
  }
  Status Stop() override {
    listener_->Stop();
    return {};
  }

 private:
  std::shared_ptr<login::Listener> listener_;
};

Result<std::unique_ptr<root::App>> Build(Registry& registry, notify::Supervision& supervision) {
  auto builder = root::NewCoreAppBuilder();
  builder.WithEnv(registry.getEnv());
  builder.WithRunHooks(supervision.Hooks());
  builder.WithMQTT(registry.getMQTT());
  builder.WithServiceDiscovery(routing::GetDiscoveryResource());
  builder.WithTopicSubscription(address::TopicPatternApplication(routing::kServiceName).String());
  newRouting(registry, builder);
  newTasks(registry, builder);
  if (auto listener = registry.getLoginListener()) {
    builder.WithService(std::make_shared<LoginService>(std::move(listener)));
  }
  return builder.Build();
}

}  // namespace

void LogBuildVersion(std::string_view version) {
  if (!text::IsBlank(version)) log::Info(fmt::format("vizuzado build version: {}", version));
}

int Execute(int argc, const char* const argv[]) {
  // Blocks SIGINT and SIGTERM before any thread exists, so that every thread inherits the mask
  // that Run's catcher needs, and meanwhile lets them end the process as they would by default.
  root::StartupSignalWatcher startup_signals;

  bootstrap::SetArguments(argc, argv,
                          {{.name = kLoginSocketOption,
                            .default_value = login::kDefaultSocketPath,
                            .usage = "Socket the login wrapper reports logins on; empty: none."}});
  auto line = bootstrap::GetCommandLine();
  if (!line) {
    std::fputs(line.error().text.c_str(), stderr);
    return line.error().status;
  }
  Registry registry(line->config_dir, bootstrap::GetWorkingDirectory(), env::Real(), {},
                    line->options.at(kLoginSocketOption));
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
