#include "messaging/mqtt/transport.h"

#include <mosquitto.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/stack/stack.h"
#include "messaging/mqtt/compressor.h"
#include "messaging/mqtt/lookup.h"

namespace vizuzado::messaging {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Start makes attempts while the attempt number, counted from 1, is below this: nine attempts.
constexpr int kStartFailRetryCount = 10;
constexpr int kKeepAliveSeconds = 30;
constexpr auto kStopGrace = 250ms;
// Automatic reconnection: 1 s, doubling, at most 10 minutes.
constexpr unsigned kReconnectDelayMin = 1;
constexpr unsigned kReconnectDelayMax = 600;
// SUBACK return code of a refused subscription.
constexpr int kSubscriptionFailure = 0x80;
// CONNACK return code of a broker that does not speak MQTT 3.1.1.
constexpr int kConnackBadProtocol = 1;
constexpr const char* kSystemCaPath = "/etc/ssl/certs";
constexpr std::string_view kConnectedText = "<MqttAd> Connection established with MQTT broker .";

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

Error ClientError(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return Error(std::strerror(saved_errno));
  return Error(mosquitto_strerror(rc));
}

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

Status CheckPublishTopic(const std::string& topic) {
  if (topic.empty()) return Fail(Error("cannot publish to an empty topic"));
  if (topic.find_first_of("+#") != std::string::npos) {
    return Fail(Wrap(kErrWildcardTopic, "cannot publish to {}", Quote(topic)));
  }
  return {};
}

}  // namespace

Result<Endpoint> ParseServerUri(std::string_view uri) {
  Endpoint ep;
  std::string_view rest = uri;
  if (size_t at = uri.find("://"); at != std::string_view::npos) {
    std::string_view scheme = uri.substr(0, at);
    rest = uri.substr(at + 3);
    if (scheme == "ssl" || scheme == "tls" || scheme == "mqtts" || scheme == "tcps") {
      ep.tls = true;
    } else if (scheme != "tcp" && scheme != "mqtt") {
      return Fail(Errorf("unsupported MQTT server scheme {}", Quote(scheme)));
    }
  }
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::string_view port_text;
  if (rest.starts_with('[')) {  // [IPv6]:port
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("bad MQTT server {}", Quote(uri)));
    ep.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (rest.starts_with(':')) port_text = rest.substr(1);
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    ep.host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  } else {
    ep.host = rest;
  }
  ep.port = ep.tls ? 8883 : 1883;
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), ep.port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || ep.port <= 0 ||
        ep.port > 65535) {
      return Fail(Errorf("bad port in MQTT server {}", Quote(uri)));
    }
  }
  if (ep.host.empty()) return Fail(Errorf("no host in MQTT server {}", Quote(uri)));
  return ep;
}

