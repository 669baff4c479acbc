// Faults around the real service in the sandbox: its broker killed or restarted while commands
// flow, a cloud that is away, slow, untrusted or not TLS at all, a cloud token from skyrelay
// that cannot travel as a header value, its private daemon killed from
// outside, the service itself killed while it saves settings, and a full disk under its data
// file. After each, the same process goes on serving and nothing it keeps is lost.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"
#include "support/sandbox/sandbox.h"

namespace vizuzado::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kPollFailed[] = "session: failed to perform tunnel polling";

class Faults : public ServiceFixture {};

// The replies to the peer's requests, by "corid".
std::multiset<std::string> Corids(const std::vector<ReceivedMessage>& messages) {
  std::multiset<std::string> corids;
  for (const auto& m : messages) {
    corids.insert(TextOf(nlohmann::json::parse(m.payload, nullptr, false), "corid"));
  }
  return corids;
}

// Pings the service until it answers a ping (it may still be reconnecting and subscribing);
// true once it did. Only the reply to a ping counts: replies to commands sent before the fault
// can still arrive after it, from the service's queue of unacknowledged messages, while the
// service is not yet subscribed again and every command sent then is lost.
bool AwaitAnswering(TestMqttClient& client, const std::string& prefix) {
  for (int attempt = 0; attempt < 120; ++attempt) {
    const std::string uid = fmt::format("{}-{}", prefix, attempt);
    if (!client.Publish(kCommandTopic, Peer::Request("cmd.log.get_level", uid, nullptr, "null"))) {
      std::this_thread::sleep_for(milliseconds(500));
      continue;
    }
    if (Eventually([&] { return Corids(client.Messages()).contains(uid); }, milliseconds(500))) {
      return true;
    }
  }
  return false;
}

TEST_F(Faults, BrokerKilledOrRestartedWhileCommandsFlowEveryLaterCommandAnsweredOnce) {
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));
  ASSERT_NO_FATAL_FAILURE(StartService());
  const int pid = service_->pid();
  const std::vector<std::string> commands = {
      "cmd.log.get_level", "cmd.config.get_tunnel_url_beta", "cmd.config.get_verbose_ssh",
      "cmd.config.get_session_cleanup_interval", "cmd.config.get_authorized_keys_path"};
  constexpr int kBurst = 25;
  int faults = 0, answered = 0;
  Budget budget(4);
  while (budget.Next()) {
    const int round = budget.rounds();
    SCOPED_TRACE(fmt::format("round {}", round));
    TestMqttClient client(fmt::format("e2e-peer-{}", round));
    ASSERT_TRUE(Eventually([&] { return client.Connect(1883).has_value(); }, seconds(30)));
    ASSERT_TRUE(client.Subscribe(kPeerReplyTopic));
    ASSERT_TRUE(AwaitAnswering(client, fmt::format("ping-{}", round)))
        << "the service answers no command after the broker came back";

    // After reconnection: every command is answered, once.
    client.ClearMessages();
    std::multiset<std::string> sent;
    for (int i = 0; i < kBurst; ++i) {
      const std::string uid = fmt::format("r{}-{}", round, i);
      sent.insert(uid);
      ASSERT_TRUE(client.Publish(
          kCommandTopic, Peer::Request(commands[i % commands.size()], uid, nullptr, "null")));
    }
    // Late replies to a ping or to the commands before the fault may come in between.
    auto burst_replies = [&] {
      std::multiset<std::string> corids;
      for (const auto& corid : Corids(client.Messages())) {
        if (corid.starts_with(fmt::format("r{}-", round))) corids.insert(corid);
      }
      return corids;
    };
    Eventually([&] { return burst_replies().size() >= kBurst; }, seconds(30));
    // A second copy would arrive right behind the first.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(burst_replies(), sent);
    answered += static_cast<int>(burst_replies().size());

    // More commands in flight, then the fault: SIGKILL on odd rounds, a clean restart on even.
    for (int i = 0; i < 10; ++i) {
      static_cast<void>(client.Publish(
          kCommandTopic,
          Peer::Request("cmd.log.get_level", fmt::format("f{}-{}", round, i), nullptr, "null"), 0));
    }
    if (round % 2 == 1) broker_->process().Signal(SIGKILL);
    broker_.reset();
    ++faults;
    auto broker = Broker::Start(1883);
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = std::move(*broker);
    // Replies to the commands in flight may or may not come; never twice.
    const auto corids = Corids(client.Messages());
    for (const auto& corid : corids) EXPECT_EQ(corids.count(corid), 1u) << corid;
  }
  TestMqttClient client("e2e-peer-last");
  ASSERT_TRUE(Eventually([&] { return client.Connect(1883).has_value(); }, seconds(30)));
  ASSERT_TRUE(client.Subscribe(kPeerReplyTopic));
  ASSERT_TRUE(AwaitAnswering(client, "ping-last"));
  EXPECT_EQ(service_->pid(), pid);
  EXPECT_TRUE(service_->Running());
  EXPECT_EQ(Occurrences(service_->Output(), kConnectionLost), static_cast<size_t>(faults));
  EXPECT_THAT(service_->Output(), ::testing::Not(HasSubstr("CRASHED")));
  Budget::Report("broker faults", fmt::format("{} broker kills and restarts survived, {} commands "
                                              "answered exactly once",
                                              faults, answered));
}

