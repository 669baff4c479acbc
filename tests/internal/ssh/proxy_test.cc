// The proxy against real files, a real sshd as the private daemon and real ssh-keygen; the ssh
// client is replaced by a helper that prints its arguments (the real tunnel is in tunnel_test).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "internal/ssh/ssh_proxy.h"
#include "support/common/net.h"
#include "support/common/proc.h"
#include "support/common/temp_dir.h"
#include "support/openssh/openssh.h"
#include "support/test_paths.h"

namespace vizuzado::ssh {
namespace {

namespace openssh = testing::openssh;
using openssh::DaemonPids;
using openssh::FieldOf;
using ::testing::ElementsAreArray;
using testing::Eventually;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const char* const kHelper = testing::paths::kChildHelper;

std::string g_runtime_problem;  // why main() could not give sshd its runtime directory
constexpr char kJumpKey[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

unsigned CreatedMode(unsigned mode) {
  mode_t mask = umask(0);
  umask(mask);
  return mode & ~mask;
}

int Count(const log::Capture& cap, std::string_view message) {
  int n = 0;
  for (const auto& e : cap.Entries()) n += e.message == message;
  return n;
}

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One RSA host key for every test that starts with an existing one.
    shared_ = new TempDir();
    auto ok = openssh::GenerateKey(shared_->Path("host_key"), "rsa");
    ASSERT_TRUE(ok) << ok.error().message();
    if (auto ok = openssh::EnsurePrivsepDir(); !ok) privsep_problem_ = ok.error().message();
  }
  static void TearDownTestSuite() { delete shared_; }

  void SetUp() override {
    if (!privsep_problem_.empty()) {
      GTEST_SKIP() << "skipped: the private daemon cannot run: " << privsep_problem_ << " ("
                   << g_runtime_problem << ")";
    }
    log::SetLevel(log::Level::kTrace);
    authorized_keys_ = dir_.Path("authorized_keys");
    settings_ = openssh::ProxySettings(dir_.path(), kHelper);
    settings_.before_thread_start = [this](std::string_view name) -> Status {
      if (name == fail_thread_)
        return Fail(Error("pthread_create: Resource temporarily unavailable"));
      return {};
    };
  }

  void TearDown() override {
    // The service leaves its daemon running; tests must not. Every launch begun is recorded
    // shortly after it has been handed over.
    EXPECT_TRUE(Eventually([&] {
      int launches = 0;
      for (const auto& e : all_.Entries()) {
        launches += e.message.starts_with("starting the SSH daemon with command: ");
      }
      return DaemonPids(all_).size() == static_cast<size_t>(launches);
    }));
    EXPECT_TRUE(openssh::StopDaemons(all_));
    proxy_.reset();
  }

  sshProxy& Proxy() {
    if (!proxy_) proxy_ = std::make_unique<sshProxy>(authorized_keys_, settings_);
    return *proxy_;
  }

  void CopySharedHostKey(unsigned mode) {
    std::filesystem::copy_file(shared_->Path("host_key"), settings_.host_key);
    std::filesystem::copy_file(shared_->Path("host_key.pub"), settings_.host_key + ".pub");
    chmod(settings_.host_key.c_str(), mode);
  }

  std::string NewUserKey(const std::string& name) {
    auto ok = openssh::GenerateKey(dir_.Path(name), "ed25519", 0, name + "@example.org");
    EXPECT_TRUE(ok);
    return ReadFile(dir_.Path(name + ".pub"));
  }

  Result<std::shared_ptr<Proc>> Tunnel(const std::string& host = "jump.example",
                                       const std::string& key = kJumpKey, bool verbose = false,
                                       int port = 5000) {
    return Proxy().StartReverseTunnel(
        {}, {.Host = host, .Port = port, .HostKey = key, .Verbose = verbose});
  }

  // The arguments the stand-in client printed, once it has finished.
  std::vector<std::string> ClientArgs() {
    EXPECT_TRUE(Eventually([&] {
      for (const auto& e : cap_.Entries()) {
        if (e.message == "finishing multi pipe reader" && FieldOf(e, "src") == "ssh client") {
          return true;
        }
      }
      return false;
    }));
    std::vector<std::string> args;
    for (const auto& e : cap_.Entries()) {
      if (FieldOf(e, "src") == "ssh client" && e.message.starts_with("<")) {
        args.push_back(e.message.substr(1, e.message.size() - 2));
      }
    }
    return args;
  }

