// vizuzadoctl against the real service inside the sandbox: it finds the broker in the service's
// own configuration, lists a session opened over MQTT, stops it, reads and changes every
// setting and the log level, and says clearly when the service or the broker is not there.
// Texts from peers reach the operator's terminal escaped.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/common/net.h"
#include "support/openssh/openssh.h"
#include "support/test_paths.h"

namespace vizuzado::testing {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

struct CtlRun {
  int status = -1;
  std::string output;  // standard output and error together
};

class Ctl : public ServiceFixture {
 protected:
  // vizuzadoctl with the service's configuration directory and working directory.
  CtlRun Run(std::vector<std::string> args) {
    std::vector<std::string> argv = {testing::paths::kCtl, "-c", kConfigDir.string(), "--state-dir",
                                     workdir().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ctl = Process::Start({.argv = argv});
    if (!ctl) return {-1, ctl.error().message()};
    auto status = (*ctl)->Wait(seconds(60));
    return {status.value_or(-1), (*ctl)->Output()};
  }
};

// `ssh-keygen -l` of a public key line: its fingerprint and type.
std::pair<std::string, std::string> Listed(const std::filesystem::path& pub) {
  auto r = openssh::RunProgram("ssh-keygen", {"-l", "-f", pub.string()});
  EXPECT_TRUE(r.status) << r.output;
  const auto words = openssh::FirstWords(r.output, 2);
  const size_t open = r.output.rfind('('), close = r.output.rfind(')');
  return {words.substr(words.find(' ') + 1), r.output.substr(open + 1, close - open - 1)};
}

TEST_F(Ctl, DrivesASessionAndTheSettings) {
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));
  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_EQ(Run({"sessions"}).output, "no sessions\n");

