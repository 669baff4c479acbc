// The transport where the broker or the network works against it: a real Mosquitto whose
// access list refuses a subscription; a broker name with several addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/log/log.h"
#include "messaging/mqtt/start_pauses.h"
#include "messaging/mqtt/transport.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"
#include "support/env/manual_env.h"
#include "support/mosquitto/access.h"
#include "support/mosquitto/broker.h"
#include "support/mosquitto/test_client.h"

namespace vizuzado::mqtt {
namespace {

using namespace std::chrono_literals;
using vizuzado::testing::Eventually;
using vizuzado::testing::MosquittoBroker;
using vizuzado::testing::TempDir;
using vizuzado::testing::TestMqttClient;

constexpr char kRefusedTopic[] = "pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1";
constexpr char kGrantedTopic[] = "pt:j1/mt:cmd/rt:discovery";

std::string Payload(const std::string& uid) {
  message::VexaMessage msg = message::NewStringMessage("cmd.discovery.request", "system", "x",
                                                       std::nullopt, std::nullopt, nullptr);
  msg.uid = uid;
  return message::SerializeToJson(msg).value();
}

// A refusal is its own error for a direct caller; the topic stays recorded, so the first
// request after a reconnection asks for it again, and the other subscriptions are unharmed.
TEST(TransportRefusalTest, ARefusedTopicIsReportedAndAskedForAgainAfterAReconnection) {
  TempDir files;
  auto access = vizuzado::testing::RefuseSubscriptionsConfig(files.path(), {kRefusedTopic});
  ASSERT_TRUE(access) << access.error().message();
  MosquittoBroker broker({.extra_config = *access});
  Status started = broker.Start();
  ASSERT_TRUE(started) << started.error().message();

  auto t = NewMqttTransport(broker.uri(), "refusal-test");
  ASSERT_TRUE(t->Start());
  auto ch = std::make_shared<MessageCh>(10);
  t->RegisterChannel("q", ch);
  log::Capture cap;
  Status s = t->Subscribe(kRefusedTopic);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrSubscriptionRefused));
  EXPECT_EQ(s.error().message(), "the broker refused the subscription");
  EXPECT_TRUE(cap.Contains(log::Level::kError,
                           "<MqttAd> Can't subscribe. Error :the broker refused the subscription"));
  ASSERT_TRUE(t->Subscribe(kGrantedTopic));

  broker.Kill();
  // Only what the next connection brings counts from here (the first connection's own
  // restoring may have asked for the topic too).
  ASSERT_TRUE(Eventually([&] {
    return cap.Contains(
        log::Level::kError,
        "<MqttAd> Connection lost with MQTT broker . Error : The connection was lost.");
  }));
  cap.Clear();
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(Eventually(
      [&] {
        return cap.Contains(log::Level::kError,
                            std::string("Can't subscribe. Error :the broker refused the "
                                        "subscription to ") +
                                kRefusedTopic);
      },
      30s));

  // Answered in the same request as the refusal: the granted topic delivers again.
  TestMqttClient peer;
  ASSERT_TRUE(peer.Connect(broker.port()));
  ASSERT_TRUE(peer.Publish(kGrantedTopic, Payload("after-restart")));
  std::optional<message::Message> got = ch->ReceiveFor(10s);
  ASSERT_TRUE(got.has_value()) << broker.Log();
  ASSERT_TRUE(got->payload);
  EXPECT_EQ(got->payload->uid, "after-restart");
  t->Stop();
}

// A name with several addresses (localhost: ::1 and 127.0.0.1) is tried address by address, as
// a blocking connect would, until one answers; the broker listens on 127.0.0.1 only.
TEST(TransportConnectTest, ANameIsTriedAddressByAddress) {
  MosquittoBroker broker;
  Status started = broker.Start();
  ASSERT_TRUE(started) << started.error().message();
  auto env = std::make_shared<vizuzado::testing::ManualEnv>();
  TransportOptions options;
  options.env = env;
  auto t = NewMqttTransport("tcp://localhost:" + std::to_string(broker.port()), "by-name", options);
  Status s = StartWithPauses(*t, *env, {});  // no second attempt
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(t->Subscribe(kGrantedTopic));
  t->Stop();
}

}  // namespace
}  // namespace vizuzado::mqtt
