#include "base/env/env.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/common/sync.h"
#include "support/env/manual_env.h"

namespace vizuzado::env {
namespace {

using namespace std::chrono_literals;

TEST(EnvTest, RealWaitEndsOnItsDeadlineOrAtOnceOnAStop) {
  auto real = Real();
  std::stop_source none;
  const SteadyTime before = real->SteadyNow();
  EXPECT_TRUE(real->WaitFor(none.get_token(), 20ms));
  EXPECT_GE(real->SteadyNow() - before, 20ms);

  // A stop requested before the wait, and one requested during a wait of an hour.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(real->WaitFor(stopped.get_token(), 1h));
  std::stop_source later;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    later.request_stop();
  });
  EXPECT_FALSE(real->WaitFor(later.get_token(), 1h));
}

// A wait for a far deadline lasts until a stop request and sleeps meanwhile: the last time
// point (a period beyond the clock's range, saturated) and one 2^32 seconds ahead. With a 32-bit
// time_t (the hub's) a deadline handed to the kernel as it stands loses its high bits; the
// second one then lies in the past, and the wait would spin.
TEST(EnvTest, RealWaitForAFarDeadlineSleepsUntilAStop) {
  auto real = Real();
  for (const SteadyTime deadline :
       {SteadyTime::max(), real->SteadyNow() + std::chrono::seconds(int64_t{1} << 32)}) {
    std::stop_source stop;
    testing::Gate waiting;
    auto result = std::async(std::launch::async, [&] {
      waiting.Open();
      const bool ended = real->WaitUntil(stop.get_token(), deadline);
      timespec cpu{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      return std::pair{ended,
                       std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec)};
    });
    ASSERT_TRUE(waiting.AwaitOpen());
    std::this_thread::sleep_for(300ms);  // all of it on the processor, were the wait to spin
    stop.request_stop();
    ASSERT_EQ(result.wait_for(testing::kSyncWait), std::future_status::ready);
    const auto [ended, cpu] = result.get();
    EXPECT_FALSE(ended);
    EXPECT_LT(cpu, 150ms) << "the wait spun";
  }
}

TEST(EnvTest, SaturatingAddNeverWrapsIntoThePast) {
  const SteadyTime start = SteadyTime{} + 1h;
  EXPECT_EQ(SaturatingAdd(start, 1s), start + 1s);
  EXPECT_EQ(SaturatingAdd(start, Duration::max()), SteadyTime::max());
  EXPECT_EQ(SaturatingAdd(SteadyTime{} - 1h, Duration::min()), SteadyTime::min());
}

TEST(ManualEnvTest, WaitsEndWhenTimeIsMovedPastThemOrOnStop) {
  testing::ManualEnv manual;
  std::stop_source stop;
  bool first = false;
  bool second = true;
  {
    std::jthread a([&] { first = manual.WaitFor(stop.get_token(), 5s); });
    ASSERT_TRUE(manual.AwaitWaitingFor(5s));
    manual.Advance(4s);
    EXPECT_EQ(manual.Waiting(), 1);
    manual.Advance(1s);
  }
  EXPECT_TRUE(first);
  EXPECT_EQ(manual.SystemNow(), SystemTime{} + 5s);
  {
    std::jthread b([&] { second = manual.WaitFor(stop.get_token(), 1h); });
    ASSERT_TRUE(manual.AwaitWaitingFor(5s + 1h));
    stop.request_stop();
    EXPECT_TRUE(manual.AwaitStoppedWaits(1));
  }
  EXPECT_FALSE(second);
}

TEST(ManualEnvTest, AdvanceOnWaitMovesTimeToEachDeadlineAtOnce) {
  testing::ManualEnv manual(1h);
  manual.AdvanceOnWait();
  std::stop_source stop;
  EXPECT_TRUE(manual.WaitFor(stop.get_token(), 30s));
  EXPECT_TRUE(manual.WaitUntil(stop.get_token(), SteadyTime{}));  // already past: no move
  manual.SleepFor(2s);
  EXPECT_EQ(manual.SteadyNow(), SteadyTime{} + 1h + 32s);
  EXPECT_EQ(manual.SystemNow(), SystemTime{} + 1h + 32s);
  EXPECT_EQ(manual.AdvancedOnWait(), (std::vector<Duration>{30s, 0s, 2s}));

  // A stopped wait still ends at once with false and moves nothing.
  stop.request_stop();
  EXPECT_FALSE(manual.WaitFor(stop.get_token(), 1h));
  EXPECT_EQ(manual.SteadyNow(), SteadyTime{} + 1h + 32s);
}

TEST(ManualEnvTest, TickedWallClockMovesOnAtEveryReadingAndTheMonotonicOneStays) {
  testing::ManualEnv manual;
  manual.SetSystemNow(SystemTime{} + 1h);
  manual.TickSystemNowBy(1s);
  EXPECT_EQ(manual.SystemNow(), SystemTime{} + 1h);
  EXPECT_EQ(manual.SystemNow(), SystemTime{} + 1h + 1s);
  manual.Advance(1min);
  EXPECT_EQ(manual.SystemNow(), SystemTime{} + 1h + 1min + 2s);
  EXPECT_EQ(manual.SteadyNow(), SteadyTime{} + 1min);
}

TEST(ManualEnvTest, WaitsThatGiveUpEndAtOnceWithNoStopRequested) {
  testing::ManualEnv manual;
  std::stop_source stop;
  bool under_way = true;
  {
    std::jthread a([&] { under_way = manual.WaitFor(stop.get_token(), 1h); });
    ASSERT_TRUE(manual.AwaitWaitingFor(1h));
    manual.GiveUpWaits();
  }
  EXPECT_FALSE(under_way);
  EXPECT_FALSE(manual.WaitFor(stop.get_token(), 1s));
  EXPECT_FALSE(stop.stop_requested());
  EXPECT_EQ(manual.Waiting(), 0);
  EXPECT_EQ(manual.SteadyNow(), SteadyTime{});
}

}  // namespace
}  // namespace vizuzado::env
