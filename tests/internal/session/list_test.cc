// The session list end to end: "cmd.session.get_list" on the app's topic of a real broker,
// through the real transport and router, into the real session manager over a fake SSH side;
// the fingerprints compared with what the real ssh-keygen prints.
#include "internal/session/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/session/commands.h"
#include "internal/session/fakes.h"
#include "support/common/scoped_tz.h"
#include "support/common/temp_dir.h"
#include "support/openssh/openssh.h"
#include "support/router/router_harness.h"

namespace vizuzado::session {
namespace {

using namespace std::chrono_literals;
using vizuzado::testing::RouterHarness;
using vizuzado::testing::ScopedTz;
using vizuzado::testing::TempDir;
using vizuzado::testing::WithoutUidAndTime;
namespace openssh = vizuzado::testing::openssh;

// 2024-05-06T10:20:30Z on the wall clock when the fake monotonic clock reads its start.
constexpr std::chrono::system_clock::time_point kWallStart{std::chrono::seconds(1714990830)};

// Splices val in as raw JSON, so it must be a complete value such as null or an object. The type
// and uid go between quotes without escaping, so neither may hold a quote or a backslash.
std::string Command(const std::string& type, const std::string& uid, const std::string& val) {
  return R"({"type":")" + type + R"(","serv":"vizuzado","val_t":"object","val":)" + val +
         R"(,"tags":null,"props":null,"ver":"1","corid":"","ctime":"x","uid":")" + uid + R"("})";
}

// The reply expected for a request whose uid was corid. The text in sessions lands inside the
// array, so an empty string means an empty list. The uid and ctime are empty here because Ask
// strips both from the real reply before the comparison.
std::string ListReply(const std::string& sessions, const std::string& corid) {
  return R"({"type":"evt.session.list_report","serv":"vizuzado","val_t":"object","val":{"sessions":[)" +
         sessions + R"(]},"tags":null,"props":null,"ver":"1","corid":")" + corid +
         R"(","src":"vizuzado","ctime":"","uid":""})";
}

// The value of an initiate command. The port 2201 and the duration of 60 seconds come back in the
// listings below, so a change here must be made there too. The key is not escaped, which is why a
// line feed must not reach this function.
std::string InitVal(const std::string& id, const std::string& user_key) {
  return R"({"session_id":")" + id +
         R"(","host":"jump.example","port":2201,"max_duration":60,"user_public_key":")" + user_key +
         R"(","host_key":"ssh-ed25519 AAAAJUMP"})";
}

// A user's key as ssh-keygen makes it, and what `ssh-keygen -l` prints for it.
struct KeyFile {
  std::string public_line;  // the .pub file without its line feed
  std::string type;         // in parentheses at the end of ssh-keygen -l's line
  std::string fingerprint;  // its second word
};

::testing::AssertionResult Describe(const std::string& pub_path, KeyFile& key) {
  // The file ends in a line feed, which would be a raw control character inside the JSON string
  // that InitVal builds, so it is cut off here.
  key.public_line = vizuzado::testing::ReadFile(pub_path);
  while (!key.public_line.empty() && key.public_line.back() == '\n') key.public_line.pop_back();
  auto listed = openssh::RunProgram("ssh-keygen", {"-l", "-f", pub_path});
  if (!listed.status) return ::testing::AssertionFailure() << "ssh-keygen -l: " << listed.output;
  // "256 SHA256:abc... comment (ED25519)"
  const std::string& out = listed.output;
  // For "256 SHA256:abc c (ED25519)" the spaces found are at 3 and 14, so the fingerprint is the
  // 10 characters from 4 on. The parentheses are at 17 and 25, which leaves the 7 characters of
  // ED25519.
  const size_t first = out.find(' ');
  const size_t second = out.find(' ', first + 1);
  // Searched from the end, because the key's comment stands before the type and may hold
  // parentheses itself.
  const size_t open = out.rfind('(');
  const size_t close = out.rfind(')');
  if (first == std::string::npos || second == std::string::npos || open == std::string::npos ||
      close < open) {
    return ::testing::AssertionFailure() << "unexpected ssh-keygen -l output: " << out;
  }
  key.fingerprint = out.substr(first + 1, second - first - 1);
  key.type = out.substr(open + 1, close - open - 1);
  return ::testing::AssertionSuccess();
}

class SessionListTest : public ::testing::Test {
 protected:
  // Wires the real manager to the fakes and puts it behind a router. A failed ASSERT here keeps
  // the test body from running, so the tests use harness_ without checking it.
  void SetUp() override {
    proxy_ = std::make_shared<testing::FakeProxy>();
    poller_ = std::make_shared<testing::FakePoller>();
    // Set before any session exists, since the expected timestamps are all counted from this
    // instant.
    clock_.wall_start = kWallStart;
    manager_ = NewManager(proxy_, poller_, [] { return false; }, "ssh-ed25519 AAAAHUB hub",
                          {.env = Shared(clock_)});
    auto routes = Route("vizuzado", manager_);
    // The list command has a route of its own, added to those of the session commands so that one
    // router serves both over the same manager.
    routes.push_back(RouteList("vizuzado", manager_));
    auto h = RouterHarness::Start(std::move(routes));
    ASSERT_TRUE(h.has_value()) << h.error().message();
    harness_ = std::move(*h);
  }

