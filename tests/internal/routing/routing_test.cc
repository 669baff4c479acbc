// The service's routing table: its order, and the configuration commands end to end on a real
// broker through the real transport and router into the real configuration service.
#include "internal/routing/routing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "support/common/temp_dir.h"
#include "support/router/router_harness.h"

namespace vizuzado::routing {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using vizuzado::testing::kAppEventTopic;
using vizuzado::testing::RouterHarness;
using vizuzado::testing::TempDir;
using vizuzado::testing::WithoutUidAndTime;
using vizuzado::testing::WriteFile;

// Answers every start with an "errored" report; the other operations are not reached here.
class StubManager final : public session::Manager {
 public:
  Status Cleanup() override { return {}; }
  Result<session::InitializationReport> InitiateSession(const session::InitiateRequest&) override {
    return Fail(Error("not used"));
  }
  Status PollTunnel() override { return {}; }
  size_t OpenSessions() override { return 0; }
  Result<std::string> OpenedSessionOfKey(std::string_view, std::chrono::milliseconds) override {
    return std::string();
  }
  Status Probe(std::chrono::milliseconds) override { return {}; }
  // Echoing the id lets a test see that the command's value was decoded and reached the manager.
  Result<session::StatusReport> StartSession(const session::StartRequest& r) override {
    return session::StatusReport{r.SessionID, session::kStatusErrored};
  }
  Result<session::StatusReport> StopSession(const session::StopRequest&) override {
    return Fail(Error("not used"));
  }
  session::SessionList ListSessions() override { return {}; }
};

// The table test compares this list with the routing table index by index, so the order matters:
// each setting's set command comes before its get, and the session commands come last.
// OtherServiceIsNotAnswered also walks it, so a new command added here is covered there too.
const std::vector<std::string> kCommandOrder = {
    "cmd.log.set_level",
    "cmd.log.get_level",
    "cmd.config.set_authorized_keys_path",
    "cmd.config.get_authorized_keys_path",
    "cmd.config.set_session_cleanup_interval",
    "cmd.config.get_session_cleanup_interval",
    "cmd.config.set_tunnel_polling_interval",
    "cmd.config.get_tunnel_polling_interval",
    "cmd.config.set_tunnel_url_prod",
    "cmd.config.get_tunnel_url_prod",
    "cmd.config.set_tunnel_url_beta",
    "cmd.config.get_tunnel_url_beta",
    "cmd.config.set_verbose_ssh",
    "cmd.config.get_verbose_ssh",
    "cmd.session.initiate",
    "cmd.session.start",
    "cmd.session.stop",
    "cmd.session.get_list",
};

// Only the topic, service and type are filled in, which is enough for the voters; the value is
// left unset because no handler runs on this message.
message::Message Probe(const std::string& serv, const std::string& type) {
  message::Message m;
  m.topic = "pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1";
  m.payload = std::make_shared<message::VexaMessage>();
  m.payload->service = serv;
  m.payload->type = type;
  return m;
}

TEST(RoutingTableTest, FourteenSettingsThenTheSessionCommandsAndListForVizuzado) {
  TempDir dir;
  // The configuration is not loaded, as this test calls the voters and no handlers.
  auto routings = New(config::NewConfigService(dir.Path("conf"), dir.Path("work")),
                      std::make_shared<StubManager>());
  // This must stop the test on a mismatch, because the loops below use the same index for both
  // lists.
  ASSERT_EQ(routings.size(), kCommandOrder.size());
  for (size_t i = 0; i < routings.size(); ++i) {
    // Each routing admits exactly its own command, and only for the service vizuzado.
    for (size_t j = 0; j < kCommandOrder.size(); ++j) {
      // A routing admits a message only when all its voters agree. Every routing is tried against
      // every command, 18 times 18 pairs, so a routing that also took a neighbour's command would
      // show up off the diagonal.
      bool all = true;
      for (const auto& v : routings[i].voters)
        all = all && v->Vote(Probe("vizuzado", kCommandOrder[j]));
      EXPECT_EQ(all, i == j) << i << " " << kCommandOrder[j];
    }
    ASSERT_EQ(routings[i].voters.size(), 2u);
    // The voters have fixed places: the first judges the service and the second the type. With the
    // service "other" the first refuses while the second still accepts, which shows that the two
    // checks are independent.
    EXPECT_FALSE(routings[i].voters[0]->Vote(Probe("other", kCommandOrder[i])));
    EXPECT_TRUE(routings[i].voters[1]->Vote(Probe("other", kCommandOrder[i])));
  }
}

TEST(RoutingTableTest, DiscoveryResource) {
  EXPECT_EQ(
      discovery::ToJson(GetDiscoveryResource()),
      R"({"resource_name":"vizuzado","resource_type":"app","resource_full_name":"VI Zuzado",)"
      R"("description":"","author":"support@kelvane.example","version":"1","package_name":"",)"
      R"("state":"","app_info":{},"adapter_info":{"fw_version":"","technology":"",)"
      R"("hw_dependency":null,"network_management_type":""},"config_required":false,)"
      R"("configs":null,"props":null,"doc_url":"","is_instance_configurable":false,)"
      R"("instance_id":"1"})");
}

// The tests below compare against these values, so a change here must be followed there:
// RejectedCommandsChangeNothing, for one, expects "1m0s" back as one minute and the log level
// still "info".
constexpr char kDefaults[] = R"({
	"log_level": "info",
	"authorized_keys_path": "/var/lib/kelvane/vizuzado/authorized_keys",
	"session_cleanup_interval": "1m0s",
	"tunnel_polling_interval": "30s",
	"tunnel_url_prod": "tunnel.kelvane.example:443",
	"tunnel_url_beta": "",
	"verbose_ssh": false
})";

