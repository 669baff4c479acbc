// vizuzadoctl's own behaviour: its command line and exit statuses, its settings against the
// service's routing table, its failures against a real broker with no service and against no
// broker, and the audit log read, followed across rotations, and followed by the real program
// until SIGINT. The whole client against the real service is in tests/e2e/ctl_test.cc.
#include "ctl/ctl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "ctl/audit.h"
#include "internal/routing/routing.h"
#include "internal/session/fakes.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"
#include "support/mosquitto/broker.h"
#include "support/sandbox/process.h"

namespace vizuzado::ctl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vizuzado::testing::Eventually;
using vizuzado::testing::TempDir;
using vizuzado::testing::WriteFile;

struct Ran {
  int status;
  std::string out;
  std::string err;
};

Ran RunCtl(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int status = Main(args, out, err);
  return {status, out.str(), err.str()};
}

struct UsageCase {
  std::string name;
  std::vector<std::string> args;
  std::string err;  // a part of the message
};

TEST(CtlCommandLineTest, UsageErrorsExitWithTwoAndSayWhy) {
  const UsageCase cases[] = {
      {"nothing", {}, "no command given"},
      {"unknown command", {"list"}, "unknown command \"list\""},
      {"unknown option", {"--brokr", "tcp://x", "sessions"}, "unknown option --brokr"},
      {"option without value", {"sessions", "--timeout"}, "option --timeout needs a value"},
      {"stop without id", {"stop"}, "usage: vizuzadoctl stop ID"},
      {"stop with two ids", {"stop", "a", "b"}, "usage: vizuzadoctl stop ID"},
      {"stop empty id", {"stop", ""}, "stop needs a session id"},
      {"sessions with operand", {"sessions", "x"}, "usage: vizuzadoctl sessions"},
      {"get unknown setting", {"get", "log_level"}, "unknown setting \"log_level\""},
      {"set without value", {"set", "tunnel_url_beta"}, "usage: vizuzadoctl set SETTING VALUE"},
      {"set bool not a bool", {"set", "verbose_ssh", "yes"}, "verbose_ssh takes true or false"},
      {"log-level two levels", {"log-level", "info", "debug"}, "usage: vizuzadoctl log-level"},
      {"json on stop", {"stop", "s", "--json"}, "--json does not apply to stop"},
      {"follow on sessions", {"sessions", "--follow"}, "--follow does not apply to sessions"},
      {"bad timeout", {"--timeout", "soon", "sessions"}, "bad --timeout \"soon\""},
      {"zero timeout", {"--timeout=0", "sessions"}, "bad --timeout \"0\""},
      {"bad broker", {"--broker", "http://127.0.0.1:1", "sessions"}, "bad --broker"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = RunCtl(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_THAT(r.err, HasSubstr("--help' for usage."));
    EXPECT_EQ(r.out, "");
  }
}

TEST(CtlCommandLineTest, HelpGoesToStandardOutputWithStatusZero) {
  Ran all = RunCtl({"--help"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.err, "");
  for (const char* part :
       {"Usage: vizuzadoctl [options] COMMAND [ARGS]", "  sessions [--json]", "  stop ID",
        "  set SETTING VALUE", "  log-level [LEVEL]", "--password-file PATH",
        "  session_cleanup_interval  span of time", "  verbose_ssh               true or false",
        "  3  the broker cannot", "  4  the broker was reached, but the service did not answer"}) {
    EXPECT_THAT(all.out, HasSubstr(part));
  }
  Ran set = RunCtl({"set", "--help"});
  EXPECT_EQ(set.status, 0);
  EXPECT_THAT(set.out, StartsWith("Usage: vizuzadoctl [options] set SETTING VALUE\n"));
  EXPECT_THAT(set.out, HasSubstr("tunnel_url_prod"));
  EXPECT_EQ(RunCtl({"help", "audit"}).out, RunCtl({"audit", "-h"}).out);
  EXPECT_THAT(RunCtl({"audit", "-h"}).out, HasSubstr("--follow keeps"));
}

TEST(CtlCommandLineTest, OptionsBeforeOrAfterTheCommand) {
  const std::vector<std::string> args = {
      "-c",        "/cfg",   "sessions", "--json", "--state-dir=/state",
      "--timeout", "1500ms", "--user",   "support"};
  auto o = ParseCommandLine(args);
  ASSERT_TRUE(o.has_value()) << o.error().text;
  EXPECT_EQ(o->command, "sessions");
  EXPECT_EQ(o->config_dir, "/cfg");
  EXPECT_EQ(o->state_dir, "/state");
  EXPECT_TRUE(o->json);
  EXPECT_EQ(o->timeout, 1500ms);
  EXPECT_EQ(o->user, "support");
  EXPECT_FALSE(o->broker.has_value());

  const std::vector<std::string> set = {"--timeout", "3", "set", "--", "tunnel_url_beta", "-x:1"};
  o = ParseCommandLine(set);
  ASSERT_TRUE(o.has_value()) << o.error().text;
  EXPECT_EQ(o->timeout, 3s);
  EXPECT_EQ(o->args, (std::vector<std::string>{"tunnel_url_beta", "-x:1"}));
}

// Every setting the client offers is a pair of the service's own commands.
TEST(CtlCommandLineTest, EverySettingIsAGetAndSetCommandOfTheService) {
  TempDir dir;
  auto manager = session::NewManager(
      std::make_shared<session::testing::FakeProxy>(),
      std::make_shared<session::testing::FakePoller>(), [] { return false; }, "hub key");
  auto routings = routing::New(config::NewConfigService(dir.Path("conf"), dir.Path("work")),
                               std::move(manager));
  auto handled = [&](const std::string& type) {
    messaging::Message m;
    m.payload = std::make_shared<messaging::VexaMessage>();
    m.payload->service = "vizuzado";
    m.payload->type = type;
    for (const auto& r : routings) {
      bool all = true;
      for (const auto& v : r.voters) all = all && v->Vote(m);
      if (all) return true;
    }
    return false;
  };
  for (const Setting& s : kSettings) {
    EXPECT_TRUE(handled("cmd.config.get_" + std::string(s.name))) << s.name;
    EXPECT_TRUE(handled("cmd.config.set_" + std::string(s.name))) << s.name;
  }
  for (const char* type :
       {"cmd.session.get_list", "cmd.session.stop", "cmd.log.get_level", "cmd.log.set_level"}) {
    EXPECT_TRUE(handled(type)) << type;
  }
  EXPECT_EQ(kSettings.size(), 6u);
}

TEST(CtlBrokerTest, NoBrokerExitsWithThree) {
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(testing::FreePort());
  Ran r = RunCtl({"--broker", uri, "--timeout", "2s", "sessions"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_THAT(r.err, StartsWith("vizuzadoctl: cannot reach the broker at " + uri + ": "));
  EXPECT_EQ(r.out, "");
}

class CtlNoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start()); }
  testing::MosquittoBroker broker_;
  TempDir dir_;
};

TEST_F(CtlNoServiceTest, NoAnswerExitsWithFourForEveryCommand) {
  const std::vector<std::vector<std::string>> commands = {{"sessions"},
                                                          {"stop", "s1"},
                                                          {"get", "verbose_ssh"},
                                                          {"set", "verbose_ssh", "true"},
                                                          {"log-level"}};
  for (const auto& command : commands) {
    std::vector<std::string> args = {"--broker", broker_.uri(), "--timeout", "1s"};
    args.insert(args.end(), command.begin(), command.end());
    Ran r = RunCtl(args);
    EXPECT_EQ(r.status, 4) << command[0] << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr("the service did not answer cmd."));
  }
}

// The broker named by the service's own files: the data file in the state directory over the
// defaults file in the -c directory, as the service reads them.
TEST_F(CtlNoServiceTest, BrokerFromTheServiceConfiguration) {
  fs::create_directories(dir_.path() / "conf");
  fs::create_directories(dir_.path() / "state");
  WriteFile(dir_.path() / "conf" / "config.json",
            R"({"mqtt_server_uri":"tcp://127.0.0.1:1","log_level":"info"})");
  WriteFile(dir_.path() / "state" / "config.json",
            R"({"mqtt_server_uri":")" + broker_.uri() + R"("})");
  Ran r = RunCtl(
      {"-c", dir_.Path("conf"), "--state-dir", dir_.Path("state"), "--timeout", "1", "log-level"});
  EXPECT_EQ(r.status, 4) << r.err;

  Ran missing =
      RunCtl({"-c", dir_.Path("nowhere"), "--state-dir", dir_.Path("nowhere"), "sessions"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("cannot read the service's configuration (-c "));
}

TEST(CtlAuditTest, LinesMadeReadable) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"time":"2026-12-16T10:20:30Z","event":"session.opened","session_id":"s1","host":"127.0.0.1","port":2201,"pid":4242})",
       "2026-12-16T10:20:30Z  session.opened  s1  host=127.0.0.1  port=2201  pid=4242"},
      {R"({"session_id":"s 2","event":"session.refused","time":"t","reason":"bad key here","ok":false,"extra":null})",
       R"(t  session.refused  "s 2"  reason="bad key here"  ok=false  extra=null)"},
      {R"({"event":"service.started","time":"t","key":"","nested":{"a":[1,2]}})",
       R"(t  service.started  -  key=""  nested={"a":[1,2]})"},
      {"not json at all", "not json at all"},
      {R"(["an","array"])", R"(["an","array"])"},
  };
  for (const auto& [line, shown] : cases) EXPECT_EQ(FormatAuditLine(line), shown) << line;
}

