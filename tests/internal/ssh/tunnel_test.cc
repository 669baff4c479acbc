// A real reverse tunnel: the proxy's ssh client logs in to a real sshd playing the jump host and
// forwards a port there to a second real sshd, the private daemon the proxy starts itself.
//
// The ssh client reads ~/.ssh of the home directory that /etc/passwd names (not $HOME), so main()
// first moves this process into a private mount namespace where root's home is a throwaway one.
// That needs root (or another right to unshare(CLONE_NEWNS) and mount); without it every test
// here is skipped, with the reason, rather than run against the machine's own home directory.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/log/log.h"
#include "internal/ssh/ssh_proxy.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"
#include "support/openssh/openssh.h"

namespace vizuzado::ssh {
namespace {

namespace openssh = testing::openssh;
using openssh::FieldOf;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string g_isolation_problem;

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!openssh::HomeIsolated()) {
      GTEST_SKIP() << "skipped: a real tunnel test must run as root (it enters a private mount "
                      "namespace with unshare(CLONE_NEWNS) so that ssh cannot touch root's real "
                      "home directory), and that failed: "
                   << g_isolation_problem;
    }
    log::SetLevel(log::Level::kTrace);
    auto privsep = openssh::EnsurePrivsepDir();
    ASSERT_TRUE(privsep) << privsep.error().message();
    std::filesystem::create_directory(dir_.path() / "jump");
    authorized_keys_ = dir_.Path("authorized_keys");
    settings_.sshd_config = dir_.Path("sshd_config");
    settings_.host_key = dir_.Path("host_key");
    settings_.client_key = dir_.Path("id_rsa");
    settings_.known_hosts = dir_.Path("known_hosts");
    settings_.daemon_port = testing::FreePort();
    settings_.jump_port = testing::FreePort();
    // Tests add no users to the machine, and keep the forwarded port on loopback.
    settings_.jump_user = "root";
    settings_.forward_listen_address = "127.0.0.1";
    forward_port_ = testing::FreePort();
    WriteFile(settings_.sshd_config, openssh::SshdConfig({.port = settings_.daemon_port,
                                                          .host_key = settings_.host_key,
                                                          .authorized_keys = authorized_keys_}));
    proxy_ = std::make_unique<sshProxy>(authorized_keys_, settings_);

    const std::string jump_key = dir_.Path("jump/host_key");
    ASSERT_TRUE(openssh::GenerateKey(jump_key, "ed25519"));
    // Handed over as the .pub file holds it (comment, final line break); known_hosts gets
    // only "type base64".
    jump_host_pub_ = ReadFile(jump_key + ".pub");
    jump_host_key_ = openssh::FirstWords(jump_host_pub_, 2);
    jump_authorized_keys_ = dir_.Path("jump/authorized_keys");
    WriteFile(jump_authorized_keys_, "");
    auto jump =
        openssh::Sshd::Start(dir_.path() / "jump", {.port = settings_.jump_port,
                                                    .host_key = jump_key,
                                                    .authorized_keys = jump_authorized_keys_,
                                                    .gateway_ports = true});
    ASSERT_TRUE(jump) << jump.error().message();
    jump_ = std::move(*jump);
  }

  void TearDown() override {
    if (proxy_) {
      EXPECT_TRUE(openssh::StopDaemons(cap_));
      proxy_.reset();
    }
  }

  Result<std::shared_ptr<Proc>> Tunnel(bool verbose = false) {
    return proxy_->StartReverseTunnel({}, {.Host = "127.0.0.1",
                                           .Port = forward_port_,
                                           .HostKey = jump_host_pub_,
                                           .Verbose = verbose});
  }

  // Logs in through the jump host's forwarded port with the user's key and runs a command.
  openssh::RunResult LoginThroughTunnel(const std::string& user_key) {
    return openssh::RunProgram(
        "ssh", {"-F", "/dev/null", "-i", user_key, "-p", std::to_string(forward_port_), "-o",
                "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no", "-o",
                "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10", "root@127.0.0.1", "echo",
                "through-the-tunnel"});
  }

  std::optional<log::Entry> TunnelExit() {
    std::optional<log::Entry> found;
    EXPECT_TRUE(Eventually(
        [&] {
          return (found = cap_.Find(log::Level::kError, "waiting for SSH reverse tunnel"))
              .has_value();
        },
        std::chrono::seconds(20)));
    return found;
  }

  log::Capture cap_;
  TempDir dir_;
  Settings settings_;
  std::string authorized_keys_;
  std::string jump_authorized_keys_;
  std::string jump_host_pub_;
  std::string jump_host_key_;
  int forward_port_ = 0;
  std::unique_ptr<openssh::Sshd> jump_;
  std::unique_ptr<sshProxy> proxy_;
};

