#include "framework/hub/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "messaging/mqtt/transport.h"
#include "skyrelay/standin_skyrelay.h"
#include "support/common/temp_dir.h"
#include "support/env/manual_env.h"
#include "support/mosquitto/broker.h"
#include "support/mosquitto/test_client.h"

namespace vizuzado::hub {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vizuzado::testing::ManualEnv;
using vizuzado::testing::MosquittoBroker;
using vizuzado::testing::TempDir;
using vizuzado::testing::TestMqttClient;
using vizuzado::testing::WriteFile;

// ----- LoadInfo -----

TEST(LoadInfoTest, EmptyPathReadsTheHubsDefaultFile) {
  EXPECT_STREQ(kDefaultInfoPath, "/var/lib/kelvane/hub/hub.json");
  // Where the file exists the load could succeed with unknown contents, so the rest is skipped.
  // The path itself is compared first and is therefore checked on every machine.
  if (std::filesystem::exists(kDefaultInfoPath)) GTEST_SKIP() << "this machine has a hub info file";
  auto info = LoadInfo("");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(),
            "info loader: failed to load info file at path /var/lib/kelvane/hub/hub.json: "
            "open /var/lib/kelvane/hub/hub.json: No such file or directory");
}

// One file content and the struct it must give. The name becomes the suffix of the generated
// test's name, so it has to be unique and made of letters, digits or underscores.
struct InfoCase {
  std::string name;
  std::string content;
  Info want;
};

class LoadInfoFileTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(LoadInfoFileTest, ReadsTheFieldsItKnows) {
  TempDir dir;
  WriteFile(dir.path() / "hub.json", GetParam().content);
  auto info = LoadInfo(dir.Path("hub.json"));
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(*info, GetParam().want);
}

// Fields not named in an expected struct keep their defaults, so each case also checks that absent
// keys leave their fields untouched. Unknown keys are ignored whatever their JSON type, and text
// is neither trimmed nor lowercased: "Staging " keeps its capital and its trailing space.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadInfoFileTest,
    ::testing::Values(
        InfoCase{"OnlyHubID", R"({"hub_id":"hub-123"})", Info{.HubID = "hub-123"}},
        InfoCase{"EveryKeyAndExtras",
                 R"({"hub_id":"h","site_id":"s1","site_name":"Home","site_type":"house",)"
                 R"("environment":"beta","cloud_api_root_url":"https://api.example",)"
                 R"("serial":42,"extra":{"nested":[1,2]}})",
                 Info{.HubID = "h",
                      .SiteID = "s1",
                      .SiteName = "Home",
                      .SiteType = "house",
                      .Environment = "beta",
                      .CloudAPIRootURL = "https://api.example"}},
        InfoCase{"OtherEnvironmentKeptAsItIs", R"({"hub_id":"h","environment":"Staging "})",
                 Info{.HubID = "h", .Environment = "Staging "}},
        InfoCase{"NullLeavesEmpty", R"({"hub_id":null,"environment":"prod"})",
                 Info{.Environment = "prod"}},
        InfoCase{"EmptyObject", "{}", Info{}}),
    [](const auto& info) { return info.param.name; });

TEST(LoadInfoTest, ValueThatIsNotTextFailsToUnmarshal) {
  TempDir dir;
  const std::string path = dir.Path("hub.json");
  // hub_id is valid and only site_id is a number, which shows that one field of the wrong type
  // fails the whole load instead of giving a partly filled struct.
  WriteFile(path, R"({"hub_id":"h","site_id":17})");
  auto info = LoadInfo(path);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(), "info loader: failed to unmarshal info file at path " + path +
                                        ": cannot unmarshal number into field hub.Info.site_id "
                                        "of type string");
}

