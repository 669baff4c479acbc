/*
 * Exercises an MQTT transport from outside, through its calls, its queues, its log lines and the
 * bytes a second client sees. The fixture tests run against a real Mosquitto broker: a peer client
 * publishes, the transport decodes and hands messages to registered queues, and the tests read
 * those queues with bounded waits. Absence is shown by order, not by sleeping: a marker is
 * published last, and what did not come before it is not coming. The start and reconnect tests use
 * the fixture-free form with a hand-driven clock, so pauses of minutes or hours are stepped
 * through by advancing time to the next deadline.
 */
#include "messaging/mqtt/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "messaging/mqtt/compressor.h"
#include "messaging/mqtt/start_pauses.h"
#include "support/common/net.h"
#include "support/env/manual_env.h"
#include "support/mosquitto/broker.h"
#include "support/mosquitto/test_client.h"

namespace vizuzado::mqtt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vizuzado::testing::Eventually;
using vizuzado::testing::ManualEnv;
using vizuzado::testing::MosquittoBroker;
using vizuzado::testing::ReceivedMessage;
using vizuzado::testing::TestMqttClient;

// The command patterns replace the second level with "+", which matches exactly one level, so
// kCmdPattern covers kCmdTopic and its "mt:cmd". The first level is literal: messages under
// "pt:j1c1" need the separate kCompressedPattern.
constexpr char kCmdTopic[] = "pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1";
constexpr char kCmdPattern[] = "pt:j1/+/rt:app/rn:vizuzado/ad:1";
constexpr char kCompressedPattern[] = "pt:j1c1/+/rt:app/rn:vizuzado/ad:1";

// Leaves the source unset, which the publishing test relies on to see the transport's default
// source filled in. Tests tell two messages with the same value apart by uid.
message::VexaMessage Command(std::string value) {
  return message::NewStringMessage("cmd.session.start", "vizuzado", std::move(value), std::nullopt,
                                   std::nullopt, nullptr);
}

// Tests compare this text with the bytes the transport publishes, so it has to be the same
// serialisation the transport uses.
std::string Json(const message::VexaMessage& msg) { return message::SerializeToJson(msg).value(); }

// Builds payloads for "j1c1" topics, whose bodies are the gzip form of the JSON sent under "j1".
std::string Gzip(std::string_view bytes) {
  return NewMsgCompressor()->CompressBinMsg(bytes).value();
}

// Receives from `ch` with a bound, failing the test rather than hanging.
std::optional<message::Message> Next(MessageCh& ch, std::chrono::milliseconds timeout = 10s) {
  return ch.ReceiveFor(timeout);
}

// Gives each test its own broker and a peer client that is independent of the transport under
// test. A test gets its transport from Connected and stops it itself at the end.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several tests look for trace lines in the captured log, so the level must be lowered before
    // a transport runs. TearDown sets it back to info because the level outlives the fixture.
    log::SetLevel(log::Level::kTrace);
    Status started = broker_.Start();
    ASSERT_TRUE(started) << started.error().message();
    // The port is asked for after the broker has started, and a failed start has already ended
    // SetUp by then.
    ASSERT_TRUE(peer_.Connect(broker_.port()));
  }
  void TearDown() override { log::SetLevel(log::Level::kInfo); }

  // Returns a transport on which Start has been called. A failed start is recorded with EXPECT,
  // because ASSERT needs a function returning void; the caller then still receives the transport
  // and carries on.
  std::shared_ptr<MqttTransport> Connected(TransportOptions options = {},
                                           std::string client_id = "transport-test") {
    auto t = NewMqttTransport(broker_.uri(), std::move(client_id), std::move(options));
    Status s = t->Start();
    EXPECT_TRUE(s) << s.error().message();
    return t;
  }

  // Publishes a marker on `topic` and waits until `ch` yields it, returning every message
  // that came before it. The broker keeps one publisher's order, so anything that was going to
  // arrive before the marker has arrived.
  std::vector<message::Message> DrainUntilMarker(MessageCh& ch, const std::string& topic) {
    // The topic must be one the transport is subscribed to, or the marker never reaches the queue.
    // The match is by uid, not by value, so a marker left over from an earlier drain counts as an
    // ordinary message and is returned with the others.
    message::VexaMessage marker = Command("marker");
    EXPECT_TRUE(peer_.Publish(topic, Json(marker)));
    std::vector<message::Message> before;
    while (std::optional<message::Message> m = Next(ch)) {
      if (m->payload && m->payload->uid == marker.uid) return before;
      before.push_back(std::move(*m));
    }
    // Reached when a single wait yields nothing within the 10 s default of Next. The messages
    // gathered so far are still returned, so the caller's own checks can show what did arrive.
    ADD_FAILURE() << "marker never arrived";
    return before;
  }

  // The broker is declared before the peer, so the peer is destroyed first, while its broker still
  // exists.
  MosquittoBroker broker_;
  TestMqttClient peer_;
};