// Each test gets its own directories, configuration service and router. Commands go in through
// harness_, while config_ is the same service object the routings use, so a test can compare a
// reply with what the service really holds.
class ConfigCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log level belongs to the whole process and the commands change it, so it is kept here
    // and put back in TearDown for the tests that follow.
    saved_level_ = log::GetLevel();
    fs::create_directories(tmp_.path() / "conf");
    fs::create_directories(work());
    // The defaults go into the conf directory, while saves write config.json in the work
    // directory, so a test can watch or block the saved file without touching the defaults.
    WriteFile(tmp_.path() / "conf" / "config.json", kDefaults);
    config_ = config::NewConfigService(tmp_.Path("conf"), work().string());
    // Loading comes before the router starts, so the first command already sees the defaults.
    ASSERT_TRUE(config_->Load());
    auto routings = New(config_, std::make_shared<StubManager>());
    // The harness's own routing goes behind the table under test, leaving the order of the
    // service's routings as New made it.
    routings.push_back(RouterHarness::ProbeRouting());
    auto h = RouterHarness::Start(std::move(routings));
    ASSERT_TRUE(h.has_value()) << h.error().message();
    harness_ = std::move(*h);
  }
  void TearDown() override { log::SetLevel(saved_level_); }

  fs::path work() const { return tmp_.path() / "work"; }

  // The reply to a command, uid and ctime emptied, after checking it came on the event topic.
  std::string Ask(const std::string& type, const std::string& val_t, const std::string& val,
                  const std::string& uid) {
    auto reply = harness_->Ask(Command(type, val_t, val, uid));
    // This text cannot equal any expected JSON, so a missing reply fails the caller's comparison
    // with a readable message instead of reading an empty result.
    if (!reply) return "<no reply>";
    EXPECT_EQ(reply->topic, kAppEventTopic);
    return WithoutUidAndTime(reply->payload);
  }

  static std::string Command(const std::string& type, const std::string& val_t,
                             const std::string& val, const std::string& uid,
                             const std::string& serv = "vizuzado") {
    // The val text is pasted in as raw JSON, so a string must bring its own quotes, as in "90s"
    // with them, while null, true and 42 go in bare. The other arguments are put between quotes
    // without escaping and must not need any.
    return R"({"type":")" + type + R"(","serv":")" + serv + R"(","val_t":")" + val_t +
           R"(","val":)" + val + R"(,"tags":null,"props":null,"ver":"1","ctime":"x","uid":")" +
           uid + R"("})";
  }

  static std::string Report(const std::string& type, const std::string& val_t,
                            const std::string& val, const std::string& corid) {
    // Replies are compared as text, so the order of the keys counts. The corid is the uid of the
    // command being answered; ctime and uid are empty because WithoutUidAndTime blanks them.
    return R"({"type":")" + type + R"(","serv":"vizuzado","val_t":")" + val_t + R"(","val":)" +
           val + R"(,"tags":null,"props":null,"ver":"1","corid":")" + corid +
           R"(","src":"vizuzado","ctime":"","uid":""})";
  }

  // The "msg" of an error report, or the whole reply when it is something else.
  std::string ErrorMsg(const std::string& type, const std::string& val_t, const std::string& val) {
    // The fixed uid "err" comes back as the corid in the tail below, so a report that answers
    // another command does not match.
    const std::string reply = Ask(type, val_t, val, "err");
    const std::string head =
        R"({"type":"evt.error.report","serv":"vizuzado","val_t":"string","val":"failed to process incoming message","tags":null,"props":{"cmd_service":"vizuzado","cmd_topic":"pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1","cmd_type":")" +
        type + R"(","msg":")";
    const std::string tail = R"("},"ver":"1","corid":"err","src":"vizuzado","ctime":"","uid":""})";
    // The text between head and tail is returned as it stands in the JSON, with its escapes kept.
    // Any other reply comes back whole and so begins with a brace, which is how a caller can tell
    // the two apart.
    if (!reply.starts_with(head) || !reply.ends_with(tail)) return reply;
    return reply.substr(head.size(), reply.size() - head.size() - tail.size());
  }

  // Members are destroyed in reverse order, so the harness goes first and the directory last; keep
  // harness_ below config_ and tmp_ so that the files outlast the router that may save to them.
  TempDir tmp_;
  log::Level saved_level_{};
  std::shared_ptr<config::Service> config_;
  std::unique_ptr<RouterHarness> harness_;
};

