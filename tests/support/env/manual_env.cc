/*
 * Keeps a steady and a wall clock that move when told to, and blocks waiters until the steady one
 * reaches their deadline. Workers enter WaitUntil, which lists their deadline in waiting_; the
 * test's thread sees it through the Await methods and then moves time, which wakes them. One mutex
 * guards the state, and one condition variable serves both sides, so a change that either side
 * waits for must notify all.
 */
#include "support/env/manual_env.h"

#include "support/common/sync.h"

namespace vizuzado::testing {

ManualEnv::ManualEnv(env::Duration start)
    : since_epoch_(start),
      system_now_(env::SystemTime{} +
                  std::chrono::duration_cast<env::SystemTime::duration>(start)) {}

env::SystemTime ManualEnv::SystemNow() {
  std::lock_guard lock(mu_);
  // The reading is taken before the tick: at 100 s with a tick of 1 s, successive calls give 100
  // s, then 101 s.
  const env::SystemTime now = system_now_;
  system_now_ += std::chrono::duration_cast<env::SystemTime::duration>(system_tick_);
  return now;
}

env::SteadyTime ManualEnv::SteadyNow() {
  std::lock_guard lock(mu_);
  return env::SteadyTime{} + since_epoch_;
}

bool ManualEnv::WaitUntil(std::stop_token stop, env::SteadyTime deadline) {
  std::unique_lock lock(mu_);
  if (give_up_) return false;
  const env::SteadyTime now = env::SteadyTime{} + since_epoch_;
  // With now at 5 s and an exception of 3 s, a deadline of 8 s blocks and one of 9 s moves the
  // clocks.
  const bool excepted = advance_except_ && deadline > now && deadline - now == *advance_except_;
  if (advance_on_wait_ && !stop.stop_requested() && !excepted) {
    const env::Duration d = deadline > now ? deadline - now : env::Duration::zero();
    advanced_on_wait_.push_back(d);
    MoveLocked(d);
    return true;
  }
  // Counted, as several threads may wait for the same deadline; the entry goes with the last of
  // them, since AwaitWaitingUntil looks for the key alone.
  ++waiting_[deadline];
  cv_.notify_all();
  cv_.wait(lock, stop, [&] { return give_up_ || env::SteadyTime{} + since_epoch_ >= deadline; });
  if (--waiting_[deadline] == 0) waiting_.erase(deadline);
  const bool stopped = stop.stop_requested();
  if (stopped) ++stopped_waits_;
  cv_.notify_all();
  // A stop wins over a deadline reached at the same time.
  return !stopped && !give_up_;
}

void ManualEnv::Advance(env::Duration d) {
  std::lock_guard lock(mu_);
  MoveLocked(d);
}

void ManualEnv::MoveLocked(env::Duration d) {
  since_epoch_ += d;
  system_now_ += std::chrono::duration_cast<env::SystemTime::duration>(d);
  cv_.notify_all();
}

void ManualEnv::SetSystemNow(env::SystemTime t) {
  std::lock_guard lock(mu_);
  system_now_ = t;
}

void ManualEnv::TickSystemNowBy(env::Duration d) {
  std::lock_guard lock(mu_);
  system_tick_ = d;
}

void ManualEnv::GiveUpWaits() {
  std::lock_guard lock(mu_);
  give_up_ = true;
  cv_.notify_all();
}

void ManualEnv::AdvanceOnWait(std::optional<env::Duration> except) {
  std::lock_guard lock(mu_);
  advance_on_wait_ = true;
  advance_except_ = except;
}

std::vector<env::Duration> ManualEnv::AdvancedOnWait() {
  std::lock_guard lock(mu_);
  return advanced_on_wait_;
}

bool ManualEnv::AwaitWaitingUntil(env::SteadyTime deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kSyncWait, [&] { return waiting_.contains(deadline); });
}

bool ManualEnv::AwaitAnyWait() {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kSyncWait, [&] { return !waiting_.empty(); });
}

bool ManualEnv::AwaitStoppedWaits(int n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kSyncWait, [&] { return stopped_waits_ >= n; });
}

int ManualEnv::Waiting() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [deadline, count] : waiting_) n += count;
  return n;
}

std::optional<env::SteadyTime> ManualEnv::NextDeadline() {
  std::lock_guard lock(mu_);
  // upper_bound skips a deadline equal to now: its waiter is due but may not have woken yet to
  // remove its entry.
  auto ahead = waiting_.upper_bound(env::SteadyTime{} + since_epoch_);
  if (ahead == waiting_.end()) return std::nullopt;
  return ahead->first;
}

}  // namespace vizuzado::testing
