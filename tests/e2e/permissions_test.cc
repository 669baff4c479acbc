// Permissions and secrets of the real service. Under the loosest and the tightest umask its
// private keys are its owner's alone and the private daemon, with StrictModes, still admits a
// session's user; at the most verbose log level, canary values for the cloud token and the
// MQTT password appear in no log line, no message the service publishes and no output.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"

namespace vizuzado::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPasswordCanary[] = "canary-mqtt-password-5c1e9d";

fs::perms Mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

class PermissionsAndSecrets : public ServiceFixture, public ::testing::WithParamInterface<mode_t> {
 protected:
  void AdjustDefaults(nlohmann::ordered_json& defaults) override {
    defaults["log_level"] = "trace";
    defaults["mqtt_server_username"] = "vizuzado";
    defaults["mqtt_server_password"] = kPasswordCanary;
  }
};

TEST_P(PermissionsAndSecrets, KeysOwnerOnlyDaemonAdmitsAndNoSecretIsShown) {
  // Everything the service publishes, seen from the bus.
  TestMqttClient watcher("e2e-watcher");
  ASSERT_TRUE(watcher.Connect(1883));
  ASSERT_TRUE(watcher.Subscribe("#"));

  auto support = MakeKeyPair(keys_.path(), "support");
  ASSERT_TRUE(support) << support.error().message();
  const int cloud_port = FreePort();
  ASSERT_NO_FATAL_FAILURE(
      StartCloud({PendingSession("cloud-umask", cloud_port, support->public_key, 600)}));

  const mode_t saved = umask(GetParam());
  StartService();
  umask(saved);
  if (HasFatalFailure()) return;

  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(Mode(kStateDir / "id_rsa"), owner_only);
  // Written by the cloud session: the daemon's StrictModes refuses group- or world-writable.
  ASSERT_TRUE(cloud_->WaitForRecords(2, seconds(90)));
  ASSERT_TRUE(TunnelsLogged(1));
  EXPECT_EQ(Mode(kStateDir / "host_key"), owner_only);
  for (const fs::path& path :
       {kAuthorizedKeys, kKnownHosts, kStateDir / "id_rsa.pub", kStateDir / "host_key.pub"}) {
    EXPECT_EQ(Mode(path) & (fs::perms::group_write | fs::perms::others_write), fs::perms::none)
        << path;
  }
  const fs::path known_hosts = SupportKnownHosts({cloud_port, kPrivateDaemonPort});
  ASSERT_NO_FATAL_FAILURE(ExpectLoginWorks(support->private_key, cloud_port, known_hosts));

  // Commands over MQTT, a setting saved, an MQTT session: all at trace level.
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Connect());
  for (const char* get : {"cmd.log.get_level", "cmd.config.get_authorized_keys_path",
                          "cmd.config.get_tunnel_url_prod", "cmd.config.get_tunnel_url_beta",
                          "cmd.config.get_verbose_ssh", "cmd.config.get_tunnel_polling_interval",
                          "cmd.config.get_session_cleanup_interval"}) {
    peer.Send(get, nullptr, "null");
  }
  peer.Send("cmd.config.set_verbose_ssh", true, "bool");
  EXPECT_EQ(Mode(workdir() / "config.json"), owner_only);
  const int mqtt_port = FreePort();
  ASSERT_NO_FATAL_FAILURE(peer.Open("mqtt-umask", mqtt_port, support->public_key,
                                    jump_->HostPublicKey(), hub_key_line_));
  ASSERT_NO_FATAL_FAILURE(
      ExpectLoginWorks(support->private_key, mqtt_port, SupportKnownHosts({mqtt_port})));
  Peer::ExpectStatus(peer.Send("cmd.session.stop", {{"session_id", "mqtt-umask"}}), "mqtt-umask",
                     "stopped");

  // The token did its work: the cloud saw it on every call.
  for (const auto& r : cloud_->Records()) EXPECT_TRUE(r.bearer_matched);
  // The text format names the level by its first four letters.
  ASSERT_GT(Occurrences(service_->Output(), "TRAC"), 0u)
      << "no trace lines at all: the canaries prove nothing";
  service_->Stop(seconds(20));
  for (const std::string& canary : {std::string(kToken), std::string(kPasswordCanary)}) {
    SCOPED_TRACE(canary);
    EXPECT_THAT(AllOutput(), Not(HasSubstr(canary)));
    for (const auto& m : watcher.Messages()) {
      // skyrelay hands the token to the service; nothing else on the bus may carry a secret.
      if (TextOf(nlohmann::json::parse(m.payload, nullptr, false), "src") == "skyrelay") continue;
      EXPECT_THAT(m.payload, Not(HasSubstr(canary))) << m.topic;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Umask, PermissionsAndSecrets, ::testing::Values(000, 077),
                         [](const auto& info) { return fmt::format("Umask{:03o}", info.param); });

}  // namespace
}  // namespace vizuzado::testing
