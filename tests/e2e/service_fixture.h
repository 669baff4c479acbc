// The scene in which the real vizuzado executable runs end to end, inside the private sandbox
// with its product paths and ports: a real Mosquitto broker on 1883, the stand-in skyrelay, the
// stand-in cloud tunnel service on the shipped tunnel address (resolved to loopback and served
// with a certificate of a trusted test authority), a real sshd as the jump host on 2000, the
// shipped private-daemon configuration and the shipped defaults with short periods. Shared by
// the end-to-end, fault, hostile-input, soak and permission tests. One test thread drives it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "skyrelay/standin_skyrelay.h"
#include "support/common/temp_dir.h"
#include "support/mosquitto/test_client.h"
#include "support/sandbox/process.h"
#include "support/sandbox/services.h"
#include "support/tls/test_ca.h"
#include "tunnel_service/standin_tunnel.h"

namespace vizuzado::testing {

// The product's fixed places, private to the sandbox.
inline const std::filesystem::path kConfigDir = "/etc/kelvane/vizuzado";
inline const std::filesystem::path kStateDir = "/var/lib/kelvane/vizuzado";
inline const std::filesystem::path kHubInfo = "/var/lib/kelvane/hub/hub.json";
inline const std::filesystem::path kAuthorizedKeys = kStateDir / "authorized_keys";
inline const std::filesystem::path kKnownHosts = kStateDir / "known_hosts";
inline const std::filesystem::path kAuditLog = "/var/log/vizuzado/audit.log";
// Where the service publishes its events (the audit trail's reports among them).
inline constexpr char kEventTopic[] = "pt:j1/mt:evt/rt:app/rn:vizuzado/ad:1";
inline constexpr int kPrivateDaemonPort = 3003;

// The host of the shipped production tunnel address, resolved to loopback in the sandbox.
inline constexpr char kTunnelHost[] = "tunnel.kelvane.example";
inline constexpr char kHubId[] = "e2e-hub-42";
inline constexpr char kToken[] = "e2e-cloud-token";
inline constexpr char kCommandTopic[] = "pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1";
inline constexpr char kPeerReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:e2e-peer/ad:1";
inline constexpr char kUpdateSessionStatus[] = "/sshtunnel.SSHTunnelService/UpdateSessionStatus";
inline constexpr char kGetPendingSessions[] = "/sshtunnel.SSHTunnelService/GetPendingSessions";
inline constexpr char kRemoteCommand[] = "id -un; cat /var/lib/kelvane/hub/hub.json";
inline constexpr char kStartedLine[] = "application: the application is started";
inline constexpr char kConnectionLost[] = "<MqttAd> Connection lost";
inline constexpr char kConnectedLine[] = "<MqttAd> Connection established with MQTT broker .";

// An OpenSSH public key text as the service keeps it: type, space, base64, line feed.
std::string KeyLine(std::string_view public_key);
std::string Trimmed(std::string text);
// Every number the service logged right after `prefix`, in order.
std::vector<int> LoggedNumbers(const std::string& output, const std::string& prefix);
// How often `text` occurs in `output`.
size_t Occurrences(const std::string& output, std::string_view text);
// True while `pid` names a process that has not ended (a zombie has ended).
bool Alive(int pid);
// True when a TCP connection to ip:port is accepted.
bool Accepts(const char* ip, int port);
// The open descriptors of `pid`.
size_t Descriptors(int pid);
// A number field of /proc/<pid>/status ("Threads", "VmRSS"); -1 when there is none.
long StatusField(int pid, const std::string& field);
// Children of `pid` that have ended and were not reaped.
std::vector<int> Zombies(int pid);
std::string Tail(const std::string& text, size_t size = 12000);
// A text member of a JSON object; empty when there is none.
std::string TextOf(const nlohmann::json& object, const char* key);
// The audit log's entries so far whose "event" `keep` accepts, in order (a line that is not JSON
// is kept as a discarded value); none while there is no log.
std::vector<nlohmann::json> AuditEntries(const std::function<bool(std::string_view event)>& keep);

// How long a reliability loop runs: its short count of rounds in the test suite or, when
// VZ_SOAK_MINUTES is set (scripts/soak), until that many minutes have passed since it was made.
// Report() prints one "SOAK <what>: ..." line that scripts/soak collects for its summary.
class Budget {
 public:
  explicit Budget(int short_rounds);
  // True while another round should run; counts the rounds begun.
  bool Next();
  int rounds() const { return rounds_; }
  static bool Soaking();
  static void Report(const std::string& what, const std::string& figures);

