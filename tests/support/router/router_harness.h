// The service's command path for end-to-end tests of command handlers: a real Mosquitto broker,
// the real MQTT transport subscribed to the app's command topic, the real message router over
// the routings under test, and a peer client that sends commands and collects every reply.
// The router runs one worker, so commands are handled in the order they are sent and a command
// that gets no answer can be told apart by the answer to the next one. One test thread drives
// it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "framework/router/router.h"
#include "messaging/mqtt/transport.h"
#include "support/mosquitto/broker.h"
#include "support/mosquitto/test_client.h"

namespace vizuzado::testing {

inline constexpr char kAppCommandTopic[] = "pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1";
inline constexpr char kAppEventTopic[] = "pt:j1/mt:evt/rt:app/rn:vizuzado/ad:1";

class RouterHarness {
 public:
  // Everything started and subscribed, or the first failure.
  static Result<std::unique_ptr<RouterHarness>> Start(std::vector<router::Routing> routings);
  ~RouterHarness();
  RouterHarness(const RouterHarness&) = delete;
  RouterHarness& operator=(const RouterHarness&) = delete;

  // Publishes `payload` on the app's command topic and returns the one reply it gets (its topic
  // and bytes), or none after `timeout`.
  std::optional<ReceivedMessage> Ask(const std::string& payload,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Publishes `payload`, then a probe command that `probe_routing` answers; returns every
  // reply that arrived before the probe's. Empty when `payload` was not answered.
  std::vector<ReceivedMessage> RepliesBeforeProbe(const std::string& payload);

  // A routing that answers "cmd.test.probe" for the service "vizuzado": add it to the routings
  // of a test that uses RepliesBeforeProbe.
  static router::Routing ProbeRouting();

  MosquittoBroker& broker() { return broker_; }

 private:
  RouterHarness() = default;

  MosquittoBroker broker_;
  std::shared_ptr<mqtt::MqttTransport> transport_;
  std::unique_ptr<router::Router> router_;
  TestMqttClient peer_{"router-harness-peer"};
  int probes_ = 0;
};

// A message's JSON with the values of "ctime" and "uid" emptied, after checking that the uid
// is a 36-character UUID text and the time is not empty; "<bad uid or ctime>" otherwise. The
// rest stays byte for byte, so tests compare whole replies.
std::string WithoutUidAndTime(const std::string& json);

}  // namespace vizuzado::testing
