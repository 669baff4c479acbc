// The runner of the service's background jobs: each Task runs once, or at a fixed period with
// an immediate first run, in a thread of its own from Start until Stop. A crash in a task is
// logged with the call stack and the task goes on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/env/env.h"
#include "base/error/error.h"

namespace vizuzado::task {

using Duration = std::chrono::nanoseconds;

inline const Error kErrAlreadyRunning =
    Error::Fixed("task manager: cannot be started as it is already running");
inline const Error kErrNotRunning =
    Error::Fixed("task manager: cannot be stopped as it is already not running");

// The period a task with a negative period runs on instead (logged at error level on every
// start): the span the configuration falls back to for spans it cannot read.
inline constexpr Duration kFallbackPeriod = std::chrono::minutes(15);

// A condition asked before each run of a task; true lets the run go ahead. Called from the
// task's thread only.
class Voter {
 public:
  virtual ~Voter() = default;
  virtual bool Vote() = 0;
};

// A plain function used as a voter.
class VoterFn final : public Voter {
 public:
  explicit VoterFn(std::function<bool()> fn) : fn_(std::move(fn)) {}
  bool Vote() override { return fn_(); }

 private:
  std::function<bool()> fn_;
};

// One job: a handler, its period (zero: run once per start) and the voters asked in order
// before each run. Immutable once made; copies share the handler and voters.
class Task {
 public:
  Task(std::function<void()> handler, Duration duration,
       std::vector<std::shared_ptr<Voter>> voters);

  const std::function<void()>& handler() const { return handler_; }
  Duration duration() const { return duration_; }
  const std::vector<std::shared_ptr<Voter>>& voters() const { return voters_; }

  // Asks the voters in order; false at the first that answers false (the rest are not asked).
  bool Vote() const;

 private:
  std::function<void()> handler_;
  Duration duration_;
  std::vector<std::shared_ptr<Voter>> voters_;
};

Task New(std::function<void()> handler, Duration duration,
         std::vector<std::shared_ptr<Voter>> voters = {});

// Joins lists of tasks, list after list, each in its own order.
std::vector<Task> Combine(std::vector<std::vector<Task>> lists);

// Start and Stop exclude each other; Stop waits (holding that exclusion) until every task
// thread has finished its current run and ended, so a handler must never call Stop of its own
// manager. Safe to share between threads.
class Manager {
 public:
  virtual ~Manager() = default;
  // Starts one thread per task; kErrAlreadyRunning when running.
  virtual Status Start() = 0;
  // Signals every task thread and waits for all; kErrNotRunning when stopped. A run in
  // progress is never interrupted.
  virtual Status Stop() = 0;
  // For a watchdog: true while the manager runs and no periodic task's thread has ended
  // without being told to (a run-once task ends by design). Never waits for Start or Stop.
  virtual bool Alive() const = 0;

 protected:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
};

// A stopped manager over `tasks`, its ticks measured on `env`'s monotonic clock and waited
// for with its stop-aware wait. The destructor stops a running manager.
std::unique_ptr<Manager> NewManager(std::vector<Task> tasks,
                                    std::shared_ptr<env::Env> env = env::Real());

}  // namespace vizuzado::task
