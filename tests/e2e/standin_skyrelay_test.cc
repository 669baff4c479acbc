// The stand-in skyrelay against a real broker in the sandbox: every reply mode as the token
// loader will meet it, and the program's own output.
#include "skyrelay/standin_skyrelay.h"

#include <gtest/gtest.h>

#include "messaging/message/message.h"
#include "support/sandbox/process.h"
#include "support/sandbox/services.h"
#include "support/test_paths.h"

namespace vizuzado::standin {
namespace {

using std::chrono::seconds;
using testing::Broker;

// The tests put this topic in each request's reply field and also subscribe to it. The program
// test spells it out again inside its expected output line, so the two have to change together.
constexpr char kReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:vizuzado/ad:1";

// The hub service's side of the exchange: asks for the token and collects what comes back.
class Asker {
 public:
  explicit Asker(const std::string& broker)
      : transport_(mqtt::NewMqttTransport(broker, "asker")),
        inbox_(std::make_shared<mqtt::MessageCh>(8)) {}
  // A test body's Asker is destroyed before the fixture's broker_, so the transport stops while
  // the broker still exists. This also runs when Connect failed part way or was never called.
  ~Asker() {
    transport_->UnregisterChannel("asker");
    transport_->Stop();
  }

  Status Connect() {
    if (auto s = transport_->Start(); !s) return s;
    transport_->SetDefaultSource("vizuzado");
    transport_->RegisterChannel("asker", inbox_);
    return transport_->Subscribe(kReplyTopic);
  }

  // Publishes one request (with resp_to unless `no_reply_topic`) and returns it.
  message::VexaMessage Ask(std::string type = kTokenRequestType, bool no_reply_topic = false) {
    auto request =
        message::NewStringMessage(type, "skyrelay", "", std::nullopt, std::nullopt, nullptr);
    if (!no_reply_topic) request.response_to_topic = kReplyTopic;
    // A failed publish is recorded as a test failure but does not stop the test; the caller still
    // gets the request, whose uid it compares with the reply's correlation_id.
    EXPECT_TRUE(transport_->PublishToTopic(kSkyrelayTopic, request));
    return request;
  }

  // Takes the next message from the inbox, or gives nothing once the timeout passes. Tests wait
  // ten seconds for a reply they need and 300 ms to show that none comes.
  std::optional<message::Message> Reply(std::chrono::milliseconds timeout) {
    return inbox_->ReceiveFor(timeout);
  }

 private:
  std::shared_ptr<mqtt::MqttTransport> transport_;
  std::shared_ptr<mqtt::MessageCh> inbox_;
};

// Each test gets its own broker, so no subscription or message carries over between tests. When
// the broker fails to start, the ASSERT in SetUp keeps the test body from running.
class StandinSkyrelay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = Broker::Start();
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = std::move(*broker);
  }
  std::unique_ptr<Broker> broker_;
};

struct ModeCase {
  const char* name;
  SkyrelayOptions options;
  std::string want_type;
  std::string want_value_type;
  message::Value want_value;
};

TEST_F(StandinSkyrelay, AnswersEachModeOnTheReplyTopic) {
  const ModeCase cases[] = {
      {"token", {.token = "t0k3n"}, kTokenReportType, "string", std::string("t0k3n")},
      {"empty", {.token = ""}, kTokenReportType, "string", std::string("")},
      {"wrong type",
       {.token = "t0k3n", .mode = ReplyMode::kWrongType},
       "evt.skyrelay.wrong_report",
       "string",
       std::string("t0k3n")},
      {"non-text", {.mode = ReplyMode::kNonText}, kTokenReportType, "int", int64_t{42}},
  };
  Asker asker(broker_->Uri());
  ASSERT_TRUE(asker.Connect());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto skyrelay = Skyrelay::Start(c.options);
    ASSERT_TRUE(skyrelay) << skyrelay.error().message();
    auto request = asker.Ask();
    auto reply = asker.Reply(seconds(10));
    ASSERT_TRUE(reply && reply->payload);
    EXPECT_EQ(reply->topic, kReplyTopic);
    EXPECT_EQ(reply->payload->type, c.want_type);
    EXPECT_EQ(reply->payload->correlation_id, request.uid);
    EXPECT_EQ(reply->payload->value_type, c.want_value_type);
    EXPECT_EQ(reply->payload->value, c.want_value);
    EXPECT_EQ(reply->payload->source, "skyrelay");
    // The stand-in records a request once its reply is out, so the reply may come first.
    ASSERT_TRUE((*skyrelay)->WaitForRequests(1, seconds(10)));
    auto seen = (*skyrelay)->Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, kTokenRequestType);
    EXPECT_EQ(seen[0].uid, request.uid);
    EXPECT_EQ(seen[0].src, "vizuzado");
    EXPECT_EQ(seen[0].resp_to, kReplyTopic);
    EXPECT_EQ(seen[0].outcome, "answered");
  }
}

