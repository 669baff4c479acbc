/*
 * Drives the task manager through its whole life: a test builds it from handlers that count, block
 * or throw, starts it, moves a hand-driven clock forward and checks how often each handler ran.
 * Task threads run beside the test, so before it reads a count or moves the clock it usually waits
 * until the thread sleeps on a known deadline, which shows that the run before has ended. Those
 * deadlines count from the clock's start, not from now. Stop waits for the threads, so plain
 * variables that handlers wrote may be read after it.
 */
#include "framework/task/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "support/common/net.h"
#include "support/common/sync.h"
#include "support/env/manual_env.h"

namespace vizuzado::task {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::vizuzado::testing::Counter;
using ::vizuzado::testing::Gate;
using ::vizuzado::testing::kSyncWait;
using ::vizuzado::testing::ManualEnv;

TEST(TaskTest, NewKeepsItsPartsAndCombineKeepsOrder) {
  std::vector<std::string> order;
  auto named = [&](std::string name) { return New([&order, name] { order.push_back(name); }, 1s); };
  // The empty list in the middle adds nothing and must not disturb the order around it, so 2 + 0 +
  // 1 gives three tasks.
  std::vector<Task> all = Combine({{named("a"), named("b")}, {}, {named("c")}});
  ASSERT_EQ(all.size(), 3u);
  for (const Task& t : all) t.handler()();
  EXPECT_THAT(order, ElementsAre("a", "b", "c"));

  Task t = New([] {}, 0s, {std::make_shared<VoterFn>([] { return true; })});
  EXPECT_EQ(t.duration(), 0s);
  EXPECT_EQ(t.voters().size(), 1u);
}

TEST(ManagerTest, PeriodZeroRunsOnceAfterEveryStart) {
  auto manual = std::make_shared<ManualEnv>();
  Counter runs;
  auto m = NewManager({New([&] { runs.Increment(); }, 0s)}, manual);
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(runs.AwaitAtLeast(1));
  ASSERT_TRUE(m->Stop());
  EXPECT_EQ(runs.Get(), 1);

  // There is no wait for the run here: Stop follows Start at once, and the count still has to
  // reach 2, so a stop request that comes early must not cancel the single run.
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(m->Stop());  // waits for the single run
  EXPECT_EQ(runs.Get(), 2);
}

TEST(ManagerTest, PeriodicTaskRunsAtOnceThenOnEveryTick) {
  auto manual = std::make_shared<ManualEnv>();
  Counter runs;
  auto m = NewManager({New([&] { runs.Increment(); }, 1min)}, manual);
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(manual->AwaitWaitingFor(1min));
  EXPECT_EQ(runs.Get(), 1);  // the first run does not wait for a tick

  // The clock moves by the first argument, and the thread is then expected to wait until the
  // second: the tick at 1 minute has run and the next is due at 1 + 1 = 2 minutes.
  ASSERT_TRUE(manual->AdvanceAndAwait(1min, 2min));
  EXPECT_EQ(runs.Get(), 2);

  ASSERT_TRUE(manual->AdvanceAndAwait(1min, 3min));
  EXPECT_EQ(runs.Get(), 3);
  ASSERT_TRUE(m->Stop());
}

TEST(ManagerTest, ARunLongerThanThePeriodIsFollowedByOneRunAndMissedTicksAreDropped) {
  auto manual = std::make_shared<ManualEnv>();
  Counter runs;
  Counter slow_entered;
  Gate release;
  auto m = NewManager({New(
                          [&] {
                            // Increment gives back the new count, so only the second run, the one
                            // started by the tick at 1 minute, blocks on the gate.
                            if (runs.Increment() == 2) {
                              slow_entered.Increment();
                              release.AwaitOpen();
                            }
                          },
                          1min)},
                      manual);
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(manual->AwaitWaitingFor(1min));
  manual->Advance(1min);  // t=1m: the second run starts and blocks
  // The run must have begun before the clock moves on; otherwise the thread could first wake at 4
  // minutes and no tick would fall due during a run.
  ASSERT_TRUE(slow_entered.AwaitAtLeast(1));
  manual->Advance(3min);  // t=4m: ticks at 2m, 3m and 4m fall due while it runs
  release.Open();

  // One run at once for the pending tick, then the schedule goes on at 5m.
  ASSERT_TRUE(manual->AwaitWaitingFor(5min));
  // The runs are the one at the start, the slow one and a single one for the ticks at 2, 3 and 4
  // minutes together; a run for each tick would make 5.
  EXPECT_EQ(runs.Get(), 3);
  ASSERT_TRUE(manual->AdvanceAndAwait(1min, 6min));
  EXPECT_EQ(runs.Get(), 4);
  ASSERT_TRUE(m->Stop());
}

TEST(ManagerTest, VotersAreAskedInOrderAndTheFirstNoSkipsTheRun) {
  auto manual = std::make_shared<ManualEnv>();
  const std::vector<bool> first_answers = {true, false, true};
  int first_calls = 0;  // touched by the task thread only until Stop has returned
  int second_calls = 0;
  int handler_calls = 0;
  // The answers go by call number, so the rounds at 0, 1 and 2 minutes hear yes, no and yes.
  auto first = std::make_shared<VoterFn>([&] { return first_answers[first_calls++ % 3]; });
  auto second = std::make_shared<VoterFn>([&] {
    ++second_calls;
    return true;
  });
  auto m = NewManager({New([&] { ++handler_calls; }, 1min, {first, second})}, manual);
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(manual->AwaitWaitingFor(1min));
  ASSERT_TRUE(manual->AdvanceAndAwait(1min, 2min));
  ASSERT_TRUE(manual->AdvanceAndAwait(1min, 3min));
  ASSERT_TRUE(m->Stop());

  EXPECT_EQ(first_calls, 3);
  EXPECT_EQ(second_calls, 2);  // not asked after the first said no
  // The runs are those at 0 and 2 minutes; the refused tick at 1 minute is neither retried nor
  // made up later.
  EXPECT_EQ(handler_calls, 2);
}

TEST(ManagerTest, ACrashIsLoggedOnEveryRunAndTheTaskGoesOn) {
  struct Case {
    std::string name;
    std::function<void()> handler;
    std::function<bool()> voter;
    std::string want;
  };
  // An empty std::function throws std::bad_function_call when it is called, so a missing handler
  // takes the same path as one that throws. The wanted text is a fixed head, then the exception's
  // type and its what().
  const std::vector<Case> cases = {
      {"handler throws", [] { throw std::runtime_error("boom"); }, [] { return true; },
       "task manager: panic occurred while running a task: std::runtime_error: boom"},
      {"voter throws", [] {}, []() -> bool { throw std::out_of_range("no vote"); },
       "task manager: panic occurred while running a task: std::out_of_range: no vote"},
      {"empty handler", nullptr, [] { return true; },
       "task manager: panic occurred while running a task: std::bad_function_call: "
       "bad_function_call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    auto manual = std::make_shared<ManualEnv>();
    auto m = NewManager({New(c.handler, 1min, {std::make_shared<VoterFn>(c.voter)})}, manual);
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(manual->AwaitWaitingFor(1min));
    manual->Advance(1min);
    ASSERT_TRUE(manual->AwaitWaitingFor(2min));  // still on its schedule after two crashes
    ASSERT_TRUE(m->Stop());

    int crashes = 0;
    for (const log::Entry& e : cap.Entries()) {
      if (e.level != log::Level::kError) continue;
      EXPECT_EQ(e.message, c.want);
      ASSERT_EQ(e.fields.size(), 1u);
      EXPECT_EQ(e.fields[0].key, "stack");
      EXPECT_THAT(e.fields[0].value, Not(IsEmpty()));
      ++crashes;
    }
    EXPECT_EQ(crashes, 2);
  }
}

TEST(ManagerTest, ARunOnceTaskThatCrashesEndsAndLeavesOthersRunning) {
  log::Capture cap;
  auto manual = std::make_shared<ManualEnv>();
  Counter periodic;
  auto m = NewManager(
      {New([] { throw std::runtime_error("once"); }, 0s), New([&] { periodic.Increment(); }, 1min)},
      manual);
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(manual->AwaitWaitingFor(1min));
  ASSERT_TRUE(manual->AdvanceAndAwait(1min, 2min));
  ASSERT_TRUE(m->Stop());
  EXPECT_EQ(periodic.Get(), 2);
  // The log is read only after Stop: the waits above follow the periodic thread, and they say
  // nothing about how far the run-once thread has got.
  EXPECT_TRUE(cap.Contains(log::Level::kError,
                           "task manager: panic occurred while running a task: "
                           "std::runtime_error: once"));
}

TEST(ManagerTest, StopWaitsForARunInProgress) {
  auto manual = std::make_shared<ManualEnv>();
  Counter entered;
  Gate release;
  std::atomic<bool> stop_returned{false};
  std::atomic<bool> returned_before_run_ended{false};
  std::atomic<bool> run_ended{false};
  auto m = NewManager({New(
                           [&] {
                             entered.Increment();
                             release.AwaitOpen();
                             // Had Stop returned while this run was blocked, the flag could
                             // already be set here; it is sampled inside the run, before run_ended
                             // is set.
                             returned_before_run_ended = stop_returned.load();
                             run_ended = true;
                           },
                           0s),
                       // Its wake-up shows that Stop has signalled the threads.
                       New([] {}, 1h)},
                      manual);
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(entered.AwaitAtLeast(1));
  // The second task has to be asleep before Stop is called, or there would be no wait for the stop
  // signal to end and AwaitStoppedWaits could not count it.
  ASSERT_TRUE(manual->AwaitWaitingFor(1h));

  std::jthread stopper([&] {
    EXPECT_TRUE(m->Stop());
    stop_returned = true;
  });
  ASSERT_TRUE(manual->AwaitStoppedWaits(1));
  // The gate opens only after the stop signal is known to have reached the sleeping task, so Stop
  // is already under way while the first run is still held.
  release.Open();
  stopper.join();
  EXPECT_TRUE(run_ended);
  EXPECT_FALSE(returned_before_run_ended);
}

TEST(ManagerTest, StartAndStopAreRefusedInTheWrongState) {
  auto manual = std::make_shared<ManualEnv>();
  Counter runs;
  auto m = NewManager({New([&] { runs.Increment(); }, 1min)}, manual);

  Status st = m->Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrNotRunning));
  EXPECT_EQ(st.error().message(), "task manager: cannot be stopped as it is already not running");

