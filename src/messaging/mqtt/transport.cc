#include "messaging/mqtt/transport.h"

#include <mosquitto.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/os/errno_error.h"
#include "base/stack/stack.h"
#include "messaging/mqtt/ack_table.h"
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
// How long the network thread waits on the connection before it looks at the time again (for
// the keep-alive); anything handed to the client wakes it before.
constexpr int kLoopTimeoutMs = 1000;
// Pauses between reconnection attempts: 1 s, doubling to 4 s for the first 10 minutes of an
// outage, so that a broker that comes back from a restart or an upgrade is found again within
// seconds (an attempt on the hub's own broker costs next to nothing); after that the pauses
// double from 8 s to at most 10 minutes, so that a broker gone for good costs little.
constexpr env::Duration kReconnectPauseFirst = 1s;
constexpr env::Duration kReconnectPauseEarly = 4s;
constexpr env::Duration kReconnectEarlySpan = 10min;
constexpr env::Duration kReconnectPauseMax = 10min;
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
  if (rc == MOSQ_ERR_ERRNO) return Error(os::ErrnoText(saved_errno));
  return Error(mosquitto_strerror(rc));
}

Status CheckPublishTopic(const std::string& topic) {
  if (topic.empty()) return Fail(Error("cannot publish to an empty topic"));
  if (topic.find_first_of("+#") != std::string::npos) {
    return Fail(Wrap(kErrWildcardTopic, "cannot publish to {}", Quote(topic)));
  }
  return {};
}

// Where the transport is. The network thread (NetworkLoop) runs in kConnected, kReconnecting and
// kStopping; in kConnecting Start drives the client on its own thread.
enum class State {
  kStopped,       // built, stopped, or Start gave up
  kConnecting,    // Start's attempts and the pauses between them
  kConnected,     // a connection to the broker is up
  kReconnecting,  // the connection went; the client connects again by itself
  kStopping,      // Stop lets work in progress finish, then disconnects
};