// A TCP server on 127.0.0.1:443 that speaks no TLS: it records what arrives and answers with
// plain text.
class PlainServer {
 public:
  PlainServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(443);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 16) == 0;
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~PlainServer() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }
  std::string Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  int connections() const { return connections_; }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++connections_;
      pollfd c{.fd = conn, .events = POLLIN, .revents = 0};
      char buf[4096];
      while (!stop.stop_requested() && poll(&c, 1, 200) > 0) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        received_.append(buf, static_cast<size_t>(n));
      }
      const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      static_cast<void>(send(conn, reply, sizeof reply - 1, MSG_NOSIGNAL));
      close(conn);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::string received_;
  std::jthread thread_;
};

enum class Cloud { kUnreachable, kUntrusted, kExpired, kWrongHost, kPlaintext, kSlow };

struct CloudCase {
  const char* name;
  Cloud cloud;
};
void PrintTo(const CloudCase& c, std::ostream* os) { *os << c.name; }

class CloudFaults : public ServiceFixture, public ::testing::WithParamInterface<CloudCase> {};

// The poll fails with the error of its step, the token never reaches a server that could not
// prove itself, and a later tick polls again: once the real service is back, it is reached with
// the token.
TEST_P(CloudFaults, PollFailsTokenStaysAndTheNextTickPollsAgain) {
  const Cloud cloud = GetParam().cloud;
  std::unique_ptr<PlainServer> plain;
  std::unique_ptr<standin::TunnelService> impostor;
  std::unique_ptr<standin::Server> impostor_server;
  // A TLS server with a certificate that must not be accepted, behind which the stand-in
  // service would record any call (and so any bearer) that got through.
  auto serve_with = [&](Result<CertificateAndKey> cert) {
    ASSERT_TRUE(cert) << cert.error().message();
    standin::TunnelServiceOptions options;
    options.token = kToken;
    impostor = std::make_unique<standin::TunnelService>(std::move(options));
    auto server =
        standin::Server::Start("127.0.0.1:443", cert->cert_pem, cert->key_pem, impostor.get());
    ASSERT_TRUE(server) << server.error().message();
    impostor_server = std::move(*server);
  };
  switch (cloud) {
    case Cloud::kUnreachable:
      break;
    case Cloud::kUntrusted: {
      auto stranger = TestCA::Create("stranger CA");
      ASSERT_TRUE(stranger);
      ASSERT_NO_FATAL_FAILURE(serve_with(stranger->IssueServer({.dns = {kTunnelHost}, .ips = {}})));
      break;
    }
    case Cloud::kExpired:
      ASSERT_NO_FATAL_FAILURE(serve_with(ca_.IssueServer(
          {.dns = {kTunnelHost}, .ips = {}}, -std::chrono::hours(48), -std::chrono::hours(24))));
      break;
    case Cloud::kWrongHost:
      ASSERT_NO_FATAL_FAILURE(
          serve_with(ca_.IssueServer({.dns = {"other.kelvane.example"}, .ips = {"127.0.0.1"}})));
      break;
    case Cloud::kPlaintext:
      plain = std::make_unique<PlainServer>();
      ASSERT_TRUE(plain->ok());
      break;
    case Cloud::kSlow:
      // Past the call's 6 s limit.
      ASSERT_NO_FATAL_FAILURE(StartCloud({}, seconds(8)));
      break;
  }
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(Eventually([&] { return service_->Output().find(kPollFailed) != std::string::npos; },
                         seconds(90)));
  const std::string expected_error =
      cloud == Cloud::kSlow
          ? "getting the pending sessions: rpc error: code = DeadlineExceeded"
          : fmt::format("connecting to the gRPC SSH Tunnel {}:443: context deadline exceeded",
                        kTunnelHost);
  {
    const std::string output = service_->Output();
    const size_t line = output.find(kPollFailed);
    const std::string text = output.substr(line, output.find('\n', line) - line);
    EXPECT_THAT(text, HasSubstr(expected_error));
    EXPECT_THAT(text, ::testing::Not(HasSubstr(kToken)));
  }

  if (cloud == Cloud::kSlow) {
    // The real service, slow: asked again on the next tick, with the token.
    ASSERT_TRUE(cloud_->WaitForRecords(2, seconds(60)));
    for (const auto& r : cloud_->Records()) EXPECT_TRUE(r.bearer_matched);
    EXPECT_GE(Occurrences(service_->Output(), kPollFailed), 1u);
    return;
  }
  // A second failed tick: the poller keeps trying.
  ASSERT_TRUE(
      Eventually([&] { return Occurrences(service_->Output(), kPollFailed) >= 2; }, seconds(90)));
  if (impostor) {
    EXPECT_THAT(impostor->Records(), ::testing::IsEmpty());
  }
  if (plain) {
    EXPECT_GE(plain->connections(), 1);
    EXPECT_THAT(plain->Received(), ::testing::Not(HasSubstr(kToken)));
    EXPECT_THAT(plain->Received(), ::testing::Not(HasSubstr("Bearer")));
  }

  // The real service comes back on the same address: a later tick reaches it, with the token.
  impostor_server.reset();
  plain.reset();
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));
  ASSERT_TRUE(cloud_->WaitForRecords(1, seconds(60)));
  const auto records = cloud_->Records();
  EXPECT_EQ(records[0].method, kGetPendingSessions);
  EXPECT_TRUE(records[0].bearer_matched);
  EXPECT_EQ(records[0].code, "OK");
  EXPECT_TRUE(service_->Running());
}

