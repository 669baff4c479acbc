// The whole service on its real executable, inside the private sandbox with its product paths
// and ports: a real Mosquitto broker, the stand-in skyrelay and cloud tunnel service, a real sshd
// as the jump host, the shipped private-daemon configuration and the shipped defaults. A support
// person's ssh reaches the hub through the jump host while a session lives, and is refused once
// the session has expired or been stopped; the tunnel of a session left open outlives the
// service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "skyrelay/standin_skyrelay.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"
#include "support/mosquitto/test_client.h"
#include "support/sandbox/process.h"
#include "support/sandbox/sandbox.h"
#include "support/sandbox/services.h"
#include "support/tls/test_ca.h"
#include "tunnel_service/standin_tunnel.h"

namespace vizuzado::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;

// The product's fixed places, private to the sandbox.
const fs::path kConfigDir = "/etc/kelvane/vizuzado";
const fs::path kStateDir = "/var/lib/kelvane/vizuzado";
const fs::path kHubInfo = "/var/lib/kelvane/hub/hub.json";
const fs::path kAuthorizedKeys = kStateDir / "authorized_keys";
constexpr int kPrivateDaemonPort = 3003;

// The host of the shipped production tunnel address, resolved to loopback in the sandbox.
constexpr char kTunnelHost[] = "tunnel.kelvane.example";
constexpr char kHubId[] = "e2e-hub-42";
constexpr char kToken[] = "e2e-cloud-token";
constexpr char kCommandTopic[] = "pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1";
constexpr char kPeerReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:e2e-peer/ad:1";
constexpr char kUpdateSessionStatus[] = "/sshtunnel.SSHTunnelService/UpdateSessionStatus";
constexpr char kGetPendingSessions[] = "/sshtunnel.SSHTunnelService/GetPendingSessions";
constexpr char kRemoteCommand[] = "id -un; cat /var/lib/kelvane/hub/hub.json";

// An OpenSSH public key text as the service keeps it: type, space, base64, line feed.
std::string KeyLine(std::string_view public_key) {
  std::istringstream in{std::string(public_key)};
  std::string type, blob;
  in >> type >> blob;
  return type + " " + blob + "\n";
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Every number the service logged right after `prefix`, in order.
std::vector<int> LoggedNumbers(const std::string& output, const std::string& prefix) {
  std::vector<int> numbers;
  for (size_t at = output.find(prefix); at != std::string::npos;
       at = output.find(prefix, at + 1)) {
    size_t digits = at + prefix.size();
    size_t end = digits;
    while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end]))) ++end;
    if (end > digits) numbers.push_back(std::stoi(output.substr(digits, end - digits)));
  }
  return numbers;
}

// True while `pid` names a process that has not ended (a zombie has ended).
bool Alive(int pid) {
  if (pid <= 0) return false;
  std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// True when a TCP connection to ip:port is accepted.
bool Accepts(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &addr.sin_addr);
  const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return accepted;
}

std::string Tail(const std::string& text, size_t size = 12000) {
  return text.size() <= size ? text : "..." + text.substr(text.size() - size);
}

struct Login {
  int status = -1;
  std::string output;
};

