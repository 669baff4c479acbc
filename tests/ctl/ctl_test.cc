// vizuzadoctl's own behaviour: its command line and exit statuses, its settings against the
// service's routing table, its failures against a real broker with no service and against no
// broker, and the audit log read, followed across rotations, and followed by the real program
// until SIGINT. The whole client against the real service is in tests/e2e/ctl_test.cc.
#include "ctl/ctl.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "ctl/audit.h"
#include "ctl/client.h"
#include "ctl/run_ctl.h"
#include "internal/routing/routing.h"
#include "internal/session/fakes.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"
#include "support/mosquitto/broker.h"
#include "support/mosquitto/test_client.h"
#include "support/sandbox/process.h"
#include "support/test_paths.h"

namespace vizuzado::ctl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vizuzado::testing::Eventually;
using vizuzado::testing::TempDir;
using vizuzado::testing::WriteFile;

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
  // Standard output must stay empty on a usage error, so that a script reading it does not take a
  // message for data.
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
  // Leading spaces and column gaps are part of the match, so a change to the layout of the help
  // fails here just as a change of wording does.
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
  // The help command and the -h option must lead to the same text for a command.
  EXPECT_EQ(RunCtl({"help", "audit"}).out, RunCtl({"audit", "-h"}).out);
  EXPECT_THAT(RunCtl({"audit", "-h"}).out, HasSubstr("--follow keeps"));
  // The help's defaults are the paths the programs use (written out in the help's text).
  const std::string help = all.out + RunCtl({"audit", "-h"}).out + RunCtl({"recordings", "-h"}).out;
  for (const char* path :
       {config::kConfigDir, config::kStateDir, config::kAuditFile, config::kRecordingsDir}) {
    EXPECT_THAT(help, HasSubstr(path));
  }
}

TEST(CtlCommandLineTest, OptionsBeforeOrAfterTheCommand) {
  // Covers both ways to give a value, as the next word and after "=", with options on either side
  // of the command.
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
  // An option that was not given stays an empty optional, which leaves room for the broker named
  // in the service's files.
  EXPECT_FALSE(o->broker.has_value());

  // A timeout without a unit counts seconds, so "3" is 3s. The "--" ends the options; without it
  // "-x:1" would be taken for an option instead of the setting's value.
  const std::vector<std::string> set = {"--timeout", "3", "set", "--", "tunnel_url_beta", "-x:1"};
  o = ParseCommandLine(set);
  ASSERT_TRUE(o.has_value()) << o.error().text;
  EXPECT_EQ(o->timeout, 3s);
  EXPECT_EQ(o->args, (std::vector<std::string>{"tunnel_url_beta", "-x:1"}));
}

// Every setting the client offers is a pair of the service's own commands.
TEST(CtlCommandLineTest, EverySettingIsAGetAndSetCommandOfTheService) {
  TempDir dir;
  // The manager stands on fakes because the routes are only asked whether they accept a message;
  // none is run.
  auto manager = session::NewManager(
      std::make_shared<session::testing::FakeProxy>(),
      std::make_shared<session::testing::FakePoller>(), [] { return false; }, "hub key");
  auto routings = routing::New(config::NewConfigService(dir.Path("conf"), dir.Path("work")),
                               std::move(manager));
  // True when at least one route would take a command of this type. A route takes it when its
  // voters all agree, and one without voters would accept every type.
  auto handled = [&](const std::string& type) {
    message::Message m;
    m.payload = std::make_shared<message::VexaMessage>();
    m.payload->service = "vizuzado";
    m.payload->type = type;
    for (const auto& r : routings) {
      bool all = true;
      // Once a voter has refused, the remaining ones of that route are not asked.
      for (const auto& v : r.voters) all = all && v->Vote(m);
      if (all) return true;
    }
    return false;
  };
  // The command names are composed from the table: verbose_ssh must be matched by
  // cmd.config.get_verbose_ssh and cmd.config.set_verbose_ssh.
  for (const Setting& s : kSettings) {
    EXPECT_TRUE(handled("cmd.config.get_" + std::string(s.name))) << s.name;
    EXPECT_TRUE(handled("cmd.config.set_" + std::string(s.name))) << s.name;
  }
  for (const char* type :
       {"cmd.session.get_list", "cmd.session.stop", "cmd.log.get_level", "cmd.log.set_level"}) {
    EXPECT_TRUE(handled(type)) << type;
  }
  // The loop above would also pass on a shortened or empty table, so the size is fixed here and
  // has to be changed along with the table.
  EXPECT_EQ(kSettings.size(), 6u);
}

