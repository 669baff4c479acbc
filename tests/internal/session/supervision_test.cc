// The relaunch of an open session's tunnel when its client ends on its own: back-off, the
// record's process swapped under the manager's lock, and every way a session ends also ending
// its supervision. The tunnels are fakes whose exit the test decides; time is a ManualEnv.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "base/log/log.h"
#include "internal/session/fakes.h"
#include "internal/session/manager.h"
#include "support/env/manual_env.h"

namespace vizuzado::session {
namespace {

using namespace std::chrono_literals;
using testing::FakePoller;
using testing::FakeProc;
using testing::FakeProxy;
using vizuzado::testing::ManualEnv;

constexpr int kMaxDuration = 3600;  // seconds

InitiateRequest Request(std::string id) {
  return {std::move(id),     "jump.example",        5000, kMaxDuration,
          "ssh-ed25519 KEY", "ssh-ed25519 HOSTKEY", false};
}

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetLevel(log::Level::kTrace); }

  void Make(SupervisionSettings settings = {}) {
    manager_ = NewManager(
        proxy_, poller_, [] { return false; }, "ssh-rsa HUB\n",
        {.env = env_,
         .on_event =
             [this](const Event& e) {
               // The steps every session takes are the audit tests' business.
               if (e.kind != EventKind::kTunnelExited && e.kind != EventKind::kTunnelRelaunched) {
                 return;
               }
               std::lock_guard lock(mu_);
               events_.push_back(e);
             },
         .supervision = settings});
  }

  // Initiates and starts `id`, and waits until its supervision watches the tunnel.
  void Open(const std::string& id) {
    ASSERT_TRUE(manager_->InitiateSession(Request(id)));
    auto started = manager_->StartSession({id});
    ASSERT_TRUE(started);
    ASSERT_EQ(started->Status, kStatusOpened);
    ASSERT_TRUE(proxy_->procs.back()->AwaitWaiter());
  }

  // Ends the newest tunnel and waits until its supervision waits out `backoff` from now.
  void ExitAndAwaitBackoff(env::Duration backoff) {
    const auto deadline = env_->SteadyNow() + backoff;
    proxy_->procs.back()->Exit(Fail(Error("exit status 255")), {"line one", "line two"});
    ASSERT_TRUE(env_->AwaitWaitingUntil(deadline))
        << "no wait for " << std::chrono::duration_cast<std::chrono::milliseconds>(backoff);
  }

  // Moves time past the back-off and waits until the relaunched tunnel is watched.
  void AdvanceToRelaunch(env::Duration backoff, size_t launches) {
    env_->Advance(backoff);
    ASSERT_TRUE(AwaitLaunches(launches));
    ASSERT_TRUE(proxy_->procs.back()->AwaitWaiter());
  }

  bool AwaitLaunches(size_t n) { return proxy_->AwaitLaunches(n); }

  static std::string FieldOf(const log::Entry& entry, std::string_view key) {
    for (const auto& f : entry.fields) {
      if (f.key == key) return f.value;
    }
    return "<none>";
  }

  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  const SessionInfo& Only(const SessionList& list) {
    EXPECT_EQ(list.Sessions.size(), 1u);
    return list.Sessions.at(0);
  }

  std::shared_ptr<ManualEnv> env_ = std::make_shared<ManualEnv>(1h);
  std::shared_ptr<FakeProxy> proxy_ = std::make_shared<FakeProxy>();
  std::shared_ptr<FakePoller> poller_ = std::make_shared<FakePoller>();
  log::Capture logs_;
  std::mutex mu_;
  std::vector<Event> events_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(SupervisionTest, AnExitedTunnelIsLoggedAndLaunchedAgainWithTheSameRequest) {
  Make();
  Open("s1");
  ASSERT_NO_FATAL_FAILURE(ExitAndAwaitBackoff(1s));
  auto warning = logs_.Find(log::Level::kWarning, "SSH reverse tunnel of session s1 exited");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(FieldOf(*warning, "session_id"), "s1");
  EXPECT_EQ(FieldOf(*warning, "pid"), "1001");
  EXPECT_EQ(FieldOf(*warning, "exit_status"), "exit status 255");
  EXPECT_EQ(FieldOf(*warning, "stderr"), "line one | line two");
  // Nothing is launched before the back-off has passed.
  env_->Advance(999ms);
  EXPECT_EQ(Only(manager_->ListSessions()).Relaunches, 0);
  ASSERT_NO_FATAL_FAILURE(AdvanceToRelaunch(1ms, 2));

  ASSERT_EQ(proxy_->tunnels.size(), 2u);
  EXPECT_EQ(proxy_->tunnels[1].Host, proxy_->tunnels[0].Host);
  EXPECT_EQ(proxy_->tunnels[1].Port, proxy_->tunnels[0].Port);
  EXPECT_EQ(proxy_->tunnels[1].HostKey, proxy_->tunnels[0].HostKey);
  EXPECT_EQ(proxy_->tunnels[1].Verbose, proxy_->tunnels[0].Verbose);
  EXPECT_TRUE(logs_.Contains(log::Level::kInfo, "relaunched SSH reverse tunnel with pid: 1002"));
  // Nothing holds the ended tunnel any more (its descriptors are closed with it).
  EXPECT_EQ(proxy_->procs[0].use_count(), 1);

  const SessionInfo info = Only(manager_->ListSessions());
  EXPECT_EQ(info.Status, kStatusOpened);
  EXPECT_EQ(info.Pid, 1002);
  EXPECT_EQ(info.Relaunches, 1);
  // The maximum duration still counts from the first start.
  EXPECT_EQ(info.ExpiresIn, kMaxDuration - 1);
  EXPECT_EQ(manager_->OpenSessions(), 1u);

  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, EventKind::kTunnelExited);
  EXPECT_EQ(events[0].session_id, "s1");
  EXPECT_EQ(events[0].pid, 1001);
  EXPECT_EQ(events[0].error, "exit status 255; stderr: line one | line two");
  EXPECT_EQ(events[0].host, "jump.example");
  EXPECT_EQ(events[0].port, 5000);
  EXPECT_EQ(events[1].kind, EventKind::kTunnelRelaunched);
  EXPECT_EQ(events[1].pid, 1002);