TEST_F(TunnelTest, LoginThroughTheTunnelFollowsTheAuthorizedKeys) {
  auto hub_key = proxy_->PublicKey();
  ASSERT_TRUE(hub_key) << hub_key.error().message();
  WriteFile(jump_authorized_keys_, *hub_key);
  const std::string user_key = dir_.Path("user");
  ASSERT_TRUE(openssh::GenerateKey(user_key, "ed25519", 0, "user@example.org"));
  ASSERT_TRUE(proxy_->AuthorizePublicKey(ReadFile(user_key + ".pub")));

  auto proc = Tunnel();
  ASSERT_TRUE(proc) << proc.error().message();
  EXPECT_EQ(ReadFile(settings_.known_hosts),
            "[127.0.0.1]:" + std::to_string(settings_.jump_port) + " " + jump_host_key_ + "\n");
  ASSERT_TRUE(testing::WaitForPort(forward_port_, std::chrono::seconds(20))) << jump_->Log();
  ASSERT_TRUE(testing::WaitForPort(settings_.daemon_port, std::chrono::seconds(10)));

  auto login = LoginThroughTunnel(user_key);
  ASSERT_TRUE(login.status) << login.status.error().message() << "\n" << login.output;
  EXPECT_THAT(login.output, HasSubstr("through-the-tunnel"));

  // The user's session is gone: the key is withdrawn and the same login is refused.
  ASSERT_TRUE(proxy_->SyncAuthorizedKeys({}));
  auto refused = LoginThroughTunnel(user_key);
  ASSERT_FALSE(refused.status);
  EXPECT_THAT(refused.output, HasSubstr("Permission denied"));

  ASSERT_TRUE((*proc)->Kill());
  auto exit = TunnelExit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(FieldOf(*exit, "error"), "signal: killed");
  auto again = (*proc)->Kill();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "process already finished");
  EXPECT_TRUE((*proc)->Valid());
}

TEST_F(TunnelTest, RefusedLoginShowsOnlyAsTheClientsExit) {
  // The jump host does not know the hub's key.
  ASSERT_TRUE(proxy_->PublicKey());
  auto proc = Tunnel(/*verbose=*/true);
  ASSERT_TRUE(proc) << proc.error().message();
  EXPECT_TRUE((*proc)->Valid());
  auto exit = TunnelExit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(FieldOf(*exit, "error"), "exit status 255");
  // The client's own account of it, line by line, with -vvv detail.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : cap_.Entries()) {
      if (e.message == "finishing multi pipe reader" && FieldOf(e, "src") == "ssh client")
        return true;
    }
    return false;
  }));
  bool denied = false, debug = false;
  for (const auto& e : cap_.Entries()) {
    if (FieldOf(e, "src") != "ssh client") continue;
    denied = denied || e.message.find("Permission denied") != std::string::npos;
    debug = debug || e.message.starts_with("debug3: ");
  }
  EXPECT_TRUE(denied);
  EXPECT_TRUE(debug);
  EXPECT_TRUE(Eventually([&] {
    auto killed = (*proc)->Kill();
    return !killed && killed.error().message() == "process already finished";
  }));
}

// The jump host cannot open the session's port (something else listens there): the client ends
// at once instead of staying up with no forward, so the tunnel's end shows.
TEST_F(TunnelTest, PortTakenOnTheJumpHostEndsTheClient) {
  auto hub_key = proxy_->PublicKey();
  ASSERT_TRUE(hub_key) << hub_key.error().message();
  WriteFile(jump_authorized_keys_, *hub_key);

  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(forward_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(taken, 1), 0);

  auto proc = Tunnel();
  ASSERT_TRUE(proc) << proc.error().message();
  auto exit = TunnelExit();
  close(taken);
  ASSERT_TRUE(exit) << jump_->Log();
  EXPECT_EQ(FieldOf(*exit, "error"), "exit status 255");
  // The client's last stderr line may be logged by its reader just after the exit is.
  bool refused = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : cap_.Entries()) {
      refused = refused || (FieldOf(e, "src") == "ssh client" &&
                            e.message.find("remote port forwarding failed") != std::string::npos);
    }
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace vizuzado::ssh

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
  // unshare() moves only the calling thread, so it must run while this is the only one.
  if (!listing) {
    vizuzado::ssh::g_isolation_problem = vizuzado::testing::openssh::IsolateHome();
    if (vizuzado::ssh::g_isolation_problem.empty()) {
      vizuzado::ssh::g_isolation_problem = vizuzado::testing::openssh::PrepareSshdRuntime();
    }
  }
  ::testing::InitGoogleMock(&argc, argv);
  int rc = RUN_ALL_TESTS();
  vizuzado::testing::openssh::UndoIsolatedHome();
  return rc;
}