  ASSERT_TRUE(m->Start());
  // A refused Start leaves the running manager as it was, which the successful Stop below shows.
  st = m->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrAlreadyRunning));
  EXPECT_EQ(st.error().message(), "task manager: cannot be started as it is already running");

  ASSERT_TRUE(m->Stop());
  st = m->Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrNotRunning));

  // A new start begins afresh with an immediate run.
  const int before = runs.Get();
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(runs.AwaitAtLeast(before + 1));
  ASSERT_TRUE(m->Stop());
}

TEST(ManagerTest, EmptyListStartsAndStops) {
  auto m = NewManager({});
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(m->Stop());
}

TEST(ManagerTest, NegativePeriodIsLoggedAndRunsOnTheFallBackPeriod) {
  log::Capture cap;
  auto manual = std::make_shared<ManualEnv>();
  Counter runs;
  auto m = NewManager({New([&] { runs.Increment(); }, -5s)}, manual);
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(manual->AwaitWaitingFor(15min));
  EXPECT_EQ(runs.Get(), 1);
  ASSERT_TRUE(manual->AdvanceAndAwait(15min, 30min));
  EXPECT_EQ(runs.Get(), 2);
  ASSERT_TRUE(m->Stop());

  auto e = cap.Find(log::Level::kError,
                    "task manager: a task has a negative period, it runs on the fall-back period");
  ASSERT_TRUE(e);
  std::map<std::string, std::string> fields;
  for (const auto& f : e->fields) fields[f.key] = f.value;
  EXPECT_EQ(fields["period"], "-5s");
  EXPECT_EQ(fields["fallback"], "15m0s");
}

