// The threads that watch the SSH side's children: for each daemon launch and each tunnel, one
// thread that waits for the exit and one that logs the output. Workers owns them so that none
// outlives the proxy: its destruction raises a cancel descriptor that every such thread polls,
// then joins them all. Children themselves are left running.
//
// A hub may hold dozens of tunnels in a 32-bit address space, so these threads run on a small
// stack of their own (kChildThreadStack) instead of the default of several MiB; nothing they run
// keeps large buffers on the stack.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/os/thread.h"
#include "internal/ssh/process.h"

namespace vizuzado::ssh {

// The stack of every child thread. The readers and waiters run their tests on a quarter of the
// plain size (the reader's buffers are on the heap); the sanitizers' instrumentation grows stack
// frames, so their builds get four times the room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kChildThreadStack = 256 * 1024;
#else
inline constexpr size_t kChildThreadStack = 64 * 1024;
#endif

// Runs before each thread that Workers creates, with the thread's name; an error fails that
// start as a failed thread creation would. Tests use it to make a chosen start fail.
using BeforeThreadStart = std::function<Status(std::string_view name)>;

class Workers {
 public:
  explicit Workers(BeforeThreadStart before_start = {});
  ~Workers();  // raises the cancel descriptor and joins every thread
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Becomes readable when the owner goes away; -1 if it could not be made (threads then end
  // only with their children). Pass it to Child::Wait and scanPipes.
  int cancel_fd() const { return cancel_read_.get(); }

  // Runs `work` on a new owned thread with a stack of kChildThreadStack, named `name`. Fails
  // with "starting the <name> thread: <reason>" when the thread cannot be created; `work` is
  // then destroyed without having run. Threads that have finished are joined on the way. Safe
  // to call from any thread, also from a worker.
  Status Start(std::string_view name, std::function<void()> work);

 private:
  struct Worker {
    std::atomic<bool> done{false};
    os::Thread thread;
  };

  const BeforeThreadStart before_start_;
  UniqueFd cancel_read_;
  UniqueFd cancel_write_;
  std::mutex mu_;  // guards workers_
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace vizuzado::ssh
