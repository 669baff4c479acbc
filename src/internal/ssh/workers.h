// The threads that watch the SSH side's children: for each daemon launch and each tunnel, one
// thread that waits for the exit and one that logs the output. Workers owns them so that none
// outlives the proxy: its destruction raises a cancel descriptor that every such thread polls,
// then joins them all. Children themselves are left running.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error/error.h"
#include "internal/ssh/process.h"

namespace vizuzado::ssh {

class Workers {
 public:
  Workers();
  ~Workers();  // raises the cancel descriptor and joins every thread
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Becomes readable when the owner goes away; -1 if it could not be made (threads then end
  // only with their children). Pass it to Child::Wait and scanPipes.
  int cancel_fd() const { return cancel_read_.get(); }

  // Runs `work` on a new owned thread. Threads that have finished are joined on the way.
  // Safe to call from any thread, also from a worker.
  Status Start(std::function<void()> work);

 private:
  struct Worker {
    std::atomic<bool> done{false};
    std::jthread thread;
  };

  UniqueFd cancel_read_;
  UniqueFd cancel_write_;
  std::mutex mu_;  // guards workers_
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace vizuzado::ssh
