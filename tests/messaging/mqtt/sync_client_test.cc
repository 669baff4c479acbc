/*
 * Tests request and reply over MQTT with a real Mosquitto broker, where a second client plays the
 * peer. SendVexa publishes a request and waits for a message whose correlation_id equals the
 * request's uid; the peer sends its answers to the topic named in the request's response_to_topic.
 * For the wait a queue is registered with the transport, and a recording wrapper lets the tests
 * check that it is gone after a reply, a time-out or a failed publish.
 */
#include "messaging/mqtt/sync_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/log/log.h"
#include "support/mosquitto/broker.h"
#include "support/mosquitto/test_client.h"

namespace vizuzado::mqtt {
namespace {

using namespace std::chrono_literals;
using vizuzado::testing::MosquittoBroker;
using vizuzado::testing::TestMqttClient;

constexpr char kRequestTopic[] = "pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1";
// Used both for the client's subscription and as the request's response_to_topic; the two must
// agree or the replies never reach the client.
constexpr char kReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:vizuzado/ad:1";

// The real transport, with the queue registrations it holds right now on view.
class RecordingTransport final : public MqttTransport {
 public:
  explicit RecordingTransport(std::shared_ptr<MqttTransport> inner) : inner_(std::move(inner)) {}

  // Returns a copy made under the lock, so the caller can inspect it while other threads register
  // or unregister.
  std::set<std::string> registered() const {
    std::lock_guard lock(mu_);
    return registered_;
  }

  void SetDefaultSource(std::string source) override {
    inner_->SetDefaultSource(std::move(source));
  }
  Status Start() override { return inner_->Start(); }
  void Stop() override { inner_->Stop(); }
  Status Subscribe(std::string_view topic) override { return inner_->Subscribe(topic); }
  Status Unsubscribe(std::string_view topic) override { return inner_->Unsubscribe(topic); }
  bool Connected() override { return inner_->Connected(); }
  // The id is recorded before the inner transport gets it and erased only after the inner
  // transport has let it go. An empty set therefore means that every unregistering call has
  // returned. The lock is released before the inner call, so mu_ is not held while the transport
  // does its own work.
  void RegisterChannel(std::string id, std::shared_ptr<MessageCh> ch) override {
    {
      std::lock_guard lock(mu_);
      // Must copy the id before it is moved into the inner call below.
      registered_.insert(id);
    }
    inner_->RegisterChannel(std::move(id), std::move(ch));
  }
  void UnregisterChannel(std::string_view id) override {
    inner_->UnregisterChannel(id);
    std::lock_guard lock(mu_);
    registered_.erase(std::string(id));
  }
  Status Publish(address::Address& addr, message::VexaMessage& msg) override {
    return inner_->Publish(addr, msg);
  }
  Status PublishToTopic(std::string_view topic, message::VexaMessage& msg) override {
    return inner_->PublishToTopic(topic, msg);
  }

 private:
  std::shared_ptr<MqttTransport> inner_;
  mutable std::mutex mu_;
  std::set<std::string> registered_;
};

message::VexaMessage TokenRequest() {
  message::VexaMessage req = message::NewStringMessage("cmd.skyrelay.get_auth_token", "skyrelay",
                                                       "", std::nullopt, std::nullopt, nullptr);
  req.response_to_topic = kReplyTopic;
  return req;
}

// The correlation id decides whether SendVexa accepts the reply; an empty or foreign one makes it
// a message to be passed over.
message::VexaMessage Reply(const std::string& value, const std::string& corid) {
  message::VexaMessage reply = message::NewStringMessage(
      "evt.skyrelay.auth_token_report", "skyrelay", value, std::nullopt, std::nullopt, nullptr);
  reply.correlation_id = corid;
  return reply;
}

class SyncClientTest : public ::testing::Test {
 protected:
  // The broker comes first because the others need its port and address. The peer subscribes
  // before any request is sent, since a broker does not hand an ordinary message to a client that
  // subscribes later.
  void SetUp() override {
    // One test looks for a debug line, which has to pass the log level; TearDown sets the level
    // back to info.
    log::SetLevel(log::Level::kDebug);
    Status started = broker_.Start();
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(peer_.Connect(broker_.port()));
    ASSERT_TRUE(peer_.Subscribe(kRequestTopic));
    transport_ =
        std::make_shared<RecordingTransport>(NewMqttTransport(broker_.uri(), "sync-client-test"));
    ASSERT_TRUE(transport_->Start());
    transport_->SetDefaultSource("vizuzado");
    client_ = NewSyncClient(transport_);
    client_->AddSubscription(kReplyTopic);
  }
  // The client is stopped before the transport it works through.
  void TearDown() override {
    client_->Stop();
    transport_->Stop();
    log::SetLevel(log::Level::kInfo);
  }

