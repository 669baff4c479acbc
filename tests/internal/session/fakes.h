// Fakes of the SSH side, the poller and the clock for the session manager's tests.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/session/manager.h"

namespace vizuzado::session::testing {

class FakeProc : public ssh::Proc {
 public:
  explicit FakeProc(int pid, bool valid = true) : pid_(pid), valid_(valid) {}
  Status Kill() override {
    ++kills;
    if (fail_kill) return Fail(Error("kill failed"));
    return {};
  }
  int Pid() const override { return pid_; }
  bool Valid() const override { return valid_; }

  int kills = 0;
  bool fail_kill = false;

 private:
  int pid_;
  bool valid_;
};

class FakeProxy : public ssh::Proxy {
 public:
  Result<std::string> AuthorizePublicKey(std::string_view key) override {
    if (fail_authorize) return Fail(Error("authorize failed"));
    authorized.emplace_back(key);
    return std::string(key) + "\n";
  }
  Result<std::string> PublicKey() override { return std::string("ssh-rsa HUB\n"); }
  Result<std::shared_ptr<ssh::Proc>> StartReverseTunnel(
      std::stop_token, const ssh::StartReverseTunnelInput& in) override {
    tunnels.push_back(in);
    if (fail_tunnel) return Fail(Error("tunnel failed"));
    auto p = std::make_shared<FakeProc>(1000 + static_cast<int>(tunnels.size()), tunnel_valid);
    procs.push_back(p);
    return std::shared_ptr<ssh::Proc>(p);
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