TEST(LoadInfoTest, ContentThatIsNotAnObjectFailsToUnmarshal) {
  TempDir dir;
  const std::string path = dir.Path("hub.json");
  // No bytes at all, an object cut off after its colon, and complete JSON whose top level is an
  // array. Only the shared prefix is compared, so the detail that follows it may differ between
  // them.
  for (const std::string content : {"", "{\"hub_id\":", "[\"hub_id\"]"}) {
    WriteFile(path, content);
    auto info = LoadInfo(path);
    ASSERT_FALSE(info.has_value()) << content;
    EXPECT_THAT(info.error().message(),
                StartsWith("info loader: failed to unmarshal info file at path " + path + ": "));
  }
}

// The error names the step that failed: "open" when nothing is at the path, "read" when the path
// is a directory. Each ends with the system's own text for the failure.
TEST(LoadInfoTest, UnreadableFileFailsToLoad) {
  TempDir dir;
  const std::string missing = dir.Path("absent.json");
  auto info = LoadInfo(missing);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(), "info loader: failed to load info file at path " + missing +
                                        ": open " + missing + ": No such file or directory");

  // A directory opens but cannot be read: a load failure, not an empty file.
  info = LoadInfo(dir.path().string());
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(), "info loader: failed to load info file at path " +
                                        dir.path().string() + ": read " + dir.path().string() +
                                        ": Is a directory");
}

// ----- LoadToken -----

constexpr char kReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:vizuzado/ad:1";

// The default client id is derived from app_name, here "vizuzado" plus "_hub_token_loader", so
// app_name has to be set before setDefaults runs. An empty username and password stay empty.
TEST(TokenLoaderConfigTest, DefaultsFillOnlyWhatIsLeftEmpty) {
  TokenLoaderConfig empty;
  empty.app_name = "vizuzado";
  empty.setDefaults();
  EXPECT_EQ(empty.client_id, "vizuzado_hub_token_loader");
  EXPECT_EQ(empty.username, "");
  EXPECT_EQ(empty.password, "");
  EXPECT_EQ(empty.attempts, 7);
  EXPECT_EQ(empty.pause, std::chrono::seconds(30));
  EXPECT_EQ(empty.reply_timeout_seconds, 5);
  EXPECT_EQ(empty.env, env::Real());

  // Each value set here differs from its default, so a default written over it would show.
  TokenLoaderConfig given;
  given.app_name = "vizuzado";
  given.client_id = "own-id";
  given.attempts = 2;
  given.pause = std::chrono::seconds(3);
  given.reply_timeout_seconds = 1;
  auto manual = std::make_shared<ManualEnv>();
  given.env = manual;
  given.setDefaults();
  EXPECT_EQ(given.client_id, "own-id");
  EXPECT_EQ(given.attempts, 2);
  EXPECT_EQ(given.pause, std::chrono::seconds(3));
  EXPECT_EQ(given.reply_timeout_seconds, 1);
  // Compares pointers, not contents: the very env that was passed in must be kept.
  EXPECT_EQ(given.env, manual);
}

class TokenLoaderTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so none sees another's broker or log. A fatal failure
  // here makes gtest skip the test body.
  void SetUp() override { ASSERT_TRUE(broker_.Start().has_value()); }

  // A function that returns a value can't use ASSERT, so a failed start is recorded with EXPECT
  // and null comes back. Callers have to check for null before they go on.
  std::unique_ptr<standin::Skyrelay> StartSkyrelay(standin::ReplyMode mode,
                                                   std::string token = "tok-123") {
    standin::SkyrelayOptions options;
    options.broker = broker_.uri();
    options.mode = mode;
    options.token = std::move(token);
    auto relay = standin::Skyrelay::Start(options);
    EXPECT_TRUE(relay.has_value()) << relay.error().message();
    return relay ? std::move(*relay) : nullptr;
  }

  // The loader's defaults apart from the broker, the per-attempt wait and the env, on which
  // every pause passes at once.
  TokenLoaderConfig Config() {
    TokenLoaderConfig config;
    config.app_name = "vizuzado";
    config.mqtt_server = broker_.uri();
    // One second instead of the default five: seven unanswered attempts then add up to 7 s of
    // reply waits, not 35 s.
    config.reply_timeout_seconds = 1;
    config.env = env_;
    return config;
  }

  // The pauses waited out so far, in order.
  std::vector<env::Duration> Pauses() { return env_->AdvancedOnWait(); }

  MosquittoBroker broker_;
  // The loader's transport waits for the broker's acknowledgement of its subscription on the
  // same env, for its time limit: that wait ends with the broker's answer, not by the clock.
  std::shared_ptr<ManualEnv> env_ = [] {
    auto env = std::make_shared<ManualEnv>();
    // The argument is the wait length left out of the automatic advancing. If it were advanced
    // like a pause, the subscription could time out before the broker had answered.
    env->AdvanceOnWait(mqtt::TransportOptions{}.ack_timeout);
    return env;
  }();
};