// A tick beyond the clock's range is held at its last time point, so a task with a huge period
// waits for good instead of running back to back (the clock starts an hour after its zero, as
// a real monotonic clock does, so the sums really go past the range).
TEST(ManagerTest, TicksBeyondTheClocksRangeWaitForever) {
  constexpr Duration kLargestSpan = 2562047h + 47min + 16s;  // the largest the parser accepts
  struct Case {
    std::string name;
    Duration period;
    int runs_before_forever;  // runs at the ticks that still fit in the range, the first included
  };
  // With a signed 64-bit count of nanoseconds the range ends at about 2562047h47m16.85s, so the
  // clock's first hour alone pushes the largest span over it.
  const std::vector<Case> cases = {
      {"largest span", kLargestSpan, 1},
      {"largest duration", Duration::max(), 1},
      // The first tick fits; the second, two periods after the start, does not.
      {"second tick past the range", Duration::max() / 2 + 1ns, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manual = std::make_shared<ManualEnv>(1h);
    Counter runs;
    auto m = NewManager({New([&] { runs.Increment(); }, c.period)}, manual);
    ASSERT_TRUE(m->Start());
    for (int tick = 1; tick < c.runs_before_forever; ++tick) {
      // Only the last case gets here, with tick 1: its deadline is 1h plus half the range. Two
      // periods come to the maximum plus 1ns even before the hour is added, so the next tick is
      // held at the end.
      ASSERT_TRUE(manual->AwaitWaitingUntil(env::SteadyTime{} + 1h + tick * c.period));
      manual->Advance(c.period);
    }
    ASSERT_TRUE(manual->AwaitWaitingUntil(env::SteadyTime::max()));
    EXPECT_EQ(runs.Get(), c.runs_before_forever);
    ASSERT_TRUE(m->Stop());
    EXPECT_EQ(runs.Get(), c.runs_before_forever);
  }
}

// The real env: short periods tick, and Stop wakes a thread that waits for a long one.
TEST(ManagerTest, RealEnvTicksAndStopWakesAWaitingTask) {
  Counter fast;
  Counter slow;
  auto m = NewManager({New([&] { fast.Increment(); }, 1ms), New([&] { slow.Increment(); }, 1h)});
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(fast.AwaitAtLeast(3));
  ASSERT_TRUE(slow.AwaitAtLeast(1));
  // Stop runs on another thread so that the test can put a bound on it: it has to come back within
  // kSyncWait although one task is waiting for an hour.
  auto stopped = std::async(std::launch::async, [&] { return m->Stop().has_value(); });
  ASSERT_EQ(stopped.wait_for(kSyncWait), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(slow.Get(), 1);
}

// An env whose waits give up with no stop requested: a periodic thread leaves its loop and its
// task would never run again.
std::shared_ptr<ManualEnv> GivingUpEnv() {
  auto env = std::make_shared<ManualEnv>();
  env->GiveUpWaits();
  return env;
}

TEST(ManagerTest, AliveWhileEveryPeriodicThreadRuns) {
  struct Case {
    std::string name;
    std::shared_ptr<env::Env> env;
    Duration period;
    bool alive;
  } cases[] = {
      {"a periodic task on a working env", std::make_shared<ManualEnv>(), 1min, true},
      {"a run-once task ends by design", GivingUpEnv(), 0s, true},
      {"a periodic thread whose wait gave up", GivingUpEnv(), 1min, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    Counter runs;
    auto m = NewManager({New([&] { runs.Increment(); }, c.period)}, c.env);
    EXPECT_FALSE(m->Alive());
    ASSERT_TRUE(m->Start());
    ASSERT_TRUE(runs.AwaitAtLeast(1));
    if (c.alive) {
      EXPECT_TRUE(m->Alive());
    } else {
      // The thread leaves its loop some time after its first run, so the change of Alive is polled
      // for instead of read once.
      EXPECT_TRUE(::vizuzado::testing::Eventually([&] { return !m->Alive(); }));
    }
    ASSERT_TRUE(m->Stop());
    EXPECT_FALSE(m->Alive());
    // An end that Stop asked for is no fault.
    EXPECT_EQ(cap.Contains(log::Level::kError,
                           "task manager: a periodic task's thread has ended before its stop"),
              !c.alive);
  }
}

}  // namespace
}  // namespace vizuzado::task
