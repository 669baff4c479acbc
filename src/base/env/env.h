// The one way time and waiting enter the service: the wall clock, the monotonic clock, and a
// wait that a stop request ends. Components take an Env from whoever builds them (the start-up
// registry hands down the real one); tests hand down a ManualEnv and move time themselves, so
// back-offs, windows and periods run in milliseconds.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace vizuzado::env {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Implementations are called from every thread at once.
class Env {
 public:
  virtual ~Env() = default;

  // The wall clock: what times shown to people and peers are taken from.
  virtual SystemTime SystemNow() = 0;
  // The monotonic clock: what windows, periods and back-offs are measured on.
  virtual SteadyTime SteadyNow() = 0;
  // Blocks until SteadyNow() >= deadline (true) or until `stop` is requested (false),
  // whichever comes first; returns at once when either already holds.
  virtual bool WaitUntil(std::stop_token stop, SteadyTime deadline) = 0;

  // WaitUntil(stop, now + d), the sum held at the clock's last time point instead of wrapping.
  bool WaitFor(std::stop_token stop, Duration d);
  // A wait that nothing but time ends.
  void SleepFor(Duration d) { WaitFor({}, d); }
};

// The system's clocks; the wait wakes at once on a stop request. One shared instance.
std::shared_ptr<Env> Real();

// start + offset, saturating at the time point's range: a huge offset (a period or a duration
// near the largest span) gives the last time point, never one in the past.
SteadyTime SaturatingAdd(SteadyTime start, Duration offset);

}  // namespace vizuzado::env
