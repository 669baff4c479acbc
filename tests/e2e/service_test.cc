// The whole service on its real executable, inside the private sandbox with its product paths
// and ports: a real Mosquitto broker, the stand-in skyrelay and cloud tunnel service, a real sshd
// as the jump host, the shipped private-daemon configuration and the shipped defaults. A support
// person's ssh reaches the hub through the jump host while a session lives, and is refused once
// the session has expired or been stopped; the tunnel of a session left open outlives the
// service. What start-up wires from the settings and the hub info is seen from outside: the
// broker's view of the client identifier, the cloud address polled, the key pair made before the
// token is asked for.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"
#include "support/mosquitto/access.h"
#include "support/sandbox/sandbox.h"

namespace vizuzado::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kVerboseLine[] =
    "verbose mode is enabled; the ssh command will be executed with the -vvv parameter";

// SIGTERM ends the service with status 0, after the runtime's stop lines in their order.
void ExpectCleanStop(Process& service) {
  service.Signal(SIGTERM);
  auto status = service.Wait(seconds(60));
  ASSERT_TRUE(status) << "vizuzado did not stop";
  EXPECT_EQ(*status, 0);
  const std::string output = service.Output();
  const size_t stopping = output.find("application: stopping the application");
  const size_t stopped = output.find("application: the application is stopped");
  ASSERT_NE(stopping, std::string::npos);
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_LT(stopping, stopped);
}

// The first two arguments of a tunnel's ssh, whose start is logged as soon as the child is made.
std::vector<std::string> SshHead(int pid) {
  std::vector<std::string> argv = StartedCommandLine(pid);
  argv.resize(std::min<size_t>(argv.size(), 2));
  return argv;
}

class Service : public ServiceFixture {};