// The pause after `pause`, `down` into an outage; an attempt that fails just as the broker
// comes back at the end of the early span is still followed by an early pause.
env::Duration NextReconnectPause(env::Duration pause, env::Duration down) {
  const env::Duration ceiling =
      down <= kReconnectEarlySpan ? kReconnectPauseEarly : kReconnectPauseMax;
  return std::min(pause * 2, ceiling);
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

// Every change of state the transport makes; anything else is a fault, logged and refused.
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

// The error of a subscribe or unsubscribe request that ended without the broker's answer.
Error Unanswered(AckOutcome::End end, const Error& timed_out) {
  switch (end) {
    case AckOutcome::End::kConnectionLost:
      return kErrConnectionLost;
    case AckOutcome::End::kStopped:
      return kErrStopped;
    case AckOutcome::End::kTimedOut:
    case AckOutcome::End::kAcknowledged:
      break;
  }
  return timed_out;
}

// Locks, in the order they are taken; each is held only briefly unless said otherwise, and none
// is held while calling into the client except subs_mu_ and connect_mu_ (and state_mu_ while
// the network thread is made; the client's callbacks never run inside those calls):
//   subs_mu_      held for a whole subscribe or unsubscribe exchange with the broker, so at most
//                 one is in flight, and while the re-subscriber sends its request (not while it
//                 waits for the answer); taken before any other.
//   channels_mu_  held for the whole dispatch of one message, while offering it to the queues
//                 (whose own locks it then takes).
//   state_mu_     the state and what the client's callbacks report; then acks_'s own lock.
//   source_mu_    the default source alone.
//   connect_mu_   a leaf: the network thread's reconnection against Stop's disconnect.
class mqttTransport final : public MqttTransport {
 public:
  mqttTransport(std::string server_uri, std::string client_id, TransportOptions options)
      : server_uri_(std::move(server_uri)),
        sub_qos_(options.sub_qos),
        pub_qos_(options.pub_qos),
        options_(std::move(options)),
        compressor_(NewMsgCompressor()) {
    if (!options_.env) options_.env = env::Real();
    InitLibrary();
    client_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), options_.clean_session,
                            this);
    if (client_ == nullptr) {
      client_error_ = Errorf("cannot create the MQTT client: {}", os::ErrnoText(errno));
    } else {
      Configure(options_.username, options_.password);
    }
    // The client keeps its own copy of the login; this one is not needed again.
    options_.username.clear();
    options_.password.clear();
    resubscriber_ = std::jthread([this](std::stop_token stop) { ResubscribeLoop(stop); });
  }

  ~mqttTransport() override {
    Stop();
    resubscriber_.request_stop();
    resubscriber_.join();
    if (client_ != nullptr) mosquitto_destroy(client_);
  }

  void SetDefaultSource(std::string source) override {
    std::unique_lock lock(source_mu_);
    default_source_ = std::move(source);
  }

  Status Start() override;
  void Stop() override;
  Status Subscribe(std::string_view topic) override;
  Status Unsubscribe(std::string_view topic) override;

  void RegisterChannel(std::string id, std::shared_ptr<MessageCh> ch) override {
    std::lock_guard lock(channels_mu_);
    sub_channels_[std::move(id)] = std::move(ch);
  }
  void UnregisterChannel(std::string_view id) override {
    std::lock_guard lock(channels_mu_);
    if (auto it = sub_channels_.find(id); it != sub_channels_.end()) sub_channels_.erase(it);
  }

  Status Publish(Address& addr, VexaMessage& msg) override;
  Status PublishToTopic(std::string_view topic, VexaMessage& msg) override;
  bool Connected() override {
    std::lock_guard lock(state_mu_);
    return state_ == State::kConnected;
  }

 private:
  void Configure(const std::string& username, const std::string& password);

  // With state_mu_ held: the one place the state changes, with what each change brings. Every
  // caller changes the state only from states that allow the change (Allowed), so no caller has
  // a refusal to handle; one would be a fault of this file, logged, and the state kept.
  void Transition(State to);
  // Connected or between connections: Stop has not begun.
  bool Running();

  // Start's pieces; the state is kConnecting throughout. `stop` is Stop's request.
  Status ConnectOnce(const Endpoint& ep, std::stop_token stop);
  // CONNECT to `host` (a name or a numeric address) and wait for the CONNACK until `deadline`.
  // `answered` tells whether the broker was reached and answered at all.
  Status Handshake(const std::string& host, int port, Clock::time_point deadline,
                   std::stop_token stop, bool& answered);
  // Hands the connection Start made to the network thread.
  Status Run();
  // The network thread: reads and writes for the connection and, when it goes, connects again
  // with growing pauses taken on the env, until Stop.
  void NetworkLoop(std::stop_token stop);
  // Back to kStopped with Start's outcome.
  Status GiveUp(Status outcome);

  void FillSource(VexaMessage& msg);
  // `report_disconnected` false: while the client is disconnected it keeps a QoS 1 or 2
  // message and sends it after reconnecting, which Publish counts as success.
  Status Send(const std::string& topic, const std::string& payload, bool report_disconnected);

  // Sends one request through `send` (which returns the client's code and the message id) and
  // returns the slot its acknowledgement comes to. An error is the client's refusal to send.
  Result<std::shared_ptr<AckTable::Slot>> Request(const std::function<int(int*)>& send);
  // Request, then waits for the acknowledgement until `deadline`.
  Result<AckOutcome> Exchange(const std::function<int(int*)>& send, Clock::time_point deadline);

  void ResubscribeLoop(std::stop_token stop);
  void OnConnect(std::stop_token stop);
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

  std::shared_mutex source_mu_;
  std::string default_source_;  // guarded by source_mu_

  std::mutex channels_mu_;
  std::map<std::string, std::shared_ptr<MessageCh>, std::less<>> sub_channels_;  // channels_mu_

  std::mutex subs_mu_;
  std::map<std::string, int, std::less<>> subs_;  // guarded by subs_mu_

  AckTable acks_;  // subscribe and unsubscribe requests waiting for the broker

  std::mutex state_mu_;
  std::condition_variable_any state_cv_;  // every change of the fields below
  State state_ = State::kStopped;
  std::stop_source run_stop_;     // one per Start: Stop ends Start's pauses and dispatches
  std::optional<int> connack_;    // the CONNACK Start's handshake waits for
  uint64_t connections_ = 0;      // connections made; the re-subscriber follows it
  int pending_publications_ = 0;  // handed to the client and not yet done, for Stop's grace
  bool dispatching_ = false;      // OnMessage is handing a message to the queues

  std::jthread resubscriber_;
  std::mutex connect_mu_;
  // Made by Run and joined by Stop, each with state_mu_ held or after seeing a state under it
  // that only they leave.
  std::jthread network_;
};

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

