// The sandbox the end-to-end tests stand on: the hub's broker port and the jump host work as
// the service will use them, and the machine's own files stay as they were.
#include "support/sandbox/sandbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/common/net.h"
#include "support/common/temp_dir.h"
#include "support/sandbox/process.h"
#include "support/sandbox/services.h"
#include "support/test_paths.h"

namespace vizuzado::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A connected socket to ip:port with 10-second receive/send limits, or -1.
int Dial(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  // On Linux the send limit bounds connect() as well, so a silent peer cannot hang a test. After
  // the receive limit read() returns -1, which ReadSome takes as the end.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Loops because TCP may split a reply: 4 wanted bytes arriving as 1 and 3 take two reads. It stops
// early on a close, an error or a timeout and returns what it has. One read may also bring more
// than `want`, and the surplus is kept, so a caller's comparison with the exact text notices extra
// bytes.
std::string ReadSome(int fd, size_t want) {
  std::string got;
  char buf[256];
  while (got.size() < want) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// What a directory holds (names, sizes and times), to tell whether anything changed in it.
std::string Snapshot(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable directory from throwing: the loop ends and
  // the text so far is returned, which is empty for a missing directory.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat st {};
    // lstat describes a symbolic link itself, not its target, so replacing a link shows up too.
    lstat(it->path().c_str(), &st);
    // Contents are not read. A 3-byte file rewritten with 3 other bytes in the same second is told
    // apart by the nanoseconds of its modification time.
    out += fmt::format("{} {} {}.{}\n", it->path().string(), st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec);
  }
  return out;
}

// Answers every connection on 127.0.0.1:port with a greeting.
class Greeter {
 public:
  Greeter() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `addr` is still 0, so bind() lets the kernel choose a free one and getsockname()
    // reads it back for port(). listen() comes before the thread starts, so a client may connect
    // as soon as the constructor returns; the connection waits in the queue.
    socklen_t len = sizeof(addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 4);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd pfd{fd_, POLLIN, 0};
        // The 100 ms limit lets the loop look at the stop request regularly; blocking in accept4()
        // would leave the destructor's join waiting for another client.
        if (poll(&pfd, 1, 100) <= 0) continue;
        int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        // The array has 20 bytes with its terminating NUL; writing one less sends the 19 that the
        // forward test reads.
        const char kHello[] = "hello from the hub\n";
        (void)!write(conn, kHello, sizeof(kHello) - 1);
        close(conn);
      }
    });
  }
  // The thread is joined before the socket is closed, since it polls fd_ until it ends and a
  // closed descriptor number could be reused. The jthread's own join would come too late, after
  // this body has closed fd_.
  ~Greeter() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST(Sandbox, BrokerAcceptsMqttOnTheHubPort) {
  auto broker = Broker::Start();
  ASSERT_TRUE(broker) << broker.error().message();
  EXPECT_EQ((*broker)->Uri(), "tcp://127.0.0.1:1883");

  int fd = Dial("127.0.0.1", 1883);
  ASSERT_GE(fd, 0);
  // MQTT 3.1.1 CONNECT, clean session, empty client id; the broker answers CONNACK accepted.
  const unsigned char connect[] = {0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 60, 0, 0};
  // The length byte 12 counts what follows it: 6 for the length-prefixed name, 1 for the level, 1
  // for the flags, 2 for the keep-alive and 2 for the empty client id. With the two header bytes,
  // 14 are written.
  ASSERT_EQ(write(fd, connect, sizeof(connect)), static_cast<ssize_t>(sizeof(connect)));
  // The explicit length 4 is needed because the string would otherwise end at the first zero byte.
  EXPECT_EQ(ReadSome(fd, 4), std::string("\x20\x02\x00\x00", 4));
  close(fd);
}

