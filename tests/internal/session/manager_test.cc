/*
 * Drives the session manager against a fake proxy, a fake poller and a clock that the tests set,
 * so that time limits are tested to the millisecond. A test builds a manager, takes sessions
 * through initiate, start, stop and clean-up, and then reads the effects from what the fakes
 * recorded: keys authorised, tunnels asked for, kills per process and the key list handed over at
 * each clean-up. The manager and the test share these objects, so a flag set on a fake or a step
 * of the clock takes effect on the next call. Where a status is not returned, the captured log
 * lines show it.
 */
#include "internal/session/manager.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/log/log.h"
#include "internal/session/fakes.h"
#include "support/common/sync.h"

namespace vizuzado::session {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeClock;
using testing::FakePoller;
using testing::FakeProxy;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::vizuzado::testing::Counter;
using ::vizuzado::testing::Gate;

// The fields are filled by position: id, host, port, maximum duration in seconds, user key, host
// key, verbose. Tests that advance the clock count on the 60 s given here.
InitiateRequest Request(std::string id, std::string key = "ssh-ed25519 KEY") {
  return {std::move(id), "jump.example", 5000, 60, std::move(key), "ssh-ed25519 HOSTKEY", false};
}

// A manager keeps the proxy it was built with, so a test that wants a fresh proxy_ must assign it
// before calling Make(); otherwise it would read counts from an object the manager does not use.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetLevel(log::Level::kTrace); }

  // The verbose setting goes in as a callback on the fixture and the clock is the fixture's own,
  // so both can change after the manager exists. The manager must therefore not outlive the
  // fixture.
  std::unique_ptr<Manager> Make() {
    return NewManager(proxy_, poller_, [this] { return verbose_setting_; }, "ssh-rsa HUB\n",
                      {.env = Shared(clock_)});
  }

  std::shared_ptr<FakeProxy> proxy_ = std::make_shared<FakeProxy>();
  std::shared_ptr<FakePoller> poller_ = std::make_shared<FakePoller>();
  // Runs on through a whole test, also where a loop builds several managers, so limits are
  // measured from each session's initiation and not from zero.
  FakeClock clock_;
  bool verbose_setting_ = false;
  // Collects lines for the whole test; a test that searches for a line which may occur more than
  // once has to clear it first or search by session id.
  log::Capture logs_;
};

TEST_F(ManagerTest, InitiateAuthorisesTheKeyAndReportsTheHubKey) {
  auto m = Make();
  auto report = m->InitiateSession(Request("s1"));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->SessionID, "s1");
  EXPECT_EQ(report->HubPublicKey, "ssh-rsa HUB\n");
  // The key reaches the proxy here as it was given, without a line end; the lists that a clean-up
  // hands over carry a newline after each key.
  EXPECT_THAT(proxy_->authorized, ElementsAre("ssh-ed25519 KEY"));
  EXPECT_TRUE(logs_.Contains(log::Level::kInfo,
                             "initiating SSH session: {SessionID:s1 Host:jump.example Port:5000 "
                             "MaxDuration:60 UserPublicKey:ssh-ed25519 KEY "
                             "HostKey:ssh-ed25519 HOSTKEY Verbose:false}"));
}

TEST_F(ManagerTest, FailedAuthorisationStoresNothing) {
  auto m = Make();
  proxy_->fail_authorize = true;
  auto report = m->InitiateSession(Request("s1"));
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message(), "authorize failed");
  // No time has passed, so an expired window cannot be the cause of the errored status: the start
  // finds no record for the id.
  auto start = m->StartSession({"s1"});
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->Status, kStatusErrored);
}

// The limit itself still counts as in time: a start 10000 ms after the initiation opens, one at
// 10100 ms is errored.
TEST_F(ManagerTest, StartWindowIsTenSecondsStrictlyGreater) {
  struct Case {
    std::chrono::milliseconds after;
    SessionStatus want;
  } cases[] = {{0ms, kStatusOpened},
               {9900ms, kStatusOpened},
               {10000ms, kStatusOpened},
               {10100ms, kStatusErrored}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    // A new proxy for each case lets the tunnel count below be 0 or 1 rather than a running total.
    proxy_ = std::make_shared<FakeProxy>();
    auto m = Make();
    ASSERT_TRUE(m->InitiateSession(Request("s1")));
    clock_.Advance(c.after);
    auto report = m->StartSession({"s1"});
    // Coming too late is not a failed call: the caller gets a report whose status is errored, and
    // no tunnel is asked for.
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->SessionID, "s1");
    EXPECT_EQ(report->Status, c.want);
    EXPECT_EQ(proxy_->tunnels.size(), c.want == kStatusOpened ? 1u : 0u);
  }
}