TEST(CtlBrokerTest, NoBrokerExitsWithThree) {
  // Nothing is expected to listen on a port just found free, so the failure is in reaching the
  // broker (3), not in waiting for an answer (4).
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(testing::FreePort());
  Ran r = RunCtl({"--broker", uri, "--timeout", "2s", "sessions"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_THAT(r.err, StartsWith("vizuzadoctl: cannot reach the broker at " + uri + ": "));
  EXPECT_EQ(r.out, "");
}

// A running broker with no service on it, and a directory for configuration files. A broker that
// fails to start is a fatal failure in SetUp, and GoogleTest then skips the test body.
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
    // No answer will come, so each of the five commands has to run out its timeout; one second
    // keeps the test short.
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
  // Status 4 tells which file won. The state directory names the running broker, which is reached
  // but has no service behind it; the address in the defaults file would have led to status 3.
  EXPECT_EQ(r.status, 4) << r.err;

  // Without --broker and without readable files there is no address to try, so this ends with 1
  // and not with 3.
  Ran missing =
      RunCtl({"-c", dir_.Path("nowhere"), "--state-dir", dir_.Path("nowhere"), "sessions"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("cannot read the service's configuration (-c "));
}

TEST(CtlAuditTest, LinesMadeReadable) {
  // Time, event and session id come first whatever their place in the JSON, with "-" for a missing
  // id. The other members follow in the order of the line: port stays before pid, which sorting
  // would swap. Texts that are empty or hold a space are quoted, and a line that is not a JSON
  // object is shown unchanged.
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
  // The last line has neither its closing brace nor a line feed, like an entry still being
  // written. It is shown as it is and ended with a line feed.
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
  // The added line feed is the one the cut last line lacks; apart from it the raw output equals
  // the file.
  EXPECT_EQ(raw.out, testing::ReadFile(path) + "\n");

  Ran missing = RunCtl({"audit", "--file", dir.Path("none.log")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("cannot open the audit log " + dir.Path("none.log")));
}

// What a terminal must never get raw: ESC (a title set, then the screen cleared), BEL, CSI as a
// C1 character, NEL, DEL, and bytes that are not UTF-8.
// The part that is valid UTF-8, which a JSON reply can carry.
constexpr char kHostileText[] =
    "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
    "31m\xc2\x85\x7f";
// The last two bytes occur nowhere in valid UTF-8, so this text cannot be part of a JSON document.
// The literal is split before "31m" because a hex escape takes in every hex digit that follows it:
// unsplit, \x9b31 would be read as one character.
constexpr char kHostile[] =
    "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
    "31m\xc2\x85\x7f\xff\xfe";

// True when `text` holds nothing a terminal acts on besides the line feeds between lines.
bool Printable(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A tab counts as a control here as well. Of the bytes that are not UTF-8, only the two that
    // kHostile carries are looked for.
    if ((c < 0x20 && c != '\n') || c == 0x7f || c == 0xff || c == 0xfe) return false;
    // The C1 controls U+0080 to U+009F are encoded as 0xc2 and a byte from 0x80 to 0x9f. So 0xc2
    // 0x9b is caught, while 0xc2 0xa0, a no-break space, passes. The length check keeps a final
    // 0xc2 from reading past the end.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return false;
    }
  }
  return true;
}

TEST(CtlAuditTest, ControlsInEntriesAreShownEscaped) {
  const std::string hostile = kHostile;
  // A raw literal, so these are backslash escapes and not the controls themselves. The same text
  // serves as input and as expected output: parsing decodes it and showing it encodes it again.
  const std::string in_json = R"(\u001b]0;owned\u0007\u001b[2J\u009b31m\u0085\u007f)";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"time":"t","event":"session.refused","session_id":")" + in_json +
           R"(","reason":"bad\tkey","host":"h\u009b"})",
       R"(t  session.refused  ")" + in_json + R"("  reason="bad\tkey"  host="h\u009b")"},
      // Not UTF-8, so not JSON: the line as it is, escaped.
      {"{\"session_id\":\"" + hostile + "\"}",
       R"({"session_id":"\u001b]0;owned\u0007\u001b[2J\u009b31m\u0085\u007f\xff\xfe"})"},
      {"plain " + hostile, R"(plain \u001b]0;owned\u0007\u001b[2J\u009b31m\u0085\u007f\xff\xfe)"},
  };
  for (const auto& [line, shown] : cases) EXPECT_EQ(FormatAuditLine(line), shown) << line;

  TempDir dir;
  const std::string path = dir.Path("audit.log");
  WriteFile(path, cases[0].first + "\n" + cases[1].first + "\n");
  Ran readable = RunCtl({"audit", "--file", path});
  EXPECT_EQ(readable.status, 0);
  EXPECT_EQ(readable.out, cases[0].second + "\n" + cases[1].second + "\n");
  Ran raw = RunCtl({"audit", "--json", "--file", path});
  EXPECT_EQ(raw.status, 0);
  EXPECT_TRUE(Printable(raw.out)) << raw.out;
  // Escaping may change how an entry is spelled but not what it says, so the raw line is parsed
  // and compared by value with the stored one. Parsing without exceptions gives a discarded value
  // on bad input, which the is_object check reports.
  const auto first = nlohmann::json::parse(raw.out.substr(0, raw.out.find('\n')), nullptr, false);
  ASSERT_TRUE(first.is_object()) << raw.out;
  EXPECT_EQ(first, nlohmann::json::parse(cases[0].first));

  // Messages repeat what the user typed, here a path and then a setting's name, so these need the
  // same escaping as the log.
  Ran missing = RunCtl({"audit", "--file", dir.Path(hostile)});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(Printable(missing.err)) << missing.err;
  Ran usage = RunCtl({"get", hostile});
  EXPECT_EQ(usage.status, 2);
  EXPECT_TRUE(Printable(usage.err)) << usage.err;
  EXPECT_THAT(usage.err, HasSubstr(R"(unknown setting "\u001b]0;owned)"));
}