TEST(CtlAuditTest, ReadsAPreparedFileReadableOrRaw) {
  TempDir dir;
  const std::string path = dir.Path("audit.log");
  WriteFile(path,
            "{\"time\":\"t1\",\"event\":\"session.initiated\",\"session_id\":\"a\"}\n"
            "{\"time\":\"t2\",\"event\":\"session.stopped\",\"session_id\":\"a\",\"by\":\"mqtt\"}\n"
            "{\"time\":\"t3\",\"event\":\"cut\"");
  Ran readable = RunCtl({"audit", "--file", path});
  EXPECT_EQ(readable.status, 0) << readable.err;
  EXPECT_EQ(readable.out,
            "t1  session.initiated  a\n"
            "t2  session.stopped  a  by=mqtt\n"
            "{\"time\":\"t3\",\"event\":\"cut\"\n");
  Ran raw = RunCtl({"audit", "--json", "--file=" + path});
  EXPECT_EQ(raw.status, 0);
  EXPECT_EQ(raw.out, testing::ReadFile(path) + "\n");

  Ran missing = RunCtl({"audit", "--file", dir.Path("none.log")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("cannot open the audit log " + dir.Path("none.log")));
}

void Append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

// Collects what the follower hands over, for the test thread to wait on; `then` runs on the
// follower's thread after each line is kept.
class Collected {
 public:
  LineSink Sink(std::function<void(std::string_view line)> then = {}) {
    return [this, then](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      if (then) then(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool WaitFor(size_t count) const {
    return Eventually([&] { return Lines().size() >= count; }, 10s);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(CtlAuditTest, FollowCarriesOnAcrossRotationAndTruncation) {
  TempDir dir;
  const fs::path path = dir.path() / "audit.log";
  Append(path, "one\ntw");
  Collected got;
  std::stop_source stop;
  Status result;
  {
    std::jthread follower([&] {
      result = FollowAuditLog(path.string(), got.Sink(), stop.get_token(), {.poll = 5ms});
    });
    ASSERT_TRUE(got.WaitFor(1));
    Append(path, "o\nthree\n");  // the held-back line completed
    ASSERT_TRUE(got.WaitFor(3));

    // Rotation by size: renamed away, the writer still finishing a line in the old file, then
    // a new file in its place.
    fs::rename(path, dir.path() / "audit.log.1");
    Append(dir.path() / "audit.log.1", "four\n");
    Append(path, "five\n");
    ASSERT_TRUE(got.WaitFor(5));
    Append(path, "six\n");
    ASSERT_TRUE(got.WaitFor(6));

    // Cut shorter in place: read again from the start.
    { std::ofstream truncate(path, std::ios::trunc); }
    Append(path, "7\n");
    ASSERT_TRUE(got.WaitFor(7));
    stop.request_stop();
  }
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(got.Lines(),
            (std::vector<std::string>{"one", "two", "three", "four", "five", "six", "7"}));
}

// The service's own writer rotates three times between two looks of the follower (all while
// the follower hands over one line): every rotated file is read in rotation order, then the
// current one, each line once. Only a file the rotation deleted before it could be read is
// missed; files rotated before the follower came are not shown.
TEST(CtlAuditTest, FollowReadsEveryRotatedFileInRotationOrder) {
  struct Case {
    int max_backups;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {5, {"e01", "e02", "e03", "e04", "e05", "e06", "e07", "e08"}},
      {1, {"e01", "e02", "e05", "e06", "e07", "e08"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_backups);
    TempDir dir;
    const std::string path = dir.Path("audit.log");
    log::RotationSettings settings;
    settings.max_bytes = 8;  // two lines a file
    settings.max_backups = c.max_backups;
    auto writer = log::NewRotatingFileSink(path, settings);
    for (const char* line : {"old\n", "ol2\n", "e01\n"}) writer->WriteLine(line);
    ASSERT_EQ(log::ListBackups(path).size(), 1u);

    Collected got;
    std::stop_source stop;
    Status result;
    {
      std::jthread follower([&] {
        auto rotate_thrice = [&](std::string_view line) {
          if (line != "e01") return;
          for (const char* more : {"e02\n", "e03\n", "e04\n", "e05\n", "e06\n", "e07\n"}) {
            writer->WriteLine(more);
          }
        };
        result = FollowAuditLog(path, got.Sink(rotate_thrice), stop.get_token(), {.poll = 5ms});
      });
      ASSERT_TRUE(got.WaitFor(c.lines.size() - 1)) << ::testing::PrintToString(got.Lines());
      // A line after them all: anything read twice or out of order would have come before it.
      writer->WriteLine("e08\n");
      ASSERT_TRUE(got.WaitFor(c.lines.size())) << ::testing::PrintToString(got.Lines());
      stop.request_stop();
    }
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_EQ(got.Lines(), c.lines);
  }
}

TEST(CtlAuditTest, FollowWaitsForAFileThatDoesNotExistYet) {
  TempDir dir;
  const fs::path path = dir.path() / "later.log";
  Collected got;
  std::stop_source stop;
  std::jthread follower([&] {
    static_cast<void>(FollowAuditLog(path.string(), got.Sink(), stop.get_token(), {.poll = 5ms}));
  });
  Append(path, "first\n");
  EXPECT_TRUE(got.WaitFor(1));
  stop.request_stop();
}

// The real program: follows until SIGINT, then ends with status 0.
TEST(CtlProgramTest, AuditFollowEndsCleanlyOnSigint) {
  TempDir dir;
  const fs::path path = dir.path() / "audit.log";
  Append(path, R"({"time":"t1","event":"session.opened","session_id":"p1"})"
               "\n");
  auto ctl =
      testing::Process::Start({.argv = {VZ_CTL, "audit", "--follow", "--file", path.string()}});
  ASSERT_TRUE(ctl) << ctl.error().message();
  ASSERT_TRUE((*ctl)->WaitForOutput("t1  session.opened  p1\n", 10s)) << (*ctl)->Output();
  fs::rename(path, dir.path() / "audit.log.1");
  Append(path, R"({"time":"t2","event":"session.expired","session_id":"p1"})"
               "\n");
  ASSERT_TRUE((*ctl)->WaitForOutput("t2  session.expired  p1\n", 10s)) << (*ctl)->Output();
  (*ctl)->Signal(SIGINT);
  EXPECT_EQ((*ctl)->Wait(10s), 0) << (*ctl)->Output();
}

TEST(CtlProgramTest, ExitStatusesOfTheProgram) {
  auto usage = testing::Process::Start({.argv = {VZ_CTL, "frobnicate"}});
  ASSERT_TRUE(usage);
  EXPECT_EQ((*usage)->Wait(10s), 2);
  EXPECT_THAT((*usage)->Output(), HasSubstr("unknown command \"frobnicate\""));

  auto help = testing::Process::Start({.argv = {VZ_CTL, "--help"}});
  ASSERT_TRUE(help);
  EXPECT_EQ((*help)->Wait(10s), 0);

  const std::string uri = "tcp://127.0.0.1:" + std::to_string(testing::FreePort());
  auto unreachable =
      testing::Process::Start({.argv = {VZ_CTL, "--broker", uri, "--timeout", "1s", "sessions"}});
  ASSERT_TRUE(unreachable);
  EXPECT_EQ((*unreachable)->Wait(20s), 3) << (*unreachable)->Output();
}

}  // namespace
}  // namespace vizuzado::ctl
