// Bounded waits on events that happen on other threads, for tests: a counter a test can wait
// to reach and a one-shot gate a worker can block on. Both safe to share between threads; every
// wait gives up after `kSyncWait` so a bug fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace vizuzado::testing {

inline constexpr std::chrono::seconds kSyncWait{10};

class Counter {
 public:
  // Returns the new count.
  int Increment() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
    return n_;
  }
  int Get() {
    std::lock_guard lock(mu_);
    return n_;
  }
  // True once the count is at least `n`; false after kSyncWait.
  bool AwaitAtLeast(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSyncWait, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

class Gate {
 public:
  void Open() { promise_.set_value(); }
  // True once opened; false after kSyncWait.
  bool AwaitOpen() const { return future_.wait_for(kSyncWait) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

}  // namespace vizuzado::testing