TEST_F(TransportTest, DeliversJ1J1c1AndRawPayloadsToEveryQueue) {
  auto t = Connected();
  log::Capture cap;
  // A blank topic is accepted without an error, yet must not be logged as a subscription.
  ASSERT_TRUE(t->Subscribe("  "));
  EXPECT_FALSE(cap.Contains(log::Level::kDebug, "<MqttAd> Subscribing to topic:  "));
  ASSERT_TRUE(t->Subscribe(kCmdPattern));
  EXPECT_TRUE(cap.Contains(log::Level::kDebug,
                           std::string("<MqttAd> Subscribing to topic:") + kCmdPattern));
  ASSERT_TRUE(t->Subscribe(kCompressedPattern));
  ASSERT_TRUE(t->Subscribe("pt:raw1/mt:evt/rt:dev/rn:x/ad:1/sv:y/ad:2"));
  auto a = std::make_shared<MessageCh>(10);
  auto b = std::make_shared<MessageCh>(10);
  t->RegisterChannel("a", a);
  t->RegisterChannel("b", b);

  message::VexaMessage plain = Command("plain");
  message::VexaMessage packed = Command("packed");
  ASSERT_TRUE(peer_.Publish(kCmdTopic, Json(plain)));
  ASSERT_TRUE(peer_.Publish("pt:j1c1/mt:cmd/rt:app/rn:vizuzado/ad:1", Gzip(Json(packed))));
  // The length is given because the payload starts with a zero byte: built from the bare literal,
  // the string would end there and be empty. The five bytes are 0, 1, 'r', 'a' and 'w'.
  ASSERT_TRUE(
      peer_.Publish("pt:raw1/mt:evt/rt:dev/rn:x/ad:1/sv:y/ad:2", std::string("\x00\x01raw", 5)));

  // Both queues must yield the three messages in publishing order. A "j1" or "j1c1" message
  // arrives decoded in payload, while a "raw1" message has a null payload and its bytes untouched
  // in raw_payload.
  for (MessageCh* ch : {a.get(), b.get()}) {
    std::optional<message::Message> m = Next(*ch);
    ASSERT_TRUE(m && m->payload);
    EXPECT_EQ(m->topic, kCmdTopic);
    EXPECT_EQ(*m->payload, plain);
    EXPECT_EQ(*m->addr, (address::Address{.payload_type = "j1",
                                          .msg_type = "cmd",
                                          .resource_type = "app",
                                          .resource_name = "vizuzado",
                                          .resource_address = "1"}));
    EXPECT_EQ(m->raw_payload, "");

    m = Next(*ch);
    ASSERT_TRUE(m && m->payload);
    EXPECT_EQ(m->addr->payload_type, "j1c1");
    EXPECT_EQ(*m->payload, packed);

    m = Next(*ch);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, nullptr);
    EXPECT_EQ(m->raw_payload, std::string("\x00\x01raw", 5));
    // The topic has two "ad" parts. The one after "sv:y" belongs to the service, so
    // service_address is "2" and not the "1" that follows "rn:x".
    EXPECT_EQ(m->addr->service_address, "2");
  }
  EXPECT_TRUE(
      cap.Contains(log::Level::kTrace, std::string("<MqttAd> New msg from TOPIC: ") + kCmdTopic));
  EXPECT_TRUE(cap.Contains(log::Level::kTrace, "<MqttAd> Unknown binary payload :raw1"));

  // A queue unregistered gets nothing more; the other still does.
  t->UnregisterChannel("a");
  // Receiving on b proves that this message went through delivery, so the empty queue a is not
  // just a matter of looking too early.
  ASSERT_TRUE(peer_.Publish(kCmdTopic, Json(plain)));
  ASSERT_TRUE(Next(*b));
  EXPECT_EQ(a->size(), 0u);
  t->Stop();
}