  // Sends one command under a fresh uid, u-1, u-2 and so on, and returns the reply's payload. A
  // missing reply becomes a text that matches no expectation, so the test fails with a readable
  // difference.
  std::string Ask(const std::string& type, const std::string& val) {
    const std::string uid = "u-" + std::to_string(++sent_);
    auto reply = harness_->Ask(Command(type, uid, val));
    if (!reply) return "<no reply>";
    return WithoutUidAndTime(reply->payload);
  }
  std::string List() { return Ask(std::string(kListCommand), "null"); }
  // The list's reply, compared whole with one listing `sessions`.
  void ExpectList(const std::string& sessions) {
    // Kept in a local because asking raises sent_: read within the same call, the number could be
    // taken before the increment, as the order of argument evaluation is unspecified.
    const std::string got = List();
    EXPECT_EQ(got, ListReply(sessions, "u-" + std::to_string(sent_)));
  }

  ScopedTz utc_{"UTC"};
  TempDir keys_;
  // Declared before manager_, and so destroyed after it: the manager holds a pointer to the clock
  // that does not own it.
  testing::FakeClock clock_;
  std::shared_ptr<testing::FakeProxy> proxy_;
  std::shared_ptr<testing::FakePoller> poller_;
  std::shared_ptr<Manager> manager_;
  std::unique_ptr<RouterHarness> harness_;
  int sent_ = 0;
};

// Follows one MQTT session through its states beside one from the cloud. Time moves only through
// Advance, so the timestamps and remaining seconds can be compared exactly.
TEST_F(SessionListTest, ListFollowsInitiateStartStopAndTellsTheRoads) {
  KeyFile key;
  ASSERT_TRUE(openssh::GenerateKey(keys_.Path("user"), "ed25519"));
  ASSERT_TRUE(Describe(keys_.Path("user.pub"), key));
  const std::string key_json =
      R"("key_type":"ED25519","key_fingerprint":")" + key.fingerprint + R"(")";

  ExpectList("");

  ASSERT_THAT(Ask("cmd.session.initiate", InitVal("m-1", key.public_line)),
              ::testing::HasSubstr("initialization_report"));
  // Before the start, expires_in counts down the start window of 10 seconds: 10 - 3.5 leaves 6.5,
  // listed as 6.
  clock_.Advance(3500ms);
  ExpectList(
      R"({"session_id":"m-1","status":"initiated","source":"mqtt","host":"jump.example","port":2201,"max_duration":60,"initiated_at":"2024-05-06T10:20:30Z","started_at":null,"expires_in":6,"pid":null,"relaunches":0,)" +
      key_json + "}");

  ASSERT_THAT(Ask("cmd.session.start", R"({"session_id":"m-1"})"), ::testing::HasSubstr("opened"));
  // Once open, the duration counts from the start at 10:20:33.5: 60 - 20.25 leaves 39.75, listed
  // as 39. The pid 1001 is the fake proxy's first tunnel.
  clock_.Advance(20250ms);
  ExpectList(
      R"({"session_id":"m-1","status":"opened","source":"mqtt","host":"jump.example","port":2201,"max_duration":60,"initiated_at":"2024-05-06T10:20:30Z","started_at":"2024-05-06T10:20:33.5Z","expires_in":39,"pid":1001,"relaunches":0,)" +
      key_json + "}");

  // A session from the cloud, listed before the MQTT one by its id.
  sshtunnel::Session pending;
  pending.set_session_id("c-1");
  pending.set_host("127.0.0.9");
  pending.set_port(2202);
  pending.set_max_duration(600);
  pending.set_host_key("ssh-ed25519 AAAAJUMP");
  pending.set_user_public_key(key.public_line);
  poller_->pending.push_back(pending);
  // The fake poller hands the pending session to the manager's handler, which initiates and opens
  // it in one go. That is why both its timestamps read 10:20:53.75, the start plus 3.5 and 20.25
  // seconds.
  ASSERT_TRUE(manager_->PollTunnel());
  ASSERT_EQ(poller_->reported.size(), 1u);
  ASSERT_EQ(poller_->reported[0].session_state(), sshtunnel::SESSION_STATE_SUCCESS);

  ASSERT_THAT(Ask("cmd.session.stop", R"({"session_id":"m-1"})"), ::testing::HasSubstr("stopped"));
  // One second off the cloud session's 600 gives 599, while the stopped session shows 0 and no pid
  // but keeps its started_at.
  clock_.Advance(1000ms);
  ExpectList(
      R"({"session_id":"c-1","status":"opened","source":"cloud","host":"127.0.0.9","port":2202,"max_duration":600,"initiated_at":"2024-05-06T10:20:53.75Z","started_at":"2024-05-06T10:20:53.75Z","expires_in":599,"pid":1002,"relaunches":0,)" +
      key_json +
      R"(},{"session_id":"m-1","status":"stopped","source":"mqtt","host":"jump.example","port":2201,"max_duration":60,"initiated_at":"2024-05-06T10:20:30Z","started_at":"2024-05-06T10:20:33.5Z","expires_in":0,"pid":null,"relaunches":0,)" +
      key_json + "}");

  // The clean-up drops the stopped session; the list never carries the key itself.
  ASSERT_TRUE(manager_->Cleanup());
  const std::string after = List();
  EXPECT_THAT(after, ::testing::HasSubstr(R"("session_id":"c-1")"));
  EXPECT_THAT(after, ::testing::Not(::testing::HasSubstr("m-1")));
  // The comment is dropped so that the text ends in the key itself. Its last 24 characters belong
  // to this key, whereas the beginning is the same for every ed25519 key and would prove less.
  const std::string key_text = openssh::FirstWords(key.public_line, 2);
  EXPECT_THAT(after, ::testing::Not(::testing::HasSubstr(key_text.substr(key_text.size() - 24))));
}