// ---- connecting ----

Status mqttTransport::Start() {
  log::Info("<MqttAd> Connecting to MQTT broker " + server_uri_);
  if (client_error_) return Fail(*client_error_);
  std::stop_token stop;
  {
    std::lock_guard lock(state_mu_);
    if (state_ == State::kConnected || state_ == State::kReconnecting) return {};
    if (state_ != State::kStopped) {
      return Fail(Errorf("cannot start the MQTT transport while it is {}", StateName(state_)));
    }
    run_stop_ = std::stop_source();
    stop = run_stop_.get_token();
    Transition(State::kConnecting);
  }
  Result<Endpoint> ep = ParseServerUri(server_uri_);
  if (!ep) return GiveUp(Fail(ep.error()));
  if (ep->tls) {
    int rc = mosquitto_tls_set(client_, nullptr, kSystemCaPath, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return GiveUp(Fail(ClientError(rc, errno)));
  }

  for (int n = 1; n < kStartFailRetryCount; ++n) {
    Status attempt = ConnectOnce(*ep, stop);
    if (attempt) return Run();
    if (n == kStartFailRetryCount - 1 || Is(attempt.error(), kErrStopped)) return GiveUp(attempt);
    log::Info(fmt::format("<MqttAd> Connection failed , retrying after {} sec.... ", n * n),
              {{"error", attempt.error()}});
    if (!options_.env->WaitFor(stop, std::chrono::seconds(n * n))) return GiveUp(Fail(kErrStopped));
  }
  return GiveUp(Fail(Error("no connection attempt made")));  // not reached
}

Status mqttTransport::GiveUp(Status outcome) {
  std::lock_guard lock(state_mu_);
  Transition(State::kStopped);
  return outcome;
}

// One attempt: name lookup, TCP connection, CONNECT and CONNACK, driven on this thread so that
// the client never retries on its own, all within the connect time-out; then the client's
// network thread takes over. libmosquitto's own connect would block in the lookup and in the
// TCP connection for minutes each on an address that drops packets, so the name is looked up
// here and the client connects without blocking to a numeric address.
Status mqttTransport::ConnectOnce(const Endpoint& ep, std::stop_token stop) {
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
  if (ep.tls) return Handshake(ep.host, ep.port, deadline, stop, answered);
  // Each address in turn, as a blocking connect would, until one answers.
  Status last;
  for (const std::string& address : *addresses) {
    last = Handshake(address, ep.port, deadline, stop, answered);
    if (last || answered || Is(last.error(), kErrConnectTimedOut) ||
        Is(last.error(), kErrStopped)) {
      return last;
    }
  }
  return last;
}

Status mqttTransport::Handshake(const std::string& host, int port, Clock::time_point deadline,
                                std::stop_token stop, bool& answered) {
  answered = false;
  bool fell_back = false;
  while (true) {
    {
      std::lock_guard lock(state_mu_);
      connack_.reset();
    }
    int rc = mosquitto_connect_async(client_, host.c_str(), port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) return Fail(ClientError(rc, errno));

    std::optional<int> connack;
    while (!connack) {
      rc = mosquitto_loop(client_, 100, 1);
      const int saved_errno = errno;
      {
        std::lock_guard lock(state_mu_);
        connack = connack_;
      }
      if (connack) break;
      if (rc != MOSQ_ERR_SUCCESS) return Fail(ClientError(rc, saved_errno));
      if (stop.stop_requested()) {
        mosquitto_disconnect(client_);
        return Fail(kErrStopped);
      }
      if (Clock::now() >= deadline) {
        mosquitto_disconnect(client_);
        return Fail(Wrap(kErrConnectTimedOut, "no answer from the MQTT broker at {}", host));
      }
    }
    answered = true;
    if (*connack == 0) return {};
    mosquitto_disconnect(client_);
    if (*connack == kConnackBadProtocol && !fell_back) {
      // A broker that only speaks MQTT 3.1.
      fell_back = true;
      mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V31);
      continue;
    }
    return Fail(Error(mosquitto_connack_string(*connack)));
  }
}

