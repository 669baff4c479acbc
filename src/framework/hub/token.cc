#include <thread>

#include <fmt/format.h>

#include "base/log/log.h"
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

class tokenLoader final : public TokenLoader {
 public:
  explicit tokenLoader(TokenLoaderConfig config) : config_(std::move(config)) { setDefaults(); }

  Result<std::string> LoadToken() override {
    messaging::TransportOptions options;
    options.sleep = config_.ConnectSleep;
    auto mqtt = messaging::NewMqttTransport(config_.MQTTServer, config_.ClientID, config_.Username,
                                            config_.Password, true, 1, 1, options);
    if (auto s = mqtt->Start(); !s) return Fail(Wrap(s.error(), "token loader: failed to start MQTT"));
    mqtt->SetDefaultSource(config_.AppName);
    struct StopOnExit {
      messaging::MqttTransport& t;
      ~StopOnExit() { t.Stop(); }
    } stop{*mqtt};

    auto client = messaging::NewSyncClient(mqtt);
    const std::string reply_topic = fmt::format("pt:j1/mt:rsp/rt:app/rn:{}/ad:1", config_.AppName);
    client->AddSubscription(reply_topic);
    // One message for every attempt, so a late reply to an earlier attempt still matches.
    auto request = messaging::NewStringMessage(kRequestType, "skyrelay", "", std::nullopt,
                                               std::nullopt, nullptr);
    request.response_to_topic = reply_topic;

    Result<messaging::VexaMessage> reply = Fail(Error("no attempt made"));
    for (int attempt = 1; attempt <= config_.Attempts; ++attempt) {
      reply = client->SendVexa(kRequestTopic, request, config_.ReplyTimeoutSeconds);
      if (reply) break;
      if (attempt == config_.Attempts) break;
      log::Error(fmt::format("token loader: SkyRelay is not responding, retrying in {}...",
                             span::Format(config_.Pause)));
      config_.Sleep(config_.Pause);
    }
    if (!reply) return Fail(Wrap(reply.error(), "token loader: failed to retrieve hub token"));
    if (reply->type != kReportType) {
      return Fail(Errorf("token loader: wrong message type receiced, expected {}, got {}",
                         kReportType, reply->type));
    }
    auto token = reply->GetStringValue();
    if (!token) return Fail(Wrap(token.error(), "token loader: wrong message format"));
    return *token;
  }

 private:
  void setDefaults() {
    if (config_.ClientID.empty()) config_.ClientID = config_.AppName + "_hub_token_loader";
    if (config_.Attempts == 0) config_.Attempts = 7;
    if (config_.Pause == std::chrono::seconds(0)) config_.Pause = std::chrono::seconds(30);
    if (config_.ReplyTimeoutSeconds == 0) config_.ReplyTimeoutSeconds = 5;
    if (!config_.Sleep) config_.Sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  }

  TokenLoaderConfig config_;
};

}  // namespace

std::unique_ptr<TokenLoader> NewTokenLoader(TokenLoaderConfig config) {
  return std::make_unique<tokenLoader>(std::move(config));
}

Result<std::string> LoadToken(std::string_view app_name) {
  TokenLoaderConfig config;
  config.AppName = app_name;
  config.MQTTServer = kHubBroker;
  return NewTokenLoader(std::move(config))->LoadToken();
}

}  // namespace vizuzado::hub