// Follows one connection backwards through the tunnel: Dial reaches the forwarded port on the jump
// host's side, ssh carries it back, and Greeter answers on its loopback port.
TEST(Sandbox, JumpHostOpensARemoteForwardOnAllAddresses) {
  // Taken before the jump host starts, so the comparison at the end covers both the server and the
  // ssh client.
  const std::string root_ssh_before = Snapshot("/root/.ssh");
  auto jump = JumpHost::Start();
  ASSERT_TRUE(jump) << jump.error().message();
  TempDir dir;
  auto key = MakeKeyPair(dir.path(), "id_tunnel");
  ASSERT_TRUE(key) << key.error().message();
  // The key and the known_hosts line must be in place before ssh starts: with BatchMode and strict
  // host key checking it fails rather than asks.
  ASSERT_TRUE((*jump)->Authorize(key->public_key));
  WriteFile(dir.path() / "known_hosts", (*jump)->KnownHostsLine() + "\n");

  Greeter hub_side;
  const int remote_port = FreePort();
  auto ssh = Process::Start(
      {.argv = {"ssh", "-i", key->private_key.string(), "-nN", "-R",
                fmt::format("0.0.0.0:{}:127.0.0.1:{}", remote_port, hub_side.port()),
                "ssh-tunnel@127.0.0.1", "-p", "2000",
                "-oUserKnownHostsFile=" + dir.Path("known_hosts"), "-oStrictHostKeyChecking=yes",
                "-oBatchMode=yes", "-oExitOnForwardFailure=yes"}});
  ASSERT_TRUE(ssh) << ssh.error().message();
  ASSERT_TRUE(WaitForPort(remote_port, std::chrono::seconds(15)))
      << "ssh: " << (*ssh)->Output() << "\nsshd: " << (*jump)->process().Output();

  // 127.0.0.2 is not 127.0.0.1: it only answers when the forward listens on every address.
  int fd = Dial("127.0.0.2", remote_port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadSome(fd, 19), "hello from the hub\n");
  close(fd);

  (*ssh)->Stop();
  // Compared after ssh has stopped, so anything it wrote while running or ending is included.
  EXPECT_EQ(Snapshot("/root/.ssh"), root_ssh_before);
  EXPECT_FALSE(fs::exists(sandbox::RootHome() / ".ssh" / "known_hosts"));
}

TEST(Sandbox, ProductPathsAndUsersArePrivate) {
  for (const char* dir : {"/etc/kelvane/vizuzado", "/var/lib/kelvane/vizuzado",
                          "/var/lib/kelvane/hub", "/run/sshd"}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  const fs::path host_etc = sandbox::HostView("/etc/kelvane");
  const fs::path host_var = sandbox::HostView("/var/lib/kelvane");
  const fs::path host_passwd = sandbox::HostView("/etc/passwd");
  // An empty path would make Snapshot return an empty string both times, and the comparisons below
  // would hold without proving anything.
  ASSERT_FALSE(host_etc.empty());
  ASSERT_FALSE(host_var.empty());
  ASSERT_FALSE(host_passwd.empty());
  const std::string etc_before = Snapshot(host_etc);
  const std::string var_before = Snapshot(host_var);
  const std::string passwd_before = ReadFile(host_passwd);

  // These writes fall between the two snapshots: if the sandbox shared its directories with the
  // host, a new size or time would show in the host's view.
  WriteFile("/etc/kelvane/vizuzado/config.json", "{}\n");
  WriteFile("/var/lib/kelvane/hub/hub.json", R"({"hub_id":"sandbox"})");
  EXPECT_EQ(ReadFile("/etc/kelvane/vizuzado/config.json"), "{}\n");

  // getpwnam() and getpwuid() may reuse the same static storage, so the checks on `tunnel` have to
  // finish before root is looked up.
  const passwd* tunnel = getpwnam("ssh-tunnel");
  ASSERT_NE(tunnel, nullptr);
  EXPECT_EQ(fs::path(tunnel->pw_dir), sandbox::TunnelUserHome());
  EXPECT_STREQ(tunnel->pw_shell, "/bin/sh");
  EXPECT_TRUE(fs::is_directory(tunnel->pw_dir));
  const passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(fs::path(root->pw_dir), sandbox::RootHome());

  EXPECT_EQ(Snapshot(host_etc), etc_before);
  EXPECT_EQ(Snapshot(host_var), var_before);
  EXPECT_EQ(ReadFile(host_passwd), passwd_before);
  // The host's file does not mention the sandbox's root home and the file seen here differs from
  // it, so the sandbox has a passwd file of its own.
  EXPECT_EQ(passwd_before.find(sandbox::RootHome().string()), std::string::npos);
  EXPECT_NE(ReadFile("/etc/passwd"), passwd_before);
}

TEST(Sandbox, TrustedAuthorityIsAddedToTheSystemBundle) {
  const std::string system = ReadFile("/etc/ssl/certs/ca-certificates.crt");
  const std::string pem = "-----BEGIN CERTIFICATE-----\nc2FuZGJveA==\n-----END CERTIFICATE-----\n";
  ASSERT_TRUE(sandbox::TrustAuthority(pem));
  const std::string bundle = ReadFile("/etc/ssl/certs/ca-certificates.crt");
  // Old text in front and new text at the end show that the certificate was appended and nothing
  // already in the bundle was lost.
  EXPECT_TRUE(bundle.starts_with(system));
  EXPECT_TRUE(bundle.ends_with(pem));
}

// Runs a copy of this test program as uid 65534, filtered to a single test, and reads the outcome
// from its output.
TEST(Sandbox, WithoutRootEveryTestSkips) {
  // A copy the unprivileged user can reach wherever the build directory lies.
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read |
                                  fs::perms::others_exec | fs::perms::group_read |
                                  fs::perms::group_exec);
  const fs::path copy = dir.path() / "skip-check";
  // The program's own file, not /proc/self/exe: qemu-user cannot read that one as a file.
  fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
  // An empty marker makes the child look for a sandbox of its own, as a fresh run would.
  auto child = Process::Start(
      {.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy.string(),
                "--gtest_filter=Sandbox.BrokerAcceptsMqttOnTheHubPort"},
       .env = {std::string(sandbox::kMarkerVariable) + "="}});
  ASSERT_TRUE(child) << child.error().message();
  auto status = (*child)->Wait(seconds(60));
  ASSERT_TRUE(status) << (*child)->Output();
  // GoogleTest exits with 0 for a skipped test as for a passed one, so the status alone proves
  // little; the two searches below look for the reason and the skip line.
  EXPECT_EQ(*status, 0) << (*child)->Output();
  EXPECT_NE((*child)->Output().find("needs root"), std::string::npos) << (*child)->Output();
  EXPECT_NE((*child)->Output().find("[  SKIPPED ] Sandbox.BrokerAcceptsMqttOnTheHubPort"),
            std::string::npos)
      << (*child)->Output();
}