// A support person's ssh to the hub through `port` on 127.0.0.1, trusting only `known_hosts`,
// running `command` there (with `options` added).
Login SupportLogin(const fs::path& key, int port, const fs::path& known_hosts,
                   std::vector<std::string> options = {},
                   const std::string& command = kRemoteCommand) {
  std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-i", key.string(),
                                   "-p", std::to_string(port),
                                   "-oUserKnownHostsFile=" + known_hosts.string(),
                                   "-oGlobalKnownHostsFile=/dev/null",
                                   "-oStrictHostKeyChecking=yes", "-oBatchMode=yes",
                                   "-oIdentitiesOnly=yes", "-oConnectTimeout=20"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("root@127.0.0.1");
  if (!command.empty()) argv.push_back(command);
  auto ssh = Process::Start({.argv = std::move(argv)});
  if (!ssh) return {.output = ssh.error().message()};
  auto status = (*ssh)->Wait(seconds(60));
  if (!status) (*ssh)->Stop();
  return {.status = status.value_or(-1), .output = (*ssh)->Output()};
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh hub: nothing left from an earlier test in the same sandbox.
    for (const fs::path& dir : {kConfigDir, kStateDir}) {
      for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    }

    // The shipped tunnel host name points at loopback, where the stand-in cloud listens.
    const fs::path hosts = sandbox::Scratch() / "hosts";
    WriteFile(hosts, ReadFile("/etc/hosts") + fmt::format("127.0.0.1 {}\n", kTunnelHost));
    ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
        << "bind /etc/hosts: " << std::strerror(errno);

    auto ca = TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().message();
    auto cert = ca->IssueServer({.dns = {kTunnelHost}, .ips = {}});
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
    ASSERT_TRUE(sandbox::TrustAuthority(ca->cert_pem()));

    auto broker = Broker::Start(1883);
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = std::move(*broker);
    auto skyrelay = standin::Skyrelay::Start({.broker = broker_->Uri(), .token = kToken});
    ASSERT_TRUE(skyrelay) << skyrelay.error().message();
    skyrelay_ = std::move(*skyrelay);
    auto jump = JumpHost::Start(2000);
    ASSERT_TRUE(jump) << jump.error().message();
    jump_ = std::move(*jump);

    // The shipped defaults, with short periods and debug logging; every address and path as
    // shipped.
    auto defaults = nlohmann::ordered_json::parse(ReadFile(VZ_SHIPPED_CONFIG));
    ASSERT_EQ(defaults["tunnel_url_prod"], fmt::format("{}:443", kTunnelHost));
    ASSERT_EQ(defaults["authorized_keys_path"], kAuthorizedKeys.string());
    defaults["tunnel_polling_interval"] = "1s";
    defaults["session_cleanup_interval"] = "1s";
    defaults["log_level"] = "debug";
    WriteFile(kConfigDir / "config.json", defaults.dump(1, '\t') + "\n");
    WriteFile(kConfigDir / "sshd_config", ReadFile(VZ_SHIPPED_SSHD_CONFIG));
    hub_info_ = fmt::format(R"({{"hub_id":"{}","site_id":"site-1","environment":"prod"}})",
                            kHubId);
    WriteFile(kHubInfo, hub_info_);
  }

  void TearDown() override {
    if (service_ && service_->Running()) service_->Stop(seconds(20));
    // What the service leaves running on purpose (open tunnels, the private daemon).
    if (service_) {
      const std::string output = service_->Output();
      for (const char* prefix : {"started SSH reverse tunnel with pid: ", "SSH daemon pid: ["}) {
        for (int pid : LoggedNumbers(output, prefix)) {
          if (Alive(pid)) kill(pid, SIGKILL);
        }
      }
    }
    if (HasFailure() && service_) {
      ADD_FAILURE() << "vizuzado output:\n" << Tail(service_->Output());
    }
    server_.reset();
    cloud_.reset();
  }

  // The stand-in cloud on the shipped address, handing out `pending`.
  void StartCloud(std::vector<standin::PendingEntry> pending) {
    standin::TunnelServiceOptions options;
    options.token = kToken;
    options.pending = std::move(pending);
    cloud_ = std::make_unique<standin::TunnelService>(std::move(options));
    auto server = standin::Server::Start("127.0.0.1:443", cert_.cert_pem, cert_.key_pem,
                                         cloud_.get());
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  // Runs `vizuzado -c /etc/kelvane/vizuzado` from a scratch working directory, lets the jump
  // host admit the client key the service makes on this fresh hub, and waits until it runs.
  void StartService() {
    auto service = Process::Start({.argv = {VZ_VIZUZADO, "-c", kConfigDir.string()},
                                   .workdir = workdir_.path().string()});
    ASSERT_TRUE(service) << service.error().message();
    service_ = std::move(*service);
    const fs::path public_key = kStateDir / "id_rsa.pub";
    ASSERT_TRUE(Eventually(
        [&] {
          return fs::exists(public_key) && ReadFile(public_key).ends_with("\n");
        },
        seconds(90)))
        << "no client key pair";
    EXPECT_EQ(fs::status(kStateDir / "id_rsa").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    hub_key_line_ = KeyLine(ReadFile(public_key));
    ASSERT_TRUE(jump_->Authorize(Trimmed(ReadFile(public_key))));
    ASSERT_TRUE(service_->WaitForOutput("application: the application is started", seconds(90)));
  }

  // A known_hosts file of the support person's own for the hub's private daemon, reached on
  // each of `ports` of 127.0.0.1.
  fs::path SupportKnownHosts(const std::vector<int>& ports) {
    const std::string host_key = Trimmed(ReadFile(kStateDir / "host_key.pub"));
    std::string lines;
    for (int port : ports) lines += fmt::format("[127.0.0.1]:{} {}\n", port, KeyLine(host_key));
    const fs::path path = workdir_.path() / fmt::format("known_hosts_{}", ports.front());
    WriteFile(path, lines);
    return path;
  }

  std::vector<int> TunnelPids() const {
    return LoggedNumbers(service_->Output(), "started SSH reverse tunnel with pid: ");
  }

  // The service's log reaches us on a thread of our own, possibly after the reply or report.
  ::testing::AssertionResult TunnelsLogged(size_t count) const {
    if (Eventually([&] { return TunnelPids().size() >= count; }, seconds(30)) &&
        TunnelPids().size() == count) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << TunnelPids().size() << " tunnels logged, want "
                                         << count;
  }

  std::string ExpectedRemoteOutput() const { return "root\n" + hub_info_; }

  // The support person's ssh through the jump host's forwarded `port` runs on the hub.
  void ExpectLoginWorks(const fs::path& key, int port, const fs::path& known_hosts) {
    ASSERT_TRUE(WaitForPort(port, seconds(30))) << jump_->process().Output();
    Login login = SupportLogin(key, port, known_hosts);
    EXPECT_EQ(login.status, 0) << login.output;
    EXPECT_THAT(login.output, HasSubstr(ExpectedRemoteOutput()));
  }

  // A withdrawn key gets in neither through the session's port nor straight at the daemon.
  void ExpectLoginRefused(const fs::path& key, int port, const fs::path& known_hosts) {
    Login login = SupportLogin(key, port, known_hosts);
    EXPECT_NE(login.status, 0) << login.output;
    login = SupportLogin(key, kPrivateDaemonPort, known_hosts);
    EXPECT_NE(login.status, 0) << login.output;
    EXPECT_THAT(login.output, HasSubstr("Permission denied (publickey)"));
  }

  TempDir workdir_;
  TempDir keys_;
  std::string hub_info_;
  std::string hub_key_line_;
  CertificateAndKey cert_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<standin::Skyrelay> skyrelay_;
  std::unique_ptr<JumpHost> jump_;
  std::unique_ptr<standin::TunnelService> cloud_;
  std::unique_ptr<standin::Server> server_;
  std::unique_ptr<Process> service_;
};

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
  standin::PendingEntry entry;
  entry.session.set_session_id("cloud-1");
  entry.session.set_hub_id(kHubId);
  entry.session.set_host("127.0.0.1");
  entry.session.set_port(port);
  entry.session.set_max_duration(10);
  entry.session.set_host_key(jump_->HostPublicKey());
  entry.session.set_user_public_key(support->public_key);
  ASSERT_NO_FATAL_FAILURE(StartCloud({entry}));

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

// A text member of a JSON object; empty when there is none.
std::string TextOf(const nlohmann::json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

// A peer on the hub's bus that sends session commands and collects the replies.
class Peer {
 public:
  void Connect() {
    ASSERT_TRUE(client_.Connect(1883));
    ASSERT_TRUE(client_.Subscribe(kPeerReplyTopic));
  }

  struct Reply {
    std::string payload;
    nlohmann::json message;
  };

  // Sends `type` with the object value `val` and returns the reply that names the request.
  Reply Send(const std::string& type, const nlohmann::ordered_json& val) {
    const std::string uid = fmt::format("e2e-request-{}", ++sent_);
    nlohmann::ordered_json request = {
        {"type", type},      {"serv", "vizuzado"},      {"val_t", "object"},
        {"val", val},        {"tags", nullptr},         {"props", nullptr},
        {"storage", nullptr}, {"ver", "1"},             {"corid", ""},
        {"resp_to", kPeerReplyTopic}, {"src", "e2e-peer"}, {"ctime", "2024-05-01T12:00:00+02:00"},
        {"uid", uid}};
    client_.ClearMessages();
    EXPECT_TRUE(client_.Publish(kCommandTopic, request.dump()));
    auto messages = client_.WaitForMessages(1, seconds(60));
    EXPECT_EQ(messages.size(), 1u) << type;
    if (messages.empty()) return {};
    EXPECT_EQ(messages[0].topic, kPeerReplyTopic);
    Reply reply{.payload = messages[0].payload,
                .message = nlohmann::json::parse(messages[0].payload, nullptr, false)};
    EXPECT_EQ(TextOf(reply.message, "corid"), uid) << reply.payload;
    EXPECT_EQ(TextOf(reply.message, "serv"), "vizuzado") << reply.payload;
    EXPECT_EQ(TextOf(reply.message, "val_t"), "object") << reply.payload;
    EXPECT_EQ(TextOf(reply.message, "src"), "vizuzado") << reply.payload;
    EXPECT_EQ(TextOf(reply.message, "ver"), "1") << reply.payload;
    return reply;
  }

  // Initiates and starts a session, expecting it open.
  void Open(const std::string& id, int port, const std::string& user_key,
            const std::string& host_key, const std::string& hub_key_line) {
    Reply init = Send("cmd.session.initiate", {{"session_id", id},
                                               {"host", "127.0.0.1"},
                                               {"port", port},
                                               {"max_duration", 600},
                                               {"user_public_key", user_key},
                                               {"host_key", host_key},
                                               {"verbose", false}});
    EXPECT_EQ(TextOf(init.message, "type"), "evt.session.initialization_report");
    nlohmann::ordered_json report = {{"session_id", id}, {"hub_public_key", hub_key_line}};
    EXPECT_THAT(init.payload, HasSubstr("\"val\":" + report.dump()));
    ExpectStatus(Send("cmd.session.start", {{"session_id", id}}), id, "opened");
  }

  static void ExpectStatus(const Reply& reply, const std::string& id, const std::string& status) {
    EXPECT_EQ(TextOf(reply.message, "type"), "evt.session.status_report") << reply.payload;
    nlohmann::ordered_json report = {{"session_id", id}, {"status", status}};
    EXPECT_THAT(reply.payload, HasSubstr("\"val\":" + report.dump()));
  }

 private:
  TestMqttClient client_{"e2e-peer"};
  int sent_ = 0;
};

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