INSTANTIATE_TEST_SUITE_P(Cloud, CloudFaults,
                         ::testing::Values(CloudCase{"Unreachable", Cloud::kUnreachable},
                                           CloudCase{"UntrustedCertificate", Cloud::kUntrusted},
                                           CloudCase{"ExpiredCertificate", Cloud::kExpired},
                                           CloudCase{"WrongHostCertificate", Cloud::kWrongHost},
                                           CloudCase{"Plaintext", Cloud::kPlaintext},
                                           CloudCase{"SlowPastTheCallDeadline", Cloud::kSlow}),
                         [](const auto& info) { return std::string(info.param.name); });

class TokenFaults : public ServiceFixture {
 protected:
  void AdjustDefaults(nlohmann::ordered_json& defaults) override {
    defaults["log_level"] = "trace";
  }
};

// skyrelay hands out the token with a line feed at its end. Each poll fails, logged at error
// level with what is wrong, the cloud is never called with it and the service lives on (grpc++
// would abort it on the call); at trace level no line shows the token, whole or in part.
TEST_F(TokenFaults, TokenEndingInALineFeedFailsEachPollAndTheServiceLivesOn) {
  skyrelay_.reset();
  auto skyrelay =
      standin::Skyrelay::Start({.broker = broker_->Uri(), .token = std::string(kToken) + "\n"});
  ASSERT_TRUE(skyrelay) << skyrelay.error().message();
  skyrelay_ = std::move(*skyrelay);
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));
  ASSERT_NO_FATAL_FAILURE(StartService());

  ASSERT_TRUE(
      Eventually([&] { return Occurrences(service_->Output(), kPollFailed) >= 3; }, seconds(60)));
  EXPECT_TRUE(service_->Running());
  EXPECT_THAT(cloud_->Records(), ::testing::IsEmpty());
  {
    const std::string output = service_->Output();
    const size_t line = output.rfind('\n', output.find(kPollFailed)) + 1;
    const std::string text = output.substr(line, output.find('\n', line) - line);
    EXPECT_THAT(text, HasSubstr("ERRO"));
    EXPECT_THAT(text, HasSubstr(fmt::format(
                          "connecting to the gRPC SSH Tunnel {}:443: invalid call metadata: the "
                          "value of \"authorization\" holds a line feed at byte 23 of 23",
                          kTunnelHost)));
  }
  ASSERT_GT(Occurrences(service_->Output(), "TRAC"), 0u)
      << "no trace lines at all: the check below proves nothing";
  service_->Stop(seconds(20));
  // The token's start, as text and as the hex bytes gRPC dumps.
  for (const char* shown : {"e2e-clou", "65 32 65 2d 63 6c 6f 75", "65 32 65 2D 63 6C 6F 75"}) {
    EXPECT_THAT(AllOutput(), ::testing::Not(HasSubstr(shown))) << shown;
  }
}

