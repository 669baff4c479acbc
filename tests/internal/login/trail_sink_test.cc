// The service's whole path of a login: the wrapper's lines over a real socket, the session found
// by the key, and the entries the real audit trail writes.
#include "internal/login/trail_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/login/wrapper_client.h"
#include "support/common/scoped_tz.h"
#include "support/common/sync.h"
#include "support/common/temp_dir.h"
#include "support/env/manual_env.h"

namespace vizuzado::login {
namespace {

using testing::Client;

constexpr char kFingerprint[] = "SHA256:e66cwSPNdiCaSO1EulAjGwu8UVWc+6doMe4XGPBYZ44";
constexpr char kOther[] = "SHA256:rkHEYcUdR6eio3FtD1dIPeE13VHIBBxLZz4h9D3e48M";
constexpr char kBusy[] = "SHA256:busy";
// 2026-12-16T10:20:30.5Z
constexpr std::chrono::milliseconds kAt{1797416430500};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TrailSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trail_ = audit::NewTrail({.path = dir_.Path("audit.log"), .env = env_}, nullptr);
    sink_ = NewTrailSink(
        [](std::string_view fingerprint) -> Result<std::string> {
          if (fingerprint == kBusy) return Fail(Error("session: busy"));
          return std::string(fingerprint == kFingerprint ? "s1" : "");
        },
        [this](const session::Event& e) {
          trail_->Record(e);
          entries_.Increment();
        });
    listener_ = NewListener({.path = dir_.Path("login.sock"), .env = env_}, *sink_);
    ASSERT_TRUE(listener_->Start());
  }

  std::vector<std::string> Entries(int n) {
    EXPECT_TRUE(entries_.AwaitAtLeast(n));
    return Lines(vizuzado::testing::ReadFile(dir_.path() / "audit.log"));
  }

  vizuzado::testing::ScopedTz utc_{"UTC"};
  vizuzado::testing::TempDir dir_;
  std::shared_ptr<vizuzado::testing::ManualEnv> env_ =
      std::make_shared<vizuzado::testing::ManualEnv>(kAt);
  vizuzado::testing::Counter entries_;
  std::unique_ptr<audit::Trail> trail_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(TrailSinkTest, ALoginWithARecordingFromStartToEnd) {
  Client client(dir_.Path("login.sock"));
  ASSERT_TRUE(client.Send(Encode(Login{.key_fingerprint = kFingerprint,
                                       .login = LoginKind::kCommand,
                                       .command = "tar c /etc\x1b[2J",
                                       .recording = "20261216T102030Z-77-0a1b2c.cast",
                                       .sshd_pid = 77})));
  EXPECT_EQ(client.ReadLine(), R"({"session_id":"s1"})");
  ASSERT_TRUE(client.Send(Encode(RecordingRemoved{.recording = "old.cast", .size = 4096})));
  ASSERT_EQ(Entries(2).size(), 2u);
  env_->Advance(std::chrono::seconds(3));
  ASSERT_TRUE(client.Send(Encode(Logout{.duration = 2.75,
                                        .exit_status = 2,
                                        .bytes_in = 10,
                                        .bytes_out = 20,
                                        .recording_size = 300,
                                        .recording_sha256 = std::string(64, 'f'),
                                        .truncated = false})));
  EXPECT_EQ(client.ReadLine(), R"({"ok":true})");
  const std::string who = std::string(R"("session_id":"s1","key_fingerprint":")") + kFingerprint +
                          R"(","login":"command","command":"tar c /etc\u001b[2J",)"
                          R"("recording":"20261216T102030Z-77-0a1b2c.cast","sshd_pid":77)";
  EXPECT_EQ(Entries(3),
            (std::vector<std::string>{
                R"({"time":"2026-12-16T10:20:30.5Z","event":"session.login",)" + who + "}",
                R"({"time":"2026-12-16T10:20:30.5Z","event":"session.recording_removed",)"
                R"("session_id":"s1","recording":"old.cast","size":4096})",
                R"({"time":"2026-12-16T10:20:33.5Z","event":"session.logout",)" + who +
                    R"(,"duration":2.75,"exit_status":2,"bytes_in":10,"bytes_out":20,)"
                    R"("recording_size":300,"recording_sha256":")" +
                    std::string(64, 'f') + R"(","truncated":false})",
            }));
}

TEST_F(TrailSinkTest, ALoginOfNoKnownSessionThatEndsWithoutAReport) {
  Client client(dir_.Path("login.sock"));
  ASSERT_TRUE(client.Send(Encode(Login{.key_fingerprint = kOther,
                                       .login = LoginKind::kSftp,
                                       .recording_error = "sftp logins are not recorded",
                                       .sshd_pid = 5})));
  EXPECT_EQ(client.ReadLine(), R"({"session_id":""})");
  ASSERT_EQ(Entries(1).size(), 1u);
  env_->Advance(std::chrono::milliseconds(61500));
  client.Close();
  const std::string who = std::string(R"("session_id":"","key_fingerprint":")") + kOther +
                          R"(","login":"sftp","recording_error":"sftp logins are not recorded",)"
                          R"("sshd_pid":5)";
  EXPECT_EQ(Entries(2),
            (std::vector<std::string>{
                R"({"time":"2026-12-16T10:20:30.5Z","event":"session.login",)" + who + "}",
                R"({"time":"2026-12-16T10:21:32Z","event":"session.logout",)" + who +
                    R"(,"duration":61.5,"error":"the login ended without a report"})",
            }));
}

TEST_F(TrailSinkTest, ALoginWhoseSessionCannotBeLookedUpIsRecordedWithoutIt) {
  Client client(dir_.Path("login.sock"));
  ASSERT_TRUE(client.Send(Encode(Login{.key_fingerprint = kBusy,
                                       .login = LoginKind::kShell,
                                       .recording = "r.cast",
                                       .sshd_pid = 6})));
  EXPECT_EQ(client.ReadLine(), R"({"session_id":""})");
  EXPECT_EQ(Entries(1), (std::vector<std::string>{
                            R"({"time":"2026-12-16T10:20:30.5Z","event":"session.login",)"
                            R"("session_id":"","key_fingerprint":"SHA256:busy","login":"shell",)"
                            R"("recording":"r.cast","sshd_pid":6,)"
                            R"("error":"the login's session is not known: session: busy"})"}));
}

TEST(LogoutEventTest, TheLogoutsRecordingErrorIsTheLaterWord) {
  const Login login{.key_fingerprint = kFingerprint,
                    .login = LoginKind::kShell,
                    .recording = "r.cast",
                    .sshd_pid = 1};
  Logout report{.duration = 1, .exit_status = 0, .bytes_in = 0, .bytes_out = 0};
  report.recording_error = "write: No space left on device";
  const session::Event e = LogoutEvent(login, "s", Ended{.duration = 1, .report = report});
  EXPECT_EQ(e.login->recording, "r.cast");
  EXPECT_EQ(e.login->recording_error, "write: No space left on device");
  EXPECT_EQ(e.error, "");
}

}  // namespace
}  // namespace vizuzado::login