namespace {

class mqttTransport final : public MqttTransport {
 public:
  mqttTransport(std::string server_uri, std::string client_id, std::string username,
                std::string password, bool clean_session, uint8_t sub_qos, uint8_t pub_qos,
                TransportOptions options)
      : server_uri_(std::move(server_uri)),
        sub_qos_(sub_qos),
        pub_qos_(pub_qos),
        options_(std::move(options)),
        compressor_(NewMsgCompressor()) {
    if (!options_.sleep) options_.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
    InitLibrary();
    client_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), clean_session, this);
    if (client_ == nullptr) {
      client_error_ = Errorf("cannot create the MQTT client: {}", std::strerror(errno));
    } else {
      Configure(username, password);
    }
    resubscriber_ = std::jthread([this](std::stop_token stop) { ResubscribeLoop(stop); });
  }

  ~mqttTransport() override {
    Stop();
    resubscriber_.request_stop();
    resubscriber_.join();
    if (client_ != nullptr) mosquitto_destroy(client_);
  }

  void SetDefaultSource(std::string source) override {
    std::unique_lock lock(default_source_lock_);
    default_source_ = std::move(source);
  }

  Status Start() override;
  void Stop() override;
  Status Subscribe(std::string_view topic) override;
  Status Unsubscribe(std::string_view topic) override;

  void RegisterChannel(std::string id, std::shared_ptr<MessageCh> ch) override {
    std::lock_guard lock(channel_reg_mux_);
    sub_channels_[std::move(id)] = std::move(ch);
  }
  void UnregisterChannel(std::string_view id) override {
    std::lock_guard lock(channel_reg_mux_);
    if (auto it = sub_channels_.find(id); it != sub_channels_.end()) sub_channels_.erase(it);
  }

  Status Publish(Address& addr, VexaMessage& msg) override;
  Status PublishToTopic(std::string_view topic, VexaMessage& msg) override;
  bool Connected() override {
    std::lock_guard lock(state_mu_);
    return connected_;
  }

 private:
  // What came back for one subscribe or unsubscribe request: the granted QoS per topic (empty
  // for an unsubscription), or nothing when the wait ended without an answer.
  using Ack = std::optional<std::vector<int>>;

  void Configure(const std::string& username, const std::string& password);
  Status ConnectOnce(const Endpoint& ep);
  // CONNECT to `host` (a name or a numeric address) and wait for the CONNACK until `deadline`.
  // `answered` tells whether the broker was reached and answered at all.
  Status Handshake(const std::string& host, int port, Clock::time_point deadline, bool& answered);
  void FillSource(VexaMessage& msg);
  // `report_disconnected` false: while the client is disconnected it keeps a QoS 1 or 2
  // message and sends it after reconnecting, which Publish counts as success.
  Status Send(const std::string& topic, const std::string& payload, bool report_disconnected);

  // Sends one request through `send` (which returns the client's code and the message id) and
  // waits for its acknowledgement until `deadline` (none: no limit), a stop request, or, when
  // `epoch` is given, a change of the connection.
  Result<Ack> Exchange(const std::function<int(int*)>& send, std::optional<Clock::time_point> deadline,
                       std::stop_token stop, std::optional<uint64_t> epoch);

  void ResubscribeLoop(std::stop_token stop);
  void OnConnect(std::stop_token stop, uint64_t epoch);
  void OnMessage(const mosquitto_message& m);
  void HandleMessage(const std::string& topic, std::string_view payload);

  static mqttTransport* Self(void* obj) { return static_cast<mqttTransport*>(obj); }
  static void OnConnectCb(mosquitto*, void* obj, int rc);
  static void OnDisconnectCb(mosquitto*, void* obj, int rc);
  static void OnSubscribeCb(mosquitto*, void* obj, int mid, int count, const int* granted);
  static void OnUnsubscribeCb(mosquitto*, void* obj, int mid);
  static void OnPublishCb(mosquitto*, void* obj, int mid);
  static void OnMessageCb(mosquitto*, void* obj, const mosquitto_message* m);

  const std::string server_uri_;
  const int sub_qos_;
  const int pub_qos_;
  TransportOptions options_;
  const std::unique_ptr<MsgCompressor> compressor_;
  mosquitto* client_ = nullptr;
  std::optional<Error> client_error_;  // set when the client could not be made

  std::shared_mutex default_source_lock_;
  std::string default_source_;  // guarded by default_source_lock_

  std::mutex channel_reg_mux_;  // held for the whole dispatch of one message
  std::map<std::string, std::shared_ptr<MessageCh>, std::less<>> sub_channels_;

  // Held by Subscribe, Unsubscribe and the re-subscription for their whole exchange with the
  // broker, so at most one such exchange is in flight.
  std::mutex sub_mutex_;
  std::map<std::string, int, std::less<>> subs_;  // guarded by sub_mutex_

  // Guards everything the client's callbacks report; taken only briefly, never while calling
  // into the client.
  std::mutex state_mu_;
  std::condition_variable_any state_cv_;
  bool expecting_ack_ = false;      // an exchange is in flight
  std::map<int, Ack> acks_;         // answers that came in during it, by message id
  uint64_t connect_epoch_ = 0;      // bumped on every connection made and every one lost
  uint64_t connected_epoch_ = 0;    // connect_epoch_ of the last connection made, for OnConnect
  bool connected_ = false;
  bool starting_ = false;           // Start drives the client itself; CONNACKs go to connack_
  std::optional<int> connack_;
  bool running_ = false;            // the client's network thread runs
  int in_flight_ = 0;               // publications handed to the client and not yet done
  bool dispatching_ = false;        // OnMessage is handing a message to the queues
  std::stop_source dispatch_stop_;  // cuts a dispatch short in Stop

  std::jthread resubscriber_;
};

