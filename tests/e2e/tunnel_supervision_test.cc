// Tunnels that end while their session is open come back on the same jump-host port: a client
// killed, the jump host restarted, a dead link (the jump host stopped) noticed by the alive
// checks, a port already taken on the jump host. The session stays "opened" throughout; stop
// and expiry end the tunnel for good, withdraw the key and leave no child behind. The alive
// checks and the back-off are shortened through the tunnel settings file. A soak loop of the
// same faults runs only under scripts/soak.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/common/net.h"
#include "support/common/proc.h"
#include "support/common/temp_dir.h"
#include "support/sandbox/process.h"

namespace vizuzado::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kRelaunched[] = "relaunched SSH reverse tunnel with pid: ";

// The names of the threads of `pid`, for messages.
std::string ThreadNames(int pid) {
  std::string names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = ReadFile(it->path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names += (names.empty() ? "" : ",") + name;
  }
  return names;
}

// What the descriptors of `pid` refer to, for messages.
std::string DescriptorNames(int pid) {
  std::string names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names += (names.empty() ? "" : ",") + it->path().filename().string() + "=" +
             fs::read_symlink(it->path(), ec).string();
  }
  return names;
}

class TunnelSupervision : public ServiceFixture {
 protected:
  // Alive checks 1 s apart, two missed end a link; back-off from 250 ms, doubling up to 1 s.
  static constexpr char kShortened[] =
      R"({"alive_interval": "1s", "alive_count_max": 2, "relaunch_backoff": "250ms",
          "relaunch_backoff_max": "1s", "relaunch_stable_after": "1m0s"})";

  void Begin(const std::string& tunnel_settings = kShortened) {
    WriteFile(kConfigDir / "tunnel.json", tunnel_settings);
    ASSERT_NO_FATAL_FAILURE(StartCloud({}));
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_NO_FATAL_FAILURE(peer_.Connect());
    auto support = MakeKeyPair(keys_.path(), "support");
    ASSERT_TRUE(support) << support.error().message();
    support_ = *support;
  }

  std::vector<int> Relaunched() const { return LoggedNumbers(AllOutput(), kRelaunched); }

  // True once at least `n` relaunches are logged.
  bool RelaunchesLogged(size_t n) {
    return Eventually([&] { return Relaunched().size() >= n; }, seconds(30));
  }

  // The session's member of the list report.
  nlohmann::json Listed(const std::string& id) {
    auto reply = peer_.Send("cmd.session.get_list", nullptr, "null");
    EXPECT_EQ(TextOf(reply.message, "type"), "evt.session.list_report") << reply.payload;
    const auto& val = reply.message["val"];
    if (val.is_object() && val["sessions"].is_array()) {
      for (const auto& s : val["sessions"]) {
        if (s.value("session_id", "") == id) return s;
      }
    }
    ADD_FAILURE() << "no session " << id << " listed: " << reply.payload;
    return nlohmann::json::object();
  }

  // A login through the jump host's `port` works again within a bounded time: a relaunched
  // tunnel may need one more round while the jump host lets go of the old forwarding.
  void ExpectLoginComesBack(int port, const fs::path& known_hosts) {
    Login last;
    EXPECT_TRUE(Eventually(
        [&] {
          if (!Accepts("127.0.0.1", port)) return false;
          last = SupportLogin(support_.private_key, port, known_hosts);
          return last.status == 0 && last.output.find(ExpectedRemoteOutput()) != std::string::npos;
        },
        seconds(30)))
        << last.output;
  }

  // No ssh client left among the service's children, and no zombie.
  void ExpectNoTunnelLeft() {
    const int service = service_->pid();
    EXPECT_TRUE(Eventually([&] { return Zombies(service).empty(); }, seconds(10)))
        << Zombies(service).size() << " zombies";
    for (pid_t child : ChildrenOf(service)) {
      const auto argv = CommandLine(child);
      EXPECT_TRUE(argv.empty() || argv[0] != "/usr/bin/ssh")
          << "an ssh client is left: pid " << child;
    }
  }

  // After the session's end, a wait longer than the longest back-off launches nothing more.
  void ExpectNoRelaunchAfter(size_t relaunches) {
    std::this_thread::sleep_for(seconds(2));
    EXPECT_EQ(Relaunched().size(), relaunches);
  }

  Peer peer_;
  KeyPair support_;
};

