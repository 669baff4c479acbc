// The MQTT transport's private parts, shared by the files that implement it, one concern each:
//   transport.cc                the client's set-up, the state and its changes, the factory;
//   transport_connection.cc     Start, Stop and the network thread: connecting, reconnecting
//                               (state_mu_, connect_mu_);
//   transport_subscriptions.cc  subscribe and unsubscribe requests, their acknowledgements and
//                               the restoring of every subscription on each connection (subs_mu_);
//   transport_dispatch.cc       arrivals handed to the registered queues, and publishing
//                               (channels_mu_, source_mu_).
// Nothing outside these files includes it.
#pragma once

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
#include "messaging/mqtt/transport.h"

namespace vizuzado::mqtt::transport_internal {

using namespace std::chrono_literals;

// Start makes attempts while the attempt number, counted from 1, is below this: nine attempts.
constexpr int kStartFailRetryCount = 10;
constexpr int kKeepAliveSeconds = 30;
// How long Stop lets publications in progress and a queued DISCONNECT go out. On the system's
// clock, not the environment's: it bounds real network writes, and a test's standing clock must
// not hold up a stop.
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

void InitLibrary();
// The client's error `rc` as text (`saved_errno`'s for a system error).
Error ClientError(int rc, int saved_errno);

// Where the transport is. The network thread (NetworkLoop) runs in kConnected, kReconnecting and
// kStopping; in kConnecting Start drives the client on its own thread.
enum class State {
  kStopped,       // built, stopped, or Start gave up
  kConnecting,    // Start's attempts and the pauses between them
  kConnected,     // a connection to the broker is up
  kReconnecting,  // the connection went; the client connects again by itself
  kStopping,      // Stop lets work in progress finish, then disconnects
};

std::string_view StateName(State s);
// Every change of state the transport makes; anything else is a fault, logged and refused.
bool Allowed(State from, State to);
// The pause after `pause`, `down` into an outage; an attempt that fails just as the broker
// comes back at the end of the early span is still followed by an early pause.
env::Duration NextReconnectPause(env::Duration pause, env::Duration down);
// The error of a subscribe or unsubscribe request that ended without the broker's answer.
Error Unanswered(AckOutcome::End end, const Error& timed_out);
Status CheckPublishTopic(const std::string& topic);
// `options` with the real environment where it names none.
TransportOptions WithEnv(TransportOptions options);

// Locks, in the order they are taken; each is held only briefly unless said otherwise, and none
// is held while calling into the client except subs_mu_ and connect_mu_ (and state_mu_ while
// the network thread is made, and channels_mu_ while a filter publishes from the client's own
// message callback; the client's callbacks never run inside those calls):
//   subs_mu_      held for a whole subscribe or unsubscribe exchange with the broker, so at most
//                 one is in flight, and while the re-subscriber sends its request (not while it
//                 waits for the answer); taken before any other.
//   channels_mu_  held for the whole dispatch of one message, while offering it to the queues
//                 (whose own locks it then takes) and showing it to their filters, which may
//                 publish: in the client's own message callback, where the client only queues
//                 the packet for the network thread, so the lock is held into the client then.
//   state_mu_     the state and what the client's callbacks report; then acks_'s own lock.
//   source_mu_    the default source alone.
//   connect_mu_   a leaf: the network thread's reconnection against Stop's disconnect.
class mqttTransport final : public MqttTransport {
 public:
  mqttTransport(std::string server_uri, std::string client_id, TransportOptions options)
      : server_uri_(std::move(server_uri)),
        sub_qos_(options.sub_qos),
        pub_qos_(options.pub_qos),
        options_(WithEnv(std::move(options))),
        compressor_(NewMsgCompressor()),
        acks_(options_.env) {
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
    RegisterFilteredChannel(std::move(id), std::move(ch), nullptr);
  }
  void RegisterFilteredChannel(std::string id, std::shared_ptr<MessageCh> ch,
                               InlineFilter first) override {
    std::lock_guard lock(channels_mu_);
    sub_channels_[std::move(id)] = Channel{.queue = std::move(ch), .first = std::move(first)};
  }
  void UnregisterChannel(std::string_view id) override {
    std::lock_guard lock(channels_mu_);
    if (auto it = sub_channels_.find(id); it != sub_channels_.end()) sub_channels_.erase(it);
  }

  Status Publish(address::Address& addr, message::VexaMessage& msg) override;
  Status PublishToTopic(std::string_view topic, message::VexaMessage& msg) override;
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
  // With state_mu_ held, after a publication or a dispatch has ended. Only Stop's grace waits
  // for those; waking the re-subscriber, which waits on the same variable, for each message
  // and each acknowledgement would cost two context switches a command.
  void NotifyStopGrace() {
    if (state_ == State::kStopping) state_cv_.notify_all();
  }

  // Start's pieces; the state is kConnecting throughout. `stop` is Stop's request.
  Status ConnectOnce(const Endpoint& ep, std::stop_token stop);
  // CONNECT to `host` (a name or a numeric address) and wait for the CONNACK until `deadline`.
  // `answered` tells whether the broker was reached and answered at all.
  Status Handshake(const std::string& host, int port, env::SteadyTime deadline,
                   std::stop_token stop, bool& answered);
  // Hands the connection Start made to the network thread.
  Status Run();
  // The network thread: reads and writes for the connection and, when it goes, connects again
  // with growing pauses taken on the env, until Stop.
  void NetworkLoop(std::stop_token stop);
  // Back to kStopped with Start's outcome.
  Status GiveUp(Status outcome);

  void FillSource(message::VexaMessage& msg);
  // `report_disconnected` false: while the client is disconnected it keeps a QoS 1 or 2
  // message and sends it after reconnecting, which Publish counts as success.
  Status Send(const std::string& topic, const std::string& payload, bool report_disconnected);

  // Sends one request through `send` (which returns the client's code and the message id) and
  // returns the slot its acknowledgement comes to. An error is the client's refusal to send.
  Result<std::shared_ptr<AckTable::Slot>> Request(const std::function<int(int*)>& send);
  // When a request sent now stops waiting for the broker's answer.
  env::SteadyTime AckDeadline() {
    return env::SaturatingAdd(options_.env->SteadyNow(), options_.ack_timeout);
  }
  // Request, then waits for the acknowledgement until `deadline`.
  Result<AckOutcome> Exchange(const std::function<int(int*)>& send, env::SteadyTime deadline);

  void ResubscribeLoop(std::stop_token stop);
  // Restores the subscriptions on connection number `connection`, if it is still the current
  // one.
  void OnConnect(uint64_t connection, std::stop_token stop);
  // Whether connection number `connection` is the one the client has now.
  bool StillConnection(uint64_t connection);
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

  struct Channel {
    std::shared_ptr<MessageCh> queue;
    InlineFilter first;  // may be empty
  };
  std::mutex channels_mu_;
  std::map<std::string, Channel, std::less<>> sub_channels_;  // guarded by channels_mu_

  std::mutex subs_mu_;
  std::map<std::string, int, std::less<>> subs_;  // guarded by subs_mu_

  AckTable acks_;  // subscribe and unsubscribe requests waiting for the broker

  std::mutex state_mu_;
  // Every change of the fields below; of pending_publications_ and dispatching_ only while
  // stopping, when Stop waits for them.
  std::condition_variable_any state_cv_;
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

}  // namespace vizuzado::mqtt::transport_internal