void mqttTransport::Configure(const std::string& username, const std::string& password) {
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Without it Nagle's algorithm holds back small packets: a QoS 1 round trip through a local
  // broker takes tens of milliseconds instead of a fraction of one.
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_reconnect_delay_set(client_, kReconnectDelayMin, kReconnectDelayMax, true);
  if (!username.empty()) {
    mosquitto_username_pw_set(client_, username.c_str(), password.empty() ? nullptr : password.c_str());
  }
  mosquitto_connect_callback_set(client_, &OnConnectCb);
  mosquitto_disconnect_callback_set(client_, &OnDisconnectCb);
  mosquitto_subscribe_callback_set(client_, &OnSubscribeCb);
  mosquitto_unsubscribe_callback_set(client_, &OnUnsubscribeCb);
  mosquitto_publish_callback_set(client_, &OnPublishCb);
  mosquitto_message_callback_set(client_, &OnMessageCb);
}

// ---- connecting ----

Status mqttTransport::Start() {
  log::Info("<MqttAd> Connecting to MQTT broker " + server_uri_);
  if (client_error_) return Fail(*client_error_);
  {
    std::lock_guard lock(state_mu_);
    if (running_) return {};
  }
  Result<Endpoint> ep = ParseServerUri(server_uri_);
  if (!ep) return Fail(ep.error());
  if (ep->tls) {
    int rc = mosquitto_tls_set(client_, nullptr, kSystemCaPath, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return Fail(ClientError(rc, errno));
  }

  for (int n = 1; n < kStartFailRetryCount; ++n) {
    Status attempt = ConnectOnce(*ep);
    if (attempt) return {};
    if (n == kStartFailRetryCount - 1) return attempt;
    log::Info(fmt::format("<MqttAd> Connection failed , retrying after {} sec.... ", n * n),
              {{"error", attempt.error()}});
    options_.sleep(std::chrono::seconds(n * n));
  }
  return {};  // not reached
}

// One attempt: name lookup, TCP connection, CONNECT and CONNACK, driven on this thread so that
// the client never retries on its own, all within the connect time-out; then the client's
// network thread takes over. libmosquitto's own connect would block in the lookup and in the
// TCP connection for minutes each on an address that drops packets, so the name is looked up
// here and the client connects without blocking to a numeric address.
Status mqttTransport::ConnectOnce(const Endpoint& ep) {
  const auto deadline = Clock::now() + options_.connect_timeout;
  Result<std::vector<std::string>> addresses = LookUp(ep.host, deadline);
  if (!addresses) {
    if (Is(addresses.error(), kErrLookupTimedOut)) {
      return Fail(Wrap(kErrConnectTimedOut, "cannot look up {}", Quote(ep.host)));
    }
    return Fail(addresses.error());
  }
  bool answered = false;
  // Over TLS the broker's certificate is checked against the name the client is given, so the
  // client gets the name and looks it up once more (just answered, so normally at once).
  if (ep.tls) return Handshake(ep.host, ep.port, deadline, answered);
  // Each address in turn, as a blocking connect would, until one answers.
  Status last;
  for (const std::string& address : *addresses) {
    last = Handshake(address, ep.port, deadline, answered);
    if (last || answered || Is(last.error(), kErrConnectTimedOut)) return last;
  }
  return last;
}

Status mqttTransport::Handshake(const std::string& host, int port, Clock::time_point deadline,
                                bool& answered) {
  answered = false;
  bool fell_back = false;
  while (true) {
    {
      std::lock_guard lock(state_mu_);
      starting_ = true;
      connack_.reset();
    }
    auto finish = [&](Status s) {
      std::lock_guard lock(state_mu_);
      starting_ = false;
      return s;
    };
    int rc = mosquitto_connect_async(client_, host.c_str(), port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) return finish(Fail(ClientError(rc, errno)));

    std::optional<int> connack;
    while (!connack) {
      rc = mosquitto_loop(client_, 100, 1);
      const int saved_errno = errno;
      {
        std::lock_guard lock(state_mu_);
        connack = connack_;
      }
      if (connack) break;
      if (rc != MOSQ_ERR_SUCCESS) return finish(Fail(ClientError(rc, saved_errno)));
      if (Clock::now() >= deadline) {
        mosquitto_disconnect(client_);
        return finish(Fail(Wrap(kErrConnectTimedOut, "no answer from the MQTT broker at {}", host)));
      }
    }
    answered = true;
    if (*connack == 0) {
      {
        std::lock_guard lock(state_mu_);
        starting_ = false;
        connected_ = true;
        connected_epoch_ = ++connect_epoch_;
        running_ = true;
        dispatch_stop_ = std::stop_source();
      }
      rc = mosquitto_loop_start(client_);
      if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_disconnect(client_);
        std::lock_guard lock(state_mu_);
        running_ = false;
        connected_ = false;
        return Fail(ClientError(rc, errno));
      }
      // Logged here rather than by OnConnect, so that it is written when Start returns.
      log::Info(kConnectedText);
      state_cv_.notify_all();  // OnConnect restores the subscriptions
      return {};
    }
    mosquitto_disconnect(client_);
    if (*connack == kConnackBadProtocol && !fell_back) {
      // A broker that only speaks MQTT 3.1.
      fell_back = true;
      mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V31);
      continue;
    }
    return finish(Fail(Error(mosquitto_connack_string(*connack))));
  }
}