// A stand-in for the service on a real broker: answers each command on its "resp_to" with a
// reply the case makes from the request's uid.
class CtlRepliesTest : public CtlNoServiceTest {
 protected:
  void SetUp() override {
    CtlNoServiceTest::SetUp();
    ASSERT_TRUE(service_.Connect(broker_.port()));
    // Subscribed before a command is sent, since a broker does not pass an ordinary message on to
    // a client that subscribes later.
    ASSERT_TRUE(service_.Subscribe(kCommandTopic));
  }

  // Runs vizuzadoctl with `args` while the stand-in answers its one command with `reply`.
  Ran RunAnswered(std::vector<std::string> args,
                  const std::function<std::string(const std::string& uid)>& reply) {
    // A command left from an earlier run would end the wait below at once, and the answer would go
    // out with the old uid.
    service_.ClearMessages();
    // The thread is joined when this function returns, after RunCtl has its result, so `reply`
    // stays valid while it is used. Its 20s wait outlasts the client's 10s timeout.
    std::jthread answer([&] {
      auto got = service_.WaitForMessages(1, 20s);
      if (got.empty()) return;
      const auto request = nlohmann::json::parse(got[0].payload, nullptr, false);
      // A request that is not a JSON object gets no answer, and the client then runs into its
      // timeout.
      if (!request.is_object()) return;
      EXPECT_TRUE(service_.Publish(request.value("resp_to", ""), reply(request.value("uid", ""))));
    });
    args.insert(args.begin(), {"--broker", broker_.uri(), "--timeout", "10s"});
    return RunCtl(args);
  }

  testing::TestMqttClient service_{"stand-in-service"};
};

