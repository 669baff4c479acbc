// The session commands end to end: JSON commands on the app's topic of a real broker, through
// the real transport and router, into the real session manager over a fake SSH side.
#include "internal/session/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/session/fakes.h"
#include "support/router/router_harness.h"

namespace vizuzado::session {
namespace {

using vizuzado::testing::kAppEventTopic;
using vizuzado::testing::RouterHarness;
using vizuzado::testing::WithoutUidAndTime;

// The manager is given this key as the hub's, and the initialization reports must return it. The
// user's key below travels the other way: InitVal sends it, and the fake proxy must have been
// asked to authorise it.
constexpr char kHubKey[] = "ssh-ed25519 AAAAHUB hub@vizuzado";
constexpr char kUserKey[] = "ssh-ed25519 AAAAUSER user@example";

// Builds a command by pasting val in as raw JSON, so the caller supplies objects, quoted strings
// or null as they should appear on the wire. The corid goes out empty; the reply's corid is taken
// from the uid.
std::string Command(const std::string& type, const std::string& uid, const std::string& val_t,
                    const std::string& val, const std::string& serv = "vizuzado") {
  return R"({"type":")" + type + R"(","serv":")" + serv + R"(","val_t":")" + val_t + R"(","val":)" +
         val + R"(,"tags":null,"props":null,"ver":"1","corid":"","ctime":"x","uid":")" + uid +
         R"("})";
}

// Expected replies are compared as text, so the key order here is part of what the tests fix.
// ctime and uid are empty to match what Ask returns.
std::string Reply(const std::string& type, const std::string& val, const std::string& corid) {
  return R"({"type":")" + type + R"(","serv":"vizuzado","val_t":"object","val":)" + val +
         R"(,"tags":null,"props":null,"ver":"1","corid":")" + corid +
         R"(","src":"vizuzado","ctime":"","uid":""})";
}

// Unlike the other arguments, msg_json must already carry its quotes and escapes, since it is
// pasted in as a complete JSON value.
std::string ErrorReport(const std::string& type, const std::string& msg_json,
                        const std::string& corid) {
  return R"({"type":"evt.error.report","serv":"vizuzado","val_t":"string","val":"failed to process incoming message","tags":null,"props":{"cmd_service":"vizuzado","cmd_topic":"pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1","cmd_type":")" +
         type + R"(","msg":)" + msg_json + R"(},"ver":"1","corid":")" + corid +
         R"(","src":"vizuzado","ctime":"","uid":""})";
}

// The port is raw JSON text, so a test can send 22.5 or a quoted "2201" as easily as a number. The
// extra text goes in before the closing brace and must start with a comma.
std::string InitVal(const std::string& port = "2201", const std::string& extra = "") {
  return R"({"session_id":"s1","host":"jump.example","port":)" + port +
         R"(,"max_duration":60,"user_public_key":")" + kUserKey +
         R"(","host_key":"jump.example ssh-ed25519 AAAAJUMP")" + extra + "}";
}

// Each test runs the real manager over fakes that it shares with the fixture: a test sets failures
// on proxy_ and afterwards reads there which keys were authorised and which tunnels were asked
// for. The commands themselves go through the broker by way of harness_.
class SessionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = std::make_shared<testing::FakeProxy>();
    poller_ = std::make_shared<testing::FakePoller>();
    manager_ = NewManager(proxy_, poller_, [] { return false; }, kHubKey, {.env = Shared(clock_)});
    // Only the session commands are routed here, for the service vizuzado alone; the harness's own
    // routing is added behind them.
    auto routes = Route("vizuzado", manager_);
    routes.push_back(RouterHarness::ProbeRouting());
    auto h = RouterHarness::Start(std::move(routes));
    ASSERT_TRUE(h.has_value()) << h.error().message();
    harness_ = std::move(*h);
  }

  // The reply to `payload` with its uid and ctime emptied, after checking it came on the app's
  // event topic.
  std::string Ask(const std::string& payload) {
    auto reply = harness_->Ask(payload);
    // A missing reply becomes a text that no expected JSON equals, so the comparison in the test
    // fails and says why.
    if (!reply) return "<no reply>";
    EXPECT_EQ(reply->topic, kAppEventTopic);
    return WithoutUidAndTime(reply->payload);
  }

  // Members are destroyed in reverse order: the harness first, then the manager, the fakes and
  // last the clock. Keep this order, so that what the manager is built on outlives it.
  testing::FakeClock clock_;
  std::shared_ptr<testing::FakeProxy> proxy_;
  std::shared_ptr<testing::FakePoller> poller_;
  std::shared_ptr<Manager> manager_;
  std::unique_ptr<RouterHarness> harness_;
};