TEST_F(TunnelSupervision, KilledClientRestartedAndStoppedJumpHostThenStop) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  const int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(
      peer_.Open("sup", port, support_.public_key, jump_->HostPublicKey(), hub_key_line_));
  ASSERT_TRUE(TunnelsLogged(1));
  const fs::path known_hosts = SupportKnownHosts({port, kPrivateDaemonPort});
  ASSERT_NO_FATAL_FAILURE(ExpectLoginWorks(support_.private_key, port, known_hosts));

  // The client killed: logged with its status, launched again, the same port works.
  ASSERT_EQ(kill(TunnelPids()[0], SIGKILL), 0);
  ASSERT_TRUE(RelaunchesLogged(1));
  ASSERT_NO_FATAL_FAILURE(ExpectLoginComesBack(port, known_hosts));
  EXPECT_THAT(AllOutput(), HasSubstr("SSH reverse tunnel of session sup exited"));
  EXPECT_THAT(AllOutput(), HasSubstr("signal: killed"));
  {
    const auto listed = Listed("sup");
    EXPECT_EQ(listed.value("status", ""), "opened");
    EXPECT_EQ(listed.value("relaunches", -1), 1);
    EXPECT_EQ(listed.value("pid", -1), Relaunched().back());
  }

  // The jump host restarted: its connections end with it, and the tunnel comes back.
  size_t before = Relaunched().size();
  ASSERT_TRUE(jump_->Restart());
  ASSERT_TRUE(RelaunchesLogged(before + 1));
  ASSERT_NO_FATAL_FAILURE(ExpectLoginComesBack(port, known_hosts));

  // A dead link: the jump host stops answering; the alive checks end the client, and the
  // tunnel comes back once the jump host runs again.
  const size_t exits = Occurrences(AllOutput(), "SSH reverse tunnel of session sup exited");
  jump_->SignalAll(SIGSTOP);
  EXPECT_TRUE(Eventually(
      [&] { return Occurrences(AllOutput(), "SSH reverse tunnel of session sup exited") > exits; },
      seconds(30)))
      << "the dead link was not noticed";
  jump_->SignalAll(SIGCONT);
  ASSERT_NO_FATAL_FAILURE(ExpectLoginComesBack(port, known_hosts));
  EXPECT_EQ(Listed("sup").value("status", ""), "opened");

  // Stop ends the current tunnel for good; the clean-up withdraws the key.
  const int current = Relaunched().back();
  Peer::ExpectStatus(peer_.Send("cmd.session.stop", {{"session_id", "sup"}}), "sup", "stopped");
  ASSERT_TRUE(Eventually([&] { return !Alive(current) && ReadFile(kAuthorizedKeys).empty(); },
                         seconds(30)));
  before = Relaunched().size();
  ExpectNoRelaunchAfter(before);
  ExpectNoTunnelLeft();
  ExpectLoginRefused(support_.private_key, port, known_hosts);
  EXPECT_TRUE(service_->Running());
}