  // Stop ends the current tunnel; the one that exited is never signalled.
  auto stopped = manager_->StopSession({"s1"});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Status, kStatusStopped);
  EXPECT_EQ(proxy_->procs[0]->kills(), 0);
  EXPECT_EQ(proxy_->procs[1]->kills(), 1);
  EXPECT_TRUE(proxy_->procs[1]->AwaitNoWaiter());
}

TEST_F(SupervisionTest, BackoffDoublesToItsBoundAndResetsAfterAStableTunnel) {
  Make({.first_backoff = 1s, .max_backoff = 4s, .stable_after = 30s});
  Open("s1");
  size_t launches = 1;
  for (auto backoff : {1s, 2s, 4s, 4s}) {
    ASSERT_NO_FATAL_FAILURE(ExitAndAwaitBackoff(backoff));
    ASSERT_NO_FATAL_FAILURE(AdvanceToRelaunch(backoff, ++launches));
  }
  // Up for less than the stable time: the back-off goes on from its bound.
  env_->Advance(29s);
  ASSERT_NO_FATAL_FAILURE(ExitAndAwaitBackoff(4s));
  ASSERT_NO_FATAL_FAILURE(AdvanceToRelaunch(4s, ++launches));
  // Up for the stable time: back to the first back-off.
  env_->Advance(30s);
  ASSERT_NO_FATAL_FAILURE(ExitAndAwaitBackoff(1s));
  ASSERT_NO_FATAL_FAILURE(AdvanceToRelaunch(1s, ++launches));
  EXPECT_EQ(Only(manager_->ListSessions()).Relaunches, 6);
}

// The next back-off is doubled as a tunnel ends. Past the duration's range that doubling would
// overflow (undefined; the sanitizers' build stops on it) and wrap to a negative back-off that
// relaunches at once, for ever: it stops at the bound instead.
TEST_F(SupervisionTest, BackoffDoublingSaturatesAtTheBound) {
  const env::Duration first = env::Duration::max() / 2 + 1s;
  Make({.first_backoff = first, .max_backoff = env::Duration::max(), .stable_after = 1h});
  Open("s1");
  ASSERT_NO_FATAL_FAILURE(ExitAndAwaitBackoff(first));
  env_->Advance(1h);
  ASSERT_TRUE(env_->AwaitWaitingUntil(env_->SteadyNow() - 1h + first));
  EXPECT_EQ(proxy_->tunnels.size(), 1u);
  EXPECT_EQ(Only(manager_->ListSessions()).Relaunches, 0);
}

TEST_F(SupervisionTest, AFailedRelaunchBacksOffFurther) {
  Make();
  Open("s1");
  ASSERT_NO_FATAL_FAILURE(ExitAndAwaitBackoff(1s));
  proxy_->fail_tunnel = true;
  const auto retry = env_->SteadyNow() + 1s + 2s;
  env_->Advance(1s);
  ASSERT_TRUE(env_->AwaitWaitingUntil(retry));
  EXPECT_EQ(proxy_->tunnels.size(), 2u);
  EXPECT_TRUE(logs_.Contains(log::Level::kWarning,
                             "relaunching the SSH reverse tunnel of session s1 failed"));
  proxy_->fail_tunnel = false;
  ASSERT_NO_FATAL_FAILURE(AdvanceToRelaunch(2s, 2));
  const SessionInfo info = Only(manager_->ListSessions());
  EXPECT_EQ(info.Relaunches, 1);
  EXPECT_EQ(info.Pid, 1003);
}

