// The events the manager tells its sink: one per step of a session and one per refusal, in
// order, with the record's source, host, port, key fingerprint and tunnel pid.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/session/fakes.h"
#include "internal/session/manager.h"

namespace vizuzado::session {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakePoller;
using testing::FakeProxy;

// A real key, so that the fingerprint is the one `ssh-keygen -l` prints for it.
constexpr char kUserKey[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIORp+8CWGvo2n3osB9zCRkbetnmpSFgOGErbknVrx3bw";
// Belongs to kUserKey: change the two together.
constexpr char kFingerprint[] = "SHA256:e66cwSPNdiCaSO1EulAjGwu8UVWc+6doMe4XGPBYZ44";

// A request that is valid unless the caller overrides the port or the key. The host and the
// default port are the ones the event checks expect, and the 60 is the duration in seconds that
// the expiry case steps past.
InitiateRequest Request(std::string id, int port = 5000, std::string key = kUserKey) {
  return {std::move(id), "jump.example", port, 60, std::move(key), "ssh-ed25519 HOSTKEY", false};
}

// An event as the test compares it: kind, id, source, pid and error; host, port and fingerprint
// are checked apart.
struct Seen {
  // The name that EventName gives the event's kind, so a mismatch prints a word and not a number.
  std::string name;
  std::string id;
  std::string source;
  // Empty as long as no tunnel was launched for the record, which is different from a pid of 0.
  std::optional<int> pid;
  std::string error;
  // Compares every member, so a wrong pid or error text fails a case just as a wrong kind does.
  bool operator==(const Seen&) const = default;
};

// Used by GoogleTest when the two vectors differ, so that the failure shows each event in words.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.name << " " << s.id << " " << s.source
      << " pid=" << (s.pid ? std::to_string(*s.pid) : "none") << " error=\"" << s.error << "\"}";
}

struct Case {
  const char* name;
  // Returns void, as ASSERT needs. A failed ASSERT leaves just the steps: the test body goes on
  // and still compares the events gathered so far.
  std::function<void(Manager&, FakeProxy&, FakeClock&, FakePoller&)> steps;
  std::vector<Seen> want;
};

class ManagerEventsTest : public ::testing::TestWithParam<Case> {};

TEST_P(ManagerEventsTest, EmitsEachStepOnceInOrder) {
  auto proxy = std::make_shared<FakeProxy>();
  auto poller = std::make_shared<FakePoller>();
  FakeClock clock;
  // Declared before the manager, like the clock, so that both outlive it: the sink holds a
  // reference to this vector.
  std::vector<Event> events;
  auto m =
      NewManager(proxy, poller, [] { return false; }, "ssh-rsa HUB\n",
                 {.env = Shared(clock), .max_sessions = 2, .on_event = [&events](const Event& e) {
                    events.push_back(e);
                  }});
  GetParam().steps(*m, *proxy, clock, *poller);
  std::vector<Seen> seen;
  for (const Event& e : events) {
    // Reduced to the compared members here, while host, port and fingerprint are checked per event
    // below, which keeps the tables short.
    seen.push_back({std::string(EventName(e.kind)), e.session_id, e.source, e.pid, e.error});
    if (e.host.empty()) continue;  // a request that named no record
    EXPECT_EQ(e.host, "jump.example");
    EXPECT_TRUE(e.port == 5000 || e.port == 0 || e.port == 70000) << e.port;
    // Only keys that were accepted, or could be, carry a fingerprint; the secret never does.
    EXPECT_TRUE(e.fingerprint == kFingerprint || e.fingerprint.empty()) << e.fingerprint;
  }
  // The whole sequence is compared, so a missing, doubled, extra or misplaced event fails the
  // case.
  EXPECT_EQ(seen, GetParam().want);
}

// Each entry gives the steps to run against a new manager and the events they must cause. The fake
// proxy numbers pids from 1001 per launch attempt, and every case starts with a proxy of its own.
const Case kCases[] = {
    {"initiate_start_stop_cleanup",
     [](Manager& m, FakeProxy&, FakeClock&, FakePoller&) {
       ASSERT_TRUE(m.InitiateSession(Request("s1")));
       ASSERT_TRUE(m.StartSession({"s1"}));
       ASSERT_TRUE(m.StopSession({"s1"}));
       // The clean-up removes a record that has been stopped. Its last events still carry pid
       // 1001, though the process is no longer running as a tunnel.
       ASSERT_TRUE(m.Cleanup());
     },
     {{"initiated", "s1", "mqtt", std::nullopt, ""},
      {"opened", "s1", "mqtt", 1001, ""},
      {"stopped", "s1", "mqtt", 1001, ""},
      {"removed", "s1", "mqtt", 1001, ""}}},
    {"an_open_session_expires",
     [](Manager& m, FakeProxy&, FakeClock& clock, FakePoller&) {
       ASSERT_TRUE(m.InitiateSession(Request("s1")));
       ASSERT_TRUE(m.StartSession({"s1"}));
       clock.Advance(60s);
       ASSERT_TRUE(m.Cleanup());  // not past 60 s yet
       clock.Advance(1ms);
       // At 60.001 seconds the duration of 60 is exceeded. One clean-up both expires the session
       // and removes it, hence two events from this call.
       ASSERT_TRUE(m.Cleanup());
     },
     {{"initiated", "s1", "mqtt", std::nullopt, ""},
      {"opened", "s1", "mqtt", 1001, ""},
      {"expired", "s1", "mqtt", 1001, ""},
      {"removed", "s1", "mqtt", 1001, ""}}},
    {"an_initiated_session_expires_after_its_window",
     [](Manager& m, FakeProxy&, FakeClock& clock, FakePoller&) {
       ASSERT_TRUE(m.InitiateSession(Request("s1")));
       // Just past the start window of 10 seconds. The session was never opened, so its events
       // have no pid.
       clock.Advance(10100ms);
       ASSERT_TRUE(m.Cleanup());
     },
     {{"initiated", "s1", "mqtt", std::nullopt, ""},
      {"expired", "s1", "mqtt", std::nullopt, ""},
      {"removed", "s1", "mqtt", std::nullopt, ""}}},
    {"a_late_start_errs_and_is_removed_without_expiring",
     [](Manager& m, FakeProxy&, FakeClock& clock, FakePoller&) {
       ASSERT_TRUE(m.InitiateSession(Request("s1")));
       clock.Advance(10100ms);
       // The late start returns success to the caller, and the event alone tells of the error. The
       // record is then no longer waiting for its start, so the clean-up reports it as removed
       // without an expired event first.
       ASSERT_TRUE(m.StartSession({"s1"}));
       ASSERT_TRUE(m.Cleanup());
     },
     {{"initiated", "s1", "mqtt", std::nullopt, ""},
      {"errored", "s1", "mqtt", std::nullopt, "started after the start window of 10 seconds"},
      {"removed", "s1", "mqtt", std::nullopt, ""}}},
    {"launch_failures_err",
     [](Manager& m, FakeProxy& proxy, FakeClock&, FakePoller&) {
       ASSERT_TRUE(m.InitiateSession(Request("s1")));
       // The first start fails in the proxy itself, whose message becomes the event's error.
       proxy.fail_tunnel = true;
       ASSERT_FALSE(m.StartSession({"s1"}));
       proxy.fail_tunnel = false;
       // Now the launch succeeds but returns a process that is not valid, which the manager
       // reports with a text of its own and without a pid. It also shows that a session that erred
       // can be started again.
       proxy.tunnel_valid = false;
       ASSERT_FALSE(m.StartSession({"s1"}));
     },
     {{"initiated", "s1", "mqtt", std::nullopt, ""},
      {"errored", "s1", "mqtt", std::nullopt, "tunnel failed"},
      {"errored", "s1", "mqtt", std::nullopt, "SSH reverse tunnel not started"}}},
    {"refusals_carry_their_reason",
     [](Manager& m, FakeProxy& proxy, FakeClock&, FakePoller&) {
       // Above 65535, so the manager refuses it by its own check, with a text that names the port.
       ASSERT_FALSE(m.InitiateSession(Request("bad-port", 70000)));
       proxy.fail_authorize = true;
       ASSERT_FALSE(m.InitiateSession(Request("no-key")));
       proxy.fail_authorize = false;
       // Starting or stopping an unknown id returns success, unlike a refused initiation, so the
       // refused event is the one sign of it.
       ASSERT_TRUE(m.StartSession({"unknown"}));
       ASSERT_TRUE(m.StopSession({"unknown"}));
       ASSERT_TRUE(m.InitiateSession(Request("s1")));
       ASSERT_TRUE(m.StopSession({"s1"}));  // initiated, not open
       // The two initiations refused above left no records, and the refused stop did not remove
       // s1. So s2 is the second record and fits, and s3 would be the third.
       ASSERT_TRUE(m.InitiateSession(Request("s2")));
       ASSERT_FALSE(m.InitiateSession(Request("s3")));  // the bound is 2
     },
     {{"refused", "bad-port", "mqtt", std::nullopt,
       "port 70000 to open on the jump host is not between 1 and 65535"},
      {"refused", "no-key", "mqtt", std::nullopt, "authorize failed"},
      {"refused", "unknown", "mqtt", std::nullopt, "session not initiated"},
      {"refused", "unknown", "mqtt", std::nullopt, "session not open"},
      {"initiated", "s1", "mqtt", std::nullopt, ""},
      {"refused", "s1", "mqtt", std::nullopt, "session not open"},
      {"initiated", "s2", "mqtt", std::nullopt, ""},
      {"refused", "s3", "mqtt", std::nullopt,
       "too many sessions: 2 are kept already, new session s3 refused"}}},
    {"initiating_an_id_again_removes_the_old_record_first",
     [](Manager& m, FakeProxy&, FakeClock&, FakePoller&) {
       ASSERT_TRUE(m.InitiateSession(Request("s1")));
       ASSERT_TRUE(m.StartSession({"s1"}));
       // The open record is replaced: it is reported as removed with its pid and without a stopped
       // event, and the new record begins without a pid.
       ASSERT_TRUE(m.InitiateSession(Request("s1")));
     },
     {{"initiated", "s1", "mqtt", std::nullopt, ""},
      {"opened", "s1", "mqtt", 1001, ""},
      {"removed", "s1", "mqtt", 1001, ""},
      {"initiated", "s1", "mqtt", std::nullopt, ""}}},
    {"a_pending_session_from_the_cloud",
     [](Manager& m, FakeProxy&, FakeClock&, FakePoller& poller) {
       sshtunnel::Session s;
       s.set_session_id("c1");
       s.set_host("jump.example");
       s.set_port(5000);
       s.set_max_duration(60);
       s.set_user_public_key(kUserKey);
       s.set_host_key("ssh-ed25519 HOSTKEY");
       poller.pending.push_back(s);
       // A single poll takes the session through both steps, with no start command. Its host and
       // port equal those of Request because the test body checks them for every case.
       ASSERT_TRUE(m.PollTunnel());
     },
     {{"initiated", "c1", "cloud", std::nullopt, ""}, {"opened", "c1", "cloud", 1001, ""}}},
};

// The names are C strings, while the generator has to return a std::string.
INSTANTIATE_TEST_SUITE_P(Steps, ManagerEventsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ManagerEventsFingerprint, IsTheOneSshKeygenPrintsAndNeverTheKey) {
  auto proxy = std::make_shared<FakeProxy>();
  auto poller = std::make_shared<FakePoller>();
  FakeClock clock;
  std::vector<Event> events;
  auto m = NewManager(
      proxy, poller, [] { return false; }, "ssh-rsa HUB\n",
      {.env = Shared(clock), .on_event = [&events](const Event& e) { events.push_back(e); }});
  ASSERT_TRUE(m->InitiateSession(Request("s1")));
  // The fake proxy accepts any text as a key, so this session is initiated and not refused.
  ASSERT_TRUE(m->InitiateSession(Request("s2", 5000, "not a key")));
  // Fatal, because the lines below index both events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].fingerprint, kFingerprint);
  EXPECT_EQ(events[0].host, "jump.example");
  EXPECT_EQ(events[0].port, 5000);
  EXPECT_EQ(events[1].fingerprint, "");  // a key that does not parse has none
}

// A login through the private daemon names its key's fingerprint; its session is the newest
// opened one with that key.
TEST(ManagerSessionOfKey, TheNewestOpenedSessionWithTheKey) {
  constexpr char kOtherKey[] =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINRwcbz6J9ilcHozSirEsPMss6sAxNw/xANm3j/XL5Cw";
  constexpr char kOtherFingerprint[] = "SHA256:rkHEYcUdR6eio3FtD1dIPeE13VHIBBxLZz4h9D3e48M";
  auto proxy = std::make_shared<FakeProxy>();
  auto poller = std::make_shared<FakePoller>();
  FakeClock clock;
  auto m = NewManager(proxy, poller, [] { return false; }, "ssh-rsa HUB\n", {.env = Shared(clock)});
  // An empty string is the answer when no session matches, and not an error.
  EXPECT_EQ(*m->OpenedSessionOfKey(kFingerprint, 1s), "");
  // b started before a, though a sorts first; c is only initiated; o has the other key.
  for (const char* id : {"b", "a", "c", "o"}) {
    ASSERT_TRUE(
        m->InitiateSession(Request(id, 5000, id == std::string("o") ? kOtherKey : kUserKey)));
  }
  ASSERT_TRUE(m->StartSession({"b"}));
  // Gives a the later start. Without it both starts would read the same time, as the fake clock
  // stands still between steps.
  clock.Advance(1s);
  ASSERT_TRUE(m->StartSession({"a"}));
  // Started last of all, so the answer for the first key shows that the key is matched before the
  // newest is picked.
  ASSERT_TRUE(m->StartSession({"o"}));
  EXPECT_EQ(*m->OpenedSessionOfKey(kFingerprint, 1s), "a");
  EXPECT_EQ(*m->OpenedSessionOfKey(kOtherFingerprint, 1s), "o");
  EXPECT_EQ(*m->OpenedSessionOfKey("", 1s), "");
  // The fingerprint without its last character: a match has to be exact, not by prefix.
  EXPECT_EQ(*m->OpenedSessionOfKey("SHA256:e66cwSPNdiCaSO1EulAjGwu8UVWc+6doMe4XGPBYZ4", 1s), "");
  ASSERT_TRUE(m->StopSession({"a"}));
  // With a stopped, the older b is the newest one still open.
  EXPECT_EQ(*m->OpenedSessionOfKey(kFingerprint, 1s), "b");
  ASSERT_TRUE(m->StopSession({"b"}));
  EXPECT_EQ(*m->OpenedSessionOfKey(kFingerprint, 1s), "");  // c was never opened
}

// A proxy that refuses keys as the real one does: the error quotes the whole text it was given.
class QuotingProxy : public FakeProxy {
 public:
  // Puts the submitted text into the message but keeps the fixed error as its cause, so the kind
  // of failure can be told without the quoted text.
  Result<std::string> AuthorizePublicKey(std::string_view key) override {
    return Fail(Error::WithCause(fmt::format("{}: {}", ssh::ErrInvalidPublicSSHKey.message(), key),
                                 ssh::ErrInvalidPublicSSHKey));
  }
};

TEST(ManagerEventsRefusal, AnUnparsableKeyIsNamedByTheFixedTextOnly) {
  auto proxy = std::make_shared<QuotingProxy>();
  auto poller = std::make_shared<FakePoller>();
  FakeClock clock;
  std::vector<Event> events;
  auto m = NewManager(
      proxy, poller, [] { return false; }, "ssh-rsa HUB\n",
      {.env = Shared(clock), .on_event = [&events](const Event& e) { events.push_back(e); }});
  // The key field may hold anything a caller pastes by mistake, so the marker stands in for a
  // secret that must not reach the event sink.
  auto refused = m->InitiateSession(Request("s1", 5000, "password=CANARY-7f3a"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("CANARY-7f3a"));  // the caller's
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::kRefused);
  // Compared for equality, since a mere search for the fixed text would also pass with the key
  // quoted after it.
  EXPECT_EQ(events[0].error, "invalid public SSH key");
}

}  // namespace
}  // namespace vizuzado::session
