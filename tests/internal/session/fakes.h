// Fakes of the SSH side, the poller and the clock for the session manager's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/session/manager.h"

namespace vizuzado::session::testing {

// How long a fake waits for another thread before it gives up.
inline constexpr std::chrono::seconds kFakeWait{10};

// A process that ends when the test says so (Exit); a kill only counts.
class FakeProc : public ssh::Proc {
 public:
  explicit FakeProc(int pid, bool valid = true) : pid_(pid), valid_(valid) {}
  Status Kill() override {
    std::lock_guard lock(mu_);
    ++kills_;
    if (fail_kill) return Fail(Error("kill failed"));
    return {};
  }
  int Pid() const override { return pid_; }
  bool Valid() const override { return valid_; }
  std::optional<ssh::ProcExit> AwaitExit(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++waiters_;
    cv_.notify_all();
    const bool exited = cv_.wait(lock, stop, [&] { return exit_.has_value(); });
    --waiters_;
    cv_.notify_all();
    if (!exited) return std::nullopt;
    return exit_;
  }

  // Ends the process as `status`, with `stderr_tail` as its last lines.
  void Exit(Status status, std::vector<std::string> stderr_tail = {}) {
    std::lock_guard lock(mu_);
    exit_ = ssh::ProcExit{std::move(status), std::move(stderr_tail)};
    cv_.notify_all();
  }
  // True once a thread waits for the exit; false after kFakeWait.
  bool AwaitWaiter() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kFakeWait, [&] { return waiters_ > 0; });
  }
  // True once no thread waits for the exit; false after kFakeWait.
  bool AwaitNoWaiter() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kFakeWait, [&] { return waiters_ == 0; });
  }
  int kills() {
    std::lock_guard lock(mu_);
    return kills_;
  }

  bool fail_kill = false;

 private:
  const int pid_;
  const bool valid_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int kills_ = 0;
  int waiters_ = 0;
  std::optional<ssh::ProcExit> exit_;
};

class FakeProxy : public ssh::Proxy {
 public:
  Result<std::string> AuthorizePublicKey(std::string_view key) override {
    if (fail_authorize) return Fail(Error("authorize failed"));
    authorized.emplace_back(key);
    return std::string(key) + "\n";
  }
  Result<std::string> PublicKey() override { return std::string("ssh-rsa HUB\n"); }
  // Also called from the manager's supervision threads, under the manager's lock; a test reads
  // the records once it knows that thread waits (FakeProc::AwaitWaiter, ManualEnv's waits).
  Result<std::shared_ptr<ssh::Proc>> StartReverseTunnel(
      std::stop_token, const ssh::StartReverseTunnelInput& in) override {
    std::lock_guard lock(launch_mu_);
    tunnels.push_back(in);
    launch_cv_.notify_all();
    if (fail_tunnel) return Fail(Error("tunnel failed"));
    auto p = std::make_shared<FakeProc>(1000 + static_cast<int>(tunnels.size()), tunnel_valid);
    procs.push_back(p);
    return std::shared_ptr<ssh::Proc>(p);
  }
  // True once `n` processes have been launched; false after kFakeWait.
  bool AwaitLaunches(size_t n) {
    std::unique_lock lock(launch_mu_);
    return launch_cv_.wait_for(lock, kFakeWait, [&] { return procs.size() >= n; });
  }
  Status SyncAuthorizedKeys(const std::vector<std::string>& keys) override {
    syncs.push_back(keys);
    if (fail_sync) return Fail(Error("sync failed"));
    return {};
  }

  bool fail_authorize = false, fail_tunnel = false, tunnel_valid = true, fail_sync = false;
  std::vector<std::string> authorized;
  std::vector<ssh::StartReverseTunnelInput> tunnels;
  std::vector<std::shared_ptr<FakeProc>> procs;
  std::vector<std::vector<std::string>> syncs;

 private:
  std::mutex launch_mu_;
  std::condition_variable_any launch_cv_;
};

// Hands out the sessions it is given, through the installed handler, and records the results.
class FakePoller : public Poller {
 public:
  Status PollSSHTunnel() override {
    ++polls;
    for (auto& s : pending) reported.push_back(handler(s));
    return poll_result;
  }
  void SetPendingSessionHandlerFunc(PendingSessionHandlerFunc fn) override {
    handler = std::move(fn);
  }

  PendingSessionHandlerFunc handler;
  std::vector<sshtunnel::Session> pending;
  std::vector<sshtunnel::Session> reported;
  Status poll_result;
  int polls = 0;
};

// A monotonic clock moved by hand, and by `step` after every reading; the wall clock runs with
// it from `wall_start`. Its waits end only on a stop request or a deadline already passed: the
// manager's unit tests run on one thread.
struct FakeClock final : env::Env {
  static constexpr env::SteadyTime kStart{std::chrono::hours(1)};
  env::SteadyTime now = kStart;
  std::chrono::milliseconds step{0};
  env::SystemTime wall_start{};

  void Advance(std::chrono::milliseconds d) { now += d; }

  env::SteadyTime SteadyNow() override {
    auto t = now;
    now += step;
    return t;
  }
  env::SystemTime SystemNow() override {
    return wall_start + std::chrono::duration_cast<env::SystemTime::duration>(now - kStart);
  }
  bool WaitUntil(std::stop_token stop, env::SteadyTime deadline) override {
    return !stop.stop_requested() && deadline <= now;
  }
};

// The clock as a manager's options take it; `clock` must outlive the manager.
inline std::shared_ptr<env::Env> Shared(FakeClock& clock) {
  return std::shared_ptr<env::Env>(&clock, [](env::Env*) {});
}

}  // namespace vizuzado::session::testing