TEST(Sandbox, RunnerStartsTheHubsPeersForACommand) {
  // An empty marker makes the runner build a sandbox of its own inside this one.
  auto run = Process::Start(
      {.argv = {testing::paths::kSandboxRunner, "--broker", "--jump-host", "--", "sh", "-c",
                "echo \"broker=$VZ_BROKER_URI\"; echo \"known=$VZ_JUMP_HOST_KNOWN_HOSTS\"; "
                "test -w \"$VZ_JUMP_HOST_AUTHORIZED_KEYS\" && test -d /etc/kelvane/vizuzado && "
                "exit 7"},
       .env = {std::string(sandbox::kMarkerVariable) + "="}});
  ASSERT_TRUE(run) << run.error().message();
  auto status = (*run)->Wait(seconds(60));
  ASSERT_TRUE(status) << (*run)->Output();
  // The shell reaches `exit 7` only if both `test` commands succeed, so 7 shows that the file is
  // writable, that the directory exists and that the runner hands on its command's status.
  EXPECT_EQ(*status, 7) << (*run)->Output();
  EXPECT_NE((*run)->Output().find("broker=tcp://127.0.0.1:1883\n"), std::string::npos);
  // The match stops after the key type because the key itself is not known to the test.
  EXPECT_NE((*run)->Output().find("known=[127.0.0.1]:2000 ssh-ed25519 "), std::string::npos)
      << (*run)->Output();
}

TEST(Sandbox, RunnerPassesAStopOnToTheCommand) {
  auto run = Process::Start(
      {.argv = {testing::paths::kSandboxRunner, "sh", "-c",
                "trap 'echo stopping; exit 5' TERM; echo ready; while :; do sleep 0.1; done"},
       .env = {std::string(sandbox::kMarkerVariable) + "="}});
  ASSERT_TRUE(run) << run.error().message();
  // The script prints "ready" after setting its trap; a signal sent earlier could end the shell
  // before the trap exists. The short sleeps matter too, as a shell runs a trap once its
  // foreground command has finished.
  ASSERT_TRUE((*run)->WaitForOutput("ready\n", seconds(30))) << (*run)->Output();
  (*run)->Signal(SIGTERM);
  auto status = (*run)->Wait(seconds(30));
  ASSERT_TRUE(status) << (*run)->Output();
  // 5 comes from the trap, so the signal reached the command and the runner waited for its status.
  EXPECT_EQ(*status, 5) << (*run)->Output();
  EXPECT_NE((*run)->Output().find("stopping\n"), std::string::npos);
}

}  // namespace
}  // namespace vizuzado::testing
