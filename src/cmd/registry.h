// The start-up registry: one slot per long-lived component, each filled by its getter the first
// time it is asked for; later calls return the same instance. Getters run on the main thread
// only, before the application starts its threads, and take no lock. A getter that cannot make
// its component logs the failure at fatal level and ends the process with status 1.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env/env.h"
#include "cmd/tunnel_settings.h"
#include "framework/hub/hub.h"
#include "framework/notify/notify.h"
#include "internal/audit/audit.h"
#include "internal/config/service.h"
#include "internal/login/listener.h"
#include "internal/polling/record.h"
#include "internal/session/manager.h"
#include "internal/session/poller.h"
#include "internal/ssh/ssh.h"
#include "messaging/mqtt/transport.h"

namespace vizuzado::cmd {

class Registry {
 public:
  // `env` is the time and waiting every component the registry makes is given.
  // `login_socket` is the path of the login socket; empty: no listener.
  Registry(std::string config_dir, std::string work_dir,
           std::shared_ptr<env::Env> env = env::Real(), audit::Settings audit = {},
           std::string login_socket = "")
      : config_dir_(std::move(config_dir)),
        work_dir_(std::move(work_dir)),
        env_(std::move(env)),
        audit_settings_(std::move(audit)),
        login_socket_(std::move(login_socket)) {}

  const std::shared_ptr<env::Env>& getEnv() const { return env_; }

  std::shared_ptr<config::Service> getConfigService();
  const hub::Info& getInfo();
  std::shared_ptr<mqtt::MqttTransport> getMQTT();
  const std::string& getHubToken();
  const std::string& getHubPublicKey();
  std::shared_ptr<session::Manager> getSessionManager();
  std::shared_ptr<ssh::Proxy> getSSHPRoxy();
  std::shared_ptr<session::Poller> getPoller();
  // The service manager's notifications (systemd); they go nowhere without one.
  std::shared_ptr<notify::Notifier> getNotifier();
  // Where the poller notes each poll's time and outcome.
  std::shared_ptr<polling::PollRecord> getPollRecord();
  // The session audit trail the manager reports to; its reports go out through getMQTT().
  std::shared_ptr<audit::Trail> getAuditTrail();
  // The login socket's listener (not started): each login through the private daemon matched
  // to getSessionManager()'s sessions and recorded in getAuditTrail(). nullptr when the login
  // socket is disabled.
  std::shared_ptr<login::Listener> getLoginListener();
  // The tunnels' link checks and relaunch back-off; the product's values, with a warning, when
  // the file cannot be used.
  const TunnelSettings& getTunnelSettings();

 private:
  std::string config_dir_;
  std::string work_dir_;
  const std::shared_ptr<env::Env> env_;
  std::shared_ptr<config::Service> config_;
  std::optional<hub::Info> info_;
  std::shared_ptr<mqtt::MqttTransport> mqtt_;
  std::string hub_token_;       // empty while it holds only white space
  std::string hub_public_key_;  // likewise
  std::shared_ptr<session::Manager> session_manager_;
  std::shared_ptr<ssh::Proxy> ssh_proxy_;
  std::shared_ptr<session::Poller> poller_;
  std::shared_ptr<notify::Notifier> notifier_;
  std::shared_ptr<polling::PollRecord> poll_record_;
  audit::Settings audit_settings_;  // the product's audit log unless a test says otherwise
  std::shared_ptr<audit::Trail> audit_trail_;
  std::optional<TunnelSettings> tunnel_settings_;
  std::string login_socket_;
  // The sink outlives the listener that calls it, and both go before the trail and the manager.
  std::unique_ptr<login::Sink> login_sink_;
  std::shared_ptr<login::Listener> login_listener_;
};

// Logs `message` at fatal level with the error and ends the process with status 1.
[[noreturn]] void Fatal(const char* message, const Error& err);

}  // namespace vizuzado::cmd