struct Row {
  std::string type;
  std::string val_t;  // of the command and of the reply
  std::string val;    // sent ("null" for a get)
  std::string reply_type;
  std::string reply_val;
};

// The rows run in order against one service, so a get after a set shows the stored value. A set of
// an interval answers with the text it was sent, while the get gives the normal form: "90s" reads
// back as "1m30s" and "0.5h" as "30m0s". The log level goes the other way: the set answers with
// "warning", and the get returns the stored "WARN".
TEST_F(ConfigCommandsTest, EveryCommandRepliesWithItsReport) {
  // The logger starts from a known level, so the check for kWarning further down can only pass if
  // the command changed it.
  log::SetLevel(log::Level::kInfo);
  const Row rows[] = {
      {"cmd.log.get_level", "string", "null", "evt.log.level_report", R"("info")"},
      {"cmd.log.set_level", "string", R"("WARN")", "evt.log.level_report", R"("warning")"},
      {"cmd.log.get_level", "string", "null", "evt.log.level_report", R"("WARN")"},
      {"cmd.config.get_authorized_keys_path", "string", "null",
       "evt.config.authorized_keys_path_report", R"("/var/lib/kelvane/vizuzado/authorized_keys")"},
      {"cmd.config.set_authorized_keys_path", "string", R"("/tmp/keys")",
       "evt.config.authorized_keys_path_report", R"("/tmp/keys")"},
      {"cmd.config.get_authorized_keys_path", "string", "null",
       "evt.config.authorized_keys_path_report", R"("/tmp/keys")"},
      {"cmd.config.set_session_cleanup_interval", "string", R"("90s")",
       "evt.config.session_cleanup_interval_report", R"("90s")"},
      {"cmd.config.get_session_cleanup_interval", "string", "null",
       "evt.config.session_cleanup_interval_report", R"("1m30s")"},
      {"cmd.config.get_tunnel_polling_interval", "string", "null",
       "evt.config.tunnel_polling_interval_report", R"("30s")"},
      {"cmd.config.set_tunnel_polling_interval", "string", R"("0.5h")",
       "evt.config.tunnel_polling_interval_report", R"("0.5h")"},
      {"cmd.config.get_tunnel_polling_interval", "string", "null",
       "evt.config.tunnel_polling_interval_report", R"("30m0s")"},
      {"cmd.config.set_tunnel_url_prod", "string", R"("prod.example:8443")",
       "evt.config.tunnel_url_prod_report", R"("prod.example:8443")"},
      {"cmd.config.get_tunnel_url_prod", "string", "null", "evt.config.tunnel_url_prod_report",
       R"("prod.example:8443")"},
      {"cmd.config.get_tunnel_url_beta", "string", "null", "evt.config.tunnel_url_beta_report",
       R"("")"},
      {"cmd.config.set_tunnel_url_beta", "string", R"("beta.example:443")",
       "evt.config.tunnel_url_beta_report", R"("beta.example:443")"},
      {"cmd.config.get_tunnel_url_beta", "string", "null", "evt.config.tunnel_url_beta_report",
       R"("beta.example:443")"},
      {"cmd.config.get_verbose_ssh", "bool", "null", "evt.config.verbose_ssh_report", "false"},
      {"cmd.config.set_verbose_ssh", "bool", "true", "evt.config.verbose_ssh_report", "true"},
      {"cmd.config.get_verbose_ssh", "bool", "null", "evt.config.verbose_ssh_report", "true"},
  };
  int n = 0;
  for (const Row& r : rows) {
    // A uid of its own for each row, row-1, row-2 and so on, ties each reply to its command
    // through the corid.
    const std::string uid = "row-" + std::to_string(++n);
    // A get is sent with the value type "null", whatever the row says; the row's val_t then
    // applies to the reply alone. For get_verbose_ssh that means "null" going out and "bool"
    // coming back.
    EXPECT_EQ(Ask(r.type, r.type.find(".get_") != std::string::npos ? "null" : r.val_t, r.val, uid),
              Report(r.reply_type, r.val_t, r.reply_val, uid))
        << r.type << " " << r.val;
  }

  // What the service holds now, and what the logger applies.
  EXPECT_EQ(config_->GetLogLevel(), "WARN");
  EXPECT_EQ(log::GetLevel(), log::Level::kWarning);
  EXPECT_EQ(config_->GetAuthorizedKeysPath(), "/tmp/keys");
  // The intervals are held as durations, not as the text sent: 90s is 90 seconds, and 0.5h is 30
  // minutes.
  EXPECT_EQ(config_->GetSessionCleanupInterval(), std::chrono::seconds(90));
  EXPECT_EQ(config_->GetTunnelPollingInterval(), std::chrono::minutes(30));
  EXPECT_EQ(config_->GetTunnelURLProd(), "prod.example:8443");
  EXPECT_EQ(config_->GetTunnelURLBeta(), "beta.example:443");
  EXPECT_TRUE(config_->GetVerboseSSH());

  // The session commands follow in the same table.
  EXPECT_EQ(Ask("cmd.session.start", "object", R"({"session_id":"s9"})", "s"),
            Report("evt.session.status_report", "object",
                   R"({"session_id":"s9","status":"errored"})", "s"));
}