// One session goes through its whole life, and each step depends on the one before: initiate
// stores it, start opens its tunnel, and stop ends it. The second stop then finds nothing to stop
// and gets the status "errored".
TEST_F(SessionCommandsTest, InitiateStartStopReplyWithTheirReports) {
  EXPECT_EQ(
      Ask(Command("cmd.session.initiate", "u-1", "object", InitVal())),
      Reply("evt.session.initialization_report",
            std::string(R"({"session_id":"s1","hub_public_key":")") + kHubKey + R"("})", "u-1"));
  // The key is already authorised by initiate, before any start has been sent.
  EXPECT_EQ(proxy_->authorized, std::vector<std::string>{kUserKey});

  EXPECT_EQ(Ask(Command("cmd.session.start", "u-2", "object", R"({"session_id":"s1"})")),
            Reply("evt.session.status_report", R"({"session_id":"s1","status":"opened"})", "u-2"));
  ASSERT_EQ(proxy_->tunnels.size(), 1u);
  // The start command carries only the id, so the host must come from what initiate stored.
  EXPECT_EQ(proxy_->tunnels[0].Host, "jump.example");

  EXPECT_EQ(Ask(Command("cmd.session.stop", "u-3", "object", R"({"session_id":"s1"})")),
            Reply("evt.session.status_report", R"({"session_id":"s1","status":"stopped"})", "u-3"));
  // Refusals the manager reports are answered as reports, not errors.
  EXPECT_EQ(Ask(Command("cmd.session.stop", "u-4", "object", R"({"session_id":"s1"})")),
            Reply("evt.session.status_report", R"({"session_id":"s1","status":"errored"})", "u-4"));
  EXPECT_EQ(
      Ask(Command("cmd.session.start", "u-5", "object", R"({"session_id":"never"})")),
      Reply("evt.session.status_report", R"({"session_id":"never","status":"errored"})", "u-5"));
}

TEST_F(SessionCommandsTest, ReplyGoesToRespToWhenGiven) {
  std::string cmd = Command("cmd.session.start", "u-9", "object", R"({"session_id":"x"})");
  // The last character is the closing brace, so inserting at size minus one adds the key as the
  // last member of the object.
  cmd.insert(cmd.size() - 1, R"(,"resp_to":"pt:j1/mt:rsp/rt:app/rn:tester/ad:1")");
  // The harness is asked directly, because the fixture's Ask expects every reply on the event
  // topic. The session was not initiated, so the report says "errored"; only the topic is of
  // interest.
  auto reply = harness_->Ask(cmd);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->topic, "pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
  EXPECT_EQ(WithoutUidAndTime(reply->payload),
            Reply("evt.session.status_report", R"({"session_id":"x","status":"errored"})", "u-9"));
}

struct RejectCase {
  std::string name;
  std::string type;
  std::string val_t;
  std::string val;
  std::string msg_json;  // the error report's "msg", as JSON
};

// The cases fail at two stages. Values that do not fit the request's types, such as a quoted port,
// are refused while decoding, with "incorrect format". Values that decode but leave a required
// field empty are refused by validation, with one line for each field.
TEST_F(SessionCommandsTest, BadRequestsAreAnsweredWithTheirErrorAndChangeNothing) {
  const std::string line =
      R"(Key: '%s' Error:Field validation for '%s' failed on the 'required' tag)";
  // Fills the two places one after the other; the second search finds the second place because the
  // first is already replaced. With "InitiateRequest" and "Port" the line reads Key:
  // 'InitiateRequest.Port' Error:Field validation for 'Port' failed on the 'required' tag.
  auto required = [&](const std::string& record, const std::string& field) {
    std::string l = line;
    l.replace(l.find("%s"), 2, record + "." + field);
    l.replace(l.find("%s"), 2, field);
    return l;
  };
  // A zero port and a null host both count as missing, and a null value decodes to an empty
  // request that then fails validation. 2147483648 is one more than an int32 can hold, so it fails
  // while decoding. The doubled backslash before n leaves the JSON escape for a line feed in the
  // expected text, not a real line break.
  const RejectCase cases[] = {
      {"init without host_key", "cmd.session.initiate", "object",
       R"({"session_id":"s1","host":"h","port":1,"max_duration":5,"user_public_key":"k"})",
       "\"failed to validate session init request: " + required("InitiateRequest", "HostKey") +
           "\""},
      {"init port zero", "cmd.session.initiate", "object", InitVal("0"),
       "\"failed to validate session init request: " + required("InitiateRequest", "Port") + "\""},
      {"init empty, every line in field order", "cmd.session.initiate", "object",
       R"({"verbose":true})",
       "\"failed to validate session init request: " + required("InitiateRequest", "SessionID") +
           "\\n" + required("InitiateRequest", "Host") + "\\n" +
           required("InitiateRequest", "Port") + "\\n" +
           required("InitiateRequest", "MaxDuration") + "\\n" +
           required("InitiateRequest", "UserPublicKey") + "\\n" +
           required("InitiateRequest", "HostKey") + "\""},
      {"init null fields", "cmd.session.initiate", "object",
       R"({"session_id":"s","host":null,"port":1,"max_duration":1,"user_public_key":"k","host_key":"h"})",
       "\"failed to validate session init request: " + required("InitiateRequest", "Host") + "\""},
      {"start empty id", "cmd.session.start", "object", R"({"session_id":""})",
       "\"failed to validate session start request: " + required("StartRequest", "SessionID") +
           "\""},
      {"stop without id", "cmd.session.stop", "object", R"({"other":1})",
       "\"failed to validate session stop request: " + required("StopRequest", "SessionID") + "\""},
      {"init port as text", "cmd.session.initiate", "object", InitVal(R"("2201")"),
       R"("vizuzado: provided request has an incorrect format: cannot unmarshal string into field InitiateRequest.port of type int32")"},
      {"init port with fraction", "cmd.session.initiate", "object", InitVal("22.5"),
       R"("vizuzado: provided request has an incorrect format: cannot unmarshal number into field InitiateRequest.port of type int32")"},
      {"init port beyond int32", "cmd.session.initiate", "object", InitVal("2147483648"),
       R"("vizuzado: provided request has an incorrect format: cannot unmarshal number into field InitiateRequest.port of type int32")"},
      {"init verbose as text", "cmd.session.initiate", "object",
       InitVal("1", R"(,"verbose":"yes")"),
       R"("vizuzado: provided request has an incorrect format: cannot unmarshal string into field InitiateRequest.verbose of type bool")"},
      {"start with string value type", "cmd.session.start", "string",
       R"("{\"session_id\":\"s1\"}")",
       R"("vizuzado: provided request has an incorrect format: unexpected end of JSON input")"},
      {"stop value not an object", "cmd.session.stop", "object", R"(["s1"])",
       R"("vizuzado: provided request has an incorrect format: cannot unmarshal array into a value of type StopRequest")"},
      {"start without val", "cmd.session.start", "object", "null",
       "\"failed to validate session start request: " + required("StartRequest", "SessionID") +
           "\""},
  };
  int n = 0;
  for (const RejectCase& c : cases) {
    // The number in the uid ties each error report to its own case through the corid.
    const std::string uid = "bad-" + std::to_string(++n);
    EXPECT_EQ(Ask(Command(c.type, uid, c.val_t, c.val)), ErrorReport(c.type, c.msg_json, uid))
        << c.name;
  }
  // Checked once after all the cases, so not one of them may have reached the proxy.
  EXPECT_TRUE(proxy_->authorized.empty());
  EXPECT_TRUE(proxy_->tunnels.empty());
}

// A port the jump host cannot open is refused with its own line before any key is authorised;
// the whole range of ports is served.
TEST_F(SessionCommandsTest, PortsOutsideOneTo65535AreRefusedBeforeAnythingIsAuthorised) {
  // Starts with the JSON string's opening quote and stops just before the rule's name; the loop
  // adds 'min' or 'max' and the closing quote.
  const std::string prefix =
      "\"failed to validate session init request: Key: 'InitiateRequest.Port' Error:Field "
      "validation for 'Port' failed on the ";
  // The values sit at the edges where a narrower integer would go wrong: cut to 16 bits, -65535
  // would turn into 1 and 70000 into 4464, both acceptable ports. The two extremes of int32 still
  // decode and so must be refused by the range rule. Port 0 is not listed because it fails as
  // missing, under 'required'.
  const struct {
    std::string port, rule;
  } refused[] = {{"-1", "min"},    {"-65535", "min"}, {"-2147483648", "min"},
                 {"65536", "max"}, {"70000", "max"},  {"2147483647", "max"}};
  int n = 0;
  for (const auto& c : refused) {
    const std::string uid = "port-" + std::to_string(++n);
    EXPECT_EQ(Ask(Command("cmd.session.initiate", uid, "object", InitVal(c.port))),
              ErrorReport("cmd.session.initiate", prefix + "'" + c.rule + "' tag\"", uid))
        << c.port;
  }
  // Every other rule still reports, in field order, next to the port's.
  EXPECT_EQ(Ask(Command("cmd.session.initiate", "port-all", "object", R"({"port":70000})")),
            ErrorReport("cmd.session.initiate",
                        "\"failed to validate session init request: Key: "
                        "'InitiateRequest.SessionID' Error:Field validation for 'SessionID' "
                        "failed on the 'required' tag\\nKey: 'InitiateRequest.Host' Error:Field "
                        "validation for 'Host' failed on the 'required' tag\\nKey: "
                        "'InitiateRequest.Port' Error:Field validation for 'Port' failed on the "
                        "'max' tag\\nKey: 'InitiateRequest.MaxDuration' Error:Field validation "
                        "for 'MaxDuration' failed on the 'required' tag\\nKey: "
                        "'InitiateRequest.UserPublicKey' Error:Field validation for "
                        "'UserPublicKey' failed on the 'required' tag\\nKey: "
                        "'InitiateRequest.HostKey' Error:Field validation for 'HostKey' failed "
                        "on the 'required' tag\"",
                        "port-all"));
  // The refused requests all named s1, so an "errored" start shows that none of them left a record
  // behind.
  EXPECT_EQ(Ask(Command("cmd.session.start", "port-start", "object", R"({"session_id":"s1"})")),
            Reply("evt.session.status_report", R"({"session_id":"s1","status":"errored"})",
                  "port-start"));
  // This has to come before the accepted ports below, which do authorise a key and open tunnels.
  EXPECT_TRUE(proxy_->authorized.empty());
  EXPECT_TRUE(proxy_->tunnels.empty());

  // Both ends of the range are accepted. The same id is initiated and started again for the second
  // port without a stop in between, and the new request is served with its own port.
  for (const char* port : {"1", "65535"}) {
    EXPECT_EQ(
        Ask(Command("cmd.session.initiate", port, "object", InitVal(port))),
        Reply("evt.session.initialization_report",
              std::string(R"({"session_id":"s1","hub_public_key":")") + kHubKey + R"("})", port));
    // The start's uid is the port with an "s" added, "1s" or "65535s", so it differs from that of
    // the initiate. The std::string is needed because two C strings cannot be joined with a plus
    // sign.
    EXPECT_EQ(Ask(Command("cmd.session.start", port + std::string("s"), "object",
                          R"({"session_id":"s1"})")),
              Reply("evt.session.status_report", R"({"session_id":"s1","status":"opened"})",
                    port + std::string("s")));
  }
  // The size is asserted first because the next lines index into the list; the tunnels stand in
  // the order in which they were started.
  ASSERT_EQ(proxy_->tunnels.size(), 2u);
  EXPECT_EQ(proxy_->tunnels[0].Port, 1);
  EXPECT_EQ(proxy_->tunnels[1].Port, 65535);
}

// An id past the bound goes no further than validation: no key authorised, no record, nothing
// for the log or the audit trail; one at the bound is served whole.
TEST_F(SessionCommandsTest, SessionIDsPastTheBoundAreRefusedBeforeTheManager) {
  // The id is pasted in without escaping, so the ids used below must be valid inside a JSON string
  // as they are.
  auto init = [](const std::string& id) {
    return R"({"session_id":")" + id + R"(","host":"jump.example","port":2201,"max_duration":60,)" +
           R"("user_public_key":")" + kUserKey +
           R"(","host_key":"jump.example ssh-ed25519 AAAAJUMP"})";
  };
  auto only_id = [](const std::string& id) { return R"({"session_id":")" + id + R"("})"; };
  // Exactly as many bytes as the bound allows; one-byte characters make the length in bytes and in
  // characters the same.
  const std::string at_bound(kMaxSessionIDBytes, 'i');
  // Every command that takes an id is covered, with the word and the record name that its error
  // text uses.
  const struct {
    std::string type, request, record;
  } commands[] = {{"cmd.session.initiate", "init", "InitiateRequest"},
                  {"cmd.session.start", "start", "StartRequest"},
                  {"cmd.session.stop", "stop", "StopRequest"}};
  int n = 0;
  // The first id is one byte too long. The second adds a single two-byte UTF-8 character, so it is
  // one character but two bytes past the bound. The last, 1,200,000 bytes, shows that a very large
  // id gets the same short refusal, which does not repeat the id.
  for (const std::string& id :
       {at_bound + "i", at_bound + "\xc3\xa9", std::string(1200 * 1000, 'x')}) {
    for (const auto& c : commands) {
      // The trace gives the length and not the id, so a failure with the largest one stays
      // readable.
      SCOPED_TRACE(c.type + " " + std::to_string(id.size()));
      const std::string uid = "long-" + std::to_string(++n);
      EXPECT_EQ(
          Ask(Command(c.type, uid, "object",
                      c.type == "cmd.session.initiate" ? init(id) : only_id(id))),
          ErrorReport(c.type,
                      "\"failed to validate session " + c.request + " request: Key: '" + c.record +
                          ".SessionID' Error:Field validation for 'SessionID' failed on "
                          "the 'max' tag\"",
                      uid));
    }
  }
  // Must be checked before the accepted initiate below, which authorises a key.
  EXPECT_TRUE(proxy_->authorized.empty());

  // At the bound the id passes through initiate, start and stop, and each report must return it
  // whole, not cut short.
  EXPECT_EQ(Ask(Command("cmd.session.initiate", "bound-1", "object", init(at_bound))),
            Reply("evt.session.initialization_report",
                  R"({"session_id":")" + at_bound + R"(","hub_public_key":")" + kHubKey + R"("})",
                  "bound-1"));
  EXPECT_EQ(Ask(Command("cmd.session.start", "bound-2", "object", only_id(at_bound))),
            Reply("evt.session.status_report",
                  R"({"session_id":")" + at_bound + R"(","status":"opened"})", "bound-2"));
  EXPECT_EQ(Ask(Command("cmd.session.stop", "bound-3", "object", only_id(at_bound))),
            Reply("evt.session.status_report",
                  R"({"session_id":")" + at_bound + R"(","status":"stopped"})", "bound-3"));
}