  static TempDir* shared_;
  inline static std::string privsep_problem_;
  log::Capture all_;  // never cleared: the daemons to stop after each test
  log::Capture cap_;
  TempDir dir_;
  std::string authorized_keys_;
  Settings settings_;
  std::string fail_thread_;  // the child thread whose start fails, by name
  std::unique_ptr<sshProxy> proxy_;
};
TempDir* ProxyTest::shared_ = nullptr;

TEST_F(ProxyTest, AuthorizePublicKeyAppendsTheBareKeyLine) {
  const std::string pub = NewUserKey("user");
  const std::string line = pub.substr(0, pub.find(' ', pub.find(' ') + 1)) + "\n";
  for (const std::string& text :
       {"no-pty,command=\"echo \\\"hi there\\\"\" " + pub, pub, "\n\n  " + pub + "\n\n"}) {
    auto got = Proxy().AuthorizePublicKey(text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, line);
  }
  EXPECT_EQ(ReadFile(authorized_keys_), line + line + line);
  EXPECT_EQ(Mode(authorized_keys_), CreatedMode(0644));
  ASSERT_TRUE(Proxy().SyncAuthorizedKeys({line}));
  EXPECT_EQ(ReadFile(authorized_keys_), line);
}

TEST_F(ProxyTest, InvalidKeyIsRefusedWithTheQuotedTextAndNoFileIsTouched) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "invalid public SSH key: \"\""},
      {"not a key\n", "invalid public SSH key: \"not a key\\n\""},
      {"ssh-rsa \"AAAA\\", "invalid public SSH key: \"ssh-rsa \\\"AAAA\\\\\""},
      {"command=\"x\" ssh-ed25519", "invalid public SSH key: \"command=\\\"x\\\" ssh-ed25519\""},
  };
  for (const auto& c : cases) {
    auto got = Proxy().AuthorizePublicKey(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_TRUE(Is(got.error(), ErrInvalidPublicSSHKey));
  }
  EXPECT_FALSE(std::filesystem::exists(authorized_keys_));
  EXPECT_TRUE(cap_.Entries().empty());
}

TEST_F(ProxyTest, SyncAuthorizedKeysWritesExactlyTheGivenLines) {
  ASSERT_TRUE(Proxy().SyncAuthorizedKeys({}));
  EXPECT_EQ(ReadFile(authorized_keys_), "");
  EXPECT_EQ(Mode(authorized_keys_), CreatedMode(0644));
  WriteFile(authorized_keys_, "ssh-ed25519 OLD\nssh-ed25519 OLDER\n");
  ASSERT_TRUE(Proxy().SyncAuthorizedKeys({"ssh-ed25519 A\n", "ssh-rsa B\n"}));
  EXPECT_EQ(ReadFile(authorized_keys_), "ssh-ed25519 A\nssh-rsa B\n");
  ASSERT_TRUE(Proxy().SyncAuthorizedKeys({}));
  EXPECT_EQ(ReadFile(authorized_keys_), "");
}

// sshd reads the file at every login attempt while clean-ups rewrite it: it must find one whole
// set of keys each time, never an empty or partial file.
TEST_F(ProxyTest, SyncAuthorizedKeysNeverShowsAReaderAPartialFile) {
  const std::vector<std::string> one = {"ssh-ed25519 A\n"};
  const std::vector<std::string> two = {"ssh-ed25519 A\n", "ssh-rsa B\n"};
  ASSERT_TRUE(Proxy().SyncAuthorizedKeys(two));
  std::atomic<bool> done{false};
  std::jthread cleanups([&] {
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(Proxy().SyncAuthorizedKeys(i % 2 ? two : one));
    done = true;
  });
  int torn = 0;
  while (!done) {
    const std::string seen = ReadFile(authorized_keys_);
    if (seen != "ssh-ed25519 A\n" && seen != "ssh-ed25519 A\nssh-rsa B\n") ++torn;
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(Mode(authorized_keys_), CreatedMode(0644));

  // With no room for a second file beside it, the file is still rewritten.
  std::filesystem::create_directories(authorized_keys_ + ".tmp/in-the-way");
  ASSERT_TRUE(Proxy().SyncAuthorizedKeys({"ssh-rsa C\n"}));
  EXPECT_EQ(ReadFile(authorized_keys_), "ssh-rsa C\n");
}

TEST_F(ProxyTest, MissingAuthorizedKeysDirectory) {
  authorized_keys_ = dir_.Path("missing/authorized_keys");
  auto got = Proxy().AuthorizePublicKey(NewUserKey("user"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "could not authorize public SSH key");
  EXPECT_TRUE(Is(got.error(), ErrCouldNotAuthorizePublicSSHKey));
  auto logged = cap_.Find(log::Level::kError, "opening authorized_keys file");
  ASSERT_TRUE(logged);
  EXPECT_EQ(FieldOf(*logged, "error"), "open " + authorized_keys_ + ": No such file or directory");

  auto synced = Proxy().SyncAuthorizedKeys({"ssh-rsa B\n"});
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message(), "open " + authorized_keys_ + ": No such file or directory");
  EXPECT_EQ(Count(cap_, "opening authorized_keys file"), 2);
}

TEST_F(ProxyTest, PublicKeyGeneratesTheClientPairOnceOnAFreshHub) {
  auto got = Proxy().PublicKey();
  ASSERT_TRUE(got) << got.error().message();
  const std::string pub = ReadFile(settings_.client_key + ".pub");
  EXPECT_EQ(*got, pub.substr(0, pub.find(' ', pub.find(' ') + 1)) + "\n");
  EXPECT_TRUE(got->starts_with("ssh-rsa AAAA"));
  EXPECT_EQ(Mode(settings_.client_key), 0600u);
  EXPECT_TRUE(cap_.Contains(log::Level::kDebug, "generating SSH client key pair"));
  EXPECT_TRUE(
      cap_.Contains(log::Level::kDebug,
                    "generating key pair using: ssh-keygen -N  -t rsa -f " + settings_.client_key));
  auto again = Proxy().PublicKey();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
  EXPECT_EQ(Count(cap_, "generating SSH client key pair"), 1);
}

TEST_F(ProxyTest, PublicKeyFailures) {
  // Private half present, public half missing: a read error and no new pair.
  std::filesystem::copy_file(shared_->Path("host_key"), settings_.client_key);
  auto got = Proxy().PublicKey();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "open " + settings_.client_key + ".pub: No such file or directory");
  EXPECT_EQ(Count(cap_, "generating SSH client key pair"), 0);

  WriteFile(settings_.client_key + ".pub", "not a key\n");
  got = Proxy().PublicKey();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "ssh: no key found");

  std::filesystem::remove(settings_.client_key);
  settings_.keygen_program = "vz-no-such-keygen";
  proxy_.reset();
  got = Proxy().PublicKey();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "fork/exec vz-no-such-keygen: No such file or directory");
}

