#include "base/env/env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace vizuzado::env