TEST_F(ConfigCommandsTest, RejectedCommandsChangeNothing) {
  log::SetLevel(log::Level::kInfo);
  // The saved file is compared byte for byte at the end, so even a rewrite with other formatting
  // would be noticed.
  const std::string file_before = testing::ReadFile(work() / "config.json");

  // Only the start is fixed, because the rest of the message carries the detail of the parse
  // failure.
  EXPECT_THAT(ErrorMsg("cmd.config.set_session_cleanup_interval", "string", R"("5 minutes")"),
              StartsWith("config: failed to parse duration: "));
  // The value type is checked before the value: a "string" is refused here for its type, while the
  // next case has the right type and fails on the value.
  EXPECT_EQ(ErrorMsg("cmd.config.set_verbose_ssh", "string", R"("true")"),
            "config: message value type string does not match the expected type bool");
  EXPECT_EQ(ErrorMsg("cmd.config.set_verbose_ssh", "bool", R"("true")"),
            "config: failed to unmarshal message value: val is missing or not a JSON boolean");
  EXPECT_EQ(ErrorMsg("cmd.config.set_tunnel_url_prod", "string", "42"),
            "config: failed to unmarshal message value: val is missing or not a JSON string");
  const std::string loud = ErrorMsg("cmd.log.set_level", "string", R"("loud")");
  EXPECT_THAT(loud, ::testing::HasSubstr("loud"));
  // A successful report would also contain "loud" if it echoed the level. ErrorMsg returns such a
  // reply whole, starting with a brace, so this line proves that the answer was an error report.
  EXPECT_FALSE(loud.starts_with("{")) << loud;

  // These are the values of kDefaults, so no refused command left a part of its change behind.
  EXPECT_EQ(config_->GetSessionCleanupInterval(), std::chrono::minutes(1));
  EXPECT_FALSE(config_->GetVerboseSSH());
  EXPECT_EQ(config_->GetTunnelURLProd(), "tunnel.kelvane.example:443");
  EXPECT_EQ(config_->GetLogLevel(), "info");
  EXPECT_EQ(log::GetLevel(), log::Level::kInfo);
  EXPECT_EQ(testing::ReadFile(work() / "config.json"), file_before);
}