Status mqttTransport::Run() {
  bool stopped = false;
  std::optional<Error> no_thread;
  {
    std::lock_guard lock(state_mu_);
    stopped = run_stop_.stop_requested();
    if (!stopped) {
      // From here on the other threads only queue their packets; the network thread writes them.
      mosquitto_threaded_set(client_, true);
      try {
        network_ = std::jthread([this](std::stop_token stop) { NetworkLoop(stop); });
      } catch (const std::system_error& e) {
        no_thread = Errorf("cannot start the MQTT network thread: {}", e.what());
        mosquitto_threaded_set(client_, false);
      }
      // The network thread's callbacks wait for the lock, and find the connection made; the
      // re-subscriber wakes and restores the subscriptions.
      if (!no_thread) Transition(State::kConnected);
    }
  }
  if (stopped || no_thread) {  // Stop came as the connection was made, or no thread
    mosquitto_disconnect(client_);
    return GiveUp(Fail(no_thread ? *no_thread : kErrStopped));
  }
  // Logged here rather than by OnConnect, so that it is written when Start returns.
  log::Info(kConnectedText);
  return {};
}

void mqttTransport::Stop() {
  if (client_ == nullptr) return;
  {
    std::unique_lock lock(state_mu_);
    switch (state_) {
      case State::kStopped:
        return;
      case State::kConnecting:
        // Start's pause or handshake ends at once; wait for Start to give up.
        run_stop_.request_stop();
        state_cv_.wait(lock, [&] { return state_ != State::kConnecting; });
        return;
      case State::kStopping:
        state_cv_.wait(lock, [&] { return state_ == State::kStopped; });
        return;
      case State::kConnected:
      case State::kReconnecting:
        break;
    }
    Transition(State::kStopping);
    state_cv_.wait_for(lock, kStopGrace,
                       [&] { return pending_publications_ == 0 && !dispatching_; });
    run_stop_.request_stop();
  }
  network_.request_stop();
  {
    // After the stop request, so that the network thread makes no connection after this.
    std::lock_guard lock(connect_mu_);
    mosquitto_disconnect(client_);
  }
  network_.join();
  mosquitto_threaded_set(client_, false);
  std::lock_guard lock(state_mu_);
  Transition(State::kStopped);
}