TEST_F(ManagerTest, StartPassesTheSessionToTheTunnelAndLogsThePid) {
  auto m = Make();
  ASSERT_TRUE(m->InitiateSession(Request("s1")));
  // The 1500 ms between initiation and start come back in the log line below as 1.500000 seconds.
  clock_.Advance(1500ms);
  ASSERT_TRUE(m->StartSession({"s1"}));
  ASSERT_EQ(proxy_->tunnels.size(), 1u);
  EXPECT_EQ(proxy_->tunnels[0].Host, "jump.example");
  EXPECT_EQ(proxy_->tunnels[0].Port, 5000);
  EXPECT_EQ(proxy_->tunnels[0].HostKey, "ssh-ed25519 HOSTKEY");
  EXPECT_TRUE(logs_.Contains(log::Level::kInfo, "starting SSH session: [s1]"));
  EXPECT_TRUE(logs_.Contains(log::Level::kInfo, "started SSH reverse tunnel with pid: 1001"));
  EXPECT_TRUE(
      logs_.Contains(log::Level::kInfo, "session: s1 time from init to start: 1.500000 seconds"));
}

// Goes through all four pairs of setting and request; the tunnel stays quiet only when both are
// false.
TEST_F(ManagerTest, VerboseWhenTheSettingOrTheRequestAsks) {
  for (bool setting : {false, true}) {
    for (bool request : {false, true}) {
      proxy_ = std::make_shared<FakeProxy>();
      verbose_setting_ = setting;
      auto m = Make();
      auto req = Request("s1");
      req.Verbose = request;
      ASSERT_TRUE(m->InitiateSession(req));
      ASSERT_TRUE(m->StartSession({"s1"}));
      ASSERT_EQ(proxy_->tunnels.size(), 1u);
      EXPECT_EQ(proxy_->tunnels[0].Verbose, setting || request) << setting << request;
    }
  }
}

TEST_F(ManagerTest, StartOfAnUnknownIdIsErroredWithoutARecord) {
  auto m = Make();
  auto report = m->StartSession({"nope"});
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Status, kStatusErrored);
  EXPECT_TRUE(logs_.Contains(log::Level::kWarning, "session nope not initiated"));
  // The start itself leaves no trace to look at, so a clean-up follows: its single, empty key list
  // shows that the unknown id was not stored.
  ASSERT_TRUE(m->Cleanup());
  EXPECT_THAT(proxy_->syncs, ElementsAre(IsEmpty()));
}

TEST_F(ManagerTest, FailedOrInvalidTunnelLeavesTheRecordInitiated) {
  for (bool invalid : {false, true}) {
    proxy_ = std::make_shared<FakeProxy>();
    // The two rounds fail in different ways. With fail_tunnel the proxy returns an error, which
    // the manager passes on; with tunnel_valid off the call succeeds but the tunnel is unusable,
    // and the manager supplies its own message.
    proxy_->fail_tunnel = !invalid;
    proxy_->tunnel_valid = !invalid;
    auto m = Make();
    ASSERT_TRUE(m->InitiateSession(Request("s1")));
    auto report = m->StartSession({"s1"});
    // Unlike a late or unknown start, which gives a report with status errored, a tunnel that does
    // not come up makes the call itself fail.
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message(),
              invalid ? "SSH reverse tunnel not started" : "tunnel failed");
    // Still initiated: a stop is refused, and the record goes once the window has passed.
    EXPECT_EQ(m->StopSession({"s1"})->Status, kStatusErrored);
    // No time has passed, so the initiated record is within its window and its key must still be
    // in the list; a retry of the start would need it.
    ASSERT_TRUE(m->Cleanup());
    EXPECT_THAT(proxy_->syncs.back(), ElementsAre("ssh-ed25519 KEY\n"));
    // One millisecond past the 10 s window is enough, since the limit is passed only when the age
    // is strictly greater.
    clock_.Advance(10001ms);
    ASSERT_TRUE(m->Cleanup());
    EXPECT_THAT(proxy_->syncs.back(), IsEmpty());
  }
}

TEST_F(ManagerTest, StopKillsAnOpenTunnelOnce) {
  auto m = Make();
  ASSERT_TRUE(m->InitiateSession(Request("s1")));
  ASSERT_TRUE(m->StartSession({"s1"}));
  auto first = m->StopSession({"s1"});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Status, kStatusStopped);
  EXPECT_EQ(proxy_->procs[0]->kills(), 1);
  auto second = m->StopSession({"s1"});
  // The refused second stop answers errored but does not change the record, which stays stopped.
  EXPECT_EQ(second->Status, kStatusErrored);
  EXPECT_TRUE(logs_.Contains(log::Level::kWarning, "session s1 not started"));
  // The stopped record keeps its key until the next clean-up removes it.
  ASSERT_TRUE(m->Cleanup());
  EXPECT_THAT(proxy_->syncs.back(), IsEmpty());
  // Removing a record kills its tunnel whatever its status, so the count goes from 1 for the stop
  // to 2; the refused stop added nothing.
  EXPECT_EQ(proxy_->procs[0]->kills(), 2);
}

