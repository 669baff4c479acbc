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

class RealEnv final : public Env {
 public:
  SystemTime SystemNow() override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() override { return std::chrono::steady_clock::now(); }

  bool WaitUntil(std::stop_token stop, SteadyTime deadline) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies cv: it wakes on the deadline or on the stop request only.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<Env> Real() {
  static const std::shared_ptr<Env> real = std::make_shared<RealEnv>();
  return real;
}

}  // namespace vizuzado::env