// A reply in the service's form; `val` and `props` are JSON texts.
std::string Reply(const std::string& uid, const std::string& type, const std::string& val_t,
                  const std::string& val, const std::string& props = "null") {
  // `val` and `props` are inserted as they are, so a string value must bring its own quotes, as in
  // "\"info\"". The type is plain text and is encoded here, which lets a case pass control
  // characters in it. Doubled braces are literal ones to fmt.
  return fmt::format(
      R"({{"type":{},"serv":"vizuzado","val_t":"{}","val":{},"tags":null,"props":{},)"
      R"("storage":null,"ver":"1","corid":"{}","resp_to":"","src":"vizuzado",)"
      R"("ctime":"2024-05-01T12:00:00+02:00","uid":"reply-{}"}})",
      nlohmann::json(type).dump(), val_t, val, props, uid, uid);
}

// A session list of about `bytes` bytes.
std::string SessionList(size_t bytes) {
  std::string list = R"({"sessions":[)";
  // The size is tested before each entry is added, so the list ends at or just past `bytes`, by
  // less than one entry and the closing brackets.
  for (int i = 0; list.size() < bytes; ++i) {
    list += fmt::format(R"({}{{"session_id":"s{}","status":"opened","host":"127.0.0.1"}})",
                        i == 0 ? "" : ",", i);
  }
  return list + "]}";
}

TEST_F(CtlRepliesTest, PeerTextsAreShownEscapedAndBadRepliesQuotedShort) {
  const std::string hostile_json = nlohmann::json(kHostileText).dump();
  // 200 * 1024 is 204800 characters, with the controls after them. That length is where the "(204"
  // expected from the long refusal comes from.
  const std::string big_hostile =
      nlohmann::json(std::string(200 * 1024, 'x') + kHostileText).dump();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<std::string(const std::string&)> reply;
    int status;
    std::string shown;  // a part of the output: standard output for status 0, else error
  };
  const Case cases[] = {
      {"value",
       {"get", "tunnel_url_beta"},
       [&](const std::string& uid) {
         return Reply(uid, "evt.config.tunnel_url_beta_report", "string", hostile_json);
       },
       0,
       R"(\u001b]0;owned\u0007\u001b[2J\u009b31m\u0085\u007f)"},
      {"session list",
       {"sessions"},
       [&](const std::string& uid) {
         return Reply(uid, "evt.session.list_report", "object",
                      R"({"sessions":[{"session_id":)" + hostile_json + R"(,"host":)" +
                          hostile_json + "}]}");
       },
       0,
       R"(\u001b]0;owned\u0007\u001b[2J\u009b31m\u0085\u007f)"},
      {"session list as JSON",
       {"sessions", "--json"},
       [&](const std::string& uid) {
         // With --json the list is printed as JSON again, and the controls must come out as
         // escapes there too.
         return Reply(uid, "evt.session.list_report", "object",
                      R"({"sessions":[{"session_id":)" + hostile_json + "}]}");
       },
       0,
       R"({"sessions":[{"session_id":"\u001b]0;owned\u0007)"},
      {"stop report",
       {"stop", std::string("s") + kHostile},
       [&](const std::string& uid) {
         // The id in the message is the one typed, including the two bytes that are not UTF-8, and
         // not the "s" that the reply names.
         return Reply(uid, "evt.session.status_report", "object",
                      R"({"session_id":"s","status":)" + hostile_json + "}");
       },
       1,
       R"(session s\u001b]0;owned\u0007\u001b[2J\u009b31m\u0085\u007f\xff\xfe is not open)"},
      {"long refusal",
       {"log-level", "loud"},
       [&](const std::string& uid) {
         // The text shown is the "msg" of the props; the value "failed" is not what the case looks
         // for.
         return Reply(uid, "evt.error.report", "string", R"("failed")",
                      R"({"msg":)" + big_hostile + "}");
       },
       1,
       "xxx... (204"},
      {"long reply type",
       {"log-level"},
       [&](const std::string& uid) {
         return Reply(uid, std::string(200 * 1024, 'y') + kHostileText, "string", R"("info")");
       },
       1,
       "unexpected reply yyy"},
      {"malformed large list",
       {"sessions"},
       [&](const std::string& uid) {
         // Valid JSON of the expected type, but "sessions" is a string and not an array. The reply
         // is refused, with only its beginning quoted.
         return Reply(uid, "evt.session.list_report", "object",
                      R"({"sessions":)" + big_hostile + "}");
       },
       1,
       R"(unexpected session list: {"sessions":"xxx)"},
      {"list over 4 MiB",
       {"sessions"},
       [&](const std::string& uid) {
         // The list alone is already as long as the limit, so the members around it push the reply
         // over.
         return Reply(uid, "evt.session.list_report", "object", SessionList(kMaxReplyBytes));
       },
       1,
       "the service's answer to cmd.session.get_list is larger than the 4 MiB vizuzadoctl takes: a "
       "reply of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = RunAnswered(c.args, c.reply);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(c.status == 0 ? r.out : r.err, HasSubstr(c.shown));
    EXPECT_TRUE(Printable(r.out)) << r.out;
    EXPECT_TRUE(Printable(r.err)) << r.err;
    // An error quotes a short excerpt, never the reply.
    EXPECT_LT(r.err.size(), 2 * kExcerptBytes * sizeof("\\u001b")) << r.err.substr(0, 1000);
  }
  // A list just under the limit is taken.
  Ran large = RunAnswered({"sessions"}, [&](const std::string& uid) {
    // The 4096 bytes left free hold the rest of the reply and the little by which the list passes
    // the size asked for.
    return Reply(uid, "evt.session.list_report", "object", SessionList(kMaxReplyBytes - 4096));
  });
  EXPECT_EQ(large.status, 0) << large.err;
  // The second session at the start of a line shows that the large list was parsed and laid out in
  // rows.
  EXPECT_THAT(large.out, HasSubstr("\ns1 "));
}

