#include "framework/task/task.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log/log.h"
#include "base/span/span.h"
#include "base/stack/stack.h"

namespace vizuzado::task {

Task::Task(std::function<void()> handler, Duration duration,
           std::vector<std::shared_ptr<Voter>> voters)
    : handler_(std::move(handler)), duration_(duration), voters_(std::move(voters)) {}

bool Task::Vote() const {
  for (const auto& voter : voters_) {
    if (!voter->Vote()) return false;
  }
  return true;
}

Task New(std::function<void()> handler, Duration duration,
         std::vector<std::shared_ptr<Voter>> voters) {
  return Task(std::move(handler), duration, std::move(voters));
}

std::vector<Task> Combine(std::vector<std::vector<Task>> lists) {
  std::vector<Task> all;
  for (auto& list : lists) {
    for (auto& t : list) all.push_back(std::move(t));
  }
  return all;
}

namespace {

// One run: the voters, then the handler. A crash is logged and the run counts as ended, so
// the task keeps its schedule.
void RunTask(const Task& task) {
  try {
    if (task.Vote()) task.handler()();
  } catch (...) {
    log::Error(
        "task manager: panic occurred while running a task: " + stack::DescribeCurrentException(),
        {{"stack", stack::CurrentStack()}});
  }
}

// The first whole multiple of `period` after `elapsed`, counted from `start`; saturated like
// env::SaturatingAdd when it lies beyond the clock's range.
env::SteadyTime NextTick(env::SteadyTime start, Duration elapsed, Duration period) {
  Duration::rep ticks = 0;
  Duration::rep offset = 0;
  if (__builtin_add_overflow(elapsed / period, Duration::rep{1}, &ticks) ||
      __builtin_mul_overflow(ticks, period.count(), &offset)) {
    return env::SteadyTime::max();
  }
  return env::SaturatingAdd(start, Duration(offset));
}

// Runs at once, then on every tick. The ticks are due at whole multiples of the period after
// the start and at most one is kept pending: after a run longer than the period the next run
// starts at once and the ticks missed meanwhile are dropped.
void RunPeriodically(std::stop_token stop, const Task& task, env::Env& env) {
  Duration period = task.duration();
  if (period < Duration::zero()) {
    log::Error("task manager: a task has a negative period, it runs on the fall-back period",
               {{"period", span::Format(period)}, {"fallback", span::Format(kFallbackPeriod)}});
    period = kFallbackPeriod;
  }
  const env::SteadyTime start = env.SteadyNow();
  env::SteadyTime next_tick = NextTick(start, Duration::zero(), period);
  RunTask(task);
  while (!stop.stop_requested()) {
    if (!env.WaitUntil(stop, next_tick)) break;
    // The pending tick is taken now; the ticker's next one is the first multiple after now.
    const Duration elapsed = env.SteadyNow() - start;
    next_tick = NextTick(start, elapsed, period);
    RunTask(task);
  }
}

class manager final : public Manager {
 public:
  manager(std::vector<Task> tasks, std::shared_ptr<env::Env> env)
      : tasks_(std::move(tasks)), env_(std::move(env)) {}

  ~manager() override {
    std::lock_guard lock(lock_);
    StopThreads();
  }

  Status Start() override {
    std::lock_guard lock(lock_);
    if (running_) return Fail(kErrAlreadyRunning);
    alive_ = true;  // before any thread exists, so an early end is not overwritten
    try {
      threads_.reserve(tasks_.size());
      for (const Task& t : tasks_) {
        if (t.duration() == Duration::zero()) {
          threads_.emplace_back([&t] { RunTask(t); });
        } else {
          threads_.emplace_back([&t, env = env_.get(), this](std::stop_token stop) {
            RunPeriodically(stop, t, *env);
            if (!stop.stop_requested()) Ended();
          });
        }
      }
    } catch (const std::system_error& e) {
      alive_ = false;
      StopThreads();
      return Fail(Errorf("task manager: cannot start a task thread: {}", e.what()));
    }
    running_ = true;
    return {};
  }

  Status Stop() override {
    std::lock_guard lock(lock_);
    if (!running_) return Fail(kErrNotRunning);
    alive_ = false;
    StopThreads();
    running_ = false;
    return {};
  }

  bool Alive() const override { return alive_; }

 private:
  // A periodic thread that leaves its loop with no stop requested (its env's wait gave up) runs
  // its task no more.
  void Ended() {
    log::Error("task manager: a periodic task's thread has ended before its stop");
    alive_ = false;
  }

  // Every thread is signalled before any is waited for, so the tasks wind down together.
  void StopThreads() {
    for (auto& t : threads_) t.request_stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  const std::vector<Task> tasks_;
  const std::shared_ptr<env::Env> env_;
  std::mutex lock_;       // held by Start and Stop for their whole duration
  bool running_ = false;  // guarded by lock_
  std::atomic<bool> alive_ = false;
  std::vector<std::jthread> threads_;  // guarded by lock_
};

}  // namespace

std::unique_ptr<Manager> NewManager(std::vector<Task> tasks, std::shared_ptr<env::Env> env) {
  return std::make_unique<manager>(std::move(tasks), std::move(env));
}

}  // namespace vizuzado::task
