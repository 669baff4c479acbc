#include "base/env/env.h"

#include <condition_variable>
#include <mutex>

namespace vizuzado::env {

bool Env::WaitFor(std::stop_token stop, Duration d) {
  return WaitUntil(std::move(stop), SaturatingAdd(SteadyNow(), d));
}

SteadyTime SaturatingAdd(SteadyTime start, Duration offset) {
  SteadyTime::rep sum = 0;
  if (__builtin_add_overflow(start.time_since_epoch().count(), offset.count(), &sum)) {
    return offset > Duration::zero() ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(SteadyTime::duration(sum));
}

namespace {

constexpr Duration kLongestWait = std::chrono::hours(24);

class RealEnv final : public Env {
 public:
  SystemTime SystemNow() override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() override { return std::chrono::steady_clock::now(); }

  bool WaitUntil(std::stop_token stop, SteadyTime deadline) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      const SteadyTime now = SteadyNow();
      if (now >= deadline) return true;
      // The wait's end reaches the kernel as a timespec, whose seconds are 32 bits on the hub:
      // a deadline 2^32 s or more ahead loses its high bits there, may land in the past, and
      // the wait would spin. A far deadline is waited for a day at a time.
      const SteadyTime until = deadline - now > kLongestWait ? now + kLongestWait : deadline;
      // Nothing notifies cv: it wakes on `until` or on the stop request only.
      cv.wait_until(lock, stop, until, [] { return false; });
    }
    return false;
  }
};

}  // namespace

std::shared_ptr<Env> Real() {
  static const std::shared_ptr<Env> real = std::make_shared<RealEnv>();
  return real;
}

}  // namespace vizuzado::env