TEST_F(ProxyTest, FreshHubGetsAHostKeyAndADaemonThenTheClientIsLaunched) {
  auto proc = Tunnel();
  ASSERT_TRUE(proc) << proc.error().message();
  EXPECT_TRUE((*proc)->Valid());
  EXPECT_GT((*proc)->Pid(), 0);

  auto missing = cap_.Find(log::Level::kError, "checking for file: " + settings_.host_key);
  ASSERT_TRUE(missing);
  EXPECT_EQ(FieldOf(*missing, "error"),
            "stat " + settings_.host_key + ": No such file or directory");
  EXPECT_TRUE(cap_.Contains(log::Level::kDebug, "generating SSH host key pair"));
  EXPECT_EQ(Mode(settings_.host_key), 0600u);
  EXPECT_TRUE(cap_.Contains(log::Level::kDebug,
                            "starting the SSH daemon with command: "
                            "/usr/sbin/sshd -D -e -f " +
                                settings_.sshd_config));
  // The id is recorded just after the launch outcome has been handed over.
  ASSERT_TRUE(Eventually([&] { return DaemonPids(cap_).size() == 1; }));
  EXPECT_TRUE(testing::WaitForPort(settings_.daemon_port, std::chrono::seconds(10)));

  const std::vector<std::string> want = {
      "-i",
      settings_.client_key,
      "-nNR",
      "0.0.0.0:5000:127.0.0.1:" + std::to_string(settings_.daemon_port),
      "-o",
      "ServerAliveInterval=15",
      "-o",
      "ServerAliveCountMax=3",
      "-o",
      "ExitOnForwardFailure=yes",
      "-o",
      "BatchMode=yes",
      "-o",
      "StrictHostKeyChecking=yes",
      "ssh-tunnel@jump.example",
      "-p 2000",
      "-oUserKnownHostsFile=" + settings_.known_hosts};
  EXPECT_THAT(ClientArgs(), ElementsAreArray(want));
  std::string command = kHelper;
  for (const auto& a : want) command += " " + a;
  EXPECT_TRUE(cap_.Contains(log::Level::kDebug, "starting SSH reverse connection: " + command));
  EXPECT_FALSE(cap_.Contains(log::Level::kInfo,
                             "verbose mode is enabled; the ssh command will be executed with the "
                             "-vvv parameter"));

  // The stand-in client has exited cleanly: nothing logged, and once it is reaped Kill fails.
  EXPECT_TRUE(Eventually([&] {
    auto killed = (*proc)->Kill();
    return !killed && killed.error().message() == "process already finished";
  }));
  EXPECT_FALSE(cap_.Contains(log::Level::kError, "waiting for SSH reverse tunnel"));

  // A second request finds the daemon running and checks nothing else.
  cap_.Clear();
  ASSERT_TRUE(Tunnel("jump.example", kJumpKey, /*verbose=*/true));
  EXPECT_TRUE(cap_.Contains(log::Level::kDebug, "the SSH daemon is already running"));
  EXPECT_FALSE(cap_.Contains(log::Level::kDebug, "checking for SSH host key"));
  EXPECT_TRUE(cap_.Contains(log::Level::kInfo,
                            "verbose mode is enabled; the ssh command will be executed with the "
                            "-vvv parameter"));
  auto args = ClientArgs();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.front(), "-vvv");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()), want);
}

