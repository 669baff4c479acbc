// The service's connection to the hub's MQTT broker: connects with retries, keeps its
// subscriptions across reconnections, publishes messages to addresses or topic texts, and hands
// every received message, parsed and decoded, to the queues consumers register. Safe to share
// between threads (see the locks named in transport.cc).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/queue/bounded_queue.h"
#include "messaging/address/address.h"
#include "messaging/message/message.h"

namespace vizuzado::messaging {

using MessageCh = BoundedQueue<Message>;

// Subscribe / Unsubscribe got no acknowledgement within the time limit.
inline const Error kErrSubscribeTimedOut = Error::Fixed("subscribe timed out");
inline const Error kErrUnsubscribeTimedOut = Error::Fixed("unsubscribe timed out");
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
  // pauses between them.
  virtual Status Start() = 0;
  // Disconnects, letting work in progress finish for at most 250 ms.
  virtual void Stop() = 0;
  // Blank topics succeed without any exchange; others wait up to 20 s for the broker. A
  // refusal is kErrSubscriptionRefused, and the topic stays recorded for reconnections.
  virtual Status Subscribe(std::string_view topic) = 0;
  virtual Status Unsubscribe(std::string_view topic) = 0;
  // Replaces any queue registered under `id`. Unregistering waits for a dispatch in progress,
  // so the queue is never offered a message afterwards; it is not closed.
  virtual void RegisterChannel(std::string id, std::shared_ptr<MessageCh> ch) = 0;
  virtual void UnregisterChannel(std::string_view id) = 0;
  // Fills an empty "src" with the default source and an empty payload type with "j1", then
  // publishes without waiting for delivery. Fails for an encoding error, an empty or wildcard
  // topic, or an error the client reports at once other than being disconnected (the client
  // then keeps a QoS 1 or 2 message and sends it once connected again).
  virtual Status Publish(Address& addr, VexaMessage& msg) = 0;
  // The topic's payload type ("j1c1" compresses) is taken from the topic when it parses; a
  // topic that does not parse is published to as given, uncompressed. Returns any error the
  // client reports at once, being disconnected included, without waiting for delivery.
  virtual Status PublishToTopic(std::string_view topic, VexaMessage& msg) = 0;
  // True while the client holds a connection to the broker (false while it reconnects).
  virtual bool Connected() = 0;

 protected:
  MqttTransport() = default;
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;
};

// Seams for tests; the defaults are the product's behaviour.
struct TransportOptions {
  // The pause between connection attempts in Start.
  std::function<void(std::chrono::seconds)> sleep;  // empty: std::this_thread::sleep_for
  // The whole of one connection attempt of Start, from the name lookup to the CONNACK.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::seconds ack_timeout{20};             // subscribe / unsubscribe acknowledgements
  std::chrono::seconds receive_ch_timeout{10};      // offer of one message to one queue
};

// Where a server URI points.
struct Endpoint {
  std::string host;
  int port = 0;
  bool tls = false;
};
// "tcp://host:port" or "mqtt://" (plain), "ssl://", "tls://", "mqtts://", "tcps://" (TLS);
// without a scheme plain; [IPv6]:port; the port defaults to 1883, or 8883 over TLS.
Result<Endpoint> ParseServerUri(std::string_view uri);

// Built but not connected; nothing can fail here. `server_uri` is e.g. "tcp://127.0.0.1:1883"
// ("mqtt://" also plain TCP; "ssl://", "tls://", "mqtts://" connect over TLS verified against
// the system's trusted roots). An unusable URI is reported by Start.
std::shared_ptr<MqttTransport> NewMqttTransport(std::string server_uri, std::string client_id,
                                                std::string username, std::string password,
                                                bool clean_session, uint8_t sub_qos,
                                                uint8_t pub_qos, TransportOptions options = {});

}  // namespace vizuzado::messaging