TEST_F(ManagerTest, StopWithAFailingKillStillStops) {
  auto m = Make();
  ASSERT_TRUE(m->InitiateSession(Request("s1")));
  ASSERT_TRUE(m->StartSession({"s1"}));
  // The flag stays set, so the kill made by the later clean-up fails as well and both error lines
  // can be checked.
  proxy_->procs[0]->fail_kill = true;
  // A failed kill is logged and not returned: the caller sees stopped and the record moves on,
  // which lets the next clean-up try the kill again.
  EXPECT_EQ(m->StopSession({"s1"})->Status, kStatusStopped);
  auto line = logs_.Find(log::Level::kError, "killing SSH reverse tunnel");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->fields.at(0).key, "error");
  ASSERT_TRUE(m->Cleanup());
  EXPECT_EQ(proxy_->procs[0]->kills(), 2);
  // The clean-up logs its failed kill under another message, with the pid as first field, so the
  // process left over can be identified.
  auto removal = logs_.Find(log::Level::kError, "killing SSH session...");
  ASSERT_TRUE(removal.has_value());
  EXPECT_EQ(removal->fields.at(0).key, "pid");
  EXPECT_EQ(removal->fields.at(0).value, "1001");
}

TEST_F(ManagerTest, CleanupRemovesByStatusRule) {
  auto m = Make();
  // Each session gets a key named after its id, so the lists below tell which records survived. An
  // ASSERT that fails in here leaves only the lambda, not the test.
  auto open = [&](std::string id, int32_t max) {
    auto req = Request(id, "key-" + id);
    req.MaxDuration = max;
    ASSERT_TRUE(m->InitiateSession(req));
    ASSERT_TRUE(m->StartSession({id}));
  };
  open("zero", 0);
  open("sixty", 60);
  open("stopped", 600);
  ASSERT_TRUE(m->StopSession({"stopped"}));
  ASSERT_TRUE(m->InitiateSession(Request("late", "key-late")));
  ASSERT_TRUE(m->InitiateSession(Request("waiting", "key-waiting")));

  clock_.Advance(1ms);  // "zero" has been open longer than 0 s
  // Two records go at once: "zero", open for 1 ms against a limit of 0 s, and "stopped", which is
  // removed whatever its age and despite its 600 s.
  ASSERT_TRUE(m->Cleanup());
  EXPECT_THAT(proxy_->syncs.back(),
              UnorderedElementsAre("key-sixty\n", "key-late\n", "key-waiting\n"));

  clock_.Advance(10s);  // 10.001 s after initiation: the unstarted ones expire
  // The late start turns this record from initiated to errored, while "waiting" is left alone;
  // both are removed next, but with different statuses in the log.
  EXPECT_EQ(m->StartSession({"late"})->Status, kStatusErrored);
  ASSERT_TRUE(m->Cleanup());
  EXPECT_THAT(proxy_->syncs.back(), ElementsAre("key-sixty\n"));

  // The steps add up to 1 + 10000 + 49999 = 60000 ms since the start, equal to the limit, so the
  // session is kept; one more millisecond removes it.
  clock_.Advance(49999ms);  // exactly 60 s open: still within
  ASSERT_TRUE(m->Cleanup());
  EXPECT_THAT(proxy_->syncs.back(), ElementsAre("key-sixty\n"));
  clock_.Advance(1ms);
  ASSERT_TRUE(m->Cleanup());
  EXPECT_THAT(proxy_->syncs.back(), IsEmpty());
  // One removal line per record, naming it and the status it had.
  std::vector<std::string> removals;
  // Covers the lines of all the clean-ups above: five records, each removed exactly once.
  for (const log::Entry& e : logs_.Entries()) {
    if (e.message != "session manager: removing ...") continue;
    EXPECT_EQ(e.level, log::Level::kInfo);
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0].key, "session_id");
    EXPECT_EQ(e.fields[1].key, "session_status");
    removals.push_back(e.fields[0].value + "=" + e.fields[1].value);
  }
  // Compared without regard to order, because one clean-up can remove several records.
  EXPECT_THAT(removals, UnorderedElementsAre("zero=opened", "stopped=stopped", "late=errored",
                                             "waiting=initiated", "sixty=opened"));
}

// What the status line shows: only sessions whose tunnel is open count.
TEST_F(ManagerTest, OpenSessionsCountsTheOpenedOnly) {
  auto m = Make();
  EXPECT_EQ(m->OpenSessions(), 0u);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(m->InitiateSession(Request(id)));
  // Initiated records hold a key but no tunnel, so three of them still count as none.
  EXPECT_EQ(m->OpenSessions(), 0u);
  ASSERT_TRUE(m->StartSession({"a"}));
  ASSERT_TRUE(m->StartSession({"b"}));
  EXPECT_EQ(m->OpenSessions(), 2u);
  ASSERT_TRUE(m->StopSession({"b"}));
  EXPECT_EQ(m->OpenSessions(), 1u);
  // At 61 s "a" is past its limit and "c" past the start window, so this clean-up empties the
  // table.
  clock_.Advance(61s);  // "a" outlives its 60 s
  ASSERT_TRUE(m->Cleanup());
  EXPECT_EQ(m->OpenSessions(), 0u);
}