  // Plays the peer: waits for the request and answers with `replies`, built from its uid.
  std::jthread Answer(
      std::function<std::vector<message::VexaMessage>(const message::VexaMessage&)> replies) {
    // The function is captured by value because the thread outlives this call. The tests keep the
    // returned jthread in a local variable, so it is joined before the fixture members it uses are
    // destroyed.
    return std::jthread([this, replies] {
      auto got = peer_.WaitForMessages(1);
      // Without a request the thread just ends, and the test fails through SendVexa's own result.
      if (got.empty()) return;
      message::ReadResult req = message::NewMessageFromBytes(got[0].payload);
      if (!req.message) return;
      // Published one after another over a single connection, in the order of the vector.
      for (const message::VexaMessage& r : replies(*req.message)) {
        EXPECT_TRUE(
            peer_.Publish(req.message->response_to_topic, message::SerializeToJson(r).value()));
      }
    });
  }

  // Members are destroyed in reverse order: the client goes first, the broker last.
  MosquittoBroker broker_;
  TestMqttClient peer_;
  std::shared_ptr<RecordingTransport> transport_;
  std::unique_ptr<SyncClient> client_;
};

TEST_F(SyncClientTest, ReturnsTheFirstReplyCarryingTheRequestUid) {
  message::VexaMessage request = TokenRequest();
  // Two replies that do not match come first, then two that do. "token-1" as the result shows that
  // SendVexa skips strangers and takes the first match rather than the first arrival or the latest
  // one.
  std::jthread peer = Answer([](const message::VexaMessage& req) {
    return std::vector<message::VexaMessage>{Reply("stranger", "some-other-uid"), Reply("", ""),
                                             Reply("token-1", req.uid), Reply("token-2", req.uid)};
  });
  log::Capture cap;
  Result<message::VexaMessage> reply = client_->SendVexa(kRequestTopic, request, 10);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->GetStringValue().value_or(""), "token-1");
  EXPECT_EQ(reply->correlation_id, request.uid);
  EXPECT_TRUE(cap.Contains(log::Level::kDebug, "<SyncClient> Msg listener is started"));
  EXPECT_TRUE(transport_->registered().empty());