void mqttTransport::Stop() {
  if (client_ == nullptr) return;
  {
    std::unique_lock lock(state_mu_);
    if (!running_) return;
    state_cv_.wait_for(lock, kStopGrace, [&] { return in_flight_ == 0 && !dispatching_; });
    dispatch_stop_.request_stop();
  }
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  std::lock_guard lock(state_mu_);
  running_ = false;
  connected_ = false;
  in_flight_ = 0;
  ++connect_epoch_;
  state_cv_.notify_all();
}

// ---- subscriptions ----

Result<mqttTransport::Ack> mqttTransport::Exchange(const std::function<int(int*)>& send,
                                                   std::optional<Clock::time_point> deadline,
                                                   std::stop_token stop,
                                                   std::optional<uint64_t> epoch) {
  {
    std::lock_guard lock(state_mu_);
    expecting_ack_ = true;
    acks_.clear();
  }
  int mid = 0;
  const int rc = send(&mid);
  const int saved_errno = errno;
  std::unique_lock lock(state_mu_);
  auto done = [&] {
    expecting_ack_ = false;
    acks_.clear();
  };
  if (rc != MOSQ_ERR_SUCCESS) {
    done();
    return Fail(ClientError(rc, saved_errno));
  }
  auto answered = [&] {
    return acks_.contains(mid) || (epoch && connect_epoch_ != *epoch);
  };
  if (deadline) {
    state_cv_.wait_until(lock, stop, *deadline, answered);
  } else {
    state_cv_.wait(lock, stop, answered);
  }
  Ack ack;
  if (auto it = acks_.find(mid); it != acks_.end()) ack = std::move(it->second);
  done();
  return ack;
}