TEST_F(Service, CloudSessionOpensTheTunnelAndExpires) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto skyrelay_requests = skyrelay_->Requests();
  ASSERT_EQ(skyrelay_requests.size(), 1u);
  EXPECT_EQ(skyrelay_requests[0].src, "vizuzado");
  EXPECT_EQ(skyrelay_requests[0].outcome, "answered");

  // The cloud queues a session once the jump host admits the hub.
  auto support = MakeKeyPair(keys_.path(), "support");
  ASSERT_TRUE(support) << support.error().message();
  const int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartCloud({PendingSession("cloud-1", port, support->public_key, 10)}));

  auto reported = [&] { return CloudCalls(kUpdateSessionStatus); };
  ASSERT_TRUE(Eventually([&] { return !reported().empty(); }, seconds(90)));
  ASSERT_EQ(reported().size(), 1u);
  EXPECT_EQ(reported()[0].session_id, "cloud-1");
  EXPECT_EQ(reported()[0].session_state, sshtunnel::SESSION_STATE_SUCCESS);
  for (const auto& r : cloud_->Records()) {
    SCOPED_TRACE(standin::ToJsonLine(r));
    EXPECT_EQ(r.app_ids, std::vector<std::string>{"core-qvtunnel"});
    EXPECT_EQ(r.authorizations, 1);
    EXPECT_TRUE(r.bearer_matched);
    EXPECT_EQ(r.code, "OK");
    if (r.method == kGetPendingSessions) {
      EXPECT_EQ(r.hub_id, kHubId);
      EXPECT_EQ(r.hub_public_key, hub_key_line_);
    }
  }
  EXPECT_EQ(ReadFile(kAuthorizedKeys), KeyLine(support->public_key));
  EXPECT_EQ(ReadFile(kStateDir / "known_hosts"),
            fmt::format("[127.0.0.1]:2000 {}\n", jump_->HostPublicKey()));
  EXPECT_EQ(fs::status(kStateDir / "host_key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(TunnelsLogged(1));
  const int tunnel = TunnelPids()[0];

  const fs::path known_hosts = SupportKnownHosts({port, kPrivateDaemonPort});
  ASSERT_NO_FATAL_FAILURE(ExpectLoginWorks(support->private_key, port, known_hosts));
  // The shipped daemon configuration: a shell, but no forwarding through the hub, and only
  // the loopback address.
  Login login = SupportLogin(support->private_key, port, known_hosts,
                             {"-W", fmt::format("127.0.0.1:{}", broker_->port())}, "");
  EXPECT_NE(login.status, 0) << login.output;
  EXPECT_THAT(login.output, HasSubstr("administratively prohibited")) << login.output;
  EXPECT_FALSE(Accepts("127.0.0.2", kPrivateDaemonPort));

  // After the maximum duration a clean-up ends the tunnel and withdraws the key.
  ASSERT_TRUE(
      Eventually([&] { return !Alive(tunnel) && ReadFile(kAuthorizedKeys).empty(); }, seconds(90)))
      << "tunnel alive: " << Alive(tunnel) << ", authorized_keys: " << ReadFile(kAuthorizedKeys);
  EXPECT_TRUE(service_->Running());
  ExpectLoginRefused(support->private_key, port, known_hosts);
  EXPECT_EQ(reported().size(), 1u);
}

TEST_F(Service, MqttSessionsAndATunnelThatOutlivesTheService) {
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));
  ASSERT_NO_FATAL_FAILURE(StartService());
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Connect());

  // Initiate, start, log in, stop; the next clean-up withdraws the key.
  auto support = MakeKeyPair(keys_.path(), "support");
  ASSERT_TRUE(support) << support.error().message();
  const int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(
      peer.Open("mqtt-1", port, support->public_key, jump_->HostPublicKey(), hub_key_line_));
  EXPECT_EQ(ReadFile(kAuthorizedKeys), KeyLine(support->public_key));
  ASSERT_TRUE(TunnelsLogged(1));
  const int tunnel = TunnelPids()[0];
  EXPECT_THAT(SshHead(tunnel), ElementsAre("/usr/bin/ssh", "-i"));
  const fs::path known_hosts = SupportKnownHosts({port, kPrivateDaemonPort});
  ASSERT_NO_FATAL_FAILURE(ExpectLoginWorks(support->private_key, port, known_hosts));

  Peer::ExpectStatus(peer.Send("cmd.session.stop", {{"session_id", "mqtt-1"}}), "mqtt-1",
                     "stopped");
  EXPECT_TRUE(Eventually([&] { return !Alive(tunnel); }, seconds(30)));
  ASSERT_TRUE(Eventually([&] { return ReadFile(kAuthorizedKeys).empty(); }, seconds(30)))
      << ReadFile(kAuthorizedKeys);
  // Stopped and cleaned up: the session is gone, so a second stop is refused.
  Peer::ExpectStatus(peer.Send("cmd.session.stop", {{"session_id", "mqtt-1"}}), "mqtt-1",
                     "errored");
  ExpectLoginRefused(support->private_key, port, known_hosts);

  // verbose_ssh switched on over MQTT makes the next tunnel verbose, though its request is not.
  auto verbose = peer.Send("cmd.config.set_verbose_ssh", true, "bool");
  EXPECT_EQ(TextOf(verbose.message, "type"), "evt.config.verbose_ssh_report") << verbose.payload;
  EXPECT_EQ(verbose.message["val"], true) << verbose.payload;
  EXPECT_EQ(Occurrences(service_->Output(), kVerboseLine), 0u);

  // A session opened over MQTT with a short maximum duration: usable until a clean-up after
  // the duration ends its tunnel and withdraws its key.
  auto brief = MakeKeyPair(keys_.path(), "brief");
  ASSERT_TRUE(brief) << brief.error().message();
  const int brief_port = FreePort();
  ASSERT_NO_FATAL_FAILURE(peer.Open("mqtt-brief", brief_port, brief->public_key,
                                    jump_->HostPublicKey(), hub_key_line_, 15));
  EXPECT_EQ(ReadFile(kAuthorizedKeys), KeyLine(brief->public_key));
  ASSERT_TRUE(TunnelsLogged(2));
  const int brief_tunnel = TunnelPids()[1];
  EXPECT_THAT(SshHead(brief_tunnel), ElementsAre("/usr/bin/ssh", "-vvv"));
  EXPECT_EQ(Occurrences(service_->Output(), kVerboseLine), 1u);
  const fs::path brief_known_hosts = SupportKnownHosts({brief_port, kPrivateDaemonPort});
  ASSERT_NO_FATAL_FAILURE(ExpectLoginWorks(brief->private_key, brief_port, brief_known_hosts));
  ASSERT_TRUE(Eventually([&] { return !Alive(brief_tunnel) && ReadFile(kAuthorizedKeys).empty(); },
                         seconds(90)))
      << "tunnel alive: " << Alive(brief_tunnel)
      << ", authorized_keys: " << ReadFile(kAuthorizedKeys);
  ExpectLoginRefused(brief->private_key, brief_port, brief_known_hosts);
  Peer::ExpectStatus(peer.Send("cmd.session.stop", {{"session_id", "mqtt-brief"}}), "mqtt-brief",
                     "errored");

  // A session still open when the service is told to stop keeps its tunnel and the daemon.
  auto late = MakeKeyPair(keys_.path(), "late");
  ASSERT_TRUE(late) << late.error().message();
  const int late_port = FreePort();
  ASSERT_NO_FATAL_FAILURE(
      peer.Open("mqtt-2", late_port, late->public_key, jump_->HostPublicKey(), hub_key_line_));
  ASSERT_TRUE(TunnelsLogged(3));
  const int late_tunnel = TunnelPids()[2];
  const auto daemons = LoggedNumbers(service_->Output(), "SSH daemon pid: [");
  ASSERT_EQ(daemons.size(), 1u);
  ASSERT_TRUE(WaitForPort(late_port, seconds(30))) << jump_->process().Output();

  ASSERT_NO_FATAL_FAILURE(ExpectCleanStop(*service_));
  EXPECT_TRUE(Alive(late_tunnel));
  EXPECT_TRUE(Alive(daemons[0]));
  EXPECT_EQ(ReadFile(kAuthorizedKeys), KeyLine(late->public_key));
  // With the service gone the login wrapper says on standard error that the login is not in
  // the trail; that line reaches us mixed with the remote output, before or after it.
  Login login = SupportLogin(late->private_key, late_port, SupportKnownHosts({late_port}));
  EXPECT_EQ(login.status, 0) << login.output;
  const size_t at = login.output.find(kNotInTrail);
  ASSERT_NE(at, std::string::npos) << login.output;
  std::string remote = login.output;
  remote.erase(at, remote.find('\n', at) + 1 - at);
  EXPECT_THAT(remote, HasSubstr(ExpectedRemoteOutput()));
}