TEST_F(SessionCommandsTest, ManagerFailureIsWrappedWithTheServiceName) {
  // The fake's error text, "authorize failed", must appear after the service's name and the step
  // that failed.
  proxy_->fail_authorize = true;
  EXPECT_EQ(Ask(Command("cmd.session.initiate", "f-1", "object", InitVal())),
            ErrorReport("cmd.session.initiate",
                        R"("vizuzado: failed to initiate session: authorize failed")", "f-1"));

  // The same request now succeeds, so the failed attempt does not stand in its way; the start
  // cases below need this session.
  proxy_->fail_authorize = false;
  ASSERT_EQ(
      Ask(Command("cmd.session.initiate", "f-2", "object", InitVal())),
      Reply("evt.session.initialization_report",
            std::string(R"({"session_id":"s1","hub_public_key":")") + kHubKey + R"("})", "f-2"));
  // The proxy now hands back a tunnel that is not valid without reporting an error itself, so the
  // message comes from the start's own check.
  proxy_->tunnel_valid = false;
  EXPECT_EQ(
      Ask(Command("cmd.session.start", "f-3", "object", R"({"session_id":"s1"})")),
      ErrorReport("cmd.session.start",
                  R"("vizuzado: failed to start session: SSH reverse tunnel not started")", "f-3"));
  // tunnel_valid is still false, yet the answer carries the proxy's error, so that error is
  // reported first. Getting this far also shows that the failed start before kept the session; an
  // unknown id would have been answered with the status "errored".
  proxy_->fail_tunnel = true;
  EXPECT_EQ(Ask(Command("cmd.session.start", "f-4", "object", R"({"session_id":"s1"})")),
            ErrorReport("cmd.session.start",
                        R"("vizuzado: failed to start session: tunnel failed")", "f-4"));
}

// Each command is wrong in one point only: the first has a known type but another service, the
// second the right service but an unknown type. Neither may get even an error report.
TEST_F(SessionCommandsTest, OtherServiceOrTypeIsNotAnswered) {
  EXPECT_TRUE(harness_
                  ->RepliesBeforeProbe(Command("cmd.session.start", "o-1", "object",
                                               R"({"session_id":"s1"})", "other"))
                  .empty());
  EXPECT_TRUE(harness_
                  ->RepliesBeforeProbe(
                      Command("cmd.session.restart", "o-2", "object", R"({"session_id":"s1"})"))
                  .empty());
  EXPECT_TRUE(proxy_->tunnels.empty());
}

// The reports' texts are escaped like every text the service writes; keys stay in their order.
TEST(SessionReportJsonTest, KeysInOrderAndTextsEscaped) {
  EXPECT_EQ(ToJson(InitializationReport{.SessionID = "a\"<b", .HubPublicKey = "k&\n\xff"}),
            R"({"session_id":"a\"\u003cb","hub_public_key":"k\u0026\n\ufffd"})");
  // An empty id is still written as an empty string; the key is not left out.
  EXPECT_EQ(ToJson(StatusReport{.SessionID = "", .Status = kStatusOpened}),
            R"({"session_id":"","status":"opened"})");
}

}  // namespace
}  // namespace vizuzado::session