Status mqttTransport::Subscribe(std::string_view topic) {
  if (IsBlank(topic)) return {};
  std::lock_guard sub_lock(sub_mutex_);
  log::Debug("<MqttAd> Subscribing to topic:" + std::string(topic));
  const std::string t(topic);
  Result<Ack> ack = Exchange(
      [&](int* mid) {
        return client_ == nullptr ? MOSQ_ERR_INVAL
                                  : mosquitto_subscribe(client_, mid, t.c_str(), sub_qos_);
      },
      Clock::now() + options_.ack_timeout, {}, std::nullopt);
  if (ack && *ack && !(*ack)->empty() && (**ack)[0] == kSubscriptionFailure) {
    log::Error("<MqttAd> Can't subscribe. Error :" + kErrSubscriptionRefused.message());
    // Recorded all the same: the refusal may be lifted, and every reconnection asks again.
    subs_[t] = sub_qos_;
    return Fail(kErrSubscriptionRefused);
  }
  if (!ack) {
    log::Error("<MqttAd> Can't subscribe. Error :" + ack.error().message());
    return Fail(ack.error());
  }
  if (!*ack) {
    log::Error("<MqttAd> Subscribe operation timed out");
    return Fail(kErrSubscribeTimedOut);
  }
  subs_[t] = sub_qos_;
  return {};
}

Status mqttTransport::Unsubscribe(std::string_view topic) {
  if (topic.empty()) return {};
  std::lock_guard sub_lock(sub_mutex_);
  log::Debug("<MqttAd> Unsubscribing from topic:" + std::string(topic));
  const std::string t(topic);
  Result<Ack> ack = Exchange(
      [&](int* mid) {
        return client_ == nullptr ? MOSQ_ERR_INVAL : mosquitto_unsubscribe(client_, mid, t.c_str());
      },
      Clock::now() + options_.ack_timeout, {}, std::nullopt);
  if (!ack) return Fail(ack.error());
  if (!*ack) {
    log::Error("<MqttAd> Unsubscribe operation timed out");
    return Fail(kErrUnsubscribeTimedOut);
  }
  subs_.erase(t);
  return {};
}

// Runs OnConnect, which restores the subscriptions, for every connection made, on a thread of
// its own: the client's network thread must stay free to read the acknowledgement that
// OnConnect waits for.
void mqttTransport::ResubscribeLoop(std::stop_token stop) {
  uint64_t seen = 0;
  while (true) {
    uint64_t epoch = 0;
    {
      std::unique_lock lock(state_mu_);
      if (!state_cv_.wait(lock, stop, [&] { return connected_epoch_ != seen; })) return;
      seen = epoch = connected_epoch_;
    }
    OnConnect(stop, epoch);
  }
}

void mqttTransport::OnConnect(std::stop_token stop, uint64_t epoch) {
  std::lock_guard sub_lock(sub_mutex_);
  if (subs_.empty()) return;
  // One request for every recorded topic (one per QoS, and every topic has the same QoS).
  std::map<int, std::vector<const char*>> by_qos;
  std::map<int, std::vector<const std::string*>> names;
  for (const auto& [topic, qos] : subs_) {
    by_qos[qos].push_back(topic.c_str());
    names[qos].push_back(&topic);
  }
  for (auto& [qos, topics] : by_qos) {
    Result<Ack> ack = Exchange(
        [&](int* mid) {
          return mosquitto_subscribe_multiple(client_, mid, static_cast<int>(topics.size()),
                                              const_cast<char* const*>(topics.data()), qos, 0,
                                              nullptr);
        },
        std::nullopt, stop, epoch);
    if (!ack) {
      log::Error("Can't subscribe. Error :" + ack.error().message());
      continue;
    }
    if (!*ack) continue;  // the connection went again; the next one restores them
    const std::vector<int>& granted = **ack;
    for (size_t i = 0; i < granted.size() && i < names[qos].size(); ++i) {
      if (granted[i] == kSubscriptionFailure) {
        log::Error("Can't subscribe. Error :the broker refused the subscription to " +
                   *names[qos][i]);
      }
    }
  }
}

// ---- arrivals ----

