// The broker configuration and access list shipped for the hub (deploy/mosquitto) on a real
// Mosquitto, with only the paths of the password file and the access list changed, in front of
// the real service: the service logs in under its own name, subscribes to its command and
// discovery topics, gets its token from skyrelay and answers the hub service that the list
// names. Clients without a login are turned away, and a hub service that logs in but is not
// named reaches nothing of the service: its session request opens no session and gets no reply.
// The operator's tool, vizuzadoctl, works there with no flags.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/common/net.h"
#include "support/common/sync.h"
#include "support/common/temp_dir.h"
#include "support/test_paths.h"

namespace vizuzado::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kDiscoveryTopic[] = "pt:j1/mt:cmd/rt:discovery";
constexpr char kServiceEventTopic[] = "pt:j1/mt:evt/rt:app/rn:vizuzado/ad:1";
constexpr char kServiceReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:vizuzado/ad:1";
// A hub service that logs in but that the access list grants nothing of the service's.
constexpr char kUnlisted[] = "lamp";
// The hub service that the shipped list lets command the service.
constexpr char kCommander[] = "hub-console";

std::string PasswordOf(const std::string& user) { return user + "-secret"; }

std::string ReplyTopicOf(const std::string& user) {
  return fmt::format("pt:j1/mt:rsp/rt:app/rn:{}/ad:1", user);
}

// `text` with its one occurrence of `from` replaced by `to`.
std::string ReplacedOnce(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at == std::string::npos) return text;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

class ShippedBrokerAccess : public ServiceFixture {
 protected:
  void AdjustDefaults(nlohmann::ordered_json& defaults) override {
    defaults["mqtt_server_username"] = "vizuzado";
    defaults["mqtt_server_password"] = PasswordOf("vizuzado");
  }

  void SetUp() override {
    ServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    // The anonymous broker of the scene gives way to the shipped one on the same port.
    skyrelay_.reset();
    broker_.reset();

    // Mosquitto reads the password file and the access list as its own user.
    fs::permissions(files_.path(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    const fs::path passwd = files_.path() / "passwd";
    const fs::path acl = files_.path() / "acl";
    bool create = true;
    for (const std::string user : {"vizuzado", "skyrelay", kCommander, kUnlisted}) {
      std::vector<std::string> argv = {"mosquitto_passwd", "-b"};
      if (create) argv.push_back("-c");
      create = false;
      argv.insert(argv.end(), {passwd.string(), user, PasswordOf(user)});
      auto made = Process::Start({.argv = std::move(argv)});
      ASSERT_TRUE(made) << made.error().message();
      ASSERT_EQ((*made)->Wait(seconds(30)), 0) << (*made)->Output();
    }
    WriteFile(acl, ReadFile(testing::paths::kShippedMosquittoAcl));
    for (const fs::path& file : {passwd, acl}) {
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    }
    std::string config = ReadFile(testing::paths::kShippedMosquittoConf);
    ASSERT_THAT(config, HasSubstr("\nlistener 1883 127.0.0.1\n"));
    config = ReplacedOnce(config, "/etc/mosquitto/passwd\n", passwd.string() + "\n");
    config = ReplacedOnce(config, "/etc/mosquitto/acl\n", acl.string() + "\n");
    ASSERT_FALSE(HasFailure());

    auto broker = Broker::StartWithConfig(1883, config);
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = std::move(*broker);
    auto skyrelay = standin::Skyrelay::Start({.broker = broker_->Uri(),
                                              .token = kToken,
                                              .username = "skyrelay",
                                              .password = PasswordOf("skyrelay")});
    ASSERT_TRUE(skyrelay) << skyrelay.error().message();
    skyrelay_ = std::move(*skyrelay);
  }

  TempDir files_;
};

TEST_F(ShippedBrokerAccess, OnlyTheListedHubServiceReachesTheService) {
  // Start needs the service's subscriptions granted and skyrelay's token reply delivered.
  ASSERT_NO_FATAL_FAILURE(StartService());
  const auto token_requests = skyrelay_->Requests();
  ASSERT_EQ(token_requests.size(), 1u);
  EXPECT_EQ(token_requests[0].outcome, "answered");

  // A wrong password or a user the password file does not know: not admitted.
  struct Login {
    const char* name;
    std::string user;
    std::string password;
  };
  for (const Login& login : std::vector<Login>{{"wrong password", kCommander, "guess"},
                                               {"unknown user", "stranger", "stranger-secret"}}) {
    SCOPED_TRACE(login.name);
    TestMqttClient client;
    client.SetCredentials(login.user, login.password);
    Status connected = client.Connect(1883);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message(), "Connection Refused: not authorised.");
  }

  // A client without a login is turned away at once.
  {
    TestMqttClient anonymous;
    Status connected = anonymous.Connect(1883);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message(), "Connection Refused: not authorised.");
  }