// A filter sees each message on the reading thread before its queue: what it takes skips the
// queue (the other queues still get it), and what it publishes goes out from there.
TEST_F(TransportTest, AFilterTakesMessagesBeforeItsQueueAndMayPublish) {
  auto t = Connected();
  ASSERT_TRUE(t->Subscribe(kCmdPattern));
  // The transport's own pattern ends in "rn:vizuzado/ad:1", so this reply does not match it and
  // cannot come back into the filter.
  const std::string reply_topic = "pt:j1/mt:rsp/rt:app/rn:peer/ad:1";
  ASSERT_TRUE(peer_.Subscribe(reply_topic));
  std::vector<std::string> taken;  // only the reading thread writes it before the marker
  auto filtered = std::make_shared<MessageCh>(10);
  auto plain = std::make_shared<MessageCh>(10);
  t->RegisterFilteredChannel("filtered", filtered, [&](const message::Message& m) {
    // The order of the tests matters: a raw message has a null payload, and std::get throws when
    // the variant holds another type. Returning false lets the message go on to the queue, so the
    // slow command and the markers end up there.
    if (!m.payload || !std::holds_alternative<std::string>(m.payload->value) ||
        std::get<std::string>(m.payload->value) != "quick") {
      return false;
    }
    taken.push_back(m.payload->uid);
    message::VexaMessage reply = Command("answer");
    EXPECT_TRUE(t->PublishToTopic(reply_topic, reply));
    return true;
  });
  t->RegisterChannel("plain", plain);

  message::VexaMessage quick = Command("quick");
  message::VexaMessage slow = Command("slow");
  ASSERT_TRUE(peer_.Publish(kCmdTopic, Json(quick)));
  ASSERT_TRUE(peer_.Publish(kCmdTopic, Json(slow)));
  std::vector<message::Message> queued = DrainUntilMarker(*filtered, kCmdTopic);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].payload->uid, slow.uid);
  // Reading this vector here needs no lock. The marker has already come out of the queue, so the
  // reading thread has finished with the quick command that came before it.
  EXPECT_THAT(taken, ElementsAre(quick.uid));
  std::vector<message::Message> all = DrainUntilMarker(*plain, kCmdTopic);
  ASSERT_EQ(all.size(), 3u);  // both commands and the first marker
  EXPECT_EQ(all[0].payload->uid, quick.uid);
  std::vector<ReceivedMessage> replies = peer_.WaitForMessages(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].topic, reply_topic);
  t->Stop();
}

TEST_F(TransportTest, SubscribeAndUnsubscribeControlWhatArrives) {
  auto t = Connected();
  auto ch = std::make_shared<MessageCh>(10);
  t->RegisterChannel("q", ch);
  const std::string other = "pt:j1/mt:evt/rt:app/rn:other/ad:1";
  ASSERT_TRUE(t->Subscribe(kCmdPattern));
  ASSERT_TRUE(t->Subscribe(kCmdPattern));  // twice: still one subscription
  ASSERT_TRUE(t->Subscribe(other));

  // Goes out before the marker, so it must be the one message the drain returns. The marker itself
  // travels on the command topic, which stays subscribed throughout the test.
  ASSERT_TRUE(peer_.Publish(other, Json(Command("1"))));
  std::vector<message::Message> got = DrainUntilMarker(*ch, kCmdTopic);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, other);

  log::Capture cap;
  ASSERT_TRUE(t->Unsubscribe(other));
  EXPECT_TRUE(cap.Contains(log::Level::kDebug, "<MqttAd> Unsubscribing from topic:" + other));
  // Like subscribing to a blank topic, unsubscribing from an empty one succeeds.
  ASSERT_TRUE(t->Unsubscribe(""));
  ASSERT_TRUE(peer_.Publish(other, Json(Command("2"))));
  EXPECT_TRUE(DrainUntilMarker(*ch, kCmdTopic).empty());
  t->Stop();
}