// Start-up on a fresh hub whose settings give an empty MQTT client identifier.
// The hub's broker refuses the service's command topic: the service starts all the same, says
// so, and cloud sessions, its main job, open.
class RefusedCommandTopic : public ServiceFixture {
 protected:
  // On the sandbox's scratch space, which the broker can still read once it has become its own
  // user.
  std::string ExtraBrokerConfig() override {
    const fs::path dir = sandbox::Scratch() / "broker-access";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    // The pattern the service subscribes its commands with.
    auto config = RefuseSubscriptionsConfig(dir, {"pt:j1/+/rt:app/rn:vizuzado/ad:1"});
    EXPECT_TRUE(config) << config.error().message();
    return config ? *config : "";
  }
};

TEST_F(RefusedCommandTopic, TheServiceStartsAndACloudSessionOpens) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::string output = service_->Output();
  const size_t refusal = output.find(
      "application: the broker refused a subscription, the application goes on without it");
  ASSERT_NE(refusal, std::string::npos);
  EXPECT_THAT(output.substr(refusal, output.find('\n', refusal) - refusal),
              HasSubstr("pt:j1/+/rt:app/rn:vizuzado/ad:1"));

  auto support = MakeKeyPair(keys_.path(), "support");
  ASSERT_TRUE(support) << support.error().message();
  const int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartCloud({PendingSession("cloud-1", port, support->public_key, 600)}));
  auto reported = [&] { return CloudCalls(kUpdateSessionStatus); };
  ASSERT_TRUE(Eventually([&] { return !reported().empty(); }, seconds(90)));
  EXPECT_EQ(reported()[0].session_id, "cloud-1");
  EXPECT_EQ(reported()[0].session_state, sshtunnel::SESSION_STATE_SUCCESS);
  ASSERT_TRUE(TunnelsLogged(1));
  ASSERT_NO_FATAL_FAILURE(
      ExpectLoginWorks(support->private_key, port, SupportKnownHosts({port, kPrivateDaemonPort})));
  EXPECT_TRUE(service_->Running());
}

