// The logins through the private daemon in the real service's audit trail: a client speaking
// the login wrapper's protocol on the service's login socket learns the session whose key it
// names, and its login and logout reach the audit log and the service's event topic.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "internal/login/protocol.h"
#include "internal/login/wrapper_client.h"
#include "support/common/net.h"
#include "support/openssh/openssh.h"

namespace vizuzado::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The prefix matches both session.login and session.logout, so one list holds both kinds in the
// log's order and the test can check entries by index.
std::vector<nlohmann::json> LoginEntries() {
  return AuditEntries([](std::string_view event) { return event.starts_with("session.log"); });
}

class LoginTrail : public ServiceFixture {};

// Two clients overlap: `known` names the key of an open session and ends with a Logout, `unknown`
// names another key and just hangs up. The entries are checked by position, so the order of sends,
// replies and the close below decides which index each one gets.
TEST_F(LoginTrail, ALoginNamesItsSessionAndReachesTheTrail) {
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));
  ASSERT_NO_FATAL_FAILURE(StartService());
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Connect());
  // The listener must subscribe before the first login: MQTT gives a late subscriber no earlier
  // message unless it was retained, and the final count would fall short of four.
  TestMqttClient events("e2e-login-listener");
  ASSERT_TRUE(events.Connect(broker_->port()));
  ASSERT_TRUE(events.Subscribe(kEventTopic));

  auto support = MakeKeyPair(keys_.path(), "support");
  ASSERT_TRUE(support) << support.error().message();
  // The session is opened with this key and the login carries its fingerprint; the client sends no
  // session id, so the fingerprint is what leads to "login-1".
  const std::string fingerprint = openssh::KeygenFingerprint(keys_.path(), support->public_key);
  ASSERT_NO_FATAL_FAILURE(
      peer.Open("login-1", FreePort(), support->public_key, jump_->HostPublicKey(), hub_key_line_));

  // The product's socket, the service's alone.
  const fs::path socket = login::kDefaultSocketPath;
  ASSERT_TRUE(fs::is_socket(socket));
  // The mask keeps the setuid, setgid and sticky bits as well, so equality means exactly mode 0600
  // here and 0700 for the directory.
  EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(socket.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  Client known(socket);
  ASSERT_TRUE(
      known.Send(login::Encode(login::Login{.key_fingerprint = fingerprint,
                                            .login = login::LoginKind::kCommand,
                                            .command = "uptime",
                                            .recording = "20261217T100000Z-4242-abcdef.cast",
                                            .sshd_pid = 4242})));
  // Reading this reply before the second client sends keeps the first login at index 0.
  EXPECT_EQ(known.ReadLine(), R"({"session_id":"login-1"})");
  Client unknown(socket);
  ASSERT_TRUE(unknown.Send(login::Encode(
      login::Login{.key_fingerprint = "SHA256:rkHEYcUdR6eio3FtD1dIPeE13VHIBBxLZz4h9D3e48M",
                   .login = login::LoginKind::kShell,
                   .recording_error = "disk full",
                   .sshd_pid = 4343})));
  // A key without a session gets an empty id as its answer, and its login is still expected in the
  // trail as entries[1].
  EXPECT_EQ(unknown.ReadLine(), R"({"session_id":""})");
  // The fields set here name neither session nor key; entries[2] must still say "login-1", which
  // ties the logout to the login sent earlier on this connection.
  ASSERT_TRUE(known.Send(login::Encode(login::Logout{.duration = 1.5,
                                                     .exit_status = 0,
                                                     .bytes_in = 6,
                                                     .bytes_out = 60,
                                                     .recording_size = 200,
                                                     .recording_sha256 = std::string(64, '0'),
                                                     .truncated = false})));
  // The acknowledgement has to arrive before `unknown` closes, or the two logout entries could
  // change places.
  EXPECT_EQ(known.ReadLine(), R"({"ok":true})");
  unknown.Close();

  // The wait ends at four or more and the exact check follows, so a fifth entry already written
  // fails the test. It also guards the indexing up to entries[3].
  ASSERT_TRUE(Eventually([] { return LoginEntries().size() >= 4; }, seconds(30)))
      << ReadFile(kAuditLog);
  const auto entries = LoginEntries();
  ASSERT_EQ(entries.size(), 4u) << ReadFile(kAuditLog);
  EXPECT_EQ(TextOf(entries[0], "event"), "session.login");
  EXPECT_EQ(TextOf(entries[0], "session_id"), "login-1");
  EXPECT_EQ(TextOf(entries[0], "key_fingerprint"), fingerprint);
  EXPECT_EQ(TextOf(entries[0], "login"), "command");
  EXPECT_EQ(TextOf(entries[0], "command"), "uptime");
  EXPECT_EQ(entries[0]["sshd_pid"], 4242);
  EXPECT_EQ(TextOf(entries[1], "event"), "session.login");
  EXPECT_EQ(TextOf(entries[1], "session_id"), "");
  EXPECT_EQ(TextOf(entries[1], "recording_error"), "disk full");
  EXPECT_EQ(TextOf(entries[2], "event"), "session.logout");
  EXPECT_EQ(TextOf(entries[2], "session_id"), "login-1");
  EXPECT_EQ(entries[2]["duration"], 1.5);
  EXPECT_EQ(entries[2]["recording_size"], 200);
  EXPECT_EQ(TextOf(entries[2], "recording_sha256"), std::string(64, '0'));
  EXPECT_EQ(TextOf(entries[3], "event"), "session.logout");
  // The hang-up sent no data, so this pid can come only from the second client's Login; with an
  // empty session id it is what identifies the entry.
  EXPECT_EQ(entries[3]["sshd_pid"], 4343);
  EXPECT_EQ(TextOf(entries[3], "error"), "the login ended without a report");

  // The same entries on the event topic.
  ASSERT_TRUE(Eventually(
      [&] {
        // Each poll walks the messages afresh, so the count starts again from zero.
        size_t published = 0;
        for (const auto& m : events.Messages()) {
          // With exceptions off, a payload that is not JSON yields a discarded value instead of
          // throwing out of the poll.
          auto msg = nlohmann::json::parse(m.payload, nullptr, false);
          if (TextOf(msg, "type") != "evt.session.audit_report") continue;
          if (TextOf(msg["val"], "event").starts_with("session.log")) ++published;
        }
        return published == 4;
      },
      seconds(30)));
}

}  // namespace
}  // namespace vizuzado::testing