TEST_F(SessionListTest, AKeyThatDoesNotParseIsListedWithoutTypeOrFingerprint) {
  // The fake proxy authorizes any text, so a key that cannot be parsed gets as far as the list.
  ASSERT_THAT(Ask("cmd.session.initiate", InitVal("odd", "ssh-ed25519 AAAANOTAKEY")),
              ::testing::HasSubstr("initialization_report"));
  EXPECT_THAT(List(), ::testing::HasSubstr(
                          R"("pid":null,"relaunches":0,"key_type":null,"key_fingerprint":null})"));
}

// One kind of key to compare. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores. An ed25519 key has one fixed size, so those cases give 0 bits.
struct FingerprintCase {
  std::string name;
  std::string type;  // ssh-keygen -t
  int bits;
  bool certificate;  // signed by a CA of its own, listed by its certificate line
};
// Found by GoogleTest through the argument's namespace; without it a failure would print the
// parameter as raw bytes.
void PrintTo(const FingerprintCase& c, std::ostream* os) { *os << c.name; }

class SessionListFingerprintTest : public SessionListTest,
                                   public ::testing::WithParamInterface<FingerprintCase> {};

TEST_P(SessionListFingerprintTest, FingerprintIsWhatSshKeygenPrints) {
  const FingerprintCase& c = GetParam();
  ASSERT_TRUE(openssh::GenerateKey(keys_.Path("user"), c.type, c.bits));
  std::string pub = keys_.Path("user.pub");
  if (c.certificate) {
    ASSERT_TRUE(openssh::GenerateKey(keys_.Path("ca"), "ed25519"));
    // Signing writes the certificate next to the public key as user-cert.pub, which then takes the
    // place of user.pub for both ssh-keygen and the manager.
    auto signed_key = openssh::RunProgram(
        "ssh-keygen", {"-q", "-s", keys_.Path("ca"), "-I", "support", "-n", "root", pub});
    ASSERT_TRUE(signed_key.status) << signed_key.output;
    pub = keys_.Path("user-cert.pub");
  }
  KeyFile key;
  ASSERT_TRUE(Describe(pub, key));
  // Guards the comparison below against an ssh-keygen that prints another hash.
  ASSERT_THAT(key.fingerprint, ::testing::StartsWith("SHA256:"));

  ASSERT_THAT(Ask("cmd.session.initiate", InitVal("s", key.public_line)),
              ::testing::HasSubstr("initialization_report"));
  // Both expected values come from ssh-keygen's own output, so a certificate must also be listed
  // with the type printed for it, not that of the plain key.
  EXPECT_THAT(List(), ::testing::HasSubstr(R"("key_type":")" + key.type +
                                           R"(","key_fingerprint":")" + key.fingerprint + R"("})"))
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    KeyTypes, SessionListFingerprintTest,
    ::testing::Values(FingerprintCase{"ed25519", "ed25519", 0, false},
                      FingerprintCase{"rsa", "rsa", 3072, false},
                      FingerprintCase{"ecdsa", "ecdsa", 256, false},
                      FingerprintCase{"ecdsa384", "ecdsa", 384, false},
                      FingerprintCase{"ed25519_certificate", "ed25519", 0, true},
                      FingerprintCase{"rsa_certificate", "rsa", 2048, true}),
    [](const ::testing::TestParamInfo<FingerprintCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vizuzado::session