  Peer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Connect());
  auto support = MakeKeyPair(keys_.path(), "support");
  ASSERT_TRUE(support) << support.error().message();
  const int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(
      peer.Open("mqtt-ctl", port, support->public_key, jump_->HostPublicKey(), hub_key_line_));
  ASSERT_TRUE(TunnelsLogged(1));
  const int tunnel = TunnelPids()[0];
  const auto [fingerprint, type] = Listed(keys_.path() / "support.pub");
  EXPECT_EQ(type, "ED25519");

  CtlRun table = Run({"sessions"});
  EXPECT_EQ(table.status, 0) << table.output;
  // Columns two blanks apart, each as wide as its widest cell.
  EXPECT_THAT(table.output, StartsWith("ID        STATUS  SOURCE  HOST       PORT   STARTED"));
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(table.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    rows.emplace_back(std::istream_iterator<std::string>(words),
                      std::istream_iterator<std::string>());
  }
  ASSERT_EQ(rows.size(), 2u) << table.output;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"ID", "STATUS", "SOURCE", "HOST", "PORT", "STARTED",
                                               "LEFT", "PID", "RELAUNCHES", "KEY"}));
  ASSERT_EQ(rows[1].size(), 11u) << table.output;
  EXPECT_EQ(rows[1][0], "mqtt-ctl");
  EXPECT_EQ(rows[1][1], "opened");
  EXPECT_EQ(rows[1][2], "mqtt");
  EXPECT_EQ(rows[1][3], "127.0.0.1");
  EXPECT_EQ(rows[1][4], std::to_string(port));
  EXPECT_THAT(rows[1][5], MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[+-][0-9:]+)"));
  EXPECT_THAT(rows[1][6], MatchesRegex("9m[0-9]+s"));
  EXPECT_EQ(rows[1][7], std::to_string(tunnel));
  EXPECT_EQ(rows[1][8], "0");
  EXPECT_EQ(rows[1][9], "ED25519");
  EXPECT_EQ(rows[1][10], fingerprint);

  CtlRun raw = Run({"sessions", "--json"});
  EXPECT_EQ(raw.status, 0) << raw.output;
  const auto report = nlohmann::json::parse(raw.output, nullptr, false);
  ASSERT_TRUE(report.is_object()) << raw.output;
  ASSERT_EQ(report["sessions"].size(), 1u) << raw.output;
  const auto& s = report["sessions"][0];
  EXPECT_EQ(s["session_id"], "mqtt-ctl");
  EXPECT_EQ(s["status"], "opened");
  EXPECT_EQ(s["source"], "mqtt");
  EXPECT_EQ(s["host"], "127.0.0.1");
  EXPECT_EQ(s["port"], port);
  EXPECT_EQ(s["max_duration"], 600);
  EXPECT_EQ(s["pid"], tunnel);
  EXPECT_EQ(s["relaunches"], 0);
  EXPECT_EQ(s["key_type"], "ED25519");
  EXPECT_EQ(s["key_fingerprint"], fingerprint);
  EXPECT_TRUE(s["started_at"].is_string()) << raw.output;
  EXPECT_GT(s["expires_in"].get<int>(), 500);
  EXPECT_EQ(raw.output.find(support->public_key.substr(support->public_key.size() - 30)),
            std::string::npos);

  CtlRun stop = Run({"stop", "mqtt-ctl"});
  EXPECT_EQ(stop.status, 0) << stop.output;
  EXPECT_EQ(stop.output, "session mqtt-ctl stopped\n");
  EXPECT_TRUE(Eventually([&] { return !Alive(tunnel); }, seconds(30)));
  CtlRun again = Run({"stop", "mqtt-ctl"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.output,
            "vizuzadoctl: session mqtt-ctl is not open (the service reports \"errored\")\n");

  // Every setting: changed, then read back in the service's canonical form.
  struct SettingCase {
    std::string name, value, reported, read_back;
  };
  const SettingCase settings[] = {
      {"authorized_keys_path", "/var/lib/kelvane/vizuzado/authorized_keys",
       "/var/lib/kelvane/vizuzado/authorized_keys", "/var/lib/kelvane/vizuzado/authorized_keys"},
      {"session_cleanup_interval", "90s", "90s", "1m30s"},
      {"tunnel_polling_interval", "2m", "2m", "2m0s"},
      {"tunnel_url_prod", "tunnel.kelvane.example:443", "tunnel.kelvane.example:443",
       "tunnel.kelvane.example:443"},
      {"tunnel_url_beta", "beta.example:8443", "beta.example:8443", "beta.example:8443"},
      {"verbose_ssh", "true", "true", "true"},
  };
  for (const auto& c : settings) {
    SCOPED_TRACE(c.name);
    CtlRun set = Run({"set", c.name, c.value});
    EXPECT_EQ(set.status, 0) << set.output;
    EXPECT_EQ(set.output, c.reported + "\n");
    CtlRun get = Run({"get", c.name});
    EXPECT_EQ(get.status, 0) << get.output;
    EXPECT_EQ(get.output, c.read_back + "\n");
  }
  // The service's refusal, word for word, with status 1.
  CtlRun refused = Run({"set", "session_cleanup_interval", "5 minutes"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.output, StartsWith("vizuzadoctl: config: failed to parse duration: "));
  EXPECT_EQ(Run({"get", "session_cleanup_interval"}).output, "1m30s\n");

  EXPECT_EQ(Run({"log-level"}).output, "debug\n");
  CtlRun level = Run({"log-level", "WARN"});
  EXPECT_EQ(level.status, 0);
  EXPECT_EQ(level.output, "warning\n");
  EXPECT_EQ(Run({"log-level"}).output, "WARN\n");
  CtlRun loud = Run({"log-level", "loud"});
  EXPECT_EQ(loud.status, 1);
  EXPECT_THAT(loud.output, HasSubstr("loud"));

  // No service: status 4 within the time limit; no broker: status 3.
  ASSERT_NO_FATAL_FAILURE(KillService());
  CtlRun silent = Run({"--timeout", "1s", "sessions"});
  EXPECT_EQ(silent.status, 4) << silent.output;
  EXPECT_EQ(silent.output,
            "vizuzadoctl: the service did not answer cmd.session.get_list within 1 s\n");
  broker_.reset();
  CtlRun nobroker = Run({"--timeout", "2s", "sessions"});
  EXPECT_EQ(nobroker.status, 3) << nobroker.output;
  EXPECT_THAT(nobroker.output,
              StartsWith("vizuzadoctl: cannot reach the broker at tcp://localhost:1883: "));
}

// What a terminal must never get raw: ESC (a title set, then the screen cleared), BEL, CSI as a
// C1 character, DEL, and bytes that are not UTF-8.
constexpr char kHostileText[] =
    "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
    "31m\x7f";
constexpr char kHostile[] =
    "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
    "31m\x7f\xff\xfe";
constexpr char kShownHostileText[] = R"(\u001b]0;owned\u0007\u001b[2J\u009b31m\u007f)";

// True when `text` holds nothing a terminal acts on besides the line feeds between lines.
bool Printable(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f || c == 0xff || c == 0xfe) return false;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return false;
    }
  }
  return true;
}