  // A hub service that logs in but is not listed asks for a session for the intruder's key, with
  // and without a reply topic, send a discovery request, and try to read the service's events.
  auto intruder_key = MakeKeyPair(keys_.path(), "intruder");
  ASSERT_TRUE(intruder_key) << intruder_key.error().message();
  TestMqttClient unlisted(kUnlisted);
  unlisted.SetCredentials(kUnlisted, PasswordOf(kUnlisted));
  int request = 0;
  for (TestMqttClient* intruder : {&unlisted}) {
    ASSERT_TRUE(intruder->Connect(1883));
    ASSERT_TRUE(intruder->Subscribe(ReplyTopicOf(kUnlisted)));
    ASSERT_TRUE(intruder->Subscribe(kServiceEventTopic));
    const nlohmann::ordered_json session = {{"session_id", "intruder-1"},
                                            {"host", "127.0.0.1"},
                                            {"port", FreePort()},
                                            {"max_duration", 600},
                                            {"user_public_key", intruder_key->public_key},
                                            {"host_key", jump_->HostPublicKey()},
                                            {"verbose", false}};
    // The service acts on commands on its whole topic, its token reply topic included.
    for (const char* topic : {kCommandTopic, kServiceReplyTopic}) {
      for (const std::string& resp_to : {ReplyTopicOf(kUnlisted), std::string()}) {
        EXPECT_TRUE(intruder->Publish(
            topic,
            Peer::Request("cmd.session.initiate", fmt::format("intruder-request-{}", ++request),
                          session, "object", resp_to)));
      }
    }
    EXPECT_TRUE(intruder->Publish(
        kDiscoveryTopic,
        Peer::Request("cmd.discovery.request", fmt::format("intruder-request-{}", ++request),
                      nullptr, "null", ReplyTopicOf(kUnlisted))));
  }

  // The listed one opens a session, gets the answers on its reply topic and, for a request
  // without one, on the service's event topic.
  Peer console(kCommander, ReplyTopicOf(kCommander));
  console.client().SetCredentials(kCommander, PasswordOf(kCommander));
  ASSERT_NO_FATAL_FAILURE(console.Connect());
  auto support_key = MakeKeyPair(keys_.path(), "support");
  ASSERT_TRUE(support_key) << support_key.error().message();
  const int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(console.Open("console-1", port, support_key->public_key,
                                       jump_->HostPublicKey(), hub_key_line_));
  ExpectLoginWorks(support_key->private_key, port, SupportKnownHosts({port}));

  console.client().ClearMessages();
  ASSERT_TRUE(console.client().Publish(
      kDiscoveryTopic, Peer::Request("cmd.discovery.request", "console-discovery", nullptr, "null",
                                     console.reply_topic())));
  auto discovery = console.client().WaitForMessages(1, seconds(60));
  ASSERT_EQ(discovery.size(), 1u);
  EXPECT_EQ(discovery[0].topic, console.reply_topic());
  EXPECT_THAT(discovery[0].payload, HasSubstr("\"type\":\"evt.discovery.report\""));

  ASSERT_TRUE(console.client().Subscribe(kServiceEventTopic));
  console.client().ClearMessages();
  ASSERT_TRUE(console.client().Publish(
      kCommandTopic,
      Peer::Request("cmd.log.get_level", "console-no-reply-topic", nullptr, "null", "")));
  // The audit reports of the session opened above go to the event topic too, and may still be
  // on their way: the answer is the message that names the request.
  std::vector<vizuzado::testing::ReceivedMessage> event;
  for (size_t n = 1; n <= 32; ++n) {
    auto got = console.client().WaitForMessages(n, seconds(60));
    if (got.size() < n) break;
    if (got[n - 1].payload.find("\"corid\":\"console-no-reply-topic\"") != std::string::npos) {
      event.push_back(got[n - 1]);
      break;
    }
  }
  ASSERT_EQ(event.size(), 1u);
  EXPECT_EQ(event[0].topic, kServiceEventTopic);