TEST_F(TransportTest, PublishFillsSourceAndPayloadTypeAndEncodes) {
  // The peer listens to everything before the first publication, since a message sent earlier
  // would not reach it and the count of four below would fail.
  ASSERT_TRUE(peer_.Subscribe("#"));
  auto t = Connected();
  t->SetDefaultSource("vizuzado");

  address::Address addr{.msg_type = "evt",
                        .resource_type = "app",
                        .resource_name = "vizuzado",
                        .resource_address = "1"};
  message::VexaMessage no_source = Command("a");
  // Publish writes into its arguments: the missing payload type becomes "j1" in addr, and the
  // default source is stored in the message. The later comparison with Json(no_source) works
  // because of that, as the local message now equals the one sent.
  ASSERT_TRUE(t->Publish(addr, no_source));
  EXPECT_EQ(addr.payload_type, "j1");
  EXPECT_EQ(no_source.source, "vizuzado");

  address::Address packed_addr = addr;
  packed_addr.payload_type = "j1c1";
  message::VexaMessage own_source = Command("b");
  // A source that is already set wins over the default.
  own_source.source = "someone";
  ASSERT_TRUE(t->Publish(packed_addr, own_source));

  message::VexaMessage to_topic = Command("c");
  ASSERT_TRUE(t->PublishToTopic("pt:j1c1/mt:rsp/rt:app/rn:x/ad:1", to_topic));
  message::VexaMessage unparsed = Command("d");
  // This text does not parse as an address, so no payload type can be read from it. It is still
  // published, under the topic as given and as plain JSON.
  ASSERT_TRUE(t->PublishToTopic("plain/topic:a:b", unparsed));

  std::vector<ReceivedMessage> got = peer_.WaitForMessages(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (ReceivedMessage{"pt:j1/mt:evt/rt:app/rn:vizuzado/ad:1", Json(no_source)}));
  EXPECT_THAT(Json(no_source), HasSubstr(R"("src":"vizuzado")"));
  EXPECT_EQ(got[1].topic, "pt:j1c1/mt:evt/rt:app/rn:vizuzado/ad:1");
  // If decompression fails, value_or turns the error into an empty string, which differs from the
  // JSON, so the check fails instead of the test aborting.
  EXPECT_EQ(NewMsgCompressor()->DecompressBinMsg(got[1].payload).value_or(""), Json(own_source));
  EXPECT_THAT(Json(own_source), HasSubstr(R"("src":"someone")"));
  EXPECT_EQ(got[2].topic, "pt:j1c1/mt:rsp/rt:app/rn:x/ad:1");
  EXPECT_EQ(NewMsgCompressor()->DecompressBinMsg(got[2].payload).value_or(""), Json(to_topic));
  EXPECT_EQ(got[3], (ReceivedMessage{"plain/topic:a:b", Json(unparsed)}));
  t->Stop();
}

TEST_F(TransportTest, WildcardTopicsAreRefusedAndTheConnectionSurvives) {
  ASSERT_TRUE(peer_.Subscribe("#"));
  auto t = Connected();
  log::Capture cap;

  // MQTT forbids wildcards in the topic of a publication, and a broker may drop a client that
  // sends one. The transport therefore has to refuse before anything is sent, whether the topic
  // comes from an address or as text.
  address::Address wildcard{
      .msg_type = "+", .resource_type = "app", .resource_name = "x", .resource_address = "1"};
  message::VexaMessage msg = Command("x");
  Status s = t->Publish(wildcard, msg);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrWildcardTopic));
  EXPECT_EQ(s.error().message(),
            "cannot publish to \"pt:j1/+/rt:app/rn:x/ad:1\": topic contains an MQTT wildcard");
  for (std::string_view topic : {"pt:j1/mt:evt/rt:app/rn:x/#", "a+b", "#"}) {
    s = t->PublishToTopic(topic, msg);
    ASSERT_FALSE(s) << topic;
    EXPECT_TRUE(Is(s.error(), kErrWildcardTopic)) << topic;
  }
  address::Address unknown{.resource_type = "nothing"};  // renders as the empty topic
  EXPECT_FALSE(t->Publish(unknown, msg));

  // Still connected: the next publication arrives and nothing was lost.
  message::VexaMessage ok = Command("ok");
  ASSERT_TRUE(t->PublishToTopic(kCmdTopic, ok));
  // The peer is subscribed to "#", so a refused publication that had gone out after all would
  // stand before this message and break the one-element match.
  EXPECT_THAT(peer_.WaitForMessages(1), ElementsAre(ReceivedMessage{kCmdTopic, Json(ok)}));
  EXPECT_FALSE(
      cap.Contains(log::Level::kError,
                   "<MqttAd> Connection lost with MQTT broker . Error : The connection was lost."));
  t->Stop();
}