void mqttTransport::NetworkLoop(std::stop_token stop) {
  bool down = false;  // between connections
  uint64_t down_at_connection = 0;
  env::SteadyTime down_since;
  env::Duration pause{};
  std::optional<Clock::time_point> flush_until;
  while (true) {
    const int rc = mosquitto_loop(client_, kLoopTimeoutMs, 1);
    if (stop.stop_requested()) {
      // Stop has queued a DISCONNECT: written, the connection closes and the loop fails. A
      // socket that takes nothing more is left to the next connection or to the client's end.
      if (rc != MOSQ_ERR_SUCCESS) return;
      if (!flush_until) flush_until = Clock::now() + kStopGrace;
      if (Clock::now() >= *flush_until) return;
      continue;
    }
    if (rc == MOSQ_ERR_SUCCESS) continue;
    // The connection went, or the attempt to make one failed (refused, or no CONNACK before
    // the keep-alive ran out).
    {
      std::lock_guard lock(state_mu_);
      // A loss the client reported through no callback ends the connection all the same.
      if (state_ == State::kConnected) Transition(State::kReconnecting);
      if (state_ != State::kReconnecting) return;  // Stop has begun
      if (!down || connections_ != down_at_connection) {
        down = true;
        down_at_connection = connections_;
        down_since = options_.env->SteadyNow();
        pause = kReconnectPauseFirst;
      }
    }
    if (!options_.env->WaitFor(stop, pause) && stop.stop_requested()) return;
    pause = NextReconnectPause(pause, options_.env->SteadyNow() - down_since);
    std::lock_guard lock(connect_mu_);
    if (stop.stop_requested()) return;
    // Without blocking, as Start connects: the outcome comes through mosquitto_loop, and one
    // refused at once shows there as no connection.
    (void)mosquitto_reconnect_async(client_);
  }
}

// ---- subscriptions ----

Result<std::shared_ptr<AckTable::Slot>> mqttTransport::Request(
    const std::function<int(int*)>& send) {
  // Opened before sending: the answer may come before the client tells the id.
  std::shared_ptr<AckTable::Slot> slot = acks_.Open();
  const bool was_running = Running();
  int mid = 0;
  const int rc = send(&mid);
  const int saved_errno = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    acks_.Withdraw(*slot);
    // A Stop that began while the client was sending can end the send with its disconnect:
    // the request then ended because the transport stops, as one already waiting does.
    if (was_running && !Running()) return Fail(kErrStopped);
    return Fail(ClientError(rc, saved_errno));
  }
  acks_.Number(*slot, mid);
  return slot;
}

Result<AckOutcome> mqttTransport::Exchange(const std::function<int(int*)>& send,
                                           Clock::time_point deadline) {
  Result<std::shared_ptr<AckTable::Slot>> slot = Request(send);
  if (!slot) return Fail(slot.error());
  return acks_.Wait(**slot, deadline, {});
}

Status mqttTransport::Subscribe(std::string_view topic) {
  if (IsBlank(topic)) return {};
  std::lock_guard sub_lock(subs_mu_);
  log::Debug("<MqttAd> Subscribing to topic:" + std::string(topic));
  const std::string t(topic);
  Result<AckOutcome> ack = Exchange(
      [&](int* mid) {
        return client_ == nullptr ? MOSQ_ERR_INVAL
                                  : mosquitto_subscribe(client_, mid, t.c_str(), sub_qos_);
      },
      Clock::now() + options_.ack_timeout);
  if (!ack) {
    log::Error("<MqttAd> Can't subscribe. Error :" + ack.error().message());
    return Fail(ack.error());
  }
  if (ack->end == AckOutcome::End::kTimedOut) {
    log::Error("<MqttAd> Subscribe operation timed out");
    return Fail(kErrSubscribeTimedOut);
  }
  if (!ack->acknowledged()) {
    Error err = Unanswered(ack->end, kErrSubscribeTimedOut);
    log::Error("<MqttAd> Can't subscribe. Error :" + err.message());
    return Fail(err);
  }
  if (!ack->granted_qos.empty() && ack->granted_qos[0] == kSubscriptionFailure) {
    log::Error("<MqttAd> Can't subscribe. Error :" + kErrSubscriptionRefused.message());
    // Recorded all the same: the refusal may be lifted, and every reconnection asks again.
    subs_[t] = sub_qos_;
    return Fail(kErrSubscriptionRefused);
  }
  subs_[t] = sub_qos_;
  return {};
}