TEST_F(ManagerTest, CleanupReturnsTheSyncErrorAndKeepsRemovals) {
  auto m = Make();
  ASSERT_TRUE(m->InitiateSession(Request("s1")));
  ASSERT_TRUE(m->StartSession({"s1"}));
  ASSERT_TRUE(m->StopSession({"s1"}));
  proxy_->fail_sync = true;
  // The failure comes from handing over the key list, by which time the stopped record has already
  // been dropped.
  auto status = m->Cleanup();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "sync failed");
  proxy_->fail_sync = false;
  ASSERT_TRUE(m->Cleanup());
  // Had the failed sync put the record back, the second clean-up would have killed the tunnel
  // again and the count would be 3.
  EXPECT_EQ(proxy_->procs[0]->kills(), 2);  // stop + the one removal, not again
}

TEST_F(ManagerTest, InitiatingAnIdAgainReplacesTheRecordAndEndsItsTunnel) {
  auto m = Make();
  ASSERT_TRUE(m->InitiateSession(Request("s1", "first")));
  ASSERT_TRUE(m->StartSession({"s1"}));
  clock_.Advance(9s);
  ASSERT_TRUE(m->InitiateSession(Request("s1", "second")));
  // The replaced record takes its tunnel with it: nothing else would know the process afterwards,
  // so it is killed at the second initiation.
  EXPECT_EQ(proxy_->procs[0]->kills(), 1);
  clock_.Advance(9s);  // 18 s after the first initiation, 9 s after the second
  // Opens only because the window restarts with the new record: 9 s is within the 10 s, while 18 s
  // would not be.
  EXPECT_EQ(m->StartSession({"s1"})->Status, kStatusOpened);
  ASSERT_TRUE(m->Cleanup());
  // The first key is no longer in the list, so replacing a record also withdraws the key it had.
  EXPECT_THAT(proxy_->syncs.back(), ElementsAre("second\n"));
}