  // The unlisted service's requests never reached the service: nothing of them in its log,
  // its session was never initiated, its key is not authorised, and it got nothing back.
  EXPECT_THAT(AllOutput(), ::testing::Not(HasSubstr("intruder")));
  Peer::ExpectStatus(console.Send("cmd.session.start", {{"session_id", "intruder-1"}}),
                     "intruder-1", "errored");
  EXPECT_EQ(ReadFile(kAuthorizedKeys), KeyLine(support_key->public_key));
  EXPECT_THAT(unlisted.Messages(), IsEmpty());
}

struct CtlRun {
  int status = -1;
  std::string output;  // standard output and error together
};

// The real vizuzadoctl with `args` and nothing else: it reads the service's configuration from
// the hub's own places.
CtlRun Ctl(std::vector<std::string> args) {
  args.insert(args.begin(), testing::paths::kCtl);
  auto ctl = Process::Start({.argv = std::move(args)});
  if (!ctl) return {-1, ctl.error().message()};
  auto status = (*ctl)->Wait(seconds(60));
  return {status.value_or(-1), (*ctl)->Output()};
}

// The operator's tool on a hub installed as shipped: with no flags it logs in as the service,
// and every command is answered. A hub service the list does not name, given its own login,
// can neither command the service through the tool nor stop a session.
TEST_F(ShippedBrokerAccess, TheOperatorsToolWorksWithNoFlags) {
  workdir_override_ = kStateDir;  // the service's working directory as installed
  ASSERT_NO_FATAL_FAILURE(StartService());
  Peer console(kCommander, ReplyTopicOf(kCommander));
  console.client().SetCredentials(kCommander, PasswordOf(kCommander));
  ASSERT_NO_FATAL_FAILURE(console.Connect());
  auto support_key = MakeKeyPair(keys_.path(), "support");
  ASSERT_TRUE(support_key) << support_key.error().message();
  const int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(console.Open("console-ctl", port, support_key->public_key,
                                       jump_->HostPublicKey(), hub_key_line_));

  // Another hub service with its own login, through the tool: refused by the broker (it may
  // not read the tool's reply topics) or unanswered (it may not command); the session stays
  // open (the first step below lists it).
  const fs::path lamp_password = files_.path() / "lamp-password";
  WriteFile(lamp_password, PasswordOf(kUnlisted) + "\n");
  CtlRun posing = Ctl({"--user", kUnlisted, "--password-file", lamp_password.string(), "--timeout",
                       "2s", "stop", "console-ctl"});
  EXPECT_THAT(posing.status, ::testing::AnyOf(3, 4)) << posing.output;

  struct Step {
    std::vector<std::string> args;
    std::string output;  // a part of it
  };
  const Step steps[] = {
      {{"sessions"}, "console-ctl  opened"},
      {{"get", "tunnel_url_beta"}, ""},
      {{"set", "tunnel_url_beta", "beta.example:8443"}, "beta.example:8443\n"},
      {{"get", "tunnel_url_beta"}, "beta.example:8443\n"},
      {{"log-level", "info"}, "info\n"},
      {{"log-level"}, "info\n"},
      {{"stop", "console-ctl"}, "session console-ctl stopped\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0]);
    CtlRun run = Ctl(step.args);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr(step.output));
  }
  // The service's login may now write its own command topic: a reply sent there (a listed
  // service's "resp_to" can name it) comes back to the service as an event, which it does not
  // act on, so nothing echoes.
  ASSERT_TRUE(console.client().Publish(
      kCommandTopic,
      Peer::Request("cmd.log.get_level", "console-echo", nullptr, "null", kCommandTopic)));
  EXPECT_EQ(Ctl({"log-level"}).output, "info\n");
  EXPECT_THAT(AllOutput(), ::testing::Not(HasSubstr("handler failed")));
  CtlRun again = Ctl({"stop", "console-ctl"});
  EXPECT_EQ(again.status, 1) << again.output;
  EXPECT_THAT(again.output, HasSubstr("session console-ctl is not open"));
}

}  // namespace
}  // namespace vizuzado::testing
