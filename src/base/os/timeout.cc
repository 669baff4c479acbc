/*
 * Converts nanosecond waits for system calls, clamping both ends before any narrowing cast.
 */
#include "base/os/timeout.h"

#include <limits>

namespace vizuzado::os {

timespec ToTimespec(std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) return timespec{};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  constexpr auto kMaxSecs = std::numeric_limits<time_t>::max();
  if (secs.count() >= kMaxSecs) return timespec{.tv_sec = kMaxSecs, .tv_nsec = 999'999'999};
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  // The remainder is under one second, so it fits: 1.5 s gives tv_sec 1 and tv_nsec 500,000,000.
  ts.tv_nsec = static_cast<decltype(ts.tv_nsec)>((wait - secs).count());
  return ts;
}

int ToPollTimeout(std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) return 0;
  // Rounding down would turn 1 ns into 0, a poll that returns at once; ceil gives 1.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
  constexpr auto kMax = std::numeric_limits<int>::max();
  if (ms.count() >= kMax) return kMax;
  return static_cast<int>(ms.count());
}

}  // namespace vizuzado::os