// The session state table: every row starts from a record reached through the manager's own
// operations at the initiation time t0, applies one event at a time after t0, and reads the
// record's status back through a final clean-up far in the future, which removes any record
// and logs the status it had.
TEST_F(ManagerTest, StateTable) {
  // An errored record is reached by opening a tunnel and then starting again too late, so it still
  // owns a running process. That is why the rows from kErrored have a kill to count.
  enum class From { kAbsent, kInitiated, kOpened, kErrored, kStopped };
  enum class Event { kInitiate, kStart, kStop, kCleanup };
  // With kFails the proxy launches nothing, so no entry appears in the kill lists; with kInvalid a
  // process is listed but is not killed, which gives {0}.
  enum class Tunnel { kOk, kFails, kInvalid };
  struct Row {
    std::string name;
    From from;
    Event event;
    std::chrono::milliseconds at;  // after t0; an "errored" record exists from 10.1 s on
    // Applies to the event only; the steps that bring the record to its starting state run with a
    // working tunnel.
    Tunnel tunnel;
    bool kill_fails;
    std::string reply;       // the report's status, "ok" for initiate and clean-up, or the error
    std::string status;      // the record's status afterwards; "" = no record
    // For example, a second start on an opened record gives {1, 0}: the old tunnel is killed and
    // the new one runs.
    std::vector<int> kills;  // each tunnel's kills after the event, in launch order
    // Differs from the list above only where a record with a tunnel was left. Initiating over a
    // stopped record stays at {2}: one kill for the stop, one for the replacement, and the new
    // record has no tunnel to kill.
    std::vector<int> final_kills;  // the same after the final clean-up
  };
  using E = Event;
  using F = From;
  constexpr Tunnel kOk = Tunnel::kOk;
  // clang-format off
  const std::vector<Row> rows = {
      // name                                  from          event        at        tunnel          kill fails  reply  status  kills  final kills
      {"initiate a new id",                     F::kAbsent,    E::kInitiate, 0ms,     kOk,            false, "ok", "initiated", {}, {}},
      {"initiate over initiated",               F::kInitiated, E::kInitiate, 5s,      kOk,            false, "ok", "initiated", {}, {}},
      // Ending the replaced record's tunnel here (and wherever a row below kills a replaced
      // tunnel) keeps a tunnel from running on untracked, beyond every limit.
      {"initiate over opened",                  F::kOpened,    E::kInitiate, 5s,      kOk,            false, "ok", "initiated", {1}, {1}},
      {"initiate over opened, kill fails",      F::kOpened,    E::kInitiate, 5s,      kOk,            true,  "ok", "initiated", {1}, {1}},
      {"initiate over stopped",                 F::kStopped,   E::kInitiate, 5s,      kOk,            false, "ok", "initiated", {2}, {2}},
      {"initiate over errored",                 F::kErrored,   E::kInitiate, 11s,     kOk,            false, "ok", "initiated", {1}, {1}},
      {"start of an unknown id",                F::kAbsent,    E::kStart,    0ms,     kOk,            false, "errored", "", {}, {}},
      {"start at once",                         F::kInitiated, E::kStart,    0ms,     kOk,            false, "opened", "opened", {0}, {1}},
      {"start at 9.9 s",                        F::kInitiated, E::kStart,    9900ms,  kOk,            false, "opened", "opened", {0}, {1}},
      {"start at 10 s",                         F::kInitiated, E::kStart,    10s,     kOk,            false, "opened", "opened", {0}, {1}},
      {"start at 10.1 s",                       F::kInitiated, E::kStart,    10100ms, kOk,            false, "errored", "errored", {}, {}},
      {"start, tunnel fails",                   F::kInitiated, E::kStart,    5s,      Tunnel::kFails, false, "tunnel failed", "initiated", {}, {}},
      {"start, tunnel not valid",               F::kInitiated, E::kStart,    5s,      Tunnel::kInvalid, false, "SSH reverse tunnel not started", "initiated", {0}, {0}},
      {"second start on opened",                F::kOpened,    E::kStart,    5s,      kOk,            false, "opened", "opened", {1, 0}, {1, 1}},
      {"second start on stopped",               F::kStopped,   E::kStart,    5s,      kOk,            false, "opened", "opened", {2, 0}, {2, 1}},
      {"second start on opened, tunnel fails",  F::kOpened,    E::kStart,    5s,      Tunnel::kFails, false, "tunnel failed", "opened", {0}, {1}},
      {"late start on opened",                  F::kOpened,    E::kStart,    10100ms, kOk,            false, "errored", "errored", {0}, {1}},
      {"start on errored",                      F::kErrored,   E::kStart,    12s,     kOk,            false, "errored", "errored", {0}, {1}},
      {"stop opened",                           F::kOpened,    E::kStop,     5s,      kOk,            false, "stopped", "stopped", {1}, {2}},
      {"stop opened, kill fails",               F::kOpened,    E::kStop,     5s,      kOk,            true,  "stopped", "stopped", {1}, {2}},
      {"stop initiated",                        F::kInitiated, E::kStop,     5s,      kOk,            false, "errored", "initiated", {}, {}},
      {"stop stopped",                          F::kStopped,   E::kStop,     5s,      kOk,            false, "errored", "stopped", {1}, {2}},
      {"stop errored",                          F::kErrored,   E::kStop,     12s,     kOk,            false, "errored", "errored", {0}, {1}},
      {"stop of an absent id",                  F::kAbsent,    E::kStop,     0ms,     kOk,            false, "errored", "", {}, {}},
      {"clean-up at opened's max duration",     F::kOpened,    E::kCleanup,  60s,     kOk,            false, "ok", "opened", {0}, {1}},
      {"clean-up beyond opened's max duration", F::kOpened,    E::kCleanup,  60001ms, kOk,            false, "ok", "", {1}, {1}},
      {"clean-up beyond it, kill fails",        F::kOpened,    E::kCleanup,  60001ms, kOk,            true,  "ok", "", {1}, {1}},
      {"clean-up of stopped",                   F::kStopped,   E::kCleanup,  5s,      kOk,            false, "ok", "", {2}, {2}},
      {"clean-up of errored",                   F::kErrored,   E::kCleanup,  12s,     kOk,            false, "ok", "", {1}, {1}},
      {"clean-up of initiated at 10 s",         F::kInitiated, E::kCleanup,  10s,     kOk,            false, "ok", "initiated", {}, {}},
      {"clean-up of initiated after 10 s",      F::kInitiated, E::kCleanup,  10001ms, kOk,            false, "ok", "", {}, {}},
  };
  // clang-format on
  for (const Row& row : rows) {
    // Names the row in a failure message. An ASSERT that fails ends the whole test, so the rows
    // after it do not run.
    SCOPED_TRACE(row.name);
    proxy_ = std::make_shared<FakeProxy>();
    auto m = Make();
    // Taken before the initiation, because the clock is not reset between rows and each row's time
    // is relative to its own start.
    const auto t0 = clock_.now;
    if (row.from != F::kAbsent) {
      ASSERT_TRUE(m->InitiateSession(Request("s1", "key-1")));
    }
    // Stopped and errored records both have to pass through opened first.
    if (row.from == F::kOpened || row.from == F::kStopped || row.from == F::kErrored) {
      ASSERT_EQ(m->StartSession({"s1"})->Status, kStatusOpened);
    }
    if (row.from == F::kStopped) {
      ASSERT_EQ(m->StopSession({"s1"})->Status, kStatusStopped);
    }
    if (row.from == F::kErrored) {
      // 10.1 s is past the start window, so the second start marks the opened record errored and
      // leaves its tunnel running.
      clock_.Advance(10100ms);
      ASSERT_EQ(m->StartSession({"s1"})->Status, kStatusErrored);
    }
    // Catches a row whose time lies before the end of its own preparation; an errored row at 5 s,
    // say, would turn the clock back from 10.1 s.
    ASSERT_GE(t0 + row.at, clock_.now);
    // Sets the time instead of advancing it, so an errored row at 11 s moves on by 0.9 s and not
    // by another 11 s.
    clock_.now = t0 + row.at;
    // Has to come after the preparation, whose own start must succeed.
    proxy_->fail_tunnel = row.tunnel == Tunnel::kFails;
    proxy_->tunnel_valid = row.tunnel != Tunnel::kInvalid;
    // Reaches the processes launched so far; one that the event itself launches keeps its default.
    for (auto& p : proxy_->procs) p->fail_kill = row.kill_fails;

    std::string reply;
    // Brings a report and an error down to one string, so a single column can tell the status
    // "errored" from an error such as "tunnel failed".
    auto text = [](const auto& result, auto ok) -> std::string {
      return result ? ok(*result) : result.error().message();
    };
    auto status = [](const StatusReport& r) { return r.Status; };
    switch (row.event) {
      case E::kInitiate:
        reply = text(m->InitiateSession(Request("s1", "key-2")), [](const InitializationReport& r) {
          EXPECT_EQ(r.SessionID, "s1");
          EXPECT_EQ(r.HubPublicKey, "ssh-rsa HUB\n");
          return std::string("ok");
        });
        break;
      case E::kStart:
        reply = text(m->StartSession({"s1"}), status);
        break;
      case E::kStop:
        reply = text(m->StopSession({"s1"}), status);
        break;
      case E::kCleanup: {
        // A clean-up that succeeds has no report to read, so it is turned into text here and not
        // through the helper.
        auto cleaned = m->Cleanup();
        reply = cleaned ? "ok" : cleaned.error().message();
        break;
      }
    }
    EXPECT_EQ(reply, row.reply);
    auto kills = [&] {
      std::vector<int> out;
      for (const auto& p : proxy_->procs) out.push_back(p->kills());
      return out;
    };
    // Read before the final clean-up, which adds kills of its own.
    EXPECT_EQ(kills(), row.kills);

    // Drops the removal line that the event itself may have logged; a clean-up row would otherwise
    // seem to have kept its record.
    logs_.Clear();
    // An hour is beyond both the 10 s window and the 60 s duration, so a record of whatever status
    // is removed and gives its status away in the log.
    clock_.Advance(1h);
    ASSERT_TRUE(m->Cleanup());
    std::string found;
    for (const log::Entry& e : logs_.Entries()) {
      if (e.message != "session manager: removing ...") continue;
      ASSERT_TRUE(found.empty()) << "a second removal";
      ASSERT_EQ(e.fields.size(), 2u);
      EXPECT_EQ(e.fields[0].key, "session_id");
      EXPECT_EQ(e.fields[0].value, "s1");
      EXPECT_EQ(e.fields[1].key, "session_status");
      found = e.fields[1].value;
    }
    // With no removal line found stays empty, which matches the rows that expect no record.
    EXPECT_EQ(found, row.status);
    EXPECT_EQ(kills(), row.final_kills);
    EXPECT_THAT(proxy_->syncs.back(), IsEmpty());
  }
}