TEST_F(Faults, PrivateDaemonKilledFromOutsideIsRelaunchedByTheNextSession) {
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));
  ASSERT_NO_FATAL_FAILURE(StartService());
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Connect());
  auto support = MakeKeyPair(keys_.path(), "support");
  ASSERT_TRUE(support) << support.error().message();

  const int first_port = FreePort();
  ASSERT_NO_FATAL_FAILURE(
      peer.Open("first", first_port, support->public_key, jump_->HostPublicKey(), hub_key_line_));
  auto daemons = [&] { return LoggedNumbers(service_->Output(), "SSH daemon pid: ["); };
  ASSERT_TRUE(Eventually([&] { return daemons().size() == 1; }, seconds(30)));
  const int first_daemon = daemons()[0];
  const fs::path known_hosts = SupportKnownHosts({first_port});
  ASSERT_NO_FATAL_FAILURE(ExpectLoginWorks(support->private_key, first_port, known_hosts));

  ASSERT_EQ(kill(first_daemon, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !Alive(first_daemon); }, seconds(30)));
  EXPECT_NE(SupportLogin(support->private_key, first_port, known_hosts).status, 0);

  const int second_port = FreePort();
  ASSERT_NO_FATAL_FAILURE(
      peer.Open("second", second_port, support->public_key, jump_->HostPublicKey(), hub_key_line_));
  ASSERT_TRUE(Eventually([&] { return daemons().size() == 2; }, seconds(30)))
      << "the daemon was not launched again";
  EXPECT_TRUE(Alive(daemons()[1]));
  ASSERT_NO_FATAL_FAILURE(
      ExpectLoginWorks(support->private_key, second_port, SupportKnownHosts({second_port})));
  // The first session's tunnel reaches the new daemon too.
  ASSERT_NO_FATAL_FAILURE(ExpectLoginWorks(support->private_key, first_port, known_hosts));
  EXPECT_TRUE(service_->Running());
}

// The value of `setting` in the configuration text `json`, or nullopt when it does not parse.
std::optional<std::string> Setting(const std::string& json, const char* setting) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return TextOf(doc, setting);
}

