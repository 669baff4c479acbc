// The service's connection to the hub's MQTT broker: connects with retries, keeps its
// subscriptions across reconnections, publishes messages to addresses or topic texts, and hands
// every received message, parsed and decoded, to the queues consumers register. Safe to share
// between threads (the locks and their order are listed with the implementation in
// transport.cc).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/env/env.h"
#include "base/error/error.h"
#include "base/queue/bounded_queue.h"
#include "messaging/address/address.h"
#include "messaging/message/message.h"
#include "messaging/mqtt/server_uri.h"

namespace vizuzado::mqtt {

using MessageCh = queue::BoundedQueue<message::Message>;
// Deals with a received message where it arrives; see RegisterFilteredChannel.
using InlineFilter = std::function<bool(const message::Message&)>;

// Subscribe / Unsubscribe got no acknowledgement within the time limit.
inline const Error kErrSubscribeTimedOut = Error::Fixed("subscribe timed out");
inline const Error kErrUnsubscribeTimedOut = Error::Fixed("unsubscribe timed out");
// Subscribe / Unsubscribe: the connection went before the broker answered, so the request went
// with it (the client reconnects by itself; a subscription is not recorded).
inline const Error kErrConnectionLost = Error::Fixed("the connection to the broker was lost");
// Start, Subscribe, Unsubscribe: Stop was called while the call waited (for a pause between
// connection attempts, or for the broker's answer).
inline const Error kErrStopped = Error::Fixed("the MQTT transport was stopped");
// Start: one connection attempt (name lookup, TCP connection, TLS, CONNACK) took longer than
// the connect time-out.
inline const Error kErrConnectTimedOut = Error::Fixed("the connection attempt timed out");
// Subscribe: the broker answered with a refusal (its access list, for one). The topic is
// recorded all the same, so every reconnection asks for it again.
inline const Error kErrSubscriptionRefused = Error::Fixed("the broker refused the subscription");
// Returned (wrapped) by Publish and PublishToTopic for a topic with "+" or "#": a broker drops a
// client that publishes to one, so nothing is handed to the client.
inline const Error kErrWildcardTopic = Error::Fixed("topic contains an MQTT wildcard");

class MqttTransport {
 public:
  virtual ~MqttTransport() = default;

  virtual void SetDefaultSource(std::string source) = 0;
  // Connects; up to nine attempts, each bounded by the connect time-out, with n*n-second
  // pauses between them. Succeeds at once while connected or reconnecting.
  virtual Status Start() = 0;
  // Disconnects, letting work in progress finish for at most 250 ms; requests still waiting
  // for the broker then fail with kErrStopped. Called while Start connects, it ends Start's
  // pause at once and returns when Start has given up (kErrStopped).
  virtual void Stop() = 0;
  // Blank topics succeed without any exchange; others wait up to 20 s for the broker. A
  // refusal is kErrSubscriptionRefused, and the topic stays recorded for reconnections. A
  // connection lost before the answer is kErrConnectionLost.
  virtual Status Subscribe(std::string_view topic) = 0;
  virtual Status Unsubscribe(std::string_view topic) = 0;
  // Replaces any queue registered under `id`. Unregistering waits for a dispatch in progress,
  // so the queue is never offered a message afterwards; it is not closed.
  virtual void RegisterChannel(std::string id, std::shared_ptr<MessageCh> ch) = 0;
  // As RegisterChannel, and `first` is shown each message before the queue is offered it, on
  // the thread that reads the connection; when it returns true it has dealt with the message
  // and the queue is not offered it. It saves two thread hand-offs for work that is short and
  // never waits for the broker; it must not subscribe, unsubscribe, register, unregister or
  // stop, or wait for anything that arrives over the connection. A transport without such a thread
  // queues every message.
  virtual void RegisterFilteredChannel(std::string id, std::shared_ptr<MessageCh> ch,
                                       InlineFilter first) {
    (void)first;
    RegisterChannel(std::move(id), std::move(ch));
  }
  virtual void UnregisterChannel(std::string_view id) = 0;
  // Fills an empty "src" with the default source and an empty payload type with "j1", then
  // publishes without waiting for delivery. Fails for an encoding error, an empty or wildcard
  // topic, or an error the client reports at once other than being disconnected (the client
  // then keeps a QoS 1 or 2 message and sends it once connected again).
  virtual Status Publish(address::Address& addr, message::VexaMessage& msg) = 0;
  // The topic's payload type ("j1c1" compresses) is taken from the topic when it parses; a
  // topic that does not parse is published to as given, uncompressed. Returns any error the
  // client reports at once, being disconnected included, without waiting for delivery.
  virtual Status PublishToTopic(std::string_view topic, message::VexaMessage& msg) = 0;
  // True while the client holds a connection to the broker (false while it reconnects). After
  // a loss the transport connects again by itself, with pauses of 1 s, 2 s, then 4 s for the
  // first 10 minutes of the outage, then doubling up to 10 minutes.
  virtual bool Connected() = 0;

 protected:
  MqttTransport() = default;
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;
};

// How the transport logs in and what it asks of the broker, and seams for tests; the defaults
// are the product's behaviour.
struct TransportOptions {
  // The broker's login; empty: none.
  std::string username = {};
  std::string password = {};
  // A clean session: the broker keeps nothing for this client between connections (the
  // transport subscribes again itself).
  bool clean_session = true;
  uint8_t sub_qos = 1;  // of every subscription
  uint8_t pub_qos = 1;  // of every publication
  // Where Start's pauses between connection attempts, and the pauses between reconnection
  // attempts after the connection went, are waited out; null: env::Real().
  std::shared_ptr<env::Env> env = env::Real();
  // The whole of one connection attempt of Start, from the name lookup to the CONNACK.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::seconds ack_timeout{20};         // subscribe / unsubscribe acknowledgements
  std::chrono::seconds receive_ch_timeout{10};  // offer of one message to one queue
  // A received payload longer than this is neither decoded nor kept: the queues get the
  // message with only its topic, address and Message::oversized. 0: no limit.
  size_t max_payload_bytes = 0;
};

// Built but not connected; nothing can fail here. `server_uri` is e.g. "tcp://127.0.0.1:1883"
// ("mqtt://" also plain TCP; "ssl://", "tls://", "mqtts://" connect over TLS verified against
// the system's trusted roots). An unusable URI is reported by Start.
std::shared_ptr<MqttTransport> NewMqttTransport(std::string server_uri, std::string client_id,
                                                TransportOptions options = {});

}  // namespace vizuzado::mqtt