Status mqttTransport::Unsubscribe(std::string_view topic) {
  if (topic.empty()) return {};
  std::lock_guard sub_lock(subs_mu_);
  log::Debug("<MqttAd> Unsubscribing from topic:" + std::string(topic));
  const std::string t(topic);
  Result<AckOutcome> ack = Exchange(
      [&](int* mid) {
        return client_ == nullptr ? MOSQ_ERR_INVAL : mosquitto_unsubscribe(client_, mid, t.c_str());
      },
      Clock::now() + options_.ack_timeout);
  if (!ack) return Fail(ack.error());
  if (ack->end == AckOutcome::End::kTimedOut) {
    log::Error("<MqttAd> Unsubscribe operation timed out");
    return Fail(kErrUnsubscribeTimedOut);
  }
  if (!ack->acknowledged()) return Fail(Unanswered(ack->end, kErrUnsubscribeTimedOut));
  subs_.erase(t);
  return {};
}

// Runs OnConnect, which restores the subscriptions, for every connection made, on a thread of
// its own: the network thread must stay free to read the acknowledgement that OnConnect waits
// for.
void mqttTransport::ResubscribeLoop(std::stop_token stop) {
  uint64_t seen = 0;
  while (true) {
    {
      std::unique_lock lock(state_mu_);
      if (!state_cv_.wait(lock, stop, [&] { return connections_ != seen; })) return;
      seen = connections_;
    }
    OnConnect(stop);
  }
}