TEST_F(ProxyTest, HostKeyPermissionCases) {
  struct Case {
    std::string name;
    unsigned mode;
    bool drop_public_half;
    bool regenerated;
  } cases[] = {
      {"0600 is kept", 0600, false, false},
      {"0644 is replaced", 0644, false, true},
      {"0644 without its public half is replaced", 0644, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(settings_.host_key);
    std::filesystem::remove(settings_.host_key + ".pub");
    CopySharedHostKey(c.mode);
    if (c.drop_public_half) std::filesystem::remove(settings_.host_key + ".pub");
    const std::string before = ReadFile(settings_.host_key);
    cap_.Clear();
    ASSERT_TRUE(Proxy().checkForSSHHostKey());
    EXPECT_EQ(ReadFile(settings_.host_key) != before, c.regenerated);
    EXPECT_EQ(Mode(settings_.host_key), 0600u);
    EXPECT_EQ(cap_.Contains(log::Level::kDebug, "generating SSH host key pair"), c.regenerated);
    EXPECT_EQ(cap_.Contains(log::Level::kDebug,
                            "SSH host key exists and has the appropriate permissions"),
              !c.regenerated);
    EXPECT_EQ(cap_.Contains(log::Level::kWarning,
                            "host key permissions are not correct. expected 600, got: 420"),
              c.mode == 0644);
    auto deleting = cap_.Find(log::Level::kError, "deleting file...");
    ASSERT_EQ(deleting.has_value(), c.drop_public_half);
    if (deleting) {
      EXPECT_EQ(FieldOf(*deleting, "filename"), settings_.host_key + ".pub");
    }
  }
}

TEST_F(ProxyTest, DaemonKilledFromOutsideIsLaunchedAgain) {
  CopySharedHostKey(0600);
  ASSERT_TRUE(Tunnel());
  ASSERT_TRUE(Eventually([&] { return DaemonPids(cap_).size() == 1; }));
  const int first = DaemonPids(cap_)[0];
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(
      Eventually([&] { return cap_.Contains(log::Level::kError, "running the SSH daemon"); }));
  EXPECT_EQ(FieldOf(*cap_.Find(log::Level::kError, "running the SSH daemon"), "error"),
            "signal: killed");

  ASSERT_TRUE(Tunnel());
  EXPECT_TRUE(
      cap_.Contains(log::Level::kError, "signalling recorded SSHd pid: " + std::to_string(first)));
  ASSERT_TRUE(Eventually([&] { return DaemonPids(cap_).size() == 2; }));
  EXPECT_NE(DaemonPids(cap_)[1], first);
}

TEST_F(ProxyTest, MissingSshKeygenLaunchesNoDaemon) {
  settings_.keygen_program = "vz-no-such-keygen";
  auto proc = Tunnel();
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message(), "fork/exec vz-no-such-keygen: No such file or directory");
  EXPECT_TRUE(DaemonPids(cap_).empty());
  for (const auto& e : cap_.Entries()) {
    EXPECT_FALSE(e.message.starts_with("starting the SSH daemon")) << e.message;
  }
  EXPECT_FALSE(std::filesystem::exists(settings_.known_hosts));
}

TEST_F(ProxyTest, LaunchSlowerThanTheWindowStillRecordsTheDaemon) {
  CopySharedHostKey(0600);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  settings_.launch_window = std::chrono::milliseconds(50);
  settings_.before_daemon_launch = [released] { released.wait(); };
  auto proc = Tunnel();
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message(), "failed to start SSH daemon after 2 seconds");
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return DaemonPids(cap_).size() == 1; }));
  cap_.Clear();
  ASSERT_TRUE(Tunnel());
  EXPECT_TRUE(cap_.Contains(log::Level::kDebug, "the SSH daemon is already running"));
}

TEST_F(ProxyTest, UnsafeJumpHostKeyOrPortIsRefusedBeforeAnythingHappens) {
  struct Case {
    std::string host, key, message;
    int port = 5000;
  } cases[] = {
      {"jump.example\n@cert-authority *", kJumpKey,
       "ssh: jump host \"jump.example\\n@cert-authority *\" holds a control character"},
      {"-oProxyCommand=touch /tmp/x", kJumpKey,
       "ssh: jump host \"-oProxyCommand=touch /tmp/x\" begins with \"-\""},
      {"jump.example", std::string(kJumpKey) + "\n@cert-authority * ssh-rsa AAAA",
       "ssh: jump host key \"" + std::string(kJumpKey) +
           "\\n@cert-authority * ssh-rsa AAAA\" holds a control character"},
      {"*", kJumpKey, "ssh: jump host \"*\" is not a host name or IP address"},
      {"jump.example", "@cert-authority * " + std::string(kJumpKey),
       "ssh: jump host key \"@cert-authority * " + std::string(kJumpKey) +
           "\" is not a key type, one space and a base64 key"},
      {"jump.example", std::string(kJumpKey) + "\r",
       "ssh: jump host key \"" + std::string(kJumpKey) + "\\r\" holds a control character"},
      {"jump.example", "ssh-rsa AAAAB3NzaC1yc2E=",
       "ssh: jump host key \"ssh-rsa AAAAB3NzaC1yc2E=\" is no ssh-rsa key: ssh: invalid key blob: "
       "bad RSA fields"},
      {"jump.example", kJumpKey,
       "ssh: port 70000 to open on the jump host is not between 1 and 65535", 70000},
      {"jump.example", kJumpKey, "ssh: port -1 to open on the jump host is not between 1 and 65535",
       -1},
  };
  for (const auto& c : cases) {
    auto proc = Tunnel(c.host, c.key, false, c.port);
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error().message(), c.message);
  }
  EXPECT_TRUE(cap_.Entries().empty());
  EXPECT_FALSE(std::filesystem::exists(settings_.known_hosts));
}