TEST_F(StandinSkyrelay, SilentOrNotYetAnsweringLeavesRequestsUnanswered) {
  Asker asker(broker_->Uri());
  ASSERT_TRUE(asker.Connect());
  {
    auto silent = Skyrelay::Start({.mode = ReplyMode::kSilent});
    ASSERT_TRUE(silent) << silent.error().message();
    asker.Ask();
    // Waiting until the request is recorded shows that it arrived, so the missing reply checked
    // below is silence and not a slow delivery.
    ASSERT_TRUE((*silent)->WaitForRequests(1, seconds(10)));
    EXPECT_EQ((*silent)->Requests()[0].outcome, "ignored");
  }
  EXPECT_FALSE(asker.Reply(std::chrono::milliseconds(300)));

  // With ignore_first at 2, requests one and two are recorded as ignored and the third is
  // answered, so the only reply must carry the third request's uid.
  auto late = Skyrelay::Start({.token = "late", .ignore_first = 2});
  ASSERT_TRUE(late) << late.error().message();
  // The same request each time, as the token loader retries it.
  auto request = asker.Ask();
  asker.Ask();
  ASSERT_TRUE((*late)->WaitForRequests(2, seconds(10)));
  EXPECT_FALSE(asker.Reply(std::chrono::milliseconds(300)));
  auto third = asker.Ask();
  auto reply = asker.Reply(seconds(10));
  ASSERT_TRUE(reply && reply->payload);
  EXPECT_EQ(reply->payload->correlation_id, third.uid);
  EXPECT_EQ(reply->payload->GetStringValue(), "late");
  ASSERT_TRUE((*late)->WaitForRequests(3, seconds(10)));
  auto seen = (*late)->Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].outcome, "ignored");
  EXPECT_EQ(seen[1].outcome, "ignored");
  EXPECT_EQ(seen[2].outcome, "answered");
}

TEST_F(StandinSkyrelay, OtherMessagesAreOnlyRecorded) {
  Asker asker(broker_->Uri());
  ASSERT_TRUE(asker.Connect());
  auto skyrelay = Skyrelay::Start({});
  ASSERT_TRUE(skyrelay) << skyrelay.error().message();
  // This request does name a reply topic, so only its type can rule it out; the next one has the
  // right type but no reply topic. Each thus reaches a different outcome.
  asker.Ask("cmd.skyrelay.something_else");
  asker.Ask(kTokenRequestType, /*no_reply_topic=*/true);
  ASSERT_TRUE((*skyrelay)->WaitForRequests(2, seconds(10)));
  auto seen = (*skyrelay)->Requests();
  EXPECT_EQ(seen[0].outcome, "not a token request");
  EXPECT_EQ(seen[1].outcome, "no resp_to");
  EXPECT_FALSE(asker.Reply(std::chrono::milliseconds(300)));
}

TEST_F(StandinSkyrelay, ProgramPrintsEachRequestButNeverTheToken) {
  auto help = testing::Process::Start({.argv = {testing::paths::kStandinSkyrelay, "--help"}});
  ASSERT_TRUE(help);
  EXPECT_EQ((*help)->Wait(seconds(10)), 0);
  EXPECT_NE((*help)->Output().find("Usage: standin-skyrelay"), std::string::npos);

  auto program = testing::Process::Start({.argv = {testing::paths::kStandinSkyrelay, "--broker",
                                                   broker_->Uri(), "--token", "s3cr3t-token"}});
  ASSERT_TRUE(program);
  // Asking only after the ready line keeps the request from being published before the program is
  // listening.
  ASSERT_TRUE((*program)->WaitForOutput(R"({"event":"ready"})", seconds(20)))
      << (*program)->Output();
  Asker asker(broker_->Uri());
  ASSERT_TRUE(asker.Connect());
  auto request = asker.Ask();
  auto reply = asker.Reply(seconds(10));
  ASSERT_TRUE(reply && reply->payload);
  EXPECT_EQ(reply->payload->GetStringValue(), "s3cr3t-token");
  // The whole JSON line is matched as text, with the request's own uid spliced in, so renaming or
  // reordering its fields breaks this test.
  const std::string line =
      R"({"event":"request","type":"cmd.skyrelay.get_auth_token","uid":")" + request.uid +
      R"(","src":"vizuzado","resp_to":"pt:j1/mt:rsp/rt:app/rn:vizuzado/ad:1","outcome":"answered"})";
  ASSERT_TRUE((*program)->WaitForOutput(line, seconds(10))) << (*program)->Output();
  EXPECT_EQ((*program)->Stop(), 0);
  EXPECT_NE((*program)->Output().find(R"({"event":"stopped"})"), std::string::npos);
  // Checked after the program has ended, so its closing output is covered too. Searching for the
  // first part of the token also catches a shortened copy of it.
  EXPECT_EQ((*program)->Output().find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace vizuzado::standin