// Holds a TCP port on every address, IPv4 and IPv6, as another tunnel on the jump host would
// (a forwarding that gets one of the two counts as made).
class TakenPort {
 public:
  explicit TakenPort(int port) {
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0) {
      const int both = 0;
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      addr.sin6_addr = in6addr_any;
      ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 1) == 0;
      if (ok_) return;
      Release();
    }
    // No IPv6 here: the jump host has none either.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(fd_, 1) == 0;
  }
  ~TakenPort() { Release(); }
  bool ok() const { return ok_; }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(TunnelSupervision, APortTakenOnTheJumpHostBacksOffUntilItIsFreeThenExpiry) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  const int port = FreePort();
  TakenPort taken(port);
  ASSERT_TRUE(taken.ok());
  ASSERT_NO_FATAL_FAILURE(peer_.Open("taken", port, support_.public_key, jump_->HostPublicKey(),
                                     hub_key_line_, /*max_duration=*/10));
  // Each exit waits longer, up to the bound: nothing spins.
  const std::string backoff = "relaunching the SSH reverse tunnel of session taken in ";
  ASSERT_TRUE(
      Eventually([&] { return LoggedNumbers(AllOutput(), backoff).size() >= 4; }, seconds(30)));
  std::vector<int> waits = LoggedNumbers(AllOutput(), backoff);
  waits.resize(4);
  EXPECT_THAT(waits, ElementsAre(250, 500, 1000, 1000));
  EXPECT_THAT(AllOutput(), HasSubstr("remote port forwarding failed"));
  EXPECT_EQ(Listed("taken").value("status", ""), "opened");

  // Once the port is free, the next relaunch holds it.
  taken.Release();
  ASSERT_NO_FATAL_FAILURE(ExpectLoginComesBack(port, SupportKnownHosts({port})));
  EXPECT_GE(Listed("taken").value("relaunches", -1), 3);

  // Expiry, from the first start, ends the tunnel and the supervision.
  const int current = Relaunched().back();
  ASSERT_TRUE(Eventually([&] { return !Alive(current) && ReadFile(kAuthorizedKeys).empty(); },
                         seconds(30)));
  ExpectNoRelaunchAfter(Relaunched().size());
  ExpectNoTunnelLeft();
}

constexpr char kOutOfBounds[] =
    "tunnel.json: a value is out of bounds, the tunnels use the nearest bound";

// Back-offs of a millisecond would relaunch a tunnel that cannot open tens of times a second
// (a fork storm with many sessions): they are held to 100 ms doubling up to 1 s, which allows
// at most 10 relaunches in 8 s even if every client failed at once.
TEST_F(TunnelSupervision, MillisecondBackoffsAreHeldToTheirBounds) {
  ASSERT_NO_FATAL_FAILURE(Begin(R"({"relaunch_backoff": "1ms", "relaunch_backoff_max": "1ms",
                                    "relaunch_stable_after": "1m0s"})"));
  const int port = FreePort();
  TakenPort taken(port);
  ASSERT_TRUE(taken.ok());
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(
      peer_.Open("storm", port, support_.public_key, jump_->HostPublicKey(), hub_key_line_));
  const std::string backoff = "relaunching the SSH reverse tunnel of session storm in ";
  ASSERT_TRUE(
      Eventually([&] { return LoggedNumbers(AllOutput(), backoff).size() >= 6; }, seconds(30)));
  std::vector<int> waits = LoggedNumbers(AllOutput(), backoff);
  waits.resize(6);
  EXPECT_THAT(waits, ElementsAre(100, 200, 400, 800, 1000, 1000));
  std::this_thread::sleep_until(opened + seconds(8));
  EXPECT_LE(Relaunched().size(), 10u);
  EXPECT_THAT(AllOutput(), HasSubstr(kOutOfBounds));
  EXPECT_THAT(AllOutput(), HasSubstr("=1ms"));
  EXPECT_EQ(Listed("storm").value("status", ""), "opened");
  Peer::ExpectStatus(peer_.Send("cmd.session.stop", {{"session_id", "storm"}}), "storm", "stopped");
  ExpectNoRelaunchAfter(Relaunched().size());
  ExpectNoTunnelLeft();
}