TEST_F(ProxyTest, HostWithAColonLaunchesNoClient) {
  CopySharedHostKey(0600);
  auto proc = Tunnel("fe80::1");
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message(), "address fe80::1:2000: too many colons in address");
  for (const auto& e : cap_.Entries()) {
    EXPECT_FALSE(e.message.starts_with("starting SSH reverse connection")) << e.message;
  }
  EXPECT_TRUE(cap_.Contains(log::Level::kDebug, "adding new host key"));
  // The refused host is not remembered, so later jump hosts still work.
  ASSERT_TRUE(Proxy().configureKnownHosts("b.example", 2000, "ssh-rsa KB"));
  EXPECT_EQ(ReadFile(settings_.known_hosts), "[b.example]:2000 ssh-rsa KB\n");
}

TEST_F(ProxyTest, KnownHostsFileHoldsOneLinePerHostInTheOrderTheyCame) {
  auto& p = Proxy();
  const std::string& kh = settings_.known_hosts;
  // What an earlier run left, duplicates and all, goes with the first write.
  WriteFile(kh,
            "[earlier.example]:2000 ssh-rsa EARLIER\n[a.example]:2000 ssh-ed25519 KA\n"
            "[a.example]:2000 ssh-ed25519 KA\n");

  ASSERT_TRUE(p.configureKnownHosts("a.example", 2000, "ssh-ed25519 KA"));
  EXPECT_EQ(ReadFile(kh), "[a.example]:2000 ssh-ed25519 KA\n");
  auto adding = cap_.Find(log::Level::kDebug, "adding new host key");
  ASSERT_TRUE(adding);
  EXPECT_EQ(FieldOf(*adding, "host"), "a.example:2000");

  // The same host and key again: nothing written.
  cap_.Clear();
  WriteFile(kh, "untouched\n");
  ASSERT_TRUE(p.configureKnownHosts("a.example", 2000, "ssh-ed25519 KA"));
  EXPECT_EQ(ReadFile(kh), "untouched\n");
  EXPECT_FALSE(cap_.Contains(log::Level::kDebug, "adding new host key"));

  // A second host: the file is written whole, one line per host.
  ASSERT_TRUE(p.configureKnownHosts("b.example", 2000, "ssh-rsa KB"));
  EXPECT_EQ(ReadFile(kh), "[a.example]:2000 ssh-ed25519 KA\n[b.example]:2000 ssh-rsa KB\n");
  ASSERT_TRUE(p.configureKnownHosts("c.example", 2022, "ssh-rsa KC"));
  EXPECT_EQ(ReadFile(kh),
            "[a.example]:2000 ssh-ed25519 KA\n[b.example]:2000 ssh-rsa KB\n"
            "[c.example]:2022 ssh-rsa KC\n");

  // A changed key replaces its host's line; the host counts as the newest now.
  cap_.Clear();
  ASSERT_TRUE(p.configureKnownHosts("a.example", 2000, "ssh-ed25519 KA2"));
  EXPECT_EQ(ReadFile(kh),
            "[b.example]:2000 ssh-rsa KB\n[c.example]:2022 ssh-rsa KC\n"
            "[a.example]:2000 ssh-ed25519 KA2\n");
  auto cut = cap_.Find(log::Level::kDebug, "different host key found, truncating known_hosts file");
  ASSERT_TRUE(cut);
  EXPECT_EQ(FieldOf(*cut, "host"), "a.example:2000");
  EXPECT_FALSE(std::filesystem::exists(kh + ".tmp"));
}

// Jump hosts come and go over months without a restart: the file stays bounded by the newest
// kMaxKnownHosts hosts, and OpenSSH finds every one of them in it.
TEST_F(ProxyTest, KnownHostsKeepsTheNewestHostsOnly) {
  auto& p = Proxy();
  const std::string& kh = settings_.known_hosts;
  constexpr int kHosts = 2000;
  auto host = [](int i) { return fmt::format("127.1.{}.{}", i / 250, i % 250 + 1); };
  auto entry = [&](int i) { return fmt::format("[{}]:2000", host(i)); };
  for (int i = 0; i < kHosts; ++i) {
    ASSERT_TRUE(p.configureKnownHosts(host(i), 2000, kJumpKey)) << i;
  }
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(kh));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  constexpr int kFirstKept = kHosts - static_cast<int>(kMaxKnownHosts);
  std::vector<std::string> want;
  for (int i = kFirstKept; i < kHosts; ++i) want.push_back(entry(i) + " " + kJumpKey);
  ASSERT_EQ(lines().size(), kMaxKnownHosts);
  EXPECT_EQ(lines(), want);

  // What ssh-keygen finds: every kept host, none of the dropped ones.
  auto found = [&](int i) {
    auto r = openssh::RunProgram("ssh-keygen", {"-F", entry(i), "-f", kh});
    return r.status && r.output.find(entry(i) + " " + kJumpKey) != std::string::npos;
  };
  for (int i : {kFirstKept, kFirstKept + 1, kHosts / 2 + 7, kHosts - 2, kHosts - 1}) {
    EXPECT_TRUE(found(i)) << host(i);
  }
  for (int i : {0, 1, kFirstKept / 2, kFirstKept - 1}) EXPECT_FALSE(found(i)) << host(i);

  // The oldest host seen again with its key is not made newer: the next new host drops it.
  ASSERT_TRUE(p.configureKnownHosts(host(kFirstKept), 2000, kJumpKey));
  ASSERT_TRUE(p.configureKnownHosts("127.2.0.1", 2000, kJumpKey));
  ASSERT_EQ(lines().size(), kMaxKnownHosts);
  EXPECT_EQ(lines().front(), want[1]);
  EXPECT_EQ(lines().back(), "[127.2.0.1]:2000 " + std::string(kJumpKey));
  EXPECT_FALSE(found(kFirstKept));
  // A changed key keeps the count and moves its host to the end.
  ASSERT_TRUE(p.configureKnownHosts(host(kFirstKept + 1), 2000, "ssh-rsa CHANGED"));
  ASSERT_EQ(lines().size(), kMaxKnownHosts);
  EXPECT_EQ(lines().front(), want[2]);
  EXPECT_EQ(lines().back(), entry(kFirstKept + 1) + " ssh-rsa CHANGED");
}