TEST_F(Faults, KilledWhileSavingSettingsNextStartLoadsOldOrNewAndTheBackupParses) {
  const fs::path data = workdir() / "config.json";
  const fs::path backup = workdir() / "config.json.bak";
  const std::string shipped_default = "tunnel-beta.kelvane.example:443";
  std::string acked = shipped_default;
  std::string in_flight = acked;
  std::mt19937 random(std::random_device{}());
  int kills = 0, sets = 0, old_loaded = 0, new_loaded = 0;
  Budget budget(8);
  while (budget.Next()) {
    SCOPED_TRACE(
        fmt::format("start {} (acknowledged {}, in flight {})", budget.rounds(), acked, in_flight));
    ASSERT_NO_FATAL_FAILURE(StartService());
    Peer peer(fmt::format("e2e-peer-{}", budget.rounds()));
    ASSERT_NO_FATAL_FAILURE(peer.Connect());
    const std::string loaded =
        TextOf(peer.Send("cmd.config.get_tunnel_url_beta", nullptr, "null").message, "val");
    ASSERT_TRUE(loaded == acked || loaded == in_flight) << loaded;
    (loaded == acked ? old_loaded : new_loaded)++;
    acked = in_flight = loaded;

    // A few acknowledged changes, then one more and the kill at a random moment around its save.
    const int changes = std::uniform_int_distribution<int>(0, 3)(random);
    for (int i = 0; i < changes; ++i) {
      const std::string value = fmt::format("beta-{}-{}.example:443", budget.rounds(), i);
      auto reply = peer.Send("cmd.config.set_tunnel_url_beta", value, "string");
      ASSERT_EQ(TextOf(reply.message, "type"), "evt.config.tunnel_url_beta_report")
          << reply.payload;
      acked = in_flight = value;
      ++sets;
    }
    in_flight = fmt::format("beta-{}-last.example:443", budget.rounds());
    peer.client().ClearMessages();
    ASSERT_TRUE(peer.client().Publish(
        kCommandTopic,
        Peer::Request("cmd.config.set_tunnel_url_beta", fmt::format("last-{}", budget.rounds()),
                      in_flight, "string")));
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    ASSERT_NO_FATAL_FAILURE(KillService());
    ++kills;
    ++sets;
    if (!peer.client().Messages().empty()) acked = in_flight;

    // What the next start will find: both files are replaced whole, so each one that exists
    // parses, and the data file holds one of the two values. Until a change has been saved
    // there is no data file, and the next start loads the shipped default again: so a kill
    // before the first save leaves none, which is right while no change was acknowledged.
    if (!fs::exists(data)) {
      EXPECT_EQ(acked, shipped_default) << "an acknowledged change left no data file";
      EXPECT_FALSE(fs::exists(backup));
      continue;
    }
    auto stored = Setting(ReadFile(data), "tunnel_url_beta");
    if (fs::exists(backup)) {
      EXPECT_TRUE(Setting(ReadFile(backup), "tunnel_url_beta").has_value()) << "backup:\n"
                                                                            << ReadFile(backup);
    }
    ASSERT_TRUE(stored.has_value()) << "data:\n" << ReadFile(data);
    EXPECT_TRUE(*stored == acked || *stored == in_flight) << *stored;
  }
  Budget::Report("kill while saving",
                 fmt::format("{} SIGKILLs during {} setting changes; next start loaded the old "
                             "value {} times, the new {} times, never anything else; data file "
                             "and backup parsed after every kill",
                             kills, sets, old_loaded, new_loaded));
}

TEST_F(Faults, FullDiskWhileSavingIsReportedAndTheServiceKeepsServing) {
  // The working directory on a tiny file system of its own.
  workdir_override_ = sandbox::Scratch() / "small-disk";
  fs::create_directories(workdir_override_);
  ASSERT_EQ(mount("tmpfs", workdir_override_.c_str(), "tmpfs", 0, "size=16k,mode=0700"), 0)
      << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(StartService());
  const int pid = service_->pid();
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Connect());
  auto set = [&](const std::string& value) {
    return peer.Send("cmd.config.set_tunnel_url_beta", value, "string");
  };
  ASSERT_EQ(TextOf(set("first.example:443").message, "type"), "evt.config.tunnel_url_beta_report");
  const fs::path data = workdir() / "config.json";
  const std::string first = ReadFile(data);

  // Fill the disk to the last byte.
  const fs::path filler = workdir() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(512, 'x');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  auto reply = set("second.example:443");
  EXPECT_EQ(TextOf(reply.message, "type"), "evt.error.report") << reply.payload;
  EXPECT_EQ(TextOf(reply.message, "val"), "failed to process incoming message");
  const std::string error = TextOf(reply.message["props"], "msg");
  EXPECT_THAT(error, StartsWith("storage: ")) << reply.payload;
  EXPECT_THAT(error, HasSubstr("No space left on device")) << reply.payload;
  EXPECT_EQ(ReadFile(data), first) << "the data file was damaged";

  // Still serving: commands, and the value that could not be saved is the one in use.
  EXPECT_EQ(TextOf(peer.Send("cmd.config.get_tunnel_url_beta", nullptr, "null").message, "val"),
            "second.example:443");
  EXPECT_EQ(TextOf(peer.Send("cmd.log.get_level", nullptr, "null").message, "val"), "debug");

  // Room again: the next change is saved.
  fs::remove(filler);
  ASSERT_EQ(TextOf(set("third.example:443").message, "type"), "evt.config.tunnel_url_beta_report");
  EXPECT_EQ(Setting(ReadFile(data), "tunnel_url_beta"), "third.example:443");
  EXPECT_EQ(service_->pid(), pid);
  EXPECT_TRUE(service_->Running());
  service_->Stop(seconds(20));
  umount2(workdir_override_.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace vizuzado::testing