TEST_F(ConfigCommandsTest, OtherServiceIsNotAnswered) {
  // The name "vizuzado2" begins with the real one, so a voter that compared only a prefix would be
  // caught, and this is tried for every command in the table.
  for (const auto& type : kCommandOrder) {
    EXPECT_TRUE(
        harness_->RepliesBeforeProbe(Command(type, "string", R"("x")", "o", "vizuzado2")).empty())
        << type;
  }
  // The prod URL command above carried the value "x", so the default still being there shows that
  // it was not carried out.
  EXPECT_EQ(config_->GetTunnelURLProd(), "tunnel.kelvane.example:443");
}

TEST_F(ConfigCommandsTest, SaveFailureIsReportedAndTheServiceGoesOn) {
  // A directory where the data file belongs: every save fails.
  const fs::path data = work() / "config.json";
  // The name has to be free before a directory can take it, so any data file already there goes
  // first.
  fs::remove(data);
  fs::create_directory(data);
  // The service's own failure gives the expected text for the error reports below, which spares
  // the test from spelling out a message that depends on the system.
  auto save = config_->Save();
  ASSERT_FALSE(save.has_value());

  EXPECT_EQ(ErrorMsg("cmd.config.set_tunnel_url_beta", "string", R"("b:1")"),
            save.error().message());
  // The new value stays in memory.
  EXPECT_EQ(Ask("cmd.config.get_tunnel_url_beta", "null", "null", "g1"),
            Report("evt.config.tunnel_url_beta_report", "string", R"("b:1")", "g1"));

  // An unsaved log level is not applied.
  log::SetLevel(log::Level::kInfo);
  EXPECT_EQ(ErrorMsg("cmd.log.set_level", "string", R"("trace")"), save.error().message());
  // Unlike the URL, which stays changed in memory after a failed save, the logger's level moves
  // only once the save has succeeded.
  EXPECT_EQ(log::GetLevel(), log::Level::kInfo);

  // With the empty directory gone the next save works again on the same running service, without a
  // restart.
  fs::remove(data);
  EXPECT_EQ(Ask("cmd.config.set_tunnel_url_beta", "string", R"("b:2")", "s2"),
            Report("evt.config.tunnel_url_beta_report", "string", R"("b:2")", "s2"));
  // A reply alone would not prove the save; the data file must exist again as a regular file.
  EXPECT_TRUE(fs::is_regular_file(data));
}

}  // namespace
}  // namespace vizuzado::routing