TEST_F(TransportTest, UndecodableMessagesAreDroppedWithTheirLogLines) {
  auto t = Connected();
  ASSERT_TRUE(t->Subscribe("#"));
  auto a = std::make_shared<MessageCh>(10);
  auto b = std::make_shared<MessageCh>(10);
  t->RegisterChannel("a", a);
  t->RegisterChannel("b", b);

  struct Case {
    std::string topic;
    std::string payload;
    // Logged at error level, in this order; each line starts with its text (the JSON reader
    // names its own error after the colon).
    std::vector<std::string> errors;
  };
  // One byte over the limit: 16777217 equal bytes, which gzip shrinks to a small payload. The size
  // check is thus met during decompression, not by the length of what arrives.
  const std::string bomb = Gzip(std::string(kMaxDecompressedSize + 1, 'x'));
  // The first topic has one colon too many in "mt:cmd:x". The second payload has a number where
  // props is rejected for it. The body that is not gzip logs two errors, one from decompression
  // and one from payload processing, while the oversized one logs just the second kind.
  const std::vector<Case> cases = {
      {"pt:j1/mt:cmd:x/rt:app/rn:vizuzado/ad:1",
       Json(Command("x")),
       {"<MqttAd> Error processing address :Incorrectly formatted address"}},
      {kCmdTopic,
       R"({"type":"t","val_t":"string","val":"v","props":{"n":1}})",
       {"<MqttAd> Error processing payload :"}},
      {"pt:j1c1/mt:cmd/rt:app/rn:vizuzado/ad:1",
       "not gzip",
       {"Decompression error 1 .Err:gzip: invalid header",
        "<MqttAd> Error processing payload :gzip: invalid header"}},
      {"pt:j1c1/mt:cmd/rt:app/rn:vizuzado/ad:1",
       bomb,
       {"<MqttAd> Error processing payload :gzip: decompressed payload exceeds 16777216 bytes"}},
  };
  for (const Case& c : cases) {
    log::Capture cap;
    ASSERT_TRUE(peer_.Publish(c.topic, c.payload));
    // Waiting for the marker does two jobs: it shows that delivery goes on after the bad message,
    // and that the error lines for that message have been logged before they are counted.
    EXPECT_TRUE(DrainUntilMarker(*a, kCmdTopic).empty()) << c.topic;
    std::vector<std::string> errors;
    for (const log::Entry& e : cap.Entries()) {
      if (e.level == log::Level::kError) errors.push_back(e.message);
    }
    ASSERT_EQ(errors.size(), c.errors.size()) << c.topic;
    for (size_t i = 0; i < errors.size(); ++i) {
      EXPECT_THAT(errors[i], ::testing::StartsWith(c.errors[i])) << c.topic;
    }
  }
  // The props case logged the payload itself at trace level before the error.
  log::Capture cap;
  ASSERT_TRUE(peer_.Publish(kCmdTopic, R"({"props":{"n":1}})"));
  DrainUntilMarker(*a, kCmdTopic);
  EXPECT_TRUE(cap.Contains(log::Level::kTrace, R"({"props":{"n":1}})"));

  // A message without "val_t" is still a message: both queues get it.
  ASSERT_TRUE(peer_.Publish(kCmdTopic, R"({"type":"evt.x","serv":"s"})"));
  // Queue b has not been read until now. It holds five markers from the drains of a, then the
  // "evt.x" message, then the marker of a's last drain: seven of its ten places, with its own
  // marker as the eighth. Hence the search with any_of instead of a check on position.
  for (MessageCh* ch : {a.get(), b.get()}) {
    std::vector<message::Message> before = DrainUntilMarker(*ch, kCmdTopic);
    EXPECT_TRUE(std::ranges::any_of(
        before, [](const message::Message& m) { return m.payload && m.payload->type == "evt.x"; }));
  }
  t->Stop();
}

TEST_F(TransportTest, AQueueNeverReadDoesNotStarveTheOthers) {
  TransportOptions options;
  options.receive_ch_timeout = 1s;
  auto t = Connected(options);
  ASSERT_TRUE(t->Subscribe(kCmdPattern));
  // The single place is taken by the first message, so the second and third find the queue full.
  // Each may hold up delivery for the 1 s timeout, which is why the reader below is given 30 s per
  // message.
  auto stuck = std::make_shared<MessageCh>(1);
  auto reader = std::make_shared<MessageCh>(10);
  t->RegisterChannel("stuck", stuck);
  t->RegisterChannel("reader", reader);

  log::Capture cap;
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    message::VexaMessage m = Command(std::to_string(i));
    sent.push_back(m.uid);
    ASSERT_TRUE(peer_.Publish(kCmdTopic, Json(m)));
  }
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    std::optional<message::Message> m = Next(*reader, 30s);
    ASSERT_TRUE(m && m->payload);
    got.push_back(m->payload->uid);
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(stuck->size(), 1u);
  EXPECT_TRUE(cap.Contains(log::Level::kInfo, "<MqttAd> Channel is not read for 1"));
  t->Stop();
}