  // The request went out as built, with the transport's default source filled in.
  auto sent = message::NewMessageFromBytes(peer_.Messages().at(0).payload);
  ASSERT_TRUE(sent.message);
  EXPECT_EQ(sent.message->source, "vizuzado");
  EXPECT_EQ(sent.message->uid, request.uid);
  EXPECT_EQ(sent.message->response_to_topic, kReplyTopic);
}

TEST_F(SyncClientTest, TimesOutWhenNoReplyMatchesAndLeavesNothingRegistered) {
  message::VexaMessage request = TokenRequest();
  // The reply does arrive on the right topic, so the time-out proves that a foreign uid does not
  // end the wait.
  std::jthread peer = Answer([](const message::VexaMessage&) {
    return std::vector<message::VexaMessage>{Reply("stranger", "some-other-uid")};
  });
  log::Capture cap;
  Result<message::VexaMessage> reply = client_->SendVexa(kRequestTopic, request, 1);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(Is(reply.error(), kErrRequestTimedOut));
  EXPECT_EQ(reply.error().message(), "request timed out");
  EXPECT_TRUE(cap.Contains(log::Level::kInfo, "<SyncClient> No response from queue for 1"));
  EXPECT_TRUE(transport_->registered().empty());
}

TEST_F(SyncClientTest, PublishingFailureIsReportedAndLeavesNothingRegistered) {
  // With the transport stopped, the publish itself fails. TearDown calls Stop again, so a second
  // Stop must do no harm.
  transport_->Stop();
  message::VexaMessage request = TokenRequest();
  log::Capture cap;
  Result<message::VexaMessage> reply = client_->SendVexa(kRequestTopic, request, 5);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(Is(reply.error(), kErrPublishingFailed));
  EXPECT_EQ(reply.error().message(), "publishing failed");
  EXPECT_TRUE(cap.Contains(
      log::Level::kError,
      "<SyncClient> error publishing to topic:The client is not currently connected."));
  EXPECT_TRUE(transport_->registered().empty());

  // AddSubscription's failure is checked through the log line alone.
  client_->AddSubscription("pt:j1/mt:rsp/rt:app/rn:other/ad:1");
  EXPECT_TRUE(cap.Contains(
      log::Level::kError,
      "<SyncClient> error subscribing to topic:The client is not currently connected."));
}

// A transport that drops payloads over its limit: one on the reply topic ends the wait at once
// with kErrReplyTooLarge and its size (its uid cannot be read); one on another topic is passed
// over.
TEST_F(SyncClientTest, AReplyOverTheTransportsLimitEndsTheWait) {
  constexpr char kOtherTopic[] = "pt:j1/mt:evt/rt:app/rn:other/ad:1";
  TransportOptions options;
  // Both payloads below, at 8000 and a little over 9000 bytes, exceed this limit.
  options.max_payload_bytes = 4096;
  // The client id differs from the fixture's transport, which is still connected; an MQTT broker
  // drops the older of two connections that share an id.
  auto limited = NewMqttTransport(broker_.uri(), "sync-client-limited", options);
  ASSERT_TRUE(limited->Start());
  ASSERT_TRUE(limited->Subscribe(kReplyTopic));
  ASSERT_TRUE(limited->Subscribe(kOtherTopic));
  auto client = NewSyncClient(limited);
  message::VexaMessage request = TokenRequest();
  std::jthread peer([&] {
    auto got = peer_.WaitForMessages(1);
    if (got.empty()) return;
    message::ReadResult req = message::NewMessageFromBytes(got[0].payload);
    if (!req.message) return;
    // Sent ahead of the reply, so the wait has to survive it. Were it to end the wait, the
    // reported size would be 8000 and the pattern below would not match.
    EXPECT_TRUE(peer_.Publish(kOtherTopic, std::string(8000, 'o')));
    EXPECT_TRUE(peer_.Publish(
        kReplyTopic,
        message::SerializeToJson(Reply(std::string(9000, 't'), req.message->uid)).value()));
  });
  log::Capture cap;
  // The 60 s limit is far longer than the exchange needs, so an early end comes from the dropped
  // reply and not from the clock.
  Result<message::VexaMessage> reply = client->SendVexa(kRequestTopic, request, 60);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(Is(reply.error(), kErrReplyTooLarge));
  // The value alone has 9000 characters and the JSON around it adds some hundreds at most, hence a
  // size from 9000 to 9999.
  EXPECT_THAT(reply.error().message(), ::testing::MatchesRegex("a reply of 9[0-9]{3} bytes"));
  EXPECT_TRUE(cap.Contains(log::Level::kError, "<MqttAd> payload over the size limit dropped"));
  limited->Stop();
}

}  // namespace
}  // namespace vizuzado::mqtt
