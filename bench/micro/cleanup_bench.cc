// Session clean-up over a table of 10 to 10,000 sessions with a proxy that does no work, so the
// figure is the manager's own: walking the table, the expiry rules, collecting the keys that
// remain. "retain": every session is open and within its maximum duration (the periodic
// clean-up of a busy hub). "expire": every session has outlived it and is removed, its tunnel
// killed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bench_main.h"
#include "internal/session/manager.h"

namespace vizuzado::session {
namespace {

class NullProc final : public ssh::Proc {
 public:
  explicit NullProc(int pid) : pid_(pid) {}
  Status Kill() override { return {}; }
  int Pid() const override { return pid_; }
  bool Valid() const override { return true; }

 private:
  int pid_;
};

// Accepts every key and tunnel; remembers only how many keys the last sync got.
class NullProxy final : public ssh::Proxy {
 public:
  Result<std::string> AuthorizePublicKey(std::string_view key) override {
    return std::string(key) + "\n";
  }
  Result<std::string> PublicKey() override { return std::string("ssh-rsa HUB\n"); }
  Result<std::shared_ptr<ssh::Proc>> StartReverseTunnel(
      std::stop_token, const ssh::StartReverseTunnelInput&) override {
    return std::shared_ptr<ssh::Proc>(std::make_shared<NullProc>(++pids_));
  }
  Status SyncAuthorizedKeys(const std::vector<std::string>& keys) override {
    synced = keys.size();
    return {};
  }
  size_t synced = 0;

 private:
  int pids_ = 1000;
};

class NullPoller final : public Poller {
 public:
  Status PollSSHTunnel() override { return {}; }
  void SetPendingSessionHandlerFunc(PendingSessionHandlerFunc) override {}
};

// Time stands still unless the benchmark moves it.
struct Clock final : env::Env {
  env::SteadyTime now{std::chrono::hours(1)};
  env::SteadyTime SteadyNow() override { return now; }
  env::SystemTime SystemNow() override { return {}; }
  bool WaitUntil(std::stop_token stop, env::SteadyTime deadline) override {
    return !stop.stop_requested() && deadline <= now;
  }
};

// Tables far beyond the service's own bound on records, to show how the walk scales.
std::unique_ptr<Manager> MakeManager(std::shared_ptr<NullProxy> proxy, Clock& clock) {
  return NewManager(std::move(proxy), std::make_shared<NullPoller>(), [] { return false; }, "hub",
                    {.env = std::shared_ptr<env::Env>(&clock, [](env::Env*) {}),
                     .max_sessions = std::numeric_limits<size_t>::max()});
}

// Opens `n` sessions with a maximum duration of an hour.
void Open(Manager& manager, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string id = "session-" + std::to_string(i);
    InitiateRequest req{
        .SessionID = id,
        .Host = "jump.example",
        .Port = 20000 + i % 10000,
        .MaxDuration = 3600,
        .UserPublicKey =
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE5i1o7yQ0y2Yp5u4R2m8i0W1b3c4d5e6f7g" +
            std::to_string(i),
        .HostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk0o1p2q3r4s5t6u7v8w9x0",
        .Verbose = false};
    (void)manager.InitiateSession(req);
    (void)manager.StartSession(StartRequest{.SessionID = id});
  }
}

void BM_CleanupRetain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto proxy = std::make_shared<NullProxy>();
  Clock clock;
  auto manager = MakeManager(proxy, clock);
  Open(*manager, n);
  for (auto _ : state) {
    if (!manager->Cleanup()) state.SkipWithError("clean-up failed");
  }
  if (proxy->synced != static_cast<size_t>(n)) state.SkipWithError("sessions were removed");
  state.SetComplexityN(n);
}
BENCHMARK(BM_CleanupRetain)
    ->RangeMultiplier(10)
    ->Range(10, 10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

void BM_CleanupExpire(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto proxy = std::make_shared<NullProxy>();
  Clock clock;
  auto manager = MakeManager(proxy, clock);
  for (auto _ : state) {
    state.PauseTiming();
    Open(*manager, n);
    clock.now += std::chrono::hours(2);
    state.ResumeTiming();
    if (!manager->Cleanup()) state.SkipWithError("clean-up failed");
  }
  if (proxy->synced != 0) state.SkipWithError("sessions were kept");
  state.SetComplexityN(n);
}
BENCHMARK(BM_CleanupExpire)
    ->RangeMultiplier(10)
    ->Range(10, 10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace vizuzado::session

VZ_BENCHMARK_MAIN();