TEST_F(TransportTest, StopDoesNotWaitForAQueueNobodyReads) {
  TransportOptions options;
  // Far longer than the 30 s allowed for Stop below, so a Stop that waited out the delivery
  // timeout would fail the check.
  options.receive_ch_timeout = 600s;
  auto t = Connected(options);
  ASSERT_TRUE(t->Subscribe(kCmdPattern));
  auto stuck = std::make_shared<MessageCh>(0);
  t->RegisterChannel("stuck", stuck);
  log::Capture cap;
  ASSERT_TRUE(peer_.Publish(kCmdTopic, Json(Command("x"))));
  // The trace line shows that the message has reached the transport, so Stop is called with a
  // delivery to the unread queue at hand rather than with nothing to do.
  ASSERT_TRUE(Eventually([&] {
    return cap.Contains(log::Level::kTrace,
                        std::string("<MqttAd> New msg from TOPIC: ") + kCmdTopic);
  }));
  auto stopped = std::async(std::launch::async, [&] { t->Stop(); });
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
}

TEST_F(TransportTest, SubscriptionsAreRestoredInOneRequestAfterTheBrokerRestarts) {
  // The client id is set apart because the broker's log is searched for it further down.
  auto t = Connected({}, "restart-test");
  const std::string other = "pt:j1/mt:evt/rt:discovery";
  ASSERT_TRUE(t->Subscribe(kCmdPattern));
  ASSERT_TRUE(t->Subscribe(other));
  // Subscribed and then removed before the outage, to show that the restore follows the current
  // record and not the history of calls.
  ASSERT_TRUE(t->Subscribe("pt:j1/mt:evt/rt:app/rn:gone/ad:1"));
  ASSERT_TRUE(t->Unsubscribe("pt:j1/mt:evt/rt:app/rn:gone/ad:1"));
  auto ch = std::make_shared<MessageCh>(10);
  t->RegisterChannel("q", ch);

  log::Capture cap;
  EXPECT_TRUE(t->Connected());
  broker_.Kill();
  ASSERT_TRUE(Eventually([&] {
    return cap.Contains(
        log::Level::kError,
        "<MqttAd> Connection lost with MQTT broker . Error : The connection was lost.");
  }));
  EXPECT_FALSE(t->Connected());  // reconnecting
  ASSERT_TRUE(broker_.Start());
  ASSERT_TRUE(Eventually(
      [&] {
        return cap.Contains(log::Level::kInfo,
                            "<MqttAd> Connection established with MQTT broker .");
      },
      30s));
  // The log line may appear slightly before Connected turns true, so this is polled too.
  EXPECT_TRUE(Eventually([&] { return t->Connected(); }));

  // A new client is used because peer_ had its connection to the broker that was killed.
  TestMqttClient peer;
  ASSERT_TRUE(peer.Connect(broker_.port()));
  // Messages flow again on both topics (the restored subscriptions may lag the connection).
  ASSERT_TRUE(Eventually([&] {
    EXPECT_TRUE(peer.Publish(other, Json(Command("again"))));
    return Next(*ch, 200ms).has_value();
  }));
  message::VexaMessage cmd = Command("cmd");
  ASSERT_TRUE(peer.Publish(kCmdTopic, Json(cmd)));
  bool seen = false;
  while (std::optional<message::Message> m = Next(*ch)) {
    if (m->payload && m->payload->uid == cmd.uid) {
      seen = true;
      break;
    }
  }
  EXPECT_TRUE(seen);

  // One SUBSCRIBE from the transport, naming both recorded topics and nothing else. Only the
  // restarted broker's own log counts: the killed one's may still receive its last lines.
  const std::string log = broker_.RunLog();
  size_t count = 0;
  // Counts the occurrences by resuming the search one character after each hit. Two separate
  // requests, one per topic, would give 2 and fail.
  for (size_t at = log.find("Received SUBSCRIBE from restart-test"); at != std::string::npos;
       at = log.find("Received SUBSCRIBE from restart-test", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << log;
  EXPECT_THAT(log, HasSubstr(std::string(kCmdPattern) + " (QoS 1)"));
  EXPECT_THAT(log, HasSubstr(other + " (QoS 1)"));
  EXPECT_THAT(log, Not(HasSubstr("rn:gone")));
  t->Stop();
}

TEST_F(TransportTest, StartAfterStopConnectsAgainWithTheRecordedSubscriptions) {
  auto t = Connected();
  ASSERT_TRUE(t->Subscribe(kCmdPattern));
  auto ch = std::make_shared<MessageCh>(10);
  // Registered once and never again, so the queue has to survive the Stop and Start of all five
  // rounds, just as the recorded subscription does.
  t->RegisterChannel("q", ch);
  // Rounds in quick succession: the restore of one connection may still be on its way when
  // the next is made, and must hold up neither that connection nor its restore.
  for (int round = 0; round < 5; ++round) {
    t->Stop();
    EXPECT_FALSE(t->Connected());
    t->Stop();  // a second Stop is harmless

    ASSERT_TRUE(t->Start());
    ASSERT_TRUE(Eventually([&] {
      EXPECT_TRUE(peer_.Publish(kCmdTopic, Json(Command("again"))));
      return Next(*ch, 200ms).has_value();
    })) << "round "
        << round;
  }
  t->Stop();
}

TEST(TransportStartTest, NineAttemptsWithGrowingPausesAgainstAClosedPort) {
  const int port = vizuzado::testing::FreePort();
  auto env = std::make_shared<ManualEnv>();
  TransportOptions options;
  options.username = "user";
  options.password = "s3cret-password";
  options.env = env;
  auto t = NewMqttTransport(fmt::format("tcp://127.0.0.1:{}", port), "start-test", options);
  log::Capture cap;
  // Nine attempts have eight pauses between them, the nth lasting n squared seconds: 1, 4, 9 and
  // so on to 64, 204 s in total. They pass on the manual clock, not in real time.
  Status s = StartWithPauses(*t, *env, {1, 4, 9, 16, 25, 36, 49, 64});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Connection refused");
  EXPECT_FALSE(t->Connected());

  std::vector<std::string> infos;
  for (const log::Entry& e : cap.Entries()) {
    EXPECT_THAT(e.message, Not(HasSubstr("s3cret")));
    // The password must not leak through structured fields either, so these are searched as well
    // as the message text.
    for (const log::Field& f : e.fields) EXPECT_THAT(f.value, Not(HasSubstr("s3cret")));
    if (e.level == log::Level::kInfo) infos.push_back(e.message);
  }
  // One line for connecting plus one for each of the eight pauses makes nine. The ninth failure is
  // followed by no pause and so adds no retry line; it is reported through the returned status.
  ASSERT_EQ(infos.size(), 9u);
  EXPECT_EQ(infos[0], fmt::format("<MqttAd> Connecting to MQTT broker tcp://127.0.0.1:{}", port));
  EXPECT_EQ(infos[1], "<MqttAd> Connection failed , retrying after 1 sec.... ");
  EXPECT_EQ(infos[8], "<MqttAd> Connection failed , retrying after 64 sec.... ");
}

TEST(TransportStartTest, UnusableServerAddressesFailStart) {
  for (std::string uri : {"ws://127.0.0.1:1883", "tcp://127.0.0.1:notaport", "tcp://:1883"}) {
    auto env = std::make_shared<ManualEnv>();
    TransportOptions options;
    options.env = env;
    auto t = NewMqttTransport(uri, "x", options);
    // The list of pauses is empty: an address that cannot be used is reported without retrying,
    // and with the same error that ParseServerUri gives.
    Status s = StartWithPauses(*t, *env, {});
    ASSERT_FALSE(s) << uri;
    EXPECT_EQ(s.error().message(), ParseServerUri(uri).error().message());
  }
}

// Stop while Start pauses between attempts ends the pause at once; Start gives up with
// kErrStopped, and the transport can be started again.
TEST(TransportStartTest, StopEndsThePauseBetweenAttempts) {
  auto env = std::make_shared<ManualEnv>();
  TransportOptions options;
  options.env = env;
  auto t = NewMqttTransport(fmt::format("tcp://127.0.0.1:{}", vizuzado::testing::FreePort()),
                            "stop-start-test", options);
  for (int run = 0; run < 2; ++run) {
    auto started = std::async(std::launch::async, [&] { return t->Start(); });
    // The first pause lasts 1 s, so a wait for that deadline shows that the first attempt has
    // failed and Start is pausing. The clock is not advanced afterwards, which leaves Stop as the
    // one thing that can end the pause.
    ASSERT_TRUE(env->AwaitWaitingUntil(env->SteadyNow() + 1s)) << "run " << run;
    auto stopped = std::async(std::launch::async, [&] { t->Stop(); });
    if (stopped.wait_for(vizuzado::testing::kSyncWait) != std::future_status::ready) {
      // After the failure is recorded, time is pushed on by an hour at a go until Stop returns.
      // Without this the test would hang, as the future of std::async blocks in its destructor
      // until its task is done.
      ADD_FAILURE() << "Stop did not end the pause";
      while (stopped.wait_for(10ms) != std::future_status::ready) env->Advance(1h);
    }
    Status s = started.get();
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), kErrStopped)) << s.error().message();
    // The count of interrupted waits runs on over both rounds, so 1 is expected in the first and 2
    // in the second.
    EXPECT_TRUE(env->AwaitStoppedWaits(run + 1));
    EXPECT_FALSE(t->Connected());
  }
}