TEST_F(ProxyTest, KnownHostsEdgeCases) {
  // Only one host, changed key: exactly one line.
  auto& p = Proxy();
  ASSERT_TRUE(p.configureKnownHosts("[::1]", 2000, "ssh-ed25519 K1"));
  ASSERT_TRUE(p.configureKnownHosts("[::1]", 2000, "ssh-ed25519 K2"));
  EXPECT_EQ(ReadFile(settings_.known_hosts), "[::1]:2000 ssh-ed25519 K2\n");
  EXPECT_EQ(Mode(settings_.known_hosts), CreatedMode(0644));

  // With no room for a second file beside it, the file is still rewritten, in place.
  std::filesystem::create_directories(settings_.known_hosts + ".tmp/in-the-way");
  ASSERT_TRUE(p.configureKnownHosts("b.example", 2000, "ssh-rsa KB"));
  EXPECT_EQ(ReadFile(settings_.known_hosts),
            "[::1]:2000 ssh-ed25519 K2\n[b.example]:2000 ssh-rsa KB\n");
  EXPECT_TRUE(
      cap_.Contains(log::Level::kDebug, "replacing known_hosts file, rewriting it in place"));

  settings_.known_hosts = dir_.Path("missing/known_hosts");
  proxy_.reset();
  auto failed = Proxy().configureKnownHosts("a.example", 2000, "k");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "open " + settings_.known_hosts + ": No such file or directory");
  EXPECT_TRUE(cap_.Contains(log::Level::kError, "opening known_hosts file"));
  // The failed host was not taken as written: once the file can be made, it is.
  std::filesystem::create_directory(dir_.Path("missing"));
  ASSERT_TRUE(Proxy().configureKnownHosts("a.example", 2000, "k"));
  EXPECT_EQ(ReadFile(settings_.known_hosts), "[a.example]:2000 k\n");
}

// A key as a .pub file or ssh-keyscan gives it: known_hosts holds only "type base64", and the
// client is launched with it.
TEST_F(ProxyTest, HostKeyWithCommentAndLineBreakIsWrittenBare) {
  CopySharedHostKey(0600);
  const std::string pub = ReadFile(shared_->Path("host_key.pub"));
  ASSERT_TRUE(pub.ends_with("\n"));
  const std::string bare = openssh::FirstWords(pub, 2);
  ASSERT_NE(pub, bare + "\n");  // it has a comment
  auto proc = Tunnel("jump.example", pub);
  ASSERT_TRUE(proc) << proc.error().message();
  EXPECT_EQ(ReadFile(settings_.known_hosts), "[jump.example]:2000 " + bare + "\n");
  EXPECT_THAT(ClientArgs(), ::testing::Contains("ssh-tunnel@jump.example"));
  // The same key with another comment is the same key: nothing written again.
  cap_.Clear();
  ASSERT_TRUE(Tunnel("jump.example", bare + " someone@else\r\n"));
  EXPECT_FALSE(cap_.Contains(log::Level::kDebug, "adding new host key"));
}

TEST_F(ProxyTest, AStopOnTheTokenKillsTheTunnel) {
  CopySharedHostKey(0600);
  settings_.ssh_program = dir_.Path("ssh-stays");
  std::filesystem::create_symlink(kHelper, settings_.ssh_program);
  std::stop_source stop;
  auto proc = Proxy().StartReverseTunnel(
      stop.get_token(), {.Host = "jump.example", .Port = 5000, .HostKey = kJumpKey});
  ASSERT_TRUE(proc) << proc.error().message();
  // The stand-in client is up once it has printed its arguments.
  ASSERT_TRUE(Eventually([&] {
    return cap_.Contains(log::Level::kInfo, "<-oUserKnownHostsFile=" + settings_.known_hosts + ">");
  }));
  EXPECT_FALSE(cap_.Contains(log::Level::kError, "waiting for SSH reverse tunnel"));
  stop.request_stop();
  ASSERT_TRUE(Eventually(
      [&] { return cap_.Contains(log::Level::kError, "waiting for SSH reverse tunnel"); }));
  EXPECT_EQ(FieldOf(*cap_.Find(log::Level::kError, "waiting for SSH reverse tunnel"), "error"),
            "signal: killed");
}

