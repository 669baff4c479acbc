#include "internal/ssh/workers.h"

#include <unistd.h>

#include <system_error>

#include "base/log/log.h"

namespace vizuzado::ssh {

Workers::Workers() {
  auto pipe = MakePipe();
  if (!pipe) {
    log::Error("could not make the cancel pipe of the SSH child threads", {{"error", pipe.error()}});
    return;
  }
  cancel_read_ = std::move(pipe->read);
  cancel_write_ = std::move(pipe->write);
}

Workers::~Workers() {
  if (cancel_write_.valid()) {
    // One byte that nobody reads keeps the descriptor readable for every poller.
    ssize_t n;
    do {
      n = write(cancel_write_.get(), "x", 1);
    } while (n < 0 && errno == EINTR);
  }
  std::list<std::unique_ptr<Worker>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(workers_);
  }
  all.clear();  // joins
}

Status Workers::Start(std::function<void()> work) {
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  std::list<std::unique_ptr<Worker>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    try {
      w->thread = std::jthread([w, work = std::move(work)] {
        work();
        w->done.store(true);
      });
    } catch (const std::system_error& e) {
      return Fail(Errorf("starting a thread: {}", e.what()));
    }
    workers_.push_back(std::move(worker));
  }
  // Joined outside the lock; these threads have returned from their work already.
  finished.clear();
  return {};
}

}  // namespace vizuzado::ssh