// Before Start, subscribing and publishing report an error instead of blocking, and Stop returns
// normally.
TEST(TransportStartTest, WorksWithoutEverStarting) {
  auto t = NewMqttTransport("tcp://127.0.0.1:1", "x");
  EXPECT_FALSE(t->Subscribe("a/b"));
  message::VexaMessage m = Command("x");
  EXPECT_FALSE(t->PublishToTopic("a/b", m));
  t->Stop();
}

// For a transport that reconnects on `env`: true once it waits out a pause, with its end in
// `next`, or once it is connected (`next` empty); false when neither comes.
bool AwaitPauseOrConnection(ManualEnv& env, MqttTransport& t,
                            std::optional<env::SteadyTime>& next) {
  return Eventually([&] {
    // Assigned on each poll, so a deadline from an earlier call cannot linger when the function
    // returns because of a connection.
    next = env.NextDeadline();
    return next.has_value() || t.Connected();
  });
}

// The broker stops for a while and comes back on its port; every attempt meanwhile meets the
// closed port. However long the outage, up to 10 minutes, the transport is connected again
// within 5 s of the broker's return.
TEST(TransportReconnectTest, ConnectedWithin5SecondsOfTheBrokersReturn) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  auto env = std::make_shared<ManualEnv>();
  TransportOptions options;
  options.env = env;
  auto t = NewMqttTransport(broker.uri(), "reconnect-test", options);
  ASSERT_TRUE(t->Start());
  // One transport goes through the four outages in turn. The limit of 5 s means that the pause
  // still running when the broker returns may have no more than that left, even after 10 minutes
  // of failures.
  for (env::Duration outage :
       {env::Duration(3s), env::Duration(63s), env::Duration(5min), env::Duration(10min)}) {
    SCOPED_TRACE(fmt::format("an outage of {} s",
                             std::chrono::duration_cast<std::chrono::seconds>(outage).count()));
    broker.Stop();
    ASSERT_TRUE(Eventually([&] { return !t->Connected(); }));
    const env::SteadyTime lost = env->SteadyNow();
    std::optional<env::SteadyTime> next;
    while (true) {
      ASSERT_TRUE(AwaitPauseOrConnection(*env, *t, next));
      ASSERT_TRUE(next) << "connected to a stopped broker";
      // Pauses ending within the outage are run to their end, each leading to a failed attempt.
      // For the 3 s outage, a pause ending at 2 s would be stepped over, while one ending at 4 s
      // is left running and the clock moves to exactly 3 s.
      if (*next >= lost + outage) break;
      env->Advance(*next - env->SteadyNow());
    }
    env->Advance(lost + outage - env->SteadyNow());
    ASSERT_TRUE(broker.Start());
    const env::SteadyTime back = env->SteadyNow();
    while (true) {
      ASSERT_TRUE(AwaitPauseOrConnection(*env, *t, next));
      if (!next) break;
      env->Advance(*next - env->SteadyNow());
    }
    // The manual clock moves by Advance alone, so this difference is the sum of the pauses left
    // after the return and does not include the real time that connecting takes.
    EXPECT_LE(env->SteadyNow() - back, 5s);
  }
  t->Stop();
}