// Every way a session ends while its tunnel waits to be relaunched ends the wait at once, and
// nothing is launched for the old record afterwards, however much time passes.
struct EndCase {
  std::string name;
  std::function<void(Manager&, ManualEnv&)> end;
  bool stop_ends_wait;  // false: the wait ends by time, and then finds the record gone
  size_t launches = 0;  // tunnels the ending itself launches (a new start)

  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class SupervisionEndTest : public SupervisionTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SupervisionEndTest, NoRelaunchAfterTheSessionEnds) {
  const EndCase& c = GetParam();
  Make();
  Open("s1");
  ASSERT_NO_FATAL_FAILURE(ExitAndAwaitBackoff(1s));
  const size_t launched = proxy_->tunnels.size();
  c.end(*manager_, *env_);
  if (c.stop_ends_wait) {
    EXPECT_TRUE(env_->AwaitStoppedWaits(1));
  }
  env_->Advance(1h);
  static_cast<void>(manager_->ListSessions());
  manager_.reset();  // joins the supervision
  EXPECT_EQ(proxy_->tunnels.size(), launched + c.launches);
  for (const auto& e : Events()) EXPECT_NE(e.kind, EventKind::kTunnelRelaunched);
  EXPECT_FALSE(logs_.Contains(log::Level::kInfo, "relaunched SSH reverse tunnel with pid: 1002"));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SupervisionEndTest,
    ::testing::Values(
        EndCase{"Stop", [](Manager& m, ManualEnv&) { ASSERT_TRUE(m.StopSession({"s1"})); }, true},
        EndCase{"ReplacedRecord",
                [](Manager& m, ManualEnv&) { ASSERT_TRUE(m.InitiateSession(Request("s1"))); },
                true},
        EndCase{"ReplacedRecordStartedAgain",
                [](Manager& m, ManualEnv&) {
                  ASSERT_TRUE(m.InitiateSession(Request("s1")));
                  ASSERT_TRUE(m.StartSession({"s1"}));
                },
                true, 1},
        EndCase{"Expiry",
                [](Manager& m, ManualEnv& env) {
                  env.Advance(std::chrono::seconds(kMaxDuration) + 1s);
                  ASSERT_TRUE(m.Cleanup());
                  EXPECT_EQ(m.ListSessions().Sessions.size(), 0u);
                },
                false},
        EndCase{"StopThenCleanup",
                [](Manager& m, ManualEnv&) {
                  ASSERT_TRUE(m.StopSession({"s1"}));
                  ASSERT_TRUE(m.Cleanup());
                },
                true}),
    [](const auto& info) { return info.param.name; });

// A replaced record's supervision ends with it; the new record's tunnel has its own, which
// relaunches only the new tunnel.
TEST_F(SupervisionTest, AReplacedRecordEndsTheOldSupervisionOnly) {
  Make();
  Open("s1");
  FakeProc& first = *proxy_->procs[0];
  ASSERT_TRUE(manager_->InitiateSession(Request("s1")));
  EXPECT_TRUE(first.AwaitNoWaiter());
  ASSERT_TRUE(manager_->StartSession({"s1"}));
  ASSERT_TRUE(proxy_->procs[1]->AwaitWaiter());
  // The first tunnel's end, late, changes nothing.
  first.Exit(Fail(Error("signal: killed")));
  ASSERT_NO_FATAL_FAILURE(ExitAndAwaitBackoff(1s));
  ASSERT_NO_FATAL_FAILURE(AdvanceToRelaunch(1s, 3));
  const SessionInfo info = Only(manager_->ListSessions());
  EXPECT_EQ(info.Pid, 1003);
  EXPECT_EQ(info.Relaunches, 1);
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].pid, 1002);
}

// A tunnel that ends after its session's maximum duration is left to the clean-up.
TEST_F(SupervisionTest, AnExitPastTheMaximumDurationIsNotRelaunched) {
  Make();
  Open("s1");
  env_->Advance(std::chrono::seconds(kMaxDuration) + 1s);
  proxy_->procs[0]->Exit(Fail(Error("exit status 255")));
  EXPECT_TRUE(proxy_->procs[0]->AwaitNoWaiter());
  manager_.reset();
  EXPECT_EQ(proxy_->tunnels.size(), 1u);
  EXPECT_TRUE(Events().empty());
}

// The manager's end stops a supervision in each of its waits and joins it.
TEST_F(SupervisionTest, DestroyingTheManagerEndsEverySupervision) {
  Make();
  Open("waits-for-exit");
  Open("backs-off");
  ASSERT_NO_FATAL_FAILURE(ExitAndAwaitBackoff(1s));
  manager_.reset();
  EXPECT_EQ(env_->Waiting(), 0);
  EXPECT_TRUE(proxy_->procs[0]->AwaitNoWaiter());
  EXPECT_EQ(proxy_->tunnels.size(), 2u);
}

}  // namespace
}  // namespace vizuzado::session
