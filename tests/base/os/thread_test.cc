#include "base/os/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vizuzado::os {
namespace {

// A small stack, as the SSH side's child threads have; the sanitizers' frames need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStack = 256 * 1024;
#else
constexpr size_t kStack = 64 * 1024;
#endif

TEST(ThreadTest, StartsOnTheRequestedStackAndReportsAFailureAsAnError) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer gives threads stacks of its own size";
#endif
  size_t seen = 0;
  {
    auto thread = Thread::Start("stack check", kStack, [&](std::stop_token) {
      pthread_attr_t attr;
      ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
      pthread_attr_getstacksize(&attr, &seen);
      pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(thread) << thread.error().message();
  }
  EXPECT_GE(seen, kStack);
  EXPECT_LT(seen, kStack + 64 * 1024);

  // Stop-token semantics: destruction requests stop, then joins.
  std::atomic<bool> stopped{false};
  {
    auto thread = Thread::Start("stop check", kStack, [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stopped = true;
    });
    ASSERT_TRUE(thread);
  }
  EXPECT_TRUE(stopped);

  // No address space of either width holds this stack (half of a 32-bit one is only 2 GB): the
  // start fails with the system's reason and the work is dropped without having run.
  bool ran = false;
  auto huge = Thread::Start("too big", SIZE_MAX - 0xFFFF, [&](std::stop_token) { ran = true; });
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message().starts_with("pthread_")) << huge.error().message();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vizuzado::os
