/*
 * Runs each piece of work on its own thread and keeps the thread's record in a locked list until
 * it is joined. A thread reports its end through an atomic flag. The next launch moves flagged
 * records out of the list and joins them, and destruction joins the rest.
 */
#include "internal/ssh/workers.h"

#include <utility>

namespace vizuzado::ssh {

Workers::Workers(BeforeThreadStart before_start) : before_start_(std::move(before_start)) {}

Workers::~Workers() {
  std::list<std::unique_ptr<Worker>> all;
  {
    std::lock_guard lock(mu_);
    // Emptied under the lock but joined without it, since a worker still running may call Start,
    // which takes mu_.
    all.swap(workers_);
  }
  all.clear();  // joins
}

Status Workers::Start(std::string_view name, std::function<void()> work) {
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  std::list<std::unique_ptr<Worker>> finished;
  Status started;
  {
    // Held until the new thread is stored in its record, so work that ends at once cannot be swept
    // out before its handle is there. The before_start_ hook runs under this lock too and must not
    // call Start.
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    Result<os::Thread> thread = [&]() -> Result<os::Thread> {
      if (before_start_) {
        if (auto ok = before_start_(name); !ok) return Fail(ok.error());
      }
      return os::Thread::Start(name, kChildThreadStack,
                               [w, work = std::move(work)](std::stop_token) {
                                 work();
                                 w->done.store(true);
                               });
    }();
    if (thread) {
      w->thread = std::move(*thread);
      workers_.push_back(std::move(worker));
    } else {
      started = Fail(Wrap(thread.error(), "starting the {} thread", name));
    }
  }
  // Joined outside the lock; these threads have returned from their work already.
  finished.clear();
  return started;
}

}  // namespace vizuzado::ssh