void mqttTransport::OnMessage(const mosquitto_message& m) {
  {
    std::lock_guard lock(state_mu_);
    dispatching_ = true;
  }
  try {
    std::string_view payload;
    if (m.payload != nullptr && m.payloadlen > 0) {
      payload = std::string_view(static_cast<const char*>(m.payload), m.payloadlen);
    }
    HandleMessage(m.topic != nullptr ? m.topic : "", payload);
  } catch (...) {
    log::Error("<MqttAd> onMessage CRASHED with error :" + stack::DescribeCurrentException(),
               {{"stack", stack::CurrentStack()}});
  }
  {
    std::lock_guard lock(state_mu_);
    dispatching_ = false;
  }
  state_cv_.notify_all();
}

void mqttTransport::HandleMessage(const std::string& topic, std::string_view payload) {
  const bool trace = log::Enabled(log::Level::kTrace);
  if (trace) log::Trace("<MqttAd> New msg from TOPIC: " + topic);
  Result<Address> parsed = NewAddressFromString(topic);
  if (!parsed) {
    log::Error("<MqttAd> Error processing address :" + parsed.error().message());
    return;
  }
  auto addr = std::make_shared<Address>(std::move(*parsed));

  std::shared_ptr<VexaMessage> decoded;
  const bool is_message = addr->payload_type == "j1" || addr->payload_type == "j1c1";
  if (is_message) {
    ReadResult read = addr->payload_type == "j1" ? NewMessageFromBytes(payload)
                                                 : compressor_->DecompressVexaMsg(payload);
    if (!read.message) {
      if (trace) log::Trace(payload);
      log::Error("<MqttAd> Error processing payload :" +
                 (read.error ? read.error->message() : std::string()));
      return;
    }
    decoded = std::make_shared<VexaMessage>(std::move(*read.message));
  } else if (trace) {
    log::Trace("<MqttAd> Unknown binary payload :" + addr->payload_type);
  }

  std::stop_token stop;
  {
    std::lock_guard lock(state_mu_);
    stop = dispatch_stop_.get_token();
  }
  std::lock_guard reg_lock(channel_reg_mux_);
  for (const auto& [id, ch] : sub_channels_) {
    if (stop.stop_requested()) return;
    Message msg{.topic = topic, .addr = addr, .payload = decoded, .raw_payload = {}};
    if (!is_message) msg.raw_payload = std::string(payload);
    if (ch->SendFor(std::move(msg), options_.receive_ch_timeout, stop) ==
            MessageCh::SendResult::kTimeout &&
        !stop.stop_requested()) {
      log::Info("<MqttAd> Channel is not read for " +
                std::to_string(options_.receive_ch_timeout.count()));
    }
  }
}

// ---- publishing ----

void mqttTransport::FillSource(VexaMessage& msg) {
  if (!msg.source.empty()) return;
  std::shared_lock lock(default_source_lock_);
  msg.source = default_source_;
}

Status mqttTransport::Send(const std::string& topic, const std::string& payload,
                          bool report_disconnected) {
  if (Status ok = CheckPublishTopic(topic); !ok) return ok;
  if (log::Enabled(log::Level::kTrace)) log::Trace("<MqttAd> Publishing msg to topic:" + topic);
  if (client_error_) return Fail(*client_error_);
  {
    std::lock_guard lock(state_mu_);
    ++in_flight_;
  }
  const int rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), pub_qos_, false);
  const int saved_errno = errno;
  if (rc == MOSQ_ERR_SUCCESS) return {};
  {
    std::lock_guard lock(state_mu_);
    --in_flight_;
  }
  state_cv_.notify_all();
  if (rc == MOSQ_ERR_NO_CONN && !report_disconnected) return {};
  return Fail(ClientError(rc, saved_errno));
}

