// An Env whose clocks move only when the test says so. It records which deadlines threads wait
// for, so a test knows a worker has reached its next wait before moving time past it.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/env/env.h"

namespace vizuzado::testing {

class ManualEnv final : public env::Env {
 public:
  // Both clocks start at their epoch plus `start`.
  explicit ManualEnv(env::Duration start = env::Duration::zero());

  env::SystemTime SystemNow() override;
  env::SteadyTime SteadyNow() override;
  bool WaitUntil(std::stop_token stop, env::SteadyTime deadline) override;

  // Moves both clocks by `d` and wakes the waits it passes.
  void Advance(env::Duration d);
  // Sets the wall clock alone (a clock step, as NTP makes one).
  void SetSystemNow(env::SystemTime t);
  // From now on every SystemNow() moves the wall clock alone on by `d` once it has been read:
  // for a test that needs each time stamp to differ from the last.
  void TickSystemNowBy(env::Duration d);
  // From now on every wait, those under way included, returns false at once although no stop
  // was requested: an environment whose waits give up, which a waiting loop must not take for
  // a stop.
  void GiveUpWaits();
  // From now on a wait with no stop requested moves both clocks on to its deadline (when that
  // lies ahead) and returns true at once instead of blocking: for code that waits on the
  // test's own thread. AdvancedOnWait lists the spans so moved, in order. A wait of exactly
  // `except` from now still blocks as usual: a time limit that something else ends first (a
  // broker's answer), which moving the clock would cut short.
  void AdvanceOnWait(std::optional<env::Duration> except = std::nullopt);
  std::vector<env::Duration> AdvancedOnWait();

  // True once some thread waits for `deadline`; false after kSyncWait.
  bool AwaitWaitingUntil(env::SteadyTime deadline);
  // True once some thread waits for the point `since_start` after the steady epoch.
  bool AwaitWaitingFor(env::Duration since_start) {
    return AwaitWaitingUntil(env::SteadyTime{} + since_start);
  }
  // True once some thread waits, whatever for; false after kSyncWait.
  bool AwaitAnyWait();
  // Advance(by), then AwaitWaitingFor(next).
  bool AdvanceAndAwait(env::Duration by, env::Duration next) {
    Advance(by);
    return AwaitWaitingFor(next);
  }
  // For a loop that waits `period` between rounds: Advance(period), then true once some
  // thread waits for the point `period` after the new now (the round has run and the loop
  // waits for the next).
  bool AdvanceAndAwaitNext(env::Duration period) {
    Advance(period);
    return AwaitWaitingUntil(SteadyNow() + period);
  }
  // True once `n` waits have ended because of a stop request; false after kSyncWait.
  bool AwaitStoppedWaits(int n);
  // The waits under way now.
  int Waiting();
  // The earliest deadline that a wait under way now is waiting for and that lies ahead of now;
  // none when no wait waits for a time to come. For a loop whose pauses the test does not know
  // in advance.
  std::optional<env::SteadyTime> NextDeadline();

 private:
  // Moves both clocks by `d` and wakes the waits it passes; mu_ held.
  void MoveLocked(env::Duration d);

  std::mutex mu_;
  std::condition_variable_any cv_;
  env::Duration since_epoch_;
  env::SystemTime system_now_;
  env::Duration system_tick_ = env::Duration::zero();
  std::map<env::SteadyTime, int> waiting_;
  int stopped_waits_ = 0;
  bool give_up_ = false;
  bool advance_on_wait_ = false;
  std::optional<env::Duration> advance_except_;
  std::vector<env::Duration> advanced_on_wait_;
};

}  // namespace vizuzado::testing