TEST_F(TokenLoaderTest, ReplyGivesTheToken) {
  auto relay = StartSkyrelay(standin::ReplyMode::kToken, "tok-123");
  ASSERT_NE(relay, nullptr);
  // A plain client beside the stand-in keeps the request's bytes as they travel.
  TestMqttClient wire;
  ASSERT_TRUE(wire.Connect(broker_.port()).has_value());
  // Has to come before the load: the broker passes an ordinary message only to clients subscribed
  // at that moment.
  ASSERT_TRUE(wire.Subscribe(standin::kSkyrelayTopic).has_value());
  auto token = NewTokenLoader(Config())->LoadToken();
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token, "tok-123");
  // The first attempt was answered, so no pause was made.
  EXPECT_TRUE(Pauses().empty());

  // The request names the service as its source and asks for the reply on its own topic.
  auto requests = relay->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, "cmd.skyrelay.get_auth_token");
  EXPECT_EQ(requests[0].src, "vizuzado");
  EXPECT_EQ(requests[0].resp_to, kReplyTopic);
  EXPECT_EQ(requests[0].outcome, "answered");

  // Every field of the request, byte for byte apart from its creation time and uid: no tags,
  // no properties, an empty text value, no correlation id, version "1".
  auto raw = wire.WaitForMessages(1);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].topic, "pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1");
  // The match covers the whole payload, so an added key or a changed key order fails it. Group 1
  // is the optional fraction of a second, group 2 the zone and group 3 the uid, which must have
  // the form of a version 4 UUID: the third block starts with 4 and the fourth with 8, 9, a or b.
  const std::regex request_shape(
      R"re(\{"type":"cmd\.skyrelay\.get_auth_token","serv":"skyrelay","val_t":"string",)re"
      R"re("val":"","tags":null,"props":null,"ver":"1","corid":"",)re"
      R"re("resp_to":"pt:j1/mt:rsp/rt:app/rn:vizuzado/ad:1","src":"vizuzado",)re"
      R"re("ctime":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?(Z|[+-]\d\d:\d\d)",)re"
      R"re("uid":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"\})re");
  std::smatch fields;
  ASSERT_TRUE(std::regex_match(raw[0].payload, fields, request_shape)) << raw[0].payload;
  // Ties the bytes seen on the wire to the request the relay recorded.
  EXPECT_EQ(fields[3].str(), requests[0].uid);
  // Its own connection, named after the service.
  EXPECT_THAT(broker_.Log(), HasSubstr(" as vizuzado_hub_token_loader "));
}

// An empty string in a reply of the right type counts as success, so a caller that needs a
// non-empty token has to check for that itself.
TEST_F(TokenLoaderTest, EmptyTokenIsReturnedAsIs) {
  auto relay = StartSkyrelay(standin::ReplyMode::kToken, "");
  ASSERT_NE(relay, nullptr);
  auto token = NewTokenLoader(Config())->LoadToken();
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token, "");
}

