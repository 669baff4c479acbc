// The short-lived threads of the SSH side (each launch of the daemon runs on one, so that a
// launch that hangs never holds up its caller beyond the launch window). Workers owns them so
// that none outlives the proxy: its destruction joins them all. They run on the small stack of
// kChildThreadStack.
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
#include "internal/ssh/child_loop.h"

namespace vizuzado::ssh {

class Workers {
 public:
  explicit Workers(BeforeThreadStart before_start = {});
  ~Workers();  // joins every thread
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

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
  std::mutex mu_;  // guards workers_
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace vizuzado::ssh
