#include "messaging/mqtt/transport.h"

#include "messaging/mqtt/transport_impl.h"

namespace vizuzado::mqtt {
namespace transport_internal {

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

TransportOptions WithEnv(TransportOptions options) {
  if (!options.env) options.env = env::Real();
  return options;
}

Error ClientError(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return Error(os::ErrnoText(saved_errno));
  return Error(mosquitto_strerror(rc));
}

std::string_view StateName(State s) {
  switch (s) {
    case State::kStopped:
      return "stopped";
    case State::kConnecting:
      return "connecting";
    case State::kConnected:
      return "connected";
    case State::kReconnecting:
      return "reconnecting";
    case State::kStopping:
      return "stopping";
  }
  return "unknown";
}

bool Allowed(State from, State to) {
  struct Edge {
    State from, to;
  };
  static constexpr Edge kEdges[] = {
      {State::kStopped, State::kConnecting},      // Start
      {State::kConnecting, State::kConnected},    // Start's CONNACK accepted
      {State::kConnecting, State::kStopped},      // Start gave up, or Stop ended it, or no
                                                  // network thread could be made
      {State::kConnected, State::kReconnecting},  // the connection went
      {State::kReconnecting, State::kConnected},  // the network thread's reconnection accepted
      {State::kConnected, State::kStopping},      // Stop
      {State::kReconnecting, State::kStopping},   // Stop
      {State::kStopping, State::kStopped},        // Stop done
  };
  return std::ranges::any_of(kEdges, [&](Edge e) { return e.from == from && e.to == to; });
}

void mqttTransport::Configure(const std::string& username, const std::string& password) {
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Without it Nagle's algorithm holds back small packets: a QoS 1 round trip through a local
  // broker takes tens of milliseconds instead of a fraction of one.
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  if (!username.empty()) {
    mosquitto_username_pw_set(client_, username.c_str(),
                              password.empty() ? nullptr : password.c_str());
  }
  mosquitto_connect_callback_set(client_, &OnConnectCb);
  mosquitto_disconnect_callback_set(client_, &OnDisconnectCb);
  mosquitto_subscribe_callback_set(client_, &OnSubscribeCb);
  mosquitto_unsubscribe_callback_set(client_, &OnUnsubscribeCb);
  mosquitto_publish_callback_set(client_, &OnPublishCb);
  mosquitto_message_callback_set(client_, &OnMessageCb);
}

void mqttTransport::Transition(State to) {
  const State from = state_;
  if (!Allowed(from, to)) {
    assert(false && "a change of state that Allowed refuses");
    log::Error(fmt::format("<MqttAd> internal error: no change of state from {} to {}",
                           StateName(from), StateName(to)));
    return;
  }
  state_ = to;
  switch (to) {
    case State::kConnected:
      ++connections_;
      break;
    case State::kReconnecting:
      acks_.FailAll(AckOutcome::End::kConnectionLost);
      break;
    case State::kStopped:
      // From kStopping the network thread is gone, so no answer can come any more.
      if (from == State::kStopping) acks_.FailAll(AckOutcome::End::kStopped);
      pending_publications_ = 0;
      break;
    case State::kConnecting:
    case State::kStopping:
      break;
  }
  state_cv_.notify_all();
}

bool mqttTransport::Running() {
  std::lock_guard lock(state_mu_);
  return state_ == State::kConnected || state_ == State::kReconnecting;
}

}  // namespace transport_internal

std::shared_ptr<MqttTransport> NewMqttTransport(std::string server_uri, std::string client_id,
                                                TransportOptions options) {
  return std::make_shared<transport_internal::mqttTransport>(
      std::move(server_uri), std::move(client_id), std::move(options));
}

}  // namespace vizuzado::mqtt