TEST_F(ManagerTest, PendingSessionsAreInitiatedStartedAndStated) {
  auto pending = [](std::string id) {
    sshtunnel::Session s;
    s.set_session_id(id);
    s.set_host("jump.example");
    s.set_port(6000);
    s.set_max_duration(120);
    s.set_user_public_key("user-" + id);
    s.set_host_key("hostkey");
    s.set_verbose(true);
    return s;
  };
  auto m = Make();
  // One session per poll, so that the proxy can be set to fail at a different step each time.
  poller_->pending = {pending("ok")};
  ASSERT_TRUE(m->PollTunnel());
  proxy_->fail_tunnel = true;
  poller_->pending = {pending("tunnel-fails")};
  ASSERT_TRUE(m->PollTunnel());
  // fail_tunnel is still set, but the authorisation comes first and ends this session before a
  // tunnel is asked for.
  proxy_->fail_authorize = true;
  poller_->pending = {pending("key-fails")};
  ASSERT_TRUE(m->PollTunnel());

  // A session that fails does not make the poll fail: each poll returned success, and the outcome
  // went to the cloud as a state.
  ASSERT_EQ(poller_->reported.size(), 3u);
  EXPECT_EQ(poller_->reported[0].session_state(), sshtunnel::SESSION_STATE_SUCCESS);
  EXPECT_EQ(poller_->reported[0].host(), "jump.example");
  EXPECT_EQ(poller_->reported[1].session_state(), sshtunnel::SESSION_STATE_ERRORED);
  EXPECT_EQ(poller_->reported[2].session_state(), sshtunnel::SESSION_STATE_ERRORED);
  // The proxy notes a request even when it then fails it, so "ok" and "tunnel-fails" make two;
  // "key-fails" never got that far.
  ASSERT_EQ(proxy_->tunnels.size(), 2u);
  EXPECT_EQ(proxy_->tunnels[0].Port, 6000);
  // The manager's own setting is off here, so the verbose flag comes from the pending session.
  EXPECT_TRUE(proxy_->tunnels[0].Verbose);
  EXPECT_TRUE(logs_.Contains(log::Level::kError, "starting SSH session..."));
  EXPECT_TRUE(logs_.Contains(log::Level::kError, "initiating session: [key-fails]"));
}

