// The whole service on its real executable, inside the private sandbox with its product paths
// and ports: a real Mosquitto broker, the stand-in skyrelay and cloud tunnel service, a real sshd
// as the jump host, the shipped private-daemon configuration and the shipped defaults. A support
// person's ssh reaches the hub through the jump host while a session lives, and is refused once
// the session has expired or been stopped; the tunnel of a session left open outlives the
// service.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"

namespace vizuzado::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;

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

  auto reported = [&] {
    std::vector<standin::CallRecord> updates;
    for (const auto& r : cloud_->Records()) {
      if (r.method == kUpdateSessionStatus) updates.push_back(r);
    }
    return updates;
  };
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
  ASSERT_TRUE(Eventually([&] { return !Alive(tunnel) && ReadFile(kAuthorizedKeys).empty(); },
                         seconds(90)))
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

  // A session still open when the service is told to stop keeps its tunnel and the daemon.
  auto late = MakeKeyPair(keys_.path(), "late");
  ASSERT_TRUE(late) << late.error().message();
  const int late_port = FreePort();
  ASSERT_NO_FATAL_FAILURE(
      peer.Open("mqtt-2", late_port, late->public_key, jump_->HostPublicKey(), hub_key_line_));
  ASSERT_TRUE(TunnelsLogged(2));
  const int late_tunnel = TunnelPids()[1];
  const auto daemons = LoggedNumbers(service_->Output(), "SSH daemon pid: [");
  ASSERT_EQ(daemons.size(), 1u);
  ASSERT_TRUE(WaitForPort(late_port, seconds(30))) << jump_->process().Output();

  service_->Signal(SIGTERM);
  auto status = service_->Wait(seconds(60));
  ASSERT_TRUE(status) << "vizuzado did not stop";
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(service_->Output(), HasSubstr("application: stopping the application"));
  EXPECT_THAT(service_->Output(), HasSubstr("application: the application is stopped"));
  EXPECT_TRUE(Alive(late_tunnel));
  EXPECT_TRUE(Alive(daemons[0]));
  EXPECT_EQ(ReadFile(kAuthorizedKeys), KeyLine(late->public_key));
  ExpectLoginWorks(late->private_key, late_port, SupportKnownHosts({late_port}));
}

}  // namespace
}  // namespace vizuzado::testing
