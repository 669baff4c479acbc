/*
 * Builds the service's long-lived components on demand and wires them together. Each getter asks
 * other getters for what it needs, so a single call can fill a whole chain: the session manager
 * pulls in the SSH proxy, the poller with its hub info, key and token, and the audit trail with
 * the MQTT transport. The calls form no cycle, and a new dependency must keep it so, since a
 * getter fills its slot only after its dependencies return. Failures end in Fatal, except for
 * unusable tunnel settings, which fall back to defaults.
 */
#include "cmd/registry.h"

#include <cstdlib>

#include "base/log/log.h"
#include "base/text/printable.h"
#include "internal/login/trail_sink.h"
#include "internal/polling/poller.h"
#include "internal/routing/routing.h"
#include "messaging/address/address.h"

namespace vizuzado::cmd {

// Callers rely on this never returning: they dereference the failed result's value on the very
// next line, with no else branch.
void Fatal(const char* message, const Error& err) {
  log::Fatal(message, {{"error", err}});
  // Other threads (the MQTT client's) may still run: leave without running destructors.
  std::_Exit(1);
}

std::shared_ptr<config::Service> Registry::getConfigService() {
  if (config_) return config_;
  config_ = config::NewConfigService(config_dir_, work_dir_, env_);
  if (auto s = config_->Load(); !s) Fatal("failed to load configuration", s.error());
  return config_;
}

// The reference points into the registry's own slot, which is filled once, so it holds for as long
// as the registry does.
const hub::Info& Registry::getInfo() {
  if (info_) return *info_;
  auto info = hub::LoadInfo(getConfigService()->Model().InfoFile);
  if (!info) Fatal("failed to load hub info", info.error());
  info_ = std::move(*info);
  return *info_;
}

std::shared_ptr<mqtt::MqttTransport> Registry::getMQTT() {
  if (mqtt_) return mqtt_;
  const config::Config c = getConfigService()->Model();
  mqtt_ =
      mqtt::NewMqttTransport(c.MQTTServerURI, c.MQTTClientIDPrefix,
                             {.username = c.MQTTUsername, .password = c.MQTTPassword, .env = env_});
  mqtt_->SetDefaultSource(routing::kServiceName);
  return mqtt_;
}

const std::string& Registry::getHubToken() {
  // Blank text counts as not loaded: a token of "\n" would be stored and returned, yet the next
  // call would load again and overwrite the string that earlier references point to.
  if (!text::IsBlank(hub_token_)) return hub_token_;
  // Sent before the load, so that the status already stands while LoadToken runs.
  getNotifier()->Notify(notify::StatusLine("waiting for the hub token"));
  const config::Config c = getConfigService()->Model();
  auto token = hub::LoadToken(routing::kServiceName, c.MQTTUsername, c.MQTTPassword, env_);
  if (!token) Fatal("loading hub token", token.error());
  hub_token_ = std::move(*token);
  return hub_token_;
}

const std::string& Registry::getHubPublicKey() {
  if (!text::IsBlank(hub_public_key_)) return hub_public_key_;
  // The key comes from the proxy, so asking for it also creates the proxy and reads the tunnel
  // settings.
  auto key = getSSHPRoxy()->PublicKey();
  if (!key) Fatal("loading hub SSH client public key", key.error());
  hub_public_key_ = std::move(*key);
  return hub_public_key_;
}

std::shared_ptr<ssh::Proxy> Registry::getSSHPRoxy() {
  if (ssh_proxy_) return ssh_proxy_;
  ssh::Settings settings;
  settings.server_alive_interval = getTunnelSettings().alive_interval;
  settings.server_alive_count_max = getTunnelSettings().alive_count_max;
  ssh_proxy_ = ssh::NewSSHProxy(getConfigService()->Model().AuthorizedKeysPath, settings);
  return ssh_proxy_;
}

std::shared_ptr<session::Poller> Registry::getPoller() {
  if (poller_) return poller_;
  auto config = getConfigService();
  const hub::Info& info = getInfo();
  // Only the exact text "beta" selects the beta URL; "Beta" or an empty environment gets the
  // production one. The choice is fixed once the poller exists.
  const std::string url =
      info.Environment == "beta" ? config->GetTunnelURLBeta() : config->GetTunnelURLProd();
  const std::string& key = getHubPublicKey();
  const std::string& token = getHubToken();
  // The wrapper writes to the same record that Execute's status line reads through getPollRecord,
  // so both must share that one instance.
  poller_ =
      polling::Recorded(polling::NewPoller(url, info.HubID, key, token), getPollRecord(), env_);
  return poller_;
}

std::shared_ptr<notify::Notifier> Registry::getNotifier() {
  if (!notifier_) notifier_ = notify::NewSystemdNotifier();
  return notifier_;
}

std::shared_ptr<polling::PollRecord> Registry::getPollRecord() {
  if (!poll_record_) poll_record_ = std::make_shared<polling::PollRecord>();
  return poll_record_;
}

const TunnelSettings& Registry::getTunnelSettings() {
  if (tunnel_settings_) return *tunnel_settings_;
  auto loaded = LoadTunnelSettings(config_dir_ + "/" + kTunnelSettingsFile);
  if (!loaded) {
    log::Warn("using the product's tunnel settings", {{"error", loaded.error()}});
    // Puts a value in the failed result, so the move below is valid on both paths. The filled slot
    // also keeps the warning from being logged again.
    loaded = TunnelSettings{};
  }
  tunnel_settings_ = std::move(*loaded);
  return *tunnel_settings_;
}

std::shared_ptr<session::Manager> Registry::getSessionManager() {
  if (session_manager_) return session_manager_;
  auto proxy = getSSHPRoxy();
  auto poller = getPoller();
  auto config = getConfigService();
  const std::string& key = getHubPublicKey();
  auto trail = getAuditTrail();
  // Verbosity is passed as a function that asks the configuration service at each call, unlike the
  // supervision values, which are copied here. The lambdas hold shared pointers, so the
  // configuration service and the trail live as long as the callbacks do.
  session_manager_ = session::NewManager(
      proxy, poller, [config] { return config->GetVerboseSSH(); }, key,
      {.env = env_,
       .on_event = [trail](const session::Event& event) { trail->Record(event); },
       .supervision = getTunnelSettings().supervision});
  return session_manager_;
}

std::shared_ptr<audit::Trail> Registry::getAuditTrail() {
  if (audit_trail_) return audit_trail_;
  // The reports go where the session reports go when a request names no reply topic: the
  // service's own event topic, for the hub's event log to keep.
  auto topic = address::TopicPatternApplication(routing::kServiceName);
  topic.msg_type = "evt";
  audit::Settings settings = audit_settings_;
  // Replaces whatever env the given audit settings carried, so the trail runs on the same time
  // source as the other components.
  settings.env = env_;
  // While the broker is away the reports wait in the trail's bounded queue, not in the MQTT
  // client's unbounded one. A QoS 1 publication that fails because the connection has just gone
  // is kept by the client and sent after the reconnection: handing it over again would send it
  // twice.
  audit_trail_ = audit::NewTrail(
      std::move(settings),
      [mqtt = getMQTT(), topic = topic.String()](message::VexaMessage& report) -> Status {
        if (!mqtt->Connected()) return Fail(audit::ErrBrokerUnreachable);
        if (auto sent = mqtt->PublishToTopic(topic, report); !sent && mqtt->Connected()) {
          return sent;
        }
        // Reached after a successful publication and also after a failed one that finds the
        // connection gone; both count as delivered.
        return {};
      });
  return audit_trail_;
}

std::shared_ptr<login::Listener> Registry::getLoginListener() {
  // With an empty path this returns the null pointer, which Execute tests before it adds the login
  // service.
  if (login_listener_ || login_socket_.empty()) return login_listener_;
  auto sessions = getSessionManager();
  auto trail = getAuditTrail();
  // Kept in a member because the listener gets only a reference to it; a local sink would be
  // destroyed on return.
  login_sink_ = login::NewTrailSink(
      // Within the wrapper's own wait for its answer (2 s).
      [sessions](std::string_view fingerprint) {
        return sessions->OpenedSessionOfKey(fingerprint, std::chrono::seconds(1));
      },
      [trail](const session::Event& event) { trail->Record(event); });
  login_listener_ = login::NewListener({.path = login_socket_, .env = env_}, *login_sink_);
  return login_listener_;
}

}  // namespace vizuzado::cmd