// A broker that stays away is tried less and less often, down to once every 10 minutes and
// never less often.
TEST(TransportReconnectTest, PausesGrowToTenMinutesWhileTheBrokerStaysAway) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start());
  auto env = std::make_shared<ManualEnv>();
  TransportOptions options;
  options.env = env;
  auto t = NewMqttTransport(broker.uri(), "away-test", options);
  ASSERT_TRUE(t->Start());
  broker.Stop();
  ASSERT_TRUE(Eventually([&] { return !t->Connected(); }));
  const env::SteadyTime lost = env->SteadyNow();
  std::vector<env::Duration> pauses;
  // Covers at least two hours of manual time, and the last pause may run past that mark.
  while (env->SteadyNow() - lost < 2h) {
    std::optional<env::SteadyTime> next;
    ASSERT_TRUE(AwaitPauseOrConnection(*env, *t, next));
    ASSERT_TRUE(next) << "connected to a stopped broker";
    pauses.push_back(*next - env->SteadyNow());
    env->Advance(pauses.back());
  }
  // The longest pause gives the ceiling, and the last one being equal to it shows that the pauses
  // have settled there instead of touching it once and shrinking again.
  EXPECT_EQ(*std::ranges::max_element(pauses), env::Duration(10min));
  EXPECT_EQ(pauses.back(), env::Duration(10min));
  t->Stop();
}

}  // namespace
}  // namespace vizuzado::mqtt