// An alive interval beyond what ssh parses made it refuse its options and exit at once, for
// ever; a count in the billions disables the dead-link check. Both are held to their bounds:
// the tunnel stays up, a login through it works, and ssh runs with values within them.
TEST_F(TunnelSupervision, AbsurdAliveValuesAreHeldAndTheTunnelStaysUp) {
  ASSERT_NO_FATAL_FAILURE(
      Begin(R"({"alive_interval": "2562047h", "alive_count_max": 2147483647})"));
  const int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(
      peer_.Open("alive", port, support_.public_key, jump_->HostPublicKey(), hub_key_line_));
  ASSERT_TRUE(TunnelsLogged(1));
  const int tunnel = TunnelPids()[0];
  const auto argv = StartedCommandLine(tunnel);
  EXPECT_THAT(argv, ::testing::Contains("ServerAliveInterval=600"));
  EXPECT_THAT(argv, ::testing::Contains("ServerAliveCountMax=10"));
  ASSERT_NO_FATAL_FAILURE(
      ExpectLoginWorks(support_.private_key, port, SupportKnownHosts({port, kPrivateDaemonPort})));
  EXPECT_TRUE(Alive(tunnel));
  EXPECT_THAT(Relaunched(), ::testing::IsEmpty());
  EXPECT_THAT(AllOutput(), ::testing::Not(HasSubstr("SSH reverse tunnel of session alive exited")));
  EXPECT_THAT(AllOutput(), HasSubstr(kOutOfBounds));
  EXPECT_THAT(AllOutput(), HasSubstr("=2562047h0m0s"));
  EXPECT_THAT(AllOutput(), HasSubstr("=2147483647"));
  EXPECT_EQ(Listed("alive").value("status", ""), "opened");
}

// scripts/soak: tunnels killed and the jump host restarted over and over; every fault is
// followed by a relaunch and a working login, and the service's descriptors, threads and
// children come back to where they were.
TEST_F(TunnelSupervision, SoakKilledTunnelsAndJumpHostRestarts) {
  if (!Budget::Soaking()) GTEST_SKIP() << "a soak loop: scripts/soak runs it";
  ASSERT_NO_FATAL_FAILURE(Begin());
  const int service = service_->pid();
  const int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(peer_.Open("soak", port, support_.public_key, jump_->HostPublicKey(),
                                     hub_key_line_, /*max_duration=*/24 * 3600));
  ASSERT_TRUE(TunnelsLogged(1));
  const fs::path known_hosts = SupportKnownHosts({port});
  ASSERT_NO_FATAL_FAILURE(ExpectLoginComesBack(port, known_hosts));
  const size_t base_fds = Descriptors(service);
  const long base_threads = StatusField(service, "Threads");
  const std::string base_names = ThreadNames(service);
  const std::string base_fd_names = DescriptorNames(service);
  int kills = 0, restarts = 0;
  Budget budget(3);
  while (budget.Next()) {
    const size_t before = Relaunched().size();
    if (budget.rounds() % 3 == 0) {
      ASSERT_TRUE(jump_->Restart());
      ++restarts;
    } else {
      const int current = before == 0 ? TunnelPids()[0] : Relaunched().back();
      ASSERT_EQ(kill(current, SIGKILL), 0);
      ++kills;
    }
    ASSERT_TRUE(RelaunchesLogged(before + 1));
    ASSERT_NO_FATAL_FAILURE(ExpectLoginComesBack(port, known_hosts));
    EXPECT_THAT(Zombies(service), ::testing::IsEmpty());
  }
  const bool quiet = Eventually(
      [&] {
        return Descriptors(service) <= base_fds && StatusField(service, "Threads") <= base_threads;
      },
      seconds(30));
  EXPECT_TRUE(quiet) << "descriptors " << Descriptors(service) << " (baseline " << base_fds
                     << "), threads " << StatusField(service, "Threads") << " (baseline "
                     << base_threads << "): " << ThreadNames(service) << "; was " << base_names
                     << "; " << DescriptorNames(service) << "; was " << base_fd_names;
  const auto listed = Listed("soak");
  EXPECT_EQ(listed.value("status", ""), "opened");
  Peer::ExpectStatus(peer_.Send("cmd.session.stop", {{"session_id", "soak"}}), "soak", "stopped");
  ASSERT_TRUE(Eventually([&] { return ReadFile(kAuthorizedKeys).empty(); }, seconds(30)));
  ExpectNoRelaunchAfter(Relaunched().size());
  ExpectNoTunnelLeft();
  Budget::Report("tunnel supervision",
                 fmt::format("{} tunnels killed and {} jump host restarts survived, {} relaunches "
                             "listed, descriptors {} -> {}, threads {} -> {}, no zombies, no "
                             "stray ssh",
                             kills, restarts, listed.value("relaunches", -1), base_fds,
                             Descriptors(service), base_threads, StatusField(service, "Threads")));
}

}  // namespace
}  // namespace vizuzado::testing