// Ids, values and error texts with terminal controls in them, through every command that
// prints them, the audit trail included: escaped on standard output and error, and --json
// still JSON with the same values.
TEST_F(Ctl, PeerTextsReachTheTerminalEscaped) {
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));
  ASSERT_NO_FATAL_FAILURE(StartService());
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Connect());
  // A session the service keeps with the hostile id (initiated, never started).
  const std::string id = std::string("evil") + kHostileText;
  auto support = MakeKeyPair(keys_.path(), "support");
  ASSERT_TRUE(support) << support.error().message();
  peer.Send("cmd.session.initiate", {{"session_id", id},
                                     {"host", "127.0.0.1"},
                                     {"port", FreePort()},
                                     {"max_duration", 600},
                                     {"user_public_key", support->public_key},
                                     {"host_key", jump_->HostPublicKey()},
                                     {"verbose", false}});

  struct Step {
    std::vector<std::string> args;
    std::string shown;  // a part of the output
  };
  const Step steps[] = {
      {{"sessions"}, std::string("evil") + kShownHostileText},
      {{"stop", std::string("gone") + kHostile},
       std::string("session gone") + kShownHostileText + R"(\xff\xfe is not open)"},
      {{"set", "session_cleanup_interval", kHostile}, "vizuzadoctl: config: "},
      {{"log-level", kHostile}, "vizuzadoctl: not a valid log level: "},
      {{"set", "tunnel_url_beta", kHostile}, R"(\u001b]0;owned)"},
      {{"get", "tunnel_url_beta"}, ""},
      {{"audit"}, std::string("gone") + kShownHostileText},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0]);
    CtlRun run = Run(step.args);
    EXPECT_NE(run.status, -1) << run.output;
    EXPECT_THAT(run.output, HasSubstr(step.shown));
    EXPECT_TRUE(Printable(run.output)) << run.output;
  }

  CtlRun raw = Run({"sessions", "--json"});
  EXPECT_EQ(raw.status, 0) << raw.output;
  EXPECT_TRUE(Printable(raw.output)) << raw.output;
  const auto report = nlohmann::json::parse(raw.output, nullptr, false);
  ASSERT_TRUE(report.is_object()) << raw.output;
  ASSERT_EQ(report["sessions"].size(), 1u) << raw.output;
  EXPECT_EQ(report["sessions"][0]["session_id"], id);

  CtlRun trail = Run({"audit", "--json"});
  EXPECT_EQ(trail.status, 0) << trail.output;
  EXPECT_TRUE(Printable(trail.output)) << trail.output;
  bool seen = false;
  std::istringstream lines(trail.output);
  for (std::string line; std::getline(lines, line);) {
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(entry.is_object()) << line;
    seen = seen || entry.value("session_id", "") == id;
  }
  EXPECT_TRUE(seen) << trail.output;
}

}  // namespace
}  // namespace vizuzado::testing
