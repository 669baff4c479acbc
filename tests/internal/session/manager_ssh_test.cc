// The session manager over the real SSH proxy, a real sshd as the private daemon and a stand-in
// tunnel client that stays up until killed: a thread of the SSH side that cannot start errors
// the session on both roads and leaves nothing running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/log/log.h"
#include "internal/session/fakes.h"
#include "internal/session/manager.h"
#include "support/common/net.h"
#include "support/common/proc.h"
#include "support/common/temp_dir.h"
#include "support/openssh/openssh.h"
#include "support/test_paths.h"

namespace vizuzado::session {
namespace {

namespace openssh = vizuzado::testing::openssh;
using vizuzado::testing::ChildrenOf;
using vizuzado::testing::Eventually;
using vizuzado::testing::TempDir;

const char* const kHelper = vizuzado::testing::paths::kChildHelper;
constexpr char kJumpKey[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

std::string g_runtime_problem;  // why main() could not give sshd its runtime directory

sshtunnel::Session Pending(const std::string& id) {
  sshtunnel::Session s;
  s.set_session_id(id);
  s.set_host("jump.example");
  s.set_port(5000);
  s.set_max_duration(600);
  s.set_user_public_key(std::string(kJumpKey) + " user@example.org");
  s.set_host_key(kJumpKey);
  return s;
}

std::vector<pid_t> Sorted(std::vector<pid_t> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST(ManagerOverSSHTest, ThreadThatCannotStartErrorsTheSessionAndLeavesNothingRunning) {
  if (auto ok = openssh::EnsurePrivsepDir(); !ok) {
    GTEST_SKIP() << "skipped: the private daemon cannot run: " << ok.error().message() << " ("
                 << g_runtime_problem << ")";
  }
  log::SetLevel(log::Level::kTrace);
  log::Capture all;
  TempDir dir;
  auto settings = openssh::ProxySettings(dir.path(), dir.Path("ssh-stays"));
  std::filesystem::create_symlink(kHelper, settings.ssh_program);
  std::string fail_thread;
  settings.before_thread_start = [&](std::string_view name) -> Status {
    if (name == fail_thread) return Fail(Error("pthread_create: Resource temporarily unavailable"));
    return {};
  };
  auto keygen = openssh::GenerateKey(settings.host_key, "rsa");
  ASSERT_TRUE(keygen) << keygen.error().message();
  const std::vector<pid_t> earlier = ChildrenOf(getpid());
  {
    auto poller = std::make_shared<testing::FakePoller>();
    std::shared_ptr<ssh::Proxy> proxy = ssh::NewSSHProxy(dir.Path("authorized_keys"), settings);
    auto m = NewManager(
        proxy, poller, [] { return false; }, "ssh-rsa HUB\n");

    for (const std::string thread : {"ssh children", "sshd launch"}) {
      SCOPED_TRACE(thread);
      fail_thread = thread;
      // From the cloud: reported errored.
      poller->pending = {Pending("cloud-" + thread)};
      poller->reported.clear();
      ASSERT_TRUE(m->PollTunnel());
      ASSERT_EQ(poller->reported.size(), 1u);
      EXPECT_EQ(poller->reported[0].session_state(), sshtunnel::SESSION_STATE_ERRORED);
      // Over MQTT: the start fails with the cause, which the command answers as an error.
      ASSERT_TRUE(m->InitiateSession({"mqtt-" + thread, "jump.example", 5000, 600,
                                      Pending("x").user_public_key(), kJumpKey, false}));
      auto started = m->StartSession({"mqtt-" + thread});
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().message(), "starting the " + thread +
                                               " thread: pthread_create: Resource temporarily "
                                               "unavailable");
      // No client runs or waits to be reaped; only the daemon, once launched, is new.
      std::vector<pid_t> want = earlier;
      for (int pid : openssh::DaemonPids(all)) want.push_back(pid);
      EXPECT_EQ(Sorted(ChildrenOf(getpid())), Sorted(want));
    }

    // The service goes on serving.
    fail_thread.clear();
    poller->pending = {Pending("works")};
    poller->reported.clear();
    ASSERT_TRUE(m->PollTunnel());
    ASSERT_EQ(poller->reported.size(), 1u);
    EXPECT_EQ(poller->reported[0].session_state(), sshtunnel::SESSION_STATE_SUCCESS);
    auto stopped = m->StopSession({"works"});
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->Status, kStatusStopped);
    EXPECT_TRUE(Eventually(
        [&] { return all.Contains(log::Level::kError, "waiting for SSH reverse tunnel"); }));
    EXPECT_EQ(openssh::DaemonPids(all).size(), 1u);
    EXPECT_TRUE(openssh::StopDaemons(all));
  }
}

}  // namespace
}  // namespace vizuzado::session

int main(int argc, char** argv) {
  // As root, sshd needs /run/sshd; where it is missing the test makes it in a private /run of a
  // private mount namespace, entered while this is the only thread.
  vizuzado::session::g_runtime_problem = vizuzado::testing::openssh::PrepareSshdRuntime();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