// Opens and closes the file on each call, so the text is written out on return. A missing file is
// created, which is how a new log appears after a rename.
void Append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

// Collects what the follower hands over, for the test thread to wait on; `then` runs on the
// follower's thread after each line is kept.
class Collected {
 public:
  LineSink Sink(std::function<void(std::string_view line)> then = {}) {
    // The sink keeps a pointer to this object, which must therefore outlive the follower's thread;
    // the tests declare it before the thread.
    return [this, then](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      // Called with the lock released, so a long-running `then` does not block the test thread in
      // Lines().
      if (then) then(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool WaitFor(size_t count) const {
    // More lines than asked for also end the wait. Duplicates are caught by the comparison of the
    // full list at the end of a test.
    return Eventually([&] { return Lines().size() >= count; }, 10s);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(CtlAuditTest, FollowCarriesOnAcrossRotationAndTruncation) {
  TempDir dir;
  const fs::path path = dir.path() / "audit.log";
  // "tw" has no line feed yet, so only "one" may be handed over. The "o" appended later completes
  // it to "two", not to a line of its own.
  Append(path, "one\ntw");
  Collected got;
  std::stop_source stop;
  Status result;
  {
    // The inner block ends by joining this thread, so `result` is fully written before it is read
    // below.
    std::jthread follower([&] {
      result = FollowAuditLog(path.string(), got.Sink(), stop.get_token(), {.poll = 5ms});
    });
    ASSERT_TRUE(got.WaitFor(1));
    Append(path, "o\nthree\n");  // the held-back line completed
    ASSERT_TRUE(got.WaitFor(3));

    // Rotation by size: renamed away, the writer still finishing a line in the old file, then
    // a new file in its place.
    fs::rename(path, dir.path() / "audit.log.1");
    // Written to the old file after its rename. The follower must finish that file before it turns
    // to the new one, or "four" would be lost or come after "five".
    Append(dir.path() / "audit.log.1", "four\n");
    Append(path, "five\n");
    ASSERT_TRUE(got.WaitFor(5));
    Append(path, "six\n");
    ASSERT_TRUE(got.WaitFor(6));

    // Cut shorter in place: read again from the start.
    { std::ofstream truncate(path, std::ios::trunc); }
    // At 2 bytes the file is shorter than the 9 of "five" and "six" already read. The cut is
    // therefore noticeable whether the follower looks before or after this write.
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
  // Four-byte lines at two a file pair up as e01 e02, e03 e04, e05 e06 and e07 e08. With one
  // backup kept, the file of e03 and e04 is deleted before the follower gets to it. The file of
  // e01 and e02 is deleted as well, but the follower already has it open and still reads e02.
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
    // "old" and "ol2" fill the first file and "e01" starts the second, which leaves one backup
    // from before the follower came.
    for (const char* line : {"old\n", "ol2\n", "e01\n"}) writer->WriteLine(line);
    ASSERT_EQ(log::ListBackups(path).size(), 1u);

    Collected got;
    std::stop_source stop;
    Status result;
    {
      std::jthread follower([&] {
        auto rotate_thrice = [&](std::string_view line) {
          // The other lines pass through this sink too; without the check each of them would write
          // the whole series again.
          if (line != "e01") return;
          for (const char* more : {"e02\n", "e03\n", "e04\n", "e05\n", "e06\n", "e07\n"}) {
            // Runs on the follower's own thread, so it cannot look at the files until the three
            // rotations are done.
            writer->WriteLine(more);
          }
        };
        result = FollowAuditLog(path, got.Sink(rotate_thrice), stop.get_token(), {.poll = 5ms});
      });
      // One fewer than the full list, because e08 is not written until the wait is over.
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
  // Either thread may come first. If the file is there before the follower looks, its content is
  // still read from the start, so the line arrives both ways.
  Append(path, "first\n");
  EXPECT_TRUE(got.WaitFor(1));
  // The follower watches this source and not the one inside the jthread, so without this request
  // the join at the end of the test could wait forever.
  stop.request_stop();
}

// The real program: follows until SIGINT, then ends with status 0.
TEST(CtlProgramTest, AuditFollowEndsCleanlyOnSigint) {
  TempDir dir;
  const fs::path path = dir.path() / "audit.log";
  Append(path, R"({"time":"t1","event":"session.opened","session_id":"p1"})"
               "\n");
  auto ctl = testing::Process::Start(
      {.argv = {testing::paths::kCtl, "audit", "--follow", "--file", path.string()}});
  ASSERT_TRUE(ctl) << ctl.error().message();
  // Seeing the first line proves that the program has the old file open. Renamed any earlier, that
  // file would count as rotated before the follower came, and its line would not be shown.
  ASSERT_TRUE((*ctl)->WaitForOutput("t1  session.opened  p1\n", 10s)) << (*ctl)->Output();
  fs::rename(path, dir.path() / "audit.log.1");
  Append(path, R"({"time":"t2","event":"session.expired","session_id":"p1"})"
               "\n");
  ASSERT_TRUE((*ctl)->WaitForOutput("t2  session.expired  p1\n", 10s)) << (*ctl)->Output();
  (*ctl)->Signal(SIGINT);
  // A program still running gives an empty optional, which does not equal 0. One killed by the
  // signal instead of handling it would give 128 + SIGINT, that is 130.
  EXPECT_EQ((*ctl)->Wait(10s), 0) << (*ctl)->Output();
}

// Repeats statuses already checked in process, to cover the step that RunCtl leaves out: passing
// the status on as the exit status of the real program.
TEST(CtlProgramTest, ExitStatusesOfTheProgram) {
  auto usage = testing::Process::Start({.argv = {testing::paths::kCtl, "frobnicate"}});
  ASSERT_TRUE(usage);
  EXPECT_EQ((*usage)->Wait(10s), 2);
  EXPECT_THAT((*usage)->Output(), HasSubstr("unknown command \"frobnicate\""));

  auto help = testing::Process::Start({.argv = {testing::paths::kCtl, "--help"}});
  ASSERT_TRUE(help);
  EXPECT_EQ((*help)->Wait(10s), 0);

  const std::string uri = "tcp://127.0.0.1:" + std::to_string(testing::FreePort());
  auto unreachable = testing::Process::Start(
      {.argv = {testing::paths::kCtl, "--broker", uri, "--timeout", "1s", "sessions"}});
  ASSERT_TRUE(unreachable);
  // The wait is far above the client's own 1s timeout, so a slow start is not mistaken for a hang.
  EXPECT_EQ((*unreachable)->Wait(20s), 3) << (*unreachable)->Output();
}

}  // namespace
}  // namespace vizuzado::ctl
