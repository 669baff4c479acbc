// A thread whose stack size its starter chooses, for the many small threads a hub with little
// memory runs (the default stack is several MiB of address space each).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/error/error.h"

namespace vizuzado::os {

// A joinable thread like std::jthread whose stack size is chosen by its starter, and whose
// start reports a failure (thread limit, address space) as an error instead of throwing.
// Destruction requests stop and joins. Move-only; not for sharing between threads.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Runs `work` with this thread's stop token on a new thread with a stack of `stack_size`
  // bytes (raised to the system's minimum), named `name` (cut to 15 bytes) where the system
  // allows. Fails with "pthread_create: <reason>".
  static Result<Thread> Start(std::string_view name, size_t stack_size,
                              std::function<void(std::stop_token)> work);

  bool joinable() const { return joinable_; }
  bool request_stop() { return stop_.request_stop(); }
  void join();

 private:
  pthread_t handle_{};
  bool joinable_ = false;
  std::stop_source stop_{std::nostopstate};
};

}  // namespace vizuzado::os
