/*
 * Fetches a cloud access token by one request and reply over MQTT. The free LoadToken fills a
 * config for the hub's broker, NewTokenLoader completes it with defaults, and the loader then
 * opens a transport, subscribes to its reply topic and repeats the request until a reply comes or
 * the attempts run out. Only a timeout or a failed publish is retried; a reply of the wrong type
 * or format ends the exchange with its error.
 */
#include <fmt/format.h>

#include "base/log/log.h"
#include "base/os/scope_guard.h"
#include "base/span/span.h"
#include "framework/hub/hub.h"
#include "messaging/message/message.h"
#include "messaging/mqtt/sync_client.h"
#include "messaging/mqtt/transport.h"

namespace vizuzado::hub {
namespace {

constexpr char kRequestTopic[] = "pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1";
constexpr char kRequestType[] = "cmd.skyrelay.get_auth_token";
constexpr char kReportType[] = "evt.skyrelay.auth_token_report";

// SendVexa's failures: no reply came, so the attempt may be repeated.
bool NoReply(const Error& err) {
  return Is(err, mqtt::kErrRequestTimedOut) || Is(err, mqtt::kErrPublishingFailed);
}

// Expects a config that setDefaults has completed: LoadToken uses env without a null check.
class tokenLoader final : public TokenLoader {
 public:
  explicit tokenLoader(TokenLoaderConfig config) : config_(std::move(config)) {}

  Result<std::string> LoadToken() override {
    mqtt::TransportOptions options;
    options.env = config_.env;
    options.username = config_.username;
    options.password = config_.password;
    auto mqtt = mqtt::NewMqttTransport(config_.mqtt_server, config_.client_id, options);
    if (auto s = mqtt->Start(); !s)
      return Fail(Wrap(s.error(), "token loader: failed to start MQTT"));
    mqtt->SetDefaultSource(config_.app_name);
    os::ScopeGuard stop([&] { mqtt->Stop(); });

    auto client = mqtt::NewSyncClient(mqtt);
    const std::string reply_topic = fmt::format("pt:j1/mt:rsp/rt:app/rn:{}/ad:1", config_.app_name);
    // Subscribed before the first request goes out, so that a quick reply is not missed.
    client->AddSubscription(reply_topic);
    // One message for every attempt, so a late reply to an earlier attempt still matches.
    auto request = message::NewStringMessage(kRequestType, "skyrelay", "", std::nullopt,
                                             std::nullopt, nullptr);
    request.response_to_topic = reply_topic;

    // Stands as the result only when the loop never runs, as with negative attempts: setDefaults
    // replaces just zero.
    Result<std::string> token = Fail(Error("no attempt made"));
    for (int attempt = 1; attempt <= config_.attempts; ++attempt) {
      token = requestToken(*client, request);
      if (token || !NoReply(token.error())) return token;
      // No pause follows the last attempt: the defaults give 7 waits of 5 s and 6 pauses of 30 s,
      // 215 s in all.
      if (attempt == config_.attempts) break;
      log::Error(fmt::format("token loader: SkyRelay is not responding, retrying in {}...",
                             span::Format(config_.pause)));
      config_.env->SleepFor(config_.pause);
    }
    return Fail(Wrap(token.error(), "token loader: failed to retrieve hub token"));
  }

 private:
  // One attempt: sends the request and reads the token from the reply. SendVexa's error when no
  // reply came; otherwise the reply's own verdict.
  Result<std::string> requestToken(mqtt::SyncClient& client, message::VexaMessage& request) {
    // The reply's type is checked before its value is read, so an unexpected message is reported
    // by its type and not as a format error.
    auto reply = client.SendVexa(kRequestTopic, request, config_.reply_timeout_seconds);
    if (!reply) return Fail(reply.error());
    if (reply->type != kReportType) {
      return Fail(Errorf("token loader: wrong message type receiced, expected {}, got {}",
                         kReportType, reply->type));
    }
    auto token = reply->GetStringValue();
    if (!token) return Fail(Wrap(token.error(), "token loader: wrong message format"));
    return *token;
  }

  TokenLoaderConfig config_;
};

}  // namespace

// Settings already given are kept, so a second call changes nothing. An app_name of "demo" without
// a client_id gives "demo_hub_token_loader".
void TokenLoaderConfig::setDefaults() {
  if (client_id.empty()) client_id = app_name + "_hub_token_loader";
  if (attempts == 0) attempts = 7;
  if (pause == std::chrono::seconds(0)) pause = std::chrono::seconds(30);
  if (reply_timeout_seconds == 0) reply_timeout_seconds = 5;
  if (!env) env = env::Real();
}

std::unique_ptr<TokenLoader> NewTokenLoader(TokenLoaderConfig config) {
  config.setDefaults();
  return std::make_unique<tokenLoader>(std::move(config));
}

Result<std::string> LoadToken(std::string_view app_name, std::string_view username,
                              std::string_view password, std::shared_ptr<env::Env> env) {
  TokenLoaderConfig config;
  config.app_name = app_name;
  config.mqtt_server = kHubBroker;
  config.username = username;
  config.password = password;
  // A null env is allowed here, since setDefaults replaces it with env::Real().
  config.env = std::move(env);
  return NewTokenLoader(std::move(config))->LoadToken();
}

}  // namespace vizuzado::hub