// A tunnel's Proc tells its end once the client is reaped and its output has ended: the exit
// and the last lines of standard error. A reaped client is never signalled again.
TEST_F(ProxyTest, ATunnelTellsItsExitAndTheEndOfItsStandardError) {
  CopySharedHostKey(0600);
  settings_.ssh_program = dir_.Path("ssh-fails");
  std::filesystem::create_symlink(kHelper, settings_.ssh_program);
  auto proc = Tunnel();
  ASSERT_TRUE(proc) << proc.error().message();
  std::stop_source never;
  auto exit = (*proc)->AwaitExit(never.get_token());
  ASSERT_TRUE(exit.has_value());
  ASSERT_FALSE(exit->status);
  EXPECT_EQ(exit->status.error().message(), "exit status 255");
  EXPECT_THAT(exit->stderr_tail,
              ElementsAreArray({"failure line 3", "failure line 4", "failure line 5",
                                "failure line 6", "failure line 7"}));
  EXPECT_EQ(exit->Summary(),
            "exit status 255; stderr: failure line 3 | failure line 4 | failure line 5 | "
            "failure line 6 | failure line 7");
  // Asked again, the same answer.
  EXPECT_EQ(exit->Summary(), (*proc)->AwaitExit(never.get_token())->Summary());
  EXPECT_EQ((*proc)->Kill().error().message(), "process already finished");
}

TEST_F(ProxyTest, AKilledTunnelTellsItsSignalAndAStopEndsTheWaitForIt) {
  CopySharedHostKey(0600);
  settings_.ssh_program = dir_.Path("ssh-stays");
  std::filesystem::create_symlink(kHelper, settings_.ssh_program);
  auto proc = Tunnel();
  ASSERT_TRUE(proc) << proc.error().message();
  std::stop_source stop;
  auto waiting =
      std::async(std::launch::async, [&] { return (*proc)->AwaitExit(stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(waiting.get().has_value());
  ASSERT_TRUE((*proc)->Kill());
  std::stop_source never;
  auto exit = (*proc)->AwaitExit(never.get_token());
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->Summary(), "signal: killed");
  EXPECT_FALSE((*proc)->Kill());
}

// The proxy's end gives up the watch: a wait for a client still running ends empty.
TEST_F(ProxyTest, DestroyingTheProxyEndsTheWaitForATunnel) {
  CopySharedHostKey(0600);
  settings_.ssh_program = dir_.Path("ssh-stays");
  std::filesystem::create_symlink(kHelper, settings_.ssh_program);
  auto proc = Tunnel();
  ASSERT_TRUE(proc) << proc.error().message();
  const int client = (*proc)->Pid();
  std::stop_source never;
  auto waiting =
      std::async(std::launch::async, [&] { return (*proc)->AwaitExit(never.get_token()); });
  ASSERT_TRUE(Eventually([&] { return DaemonPids(cap_).size() == 1; }));
  const int daemon = DaemonPids(cap_)[0];
  // The stand-in prints its arguments, then sleeps: once the last (the known hosts option) has
  // come through, it writes nothing more, so closing its output pipes with the proxy cannot end
  // it too (by SIGPIPE) before the wait is ended.
  ASSERT_TRUE(Eventually([&] {
    return cap_.Contains(log::Level::kInfo, "<-oUserKnownHostsFile=" + settings_.known_hosts + ">");
  }));
  proxy_.reset();
  EXPECT_FALSE(waiting.get().has_value());
  for (int pid : {daemon, client}) {
    kill(pid, SIGKILL);
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);  // nobody else reaps them any more
  }
}

struct TailCase {
  std::string name;
  std::vector<std::string> lines;
  std::vector<std::string> tail;
};

// The tail keeps the newest lines within both bounds; a line longer than the byte bound is cut.
TEST(ExitWatchTest, TheTailKeepsTheNewestLinesWithinItsBounds) {
  const std::string half(kExitTailBytes / 2, 'h');
  const std::string whole(kExitTailBytes, 'w');
  const std::vector<TailCase> cases = {
      {"none", {}, {}},
      {"few", {"a", "b"}, {"a", "b"}},
      {"lines bound", {"1", "2", "3", "4", "5", "6", "7"}, {"3", "4", "5", "6", "7"}},
      {"bytes bound", {"a", half, half, "z"}, {half, "z"}},
      {"long line cut", {"a", whole + "beyond"}, {whole}},
      {"empty lines count", {"", "", "", "", "", "x"}, {"", "", "", "", "x"}},
  };
  for (const auto& c : cases) {
    ExitWatch watch;
    for (const auto& line : c.lines) watch.AddLine(line);
    watch.Reaped(Fail(Error("exit status 1")));
    watch.OutputEnded();
    auto exit = watch.Await({});
    ASSERT_TRUE(exit.has_value()) << c.name;
    EXPECT_EQ(exit->stderr_tail, c.tail) << c.name;
  }
}

// The exit is told only once both the reaping and the end of the output are known.
TEST(ExitWatchTest, TheExitWaitsForTheReapingAndTheEndOfTheOutput) {
  for (bool reaped_first : {true, false}) {
    ExitWatch watch;
    std::stop_source stop;
    if (reaped_first) {
      watch.Reaped({});
    } else {
      watch.OutputEnded();
    }
    auto waiting = std::async(std::launch::async, [&] { return watch.Await(stop.get_token()); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    if (reaped_first) {
      watch.OutputEnded();
    } else {
      watch.Reaped({});
    }
    auto exit = waiting.get();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->Summary(), "exit status 0");
  }
}

TEST_F(ProxyTest, DestroyingTheProxyLeavesItsChildrenRunning) {
  CopySharedHostKey(0600);
  settings_.ssh_program = dir_.Path("ssh-stays");
  std::filesystem::create_symlink(kHelper, settings_.ssh_program);
  auto proc = Tunnel();
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_TRUE(Eventually([&] { return DaemonPids(cap_).size() == 1; }));
  const int daemon = DaemonPids(cap_)[0];
  const int client = (*proc)->Pid();
  proxy_.reset();  // returns although both children still run: their threads are joined
  for (int pid : {daemon, client}) {
    EXPECT_EQ(kill(pid, 0), 0);
    kill(pid, SIGKILL);
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);  // nobody else reaps them any more
  }
  EXPECT_FALSE(cap_.Contains(log::Level::kError, "waiting for SSH reverse tunnel"));
  EXPECT_FALSE(cap_.Contains(log::Level::kError, "running the SSH daemon"));
}

// A thread that cannot be created (thread limit, address space) fails that launch with an
// error: a daemon is then not launched at all, a client already launched is killed and reaped,
// a reader that did start finishes, and the next request works.
TEST_F(ProxyTest, ThreadThatCannotStartFailsTheLaunchAndLeavesNothingRunning) {
  CopySharedHostKey(0600);
  settings_.ssh_program = dir_.Path("ssh-stays");  // a client that would run until killed
  std::filesystem::create_symlink(kHelper, settings_.ssh_program);
  // Children of earlier tests in this process, already ended by them.
  const std::vector<pid_t> earlier = testing::ChildrenOf(getpid());
  for (const std::string thread : {"ssh children", "sshd launch"}) {
    SCOPED_TRACE(thread);
    cap_.Clear();
    fail_thread_ = thread;
    auto proc = Tunnel();
    ASSERT_FALSE(proc);
    EXPECT_EQ(
        proc.error().message(),
        "starting the " + thread + " thread: pthread_create: Resource temporarily unavailable");
    auto logged = cap_.Find(log::Level::kError, "could not start the ssh daemon threads");
    ASSERT_TRUE(logged);
    EXPECT_EQ(FieldOf(*logged, "error"), proc.error().message());
    for (const auto& e : cap_.Entries()) {
      EXPECT_FALSE(e.message.starts_with("starting SSH reverse connection: ")) << e.message;
      EXPECT_FALSE(e.message.starts_with("starting the SSH daemon with command: ")) << e.message;
    }
    EXPECT_EQ(testing::ChildrenOf(getpid()), earlier);
  }

  fail_thread_.clear();
  cap_.Clear();
  auto proc = Tunnel();
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_TRUE((*proc)->Kill());
  ASSERT_TRUE(Eventually(
      [&] { return cap_.Contains(log::Level::kError, "waiting for SSH reverse tunnel"); }));
}

// The names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = ReadFile(task.path() / "comm");
    if (name.ends_with('\n')) name.pop_back();
    names.push_back(name);
  }
  return names;
}