TEST_F(TokenLoaderTest, ReplyOfAnotherTypeFails) {
  auto relay = StartSkyrelay(standin::ReplyMode::kWrongType);
  ASSERT_NE(relay, nullptr);
  auto token = NewTokenLoader(Config())->LoadToken();
  ASSERT_FALSE(token.has_value());
  // The text is compared in full, letter for letter, so any change to the loader's wording has to
  // be made here as well.
  EXPECT_EQ(token.error().message(),
            "token loader: wrong message type receiced, expected evt.skyrelay.auth_token_report, "
            "got evt.skyrelay.wrong_report");
}

TEST_F(TokenLoaderTest, ReplyThatIsNotTextFails) {
  // The value in this reply is the number 42. The error quotes the type that was expected and the
  // value that came.
  auto relay = StartSkyrelay(standin::ReplyMode::kNonText);
  ASSERT_NE(relay, nullptr);
  auto token = NewTokenLoader(Config())->LoadToken();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(),
            "token loader: wrong message format: wrong value type. expected string, got 42");
}

TEST_F(TokenLoaderTest, SilenceIsRetriedThenGivenUp) {
  auto relay = StartSkyrelay(standin::ReplyMode::kSilent);
  ASSERT_NE(relay, nullptr);
  // Set up before the load, so that the retry messages logged during it are captured.
  log::Capture cap;
  auto token = NewTokenLoader(Config())->LoadToken();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(),
            "token loader: failed to retrieve hub token: request timed out");

  // Seven attempts with the same request, six pauses of the default 30 s, each announced.
  EXPECT_EQ(Pauses(), std::vector<env::Duration>(6, std::chrono::seconds(30)));
  int retries = 0;
  for (const auto& e : cap.Entries()) {
    if (e.message == "token loader: SkyRelay is not responding, retrying in 30s...") {
      EXPECT_EQ(e.level, log::Level::kError);
      ++retries;
    }
  }
  EXPECT_EQ(retries, 6);
  // The relay receives requests on its own connection, so the last one may be recorded after the
  // loader has given up. Waiting for seven first keeps the exact count below from racing with it.
  ASSERT_TRUE(relay->WaitForRequests(7, std::chrono::seconds(60)));
  auto requests = relay->Requests();
  ASSERT_EQ(requests.size(), 7u);
  for (const auto& r : requests) {
    // Retries resend one request and don't build a new one, so the uid stays the same through all
    // seven.
    EXPECT_EQ(r.uid, requests[0].uid);
    EXPECT_EQ(r.outcome, "ignored");
  }
}

TEST_F(TokenLoaderTest, ReplyToALaterAttemptEndsTheRetries) {
  standin::SkyrelayOptions options;
  options.broker = broker_.uri();
  options.token = "late";
  // Requests 1 and 2 go unanswered and each is followed by a pause; request 3 gets the token. That
  // gives the 3 requests and 2 pauses checked below.
  options.ignore_first = 2;
  auto relay = standin::Skyrelay::Start(options);
  ASSERT_TRUE(relay.has_value());
  auto token = NewTokenLoader(Config())->LoadToken();
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token, "late");
  EXPECT_EQ(Pauses().size(), 2u);
  auto requests = (*relay)->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].uid, requests[0].uid);
  EXPECT_EQ(requests[2].outcome, "answered");
}

TEST_F(TokenLoaderTest, BrokerThatCannotBeReachedFailsToStart) {
  // Taken while the broker still runs, so the config holds a real address at which nothing listens
  // after Stop.
  TokenLoaderConfig config = Config();
  broker_.Stop();
  log::Capture cap;
  auto token = NewTokenLoader(config)->LoadToken();
  ASSERT_FALSE(token.has_value());
  EXPECT_THAT(token.error().message(), StartsWith("token loader: failed to start MQTT: "));
  // The transport's own back-off between its connection attempts is waited out on the same
  // env; the loader makes no pause of its own.
  EXPECT_FALSE(Pauses().empty());
  EXPECT_FALSE(cap.Contains(log::Level::kError,
                            "token loader: SkyRelay is not responding, retrying in 30s..."));
}

}  // namespace
}  // namespace vizuzado::hub