void mqttTransport::OnConnect(std::stop_token stop) {
  // One request for every recorded topic (one per QoS, and every topic has the same QoS), sent
  // with subs_mu_ held, so that no later subscribe or unsubscribe reaches the broker before it;
  // but answered without the lock, so that a broker that never answers holds up no other
  // request, and within the time limit of every other request.
  struct Sent {
    std::vector<std::string> topics;
    std::shared_ptr<AckTable::Slot> slot;
  };
  std::vector<Sent> sent;
  {
    std::lock_guard sub_lock(subs_mu_);
    std::map<int, std::vector<std::string>> by_qos;
    for (const auto& [topic, qos] : subs_) by_qos[qos].push_back(topic);
    for (auto& [qos, topics] : by_qos) {
      std::vector<const char*> names;
      for (const std::string& topic : topics) names.push_back(topic.c_str());
      Result<std::shared_ptr<AckTable::Slot>> slot = Request([&](int* mid) {
        return mosquitto_subscribe_multiple(client_, mid, static_cast<int>(names.size()),
                                            const_cast<char* const*>(names.data()), qos, 0,
                                            nullptr);
      });
      if (!slot) {
        log::Error("Can't subscribe. Error :" + slot.error().message());
        continue;
      }
      sent.push_back({std::move(topics), std::move(*slot)});
    }
  }
  const Clock::time_point deadline = Clock::now() + options_.ack_timeout;
  for (const Sent& request : sent) {
    const AckOutcome ack = acks_.Wait(*request.slot, deadline, stop);
    if (ack.end == AckOutcome::End::kTimedOut) {
      log::Error("Can't subscribe. Error :" + kErrSubscribeTimedOut.message());
      continue;
    }
    // Unanswered: the connection went again (the next one restores them) or the transport stops.
    if (!ack.acknowledged()) continue;
    for (size_t i = 0; i < ack.granted_qos.size() && i < request.topics.size(); ++i) {
      if (ack.granted_qos[i] == kSubscriptionFailure) {
        log::Error("Can't subscribe. Error :the broker refused the subscription to " +
                   request.topics[i]);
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
  size_t oversized = 0;
  if (options_.max_payload_bytes != 0 && payload.size() > options_.max_payload_bytes) {
    // Decoding would take many times the payload's size; its waiter is told instead.
    log::Error(
        "<MqttAd> payload over the size limit dropped",
        {{"topic", topic}, {"bytes", payload.size()}, {"limit", options_.max_payload_bytes}});
    oversized = payload.size();
    payload = {};
  }
  const bool is_message =
      oversized == 0 && (addr->payload_type == "j1" || addr->payload_type == "j1c1");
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
  } else if (trace && oversized == 0) {
    log::Trace("<MqttAd> Unknown binary payload :" + addr->payload_type);
  }

  std::stop_token stop;
  {
    std::lock_guard lock(state_mu_);
    stop = run_stop_.get_token();
  }
  std::lock_guard reg_lock(channels_mu_);
  for (const auto& [id, ch] : sub_channels_) {
    if (stop.stop_requested()) return;
    Message msg{.topic = topic,
                .addr = addr,
                .payload = decoded,
                .raw_payload = {},
                .oversized = oversized};
    if (!is_message && oversized == 0) msg.raw_payload = std::string(payload);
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
  std::shared_lock lock(source_mu_);
  msg.source = default_source_;
}

Status mqttTransport::Send(const std::string& topic, const std::string& payload,
                           bool report_disconnected) {
  if (Status ok = CheckPublishTopic(topic); !ok) return ok;
  if (log::Enabled(log::Level::kTrace)) log::Trace("<MqttAd> Publishing msg to topic:" + topic);
  if (client_error_) return Fail(*client_error_);
  {
    std::lock_guard lock(state_mu_);
    ++pending_publications_;
  }
  const int rc =
      mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), pub_qos_, false);
  const int saved_errno = errno;
  if (rc == MOSQ_ERR_SUCCESS) return {};
  {
    std::lock_guard lock(state_mu_);
    --pending_publications_;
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
    if (self->state_ == State::kConnecting) {  // Start's handshake decides
      self->connack_ = rc;
      self->state_cv_.notify_all();
      return;
    }
    // A refused reconnection: the client tries again later. In kStopping the connection is
    // about to go anyway.
    if (rc != 0 || self->state_ != State::kReconnecting) return;
    self->Transition(State::kConnected);
  }
  log::Info(kConnectedText);
}

void mqttTransport::OnDisconnectCb(mosquitto*, void* obj, int rc) {
  mqttTransport* self = Self(obj);
  bool was_connected = false;
  {
    std::lock_guard lock(self->state_mu_);
    // In kConnecting it is Start's handshake that failed; in kStopping it is Stop's disconnect.
    was_connected = self->state_ == State::kConnected;
    if (was_connected) self->Transition(State::kReconnecting);
  }
  // rc 0 is our own disconnect.
  if (was_connected && rc != 0) {
    log::Error(std::string("<MqttAd> Connection lost with MQTT broker . Error : ") +
               mosquitto_strerror(rc));
  }
}

void mqttTransport::OnSubscribeCb(mosquitto*, void* obj, int mid, int count, const int* granted) {
  Self(obj)->acks_.Answer(mid, std::vector<int>(granted, granted + std::max(count, 0)));
}

void mqttTransport::OnUnsubscribeCb(mosquitto*, void* obj, int mid) {
  Self(obj)->acks_.Answer(mid, {});
}

void mqttTransport::OnPublishCb(mosquitto*, void* obj, int) {
  mqttTransport* self = Self(obj);
  {
    std::lock_guard lock(self->state_mu_);
    if (self->pending_publications_ > 0) --self->pending_publications_;
  }
  self->state_cv_.notify_all();
}

void mqttTransport::OnMessageCb(mosquitto*, void* obj, const mosquitto_message* m) {
  if (m != nullptr) Self(obj)->OnMessage(*m);
}

}  // namespace

std::shared_ptr<MqttTransport> NewMqttTransport(std::string server_uri, std::string client_id,
                                                TransportOptions options) {
  return std::make_shared<mqttTransport>(std::move(server_uri), std::move(client_id),
                                         std::move(options));
}

}  // namespace vizuzado::messaging