TEST_F(ProxyTest, OneThreadWatchesTheDaemonAndEveryTunnel) {
  CopySharedHostKey(0600);
  settings_.ssh_program = dir_.Path("ssh-stays");  // clients that run until killed
  std::filesystem::create_symlink(kHelper, settings_.ssh_program);
  const std::vector<pid_t> earlier = testing::ChildrenOf(getpid());
  std::vector<std::shared_ptr<Proc>> tunnels;
  for (int i = 0; i < 8; ++i) {
    auto proc = Tunnel("jump.example", kJumpKey, false, 5000 + i);
    ASSERT_TRUE(proc) << proc.error().message();
    tunnels.push_back(*proc);
  }
  // Whatever else runs in this process, the SSH side adds its loop alone.
  EXPECT_EQ(std::ranges::count(ThreadNames(), "ssh children"), 1);
  for (auto& tunnel : tunnels) ASSERT_TRUE(tunnel->Kill());
  std::stop_source never;
  for (auto& tunnel : tunnels) {
    auto exit = tunnel->AwaitExit(never.get_token());
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status.error().message(), "signal: killed");
  }
  // Every client is reaped: only the daemon is left a new child of this process.
  std::vector<pid_t> want = earlier;
  for (int pid : DaemonPids(all_)) want.push_back(pid);
  std::sort(want.begin(), want.end());
  std::vector<pid_t> children = testing::ChildrenOf(getpid());
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children, want);
}

TEST(CmdWrapperTest, EmptyHandle) {
  cmdWrapper empty(nullptr);
  auto killed = empty.Kill();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "cannot kill nil process");
  EXPECT_EQ(empty.Pid(), -1);
  EXPECT_FALSE(empty.Valid());
}

}  // namespace
}  // namespace vizuzado::ssh

int main(int argc, char** argv) {
  // As root, sshd needs /run/sshd; where it is missing the tests make it in a private /run of a
  // private mount namespace, entered while this is the only thread.
  vizuzado::ssh::g_runtime_problem = vizuzado::testing::openssh::PrepareSshdRuntime();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