// A port the jump host cannot open: the cloud hears "errored", and no key is authorised, no
// record kept and no tunnel launched; the ports around the range's ends open.
TEST_F(ManagerTest, PendingSessionWithAPortOutsideOneTo65535IsErrored) {
  // The values above the range also catch a check made after narrowing to 16 bits: 70000 would
  // become 4464 and pass as a valid port.
  const struct {
    int32_t port;
    bool opens;
  } cases[] = {{0, false},         {-1, false},        {65536, false}, {70000, false},
               {INT32_MIN, false}, {INT32_MAX, false}, {1, true},      {65535, true}};
  auto m = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // The records are cleared rather than the proxy replaced, because one manager serves all the
    // cases and the clean-up at the end looks at everything it kept.
    proxy_->authorized.clear();
    proxy_->tunnels.clear();
    poller_->reported.clear();
    sshtunnel::Session s;
    s.set_session_id("p" + std::to_string(c.port));
    s.set_host("jump.example");
    s.set_port(c.port);
    s.set_max_duration(120);
    s.set_user_public_key("ssh-ed25519 USER");
    s.set_host_key("ssh-ed25519 HOSTKEY");
    poller_->pending = {s};
    ASSERT_TRUE(m->PollTunnel());
    ASSERT_EQ(poller_->reported.size(), 1u);
    EXPECT_EQ(poller_->reported[0].session_state(),
              c.opens ? sshtunnel::SESSION_STATE_SUCCESS : sshtunnel::SESSION_STATE_ERRORED);
    EXPECT_EQ(proxy_->authorized.size(), c.opens ? 1u : 0u);
    ASSERT_EQ(proxy_->tunnels.size(), c.opens ? 1u : 0u);
    if (c.opens) {
      EXPECT_EQ(proxy_->tunnels[0].Port, c.port);
    } else {
      // The log is not cleared between cases; the id contains the port, as in "p-1", so the line
      // found belongs to this case.
      auto logged = logs_.Find(log::Level::kError, "initiating session: [" + s.session_id() + "]");
      ASSERT_TRUE(logged);
      EXPECT_EQ(logged->fields.back().value,
                "port " + std::to_string(c.port) +
                    " to open on the jump host is not between 1 and 65535");
    }
  }
  // Nothing of the refused sessions is left to withdraw: only the two that opened remain.
  ASSERT_TRUE(m->Cleanup());
  // Ports 1 and 65535 opened with the same user key, yet the list has two entries: it holds one
  // per record, not one per distinct key.
  EXPECT_EQ(proxy_->syncs.back().size(), 2u);
}

// The start of a pending session comes too late when the clock moves on past the start window
// between its initiation and its start; the cloud hears "errored" and no tunnel is opened.
TEST_F(ManagerTest, PendingSessionWhoseStartComesBackErrored) {
  auto m = Make();
  sshtunnel::Session late;
  late.set_session_id("late");
  late.set_host("jump.example");
  late.set_port(6000);
  late.set_max_duration(120);
  late.set_user_public_key("user-late");
  late.set_host_key("hostkey");
  poller_->pending = {late};
  clock_.step = 10100ms;  // every reading of the clock is 10.1 s after the one before

  ASSERT_TRUE(m->PollTunnel());

  ASSERT_EQ(poller_->reported.size(), 1u);
  EXPECT_EQ(poller_->reported[0].session_id(), "late");
  EXPECT_EQ(poller_->reported[0].session_state(), sshtunnel::SESSION_STATE_ERRORED);
  // The window is checked before the proxy is asked, so a late start launches nothing that would
  // have to be killed.
  EXPECT_TRUE(proxy_->tunnels.empty());
  // Stops the clock from jumping at each reading. The removal does not depend on it, since an
  // errored record goes at any age.
  clock_.step = 0ms;
  ASSERT_TRUE(m->Cleanup());
  auto removal = logs_.Find(log::Level::kInfo, "session manager: removing ...");
  ASSERT_TRUE(removal.has_value());
  ASSERT_EQ(removal->fields.size(), 2u);
  // The record was stored and then marked by the late start; a session refused at its initiation
  // would have left no line at all.
  EXPECT_EQ(removal->fields[1].value, "errored");
}