 private:
  int short_rounds_;
  int rounds_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

struct Login {
  int status = -1;
  std::string output;
};

// What the login wrapper says on standard error when it cannot put a login in the audit trail.
inline constexpr char kNotInTrail[] = "vizuzado-shell: this login is not in the audit trail (";

// A support person's ssh to the hub through `port` on 127.0.0.1, trusting only `known_hosts`,
// running `command` there (with `options` added).
Login SupportLogin(const std::filesystem::path& key, int port,
                   const std::filesystem::path& known_hosts, std::vector<std::string> options = {},
                   const std::string& command = kRemoteCommand);

// A peer on the hub's bus that sends commands to the service and collects the replies on its
// own reply topic.
class Peer {
 public:
  explicit Peer(std::string client_id = "e2e-peer", std::string reply_topic = kPeerReplyTopic)
      : client_(std::move(client_id)), reply_topic_(std::move(reply_topic)) {}
  void Connect();

  struct Reply {
    std::string payload;
    nlohmann::json message;
  };

  // The request text of command `type` with value `val` of kind `val_t`, answered on the peer's
  // reply topic with "corid" `uid`.
  static std::string Request(const std::string& type, const std::string& uid,
                             const nlohmann::ordered_json& val, const std::string& val_t = "object",
                             const std::string& resp_to = kPeerReplyTopic);

  // Sends `type` with value `val` and returns the reply that names the request, waiting at
  // most `timeout`.
  Reply Send(const std::string& type, const nlohmann::ordered_json& val,
             const std::string& val_t = "object",
             std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Initiates and starts a session that lives `max_duration` seconds, expecting it open.
  void Open(const std::string& id, int port, const std::string& user_key,
            const std::string& host_key, const std::string& hub_key_line, int max_duration = 600);

  static void ExpectStatus(const Reply& reply, const std::string& id, const std::string& status);

  TestMqttClient& client() { return client_; }
  const std::string& reply_topic() const { return reply_topic_; }

 private:
  TestMqttClient client_;
  std::string reply_topic_;
  int sent_ = 0;
};

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Changes to the defaults file before it is written (short periods and debug logging are
  // already set).
  virtual void AdjustDefaults(nlohmann::ordered_json& defaults) { static_cast<void>(defaults); }
  // Lines added to the hub broker's configuration.
  virtual std::string ExtraBrokerConfig() { return ""; }

  // A session for this hub through the jump host, as the cloud hands it out.
  standin::PendingEntry PendingSession(const std::string& id, int port, const std::string& user_key,
                                       int max_duration) const;

  // The stand-in cloud on the shipped address, handing out `pending`.
  void StartCloud(std::vector<standin::PendingEntry> pending,
                  std::chrono::milliseconds get_delay = std::chrono::milliseconds(0));

  // Runs `vizuzado -c /etc/kelvane/vizuzado` from the working directory, lets the jump host
  // admit the client key the service makes on a fresh hub, and waits until it runs. A service
  // object left from an earlier start must have ended. `env` ("NAME=value") is added to the
  // service's environment.
  void StartService(std::vector<std::string> env = {});
  // SIGKILL to the service, and waits for its end.
  void KillService();

  // A known_hosts file of the support person's own for the hub's private daemon, reached on
  // each of `ports` of 127.0.0.1.
  std::filesystem::path SupportKnownHosts(const std::vector<int>& ports);

  // The calls of `method` the stand-in cloud has received so far.
  std::vector<standin::CallRecord> CloudCalls(std::string_view method) const;
  std::vector<int> TunnelPids() const;
  ::testing::AssertionResult TunnelsLogged(size_t count) const;
  std::string ExpectedRemoteOutput() const { return "root\n" + hub_info_; }
  // The support person's ssh through the jump host's forwarded `port` runs on the hub.
  void ExpectLoginWorks(const std::filesystem::path& key, int port,
                        const std::filesystem::path& known_hosts);
  // A withdrawn key gets in neither through the session's port nor straight at the daemon.
  void ExpectLoginRefused(const std::filesystem::path& key, int port,
                          const std::filesystem::path& known_hosts);

  // Everything every start of the service printed, in order.
  std::string AllOutput() const;

  // The service's working directory (data file config.json and its backup).
  std::filesystem::path workdir() const {
    return workdir_override_.empty() ? workdir_.path() : workdir_override_;
  }

  TempDir workdir_;
  std::filesystem::path workdir_override_;
  TempDir keys_;
  TestCA ca_{*TestCA::Create()};
  std::string hub_info_;
  std::string hub_key_line_;
  CertificateAndKey cert_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<standin::Skyrelay> skyrelay_;
  std::unique_ptr<JumpHost> jump_;
  std::unique_ptr<standin::TunnelService> cloud_;
  std::unique_ptr<standin::Server> server_;
  std::unique_ptr<Process> service_;
  std::string earlier_output_;  // of the service's ended starts
};

}  // namespace vizuzado::testing