Status mqttTransport::Publish(Address& addr, VexaMessage& msg) {
  FillSource(msg);
  if (addr.payload_type.empty()) addr.payload_type = "j1";
  std::string payload;
  if (addr.payload_type == "j1") {
    Result<std::string> json = SerializeToJson(msg);
    if (!json) return Fail(json.error());
    payload = std::move(*json);
  } else if (addr.payload_type == "j1c1") {
    Result<std::string> gz = compressor_->CompressVexaMsg(msg);
    if (!gz) return Fail(gz.error());
    payload = std::move(*gz);
  } else {
    log::Trace("<MqttAd> Publish - unknown binary payload :" + addr.payload_type);
  }
  return Send(addr.Serialize(), payload, /*report_disconnected=*/false);
}

Status mqttTransport::PublishToTopic(std::string_view topic, VexaMessage& msg) {
  FillSource(msg);
  Result<std::string> payload = SerializeToJson(msg);
  if (!payload) return Fail(payload.error());
  if (Result<Address> addr = NewAddressFromString(topic); addr && addr->payload_type == "j1c1") {
    payload = compressor_->CompressBinMsg(*payload);
    if (!payload) return Fail(payload.error());
  }
  return Send(std::string(topic), *payload, /*report_disconnected=*/true);
}

// ---- client callbacks (the client's threads, or the Start thread while it connects) ----

void mqttTransport::OnConnectCb(mosquitto*, void* obj, int rc) {
  mqttTransport* self = Self(obj);
  {
    std::lock_guard lock(self->state_mu_);
    if (self->starting_) {
      self->connack_ = rc;
      return;
    }
    if (rc != 0) return;  // a refused reconnection: the client tries again later
    self->connected_ = true;
    self->connected_epoch_ = ++self->connect_epoch_;
  }
  log::Info(kConnectedText);
  self->state_cv_.notify_all();
}

void mqttTransport::OnDisconnectCb(mosquitto*, void* obj, int rc) {
  mqttTransport* self = Self(obj);
  bool was_connected = false;
  {
    std::lock_guard lock(self->state_mu_);
    was_connected = self->connected_ && !self->starting_;
    self->connected_ = false;
    ++self->connect_epoch_;
  }
  self->state_cv_.notify_all();
  // rc 0 is our own disconnect.
  if (was_connected && rc != 0) {
    log::Error(std::string("<MqttAd> Connection lost with MQTT broker . Error : ") +
               mosquitto_strerror(rc));
  }
}

void mqttTransport::OnSubscribeCb(mosquitto*, void* obj, int mid, int count, const int* granted) {
  mqttTransport* self = Self(obj);
  {
    std::lock_guard lock(self->state_mu_);
    if (!self->expecting_ack_) return;
    self->acks_[mid] = std::vector<int>(granted, granted + std::max(count, 0));
  }
  self->state_cv_.notify_all();
}

void mqttTransport::OnUnsubscribeCb(mosquitto*, void* obj, int mid) {
  mqttTransport* self = Self(obj);
  {
    std::lock_guard lock(self->state_mu_);
    if (!self->expecting_ack_) return;
    self->acks_[mid] = std::vector<int>();
  }
  self->state_cv_.notify_all();
}

void mqttTransport::OnPublishCb(mosquitto*, void* obj, int) {
  mqttTransport* self = Self(obj);
  {
    std::lock_guard lock(self->state_mu_);
    if (self->in_flight_ > 0) --self->in_flight_;
  }
  self->state_cv_.notify_all();
}

void mqttTransport::OnMessageCb(mosquitto*, void* obj, const mosquitto_message* m) {
  if (m != nullptr) Self(obj)->OnMessage(*m);
}

}  // namespace

std::shared_ptr<MqttTransport> NewMqttTransport(std::string server_uri, std::string client_id,
                                                std::string username, std::string password,
                                                bool clean_session, uint8_t sub_qos,
                                                uint8_t pub_qos, TransportOptions options) {
  return std::make_shared<mqttTransport>(std::move(server_uri), std::move(client_id),
                                         std::move(username), std::move(password), clean_session,
                                         sub_qos, pub_qos, std::move(options));
}

}  // namespace vizuzado::messaging