// A flood of new session ids asks for no more than the table's bound: the 65th new id is
// refused before its key is authorised, whichever road it comes by, while an id already in the
// table can still be initiated again, and a clean-up frees places.
TEST_F(ManagerTest, NewSessionsBeyondTheBoundAreRefusedBeforeTheirKey) {
  auto m = Make();
  // Fills the table exactly to its bound, each id with a key of its own.
  for (size_t i = 0; i < kDefaultMaxSessions; ++i) {
    ASSERT_TRUE(m->InitiateSession(Request("s" + std::to_string(i), "key-" + std::to_string(i))));
  }
  ASSERT_EQ(proxy_->authorized.size(), 64u);

  auto refused = m->InitiateSession(Request("s64", "key-64"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrTooManySessions));
  EXPECT_EQ(refused.error().message(),
            "too many sessions: 64 are kept already, new session s64 refused");
  // Still 64: the bound is checked before the proxy is called, so a refused session leaves no key
  // behind to withdraw.
  EXPECT_EQ(proxy_->authorized.size(), 64u);
  auto start = m->StartSession({"s64"});
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->Status, kStatusErrored);  // nothing was stored
  EXPECT_TRUE(proxy_->tunnels.empty());

  // From the cloud: errored, no key, no tunnel.
  sshtunnel::Session pending;
  pending.set_session_id("cloud-1");
  pending.set_host("jump.example");
  pending.set_port(6000);
  pending.set_user_public_key("key-cloud");
  pending.set_host_key("hostkey");
  poller_->pending = {pending};
  ASSERT_TRUE(m->PollTunnel());
  ASSERT_EQ(poller_->reported.size(), 1u);
  // The cloud is told only the state; the poll itself succeeds even though the table is full.
  EXPECT_EQ(poller_->reported[0].session_state(), sshtunnel::SESSION_STATE_ERRORED);
  EXPECT_EQ(proxy_->authorized.size(), 64u);
  EXPECT_TRUE(proxy_->tunnels.empty());

  // Replacing a kept id is not a new record.
  ASSERT_TRUE(m->InitiateSession(Request("s7", "key-7-again")));
  EXPECT_EQ(proxy_->authorized.back(), "key-7-again");
  ASSERT_TRUE(m->Cleanup());
  // The table holds as many records as before, so the second initiation of "s7" took the place of
  // the first.
  EXPECT_EQ(proxy_->syncs.back().size(), 64u);

  // Once a clean-up has dropped a record, a new id fits again.
  ASSERT_TRUE(m->StopSession({"s7"}));  // not opened: stays initiated
  clock_.Advance(10100ms);              // every initiated record is now past its window
  ASSERT_TRUE(m->Cleanup());
  EXPECT_TRUE(proxy_->syncs.back().empty());
  // The same id that was refused above is accepted, so a refusal leaves no mark against it.
  EXPECT_TRUE(m->InitiateSession(Request("s64", "key-64")));
}

TEST_F(ManagerTest, TheBoundIsTheManagersToTake) {
  auto m = NewManager(proxy_, poller_, [] { return false; }, "ssh-rsa HUB\n",
                      {.env = Shared(clock_), .max_sessions = 2});
  ASSERT_TRUE(m->InitiateSession(Request("a")));
  ASSERT_TRUE(m->InitiateSession(Request("b")));
  // Comes while the table is full at two and is accepted because "a" already has its place.
  ASSERT_TRUE(m->InitiateSession(Request("a")));
  auto refused = m->InitiateSession(Request("c"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "too many sessions: 2 are kept already, new session c refused");
  // Three calls were let through, for "a", "b" and "a" again; "c" was refused before its key.
  EXPECT_EQ(proxy_->authorized.size(), 3u);
}

// An operation that hangs (an SSH call that never returns) holds the manager's lock: the probe
// says so once its wait is over, and passes again once the operation has ended.
TEST_F(ManagerTest, ProbeFailsWhileAnOperationHoldsTheLock) {
  // The counter tells the test that the operation is inside the hook, and the gate keeps it there.
  // Together they fix the order of the two threads without sleeping.
  Counter entered;
  Gate release;
  auto m = NewManager(proxy_, poller_, [] { return false; }, "ssh-rsa HUB\n",
                      {.env = Shared(clock_), .on_event = [&](const Event& e) {
                         // Holds up the initiation only; other events pass straight through.
                         if (e.kind != EventKind::kInitiated) return;
                         entered.Increment();
                         EXPECT_TRUE(release.AwaitOpen());
                       }});
  EXPECT_TRUE(m->Probe(0ms));
  // Declared after the counter, the gate and the manager, so on an early return its destructor
  // joins the thread before the objects it uses are destroyed.
  std::jthread wedged([&] { EXPECT_TRUE(m->InitiateSession(Request("s1"))); });
  // Without this wait the probe could run before the other thread has taken the lock, and would
  // pass.
  ASSERT_TRUE(entered.AwaitAtLeast(1));
  // Tries both a probe that does not wait and one that waits and gives up; the message names the
  // wait that was asked for.
  for (auto wait : {0ms, 20ms}) {
    auto probe = m->Probe(wait);
    ASSERT_FALSE(probe);
    EXPECT_EQ(
        probe.error().message(),
        fmt::format("session: the session manager has been busy for over {} ms", wait.count()));
  }
  // Must come before the join, which would otherwise wait for a thread that is itself held at the
  // gate.
  release.Open();
  wedged.join();
  // A probe without any wait passes again, so the lock was released with the end of the operation.
  EXPECT_TRUE(m->Probe(0ms));
}

TEST_F(ManagerTest, PollTunnelReturnsThePollersError) {
  auto m = Make();
  // Makes the poll itself fail, unlike the cases above where a single session fails; this error is
  // returned to the caller with its message unchanged.
  poller_->poll_result = Fail(Error("unreachable"));
  auto status = m->PollTunnel();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "unreachable");
}

}  // namespace
}  // namespace vizuzado::session