class Wiring : public ServiceFixture {
 protected:
  void AdjustDefaults(nlohmann::ordered_json& defaults) override {
    defaults["mqtt_client_id_prefix"] = "";
  }

  void SetEnvironment(const std::string& environment) {
    hub_info_ = fmt::format(R"({{"hub_id":"{}","site_id":"site-1","environment":"{}"}})", kHubId,
                            environment);
    WriteFile(kHubInfo, hub_info_);
  }
};

TEST_F(Wiring, KeyBeforeTokenClientIdentifierAndCloudAddress) {
  // skyrelay leaves the first token request unanswered: a start that asked for the token before
  // making the key pair would still be waiting for it, with no key on disk.
  auto requests_with_key = std::make_shared<std::atomic<int>>(0);
  skyrelay_.reset();
  auto skyrelay = standin::Skyrelay::Start(
      {.broker = broker_->Uri(), .token = kToken, .ignore_first = 1},
      [requests_with_key](const standin::SeenRequest&) {
        if (fs::exists(kStateDir / "id_rsa") && fs::exists(kStateDir / "id_rsa.pub")) {
          ++*requests_with_key;
        }
      });
  ASSERT_TRUE(skyrelay) << skyrelay.error().message();
  skyrelay_ = std::move(*skyrelay);

  // "Beta" is not "beta": the production address (the stand-in cloud) is polled; the beta
  // address, the shipped one, resolves nowhere.
  SetEnvironment("Beta");
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));
  ASSERT_NO_FATAL_FAILURE(StartService());
  const auto requests = skyrelay_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].outcome, "ignored");
  EXPECT_EQ(requests[1].outcome, "answered");
  EXPECT_EQ(requests_with_key->load(), 2);
  ASSERT_TRUE(Eventually([&] { return !CloudCalls(kGetPendingSessions).empty(); }, seconds(60)));

  // The empty client identifier reaches the broker empty, and the broker names the client.
  const std::string broker_log = broker_->process().Output();
  EXPECT_EQ(Occurrences(broker_log, " as auto-"), 1u) << broker_log;
  EXPECT_THAT(broker_log, Not(HasSubstr(" as vizuzado "))) << broker_log;

  // New addresses are stored at once but polled only from the next start: production now
  // points at nothing, beta at the stand-in cloud.
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Connect());
  for (const auto& [name, value] :
       {std::pair{"tunnel_url_prod", std::string("127.0.0.1:1")},
        std::pair{"tunnel_url_beta", fmt::format("{}:443", kTunnelHost)}}) {
    auto reply = peer.Send(fmt::format("cmd.config.set_{}", name), value, "string");
    EXPECT_EQ(TextOf(reply.message, "type"), fmt::format("evt.config.{}_report", name))
        << reply.payload;
  }
  const size_t polls = CloudCalls(kGetPendingSessions).size();
  EXPECT_TRUE(
      Eventually([&] { return CloudCalls(kGetPendingSessions).size() > polls + 1; }, seconds(60)));

  // "beta" selects the beta address.
  SetEnvironment("beta");
  ASSERT_NO_FATAL_FAILURE(ExpectCleanStop(*service_));
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(Eventually([&] { return !CloudCalls(kGetPendingSessions).empty(); }, seconds(60)));
  EXPECT_EQ(CloudCalls(kGetPendingSessions)[0].hub_id, kHubId);
}

}  // namespace
}  // namespace vizuzado::testing
