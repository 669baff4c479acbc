#include "internal/ssh/workers.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/log/log.h"
#include "base/os/errno_error.h"

namespace vizuzado::ssh {
namespace {

// What a new thread takes over from its starter.
struct Launch {
  std::function<void(std::stop_token)> work;
  std::stop_token stop;
};

extern "C" void* RunThread(void* arg) noexcept {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
  launch->work(launch->stop);
  return nullptr;
}

// Owns a pthread attribute object for one start.
class ThreadAttr {
 public:
  ThreadAttr() : rc_(pthread_attr_init(&attr_)) {}
  ~ThreadAttr() {
    if (rc_ == 0) pthread_attr_destroy(&attr_);
  }
  ThreadAttr(const ThreadAttr&) = delete;
  ThreadAttr& operator=(const ThreadAttr&) = delete;

  int rc() const { return rc_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
  int rc_;
};

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_),
      joinable_(std::exchange(other.joinable_, false)),
      stop_(std::exchange(other.stop_, std::stop_source(std::nostopstate))) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable_) {
      request_stop();
      join();
    }
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
    stop_ = std::exchange(other.stop_, std::stop_source(std::nostopstate));
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) {
    request_stop();
    join();
  }
}

void Thread::join() {
  if (!joinable_) return;
  pthread_join(handle_, nullptr);
  joinable_ = false;
}

Result<Thread> Thread::Start(std::string_view name, size_t stack_size,
                             std::function<void(std::stop_token)> work) {
  ThreadAttr attr;
  if (attr.rc() != 0) return Fail(os::ErrnoError("pthread_attr_init", "", attr.rc()));
  // The system's minimum is a run-time value on current C libraries; the size must also be a
  // whole number of pages.
  const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  const auto page_size = static_cast<size_t>(page);
  size_t size = std::max<size_t>(stack_size, PTHREAD_STACK_MIN);
  // Rounded up without wrapping: a size at the top of the range stays too large to map.
  size = size > SIZE_MAX - (page_size - 1) ? size / page_size * page_size
                                           : (size + page_size - 1) / page_size * page_size;
  if (int rc = pthread_attr_setstacksize(attr.get(), size); rc != 0) {
    return Fail(os::ErrnoError("pthread_attr_setstacksize", "", rc));
  }
  Thread thread;
  thread.stop_ = std::stop_source();
  auto launch = std::make_unique<Launch>(Launch{std::move(work), thread.stop_.get_token()});
  if (int rc = pthread_create(&thread.handle_, attr.get(), RunThread, launch.get()); rc != 0) {
    return Fail(os::ErrnoError("pthread_create", "", rc));
  }
  launch.release();  // the new thread owns it now
  thread.joinable_ = true;
  // Thread names are at most 15 bytes; a failure only loses the name.
  std::string short_name(name.substr(0, 15));
  pthread_setname_np(thread.handle_, short_name.c_str());
  return thread;
}

Workers::Workers(BeforeThreadStart before_start) : before_start_(std::move(before_start)) {
  auto pipe = MakePipe();
  if (!pipe) {
    log::Error("could not make the cancel pipe of the SSH child threads",
               {{"error", pipe.error()}});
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

Status Workers::Start(std::string_view name, std::function<void()> work) {
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  std::list<std::unique_ptr<Worker>> finished;
  Status started;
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
    Result<Thread> thread = [&]() -> Result<Thread> {
      if (before_start_) {
        if (auto ok = before_start_(name); !ok) return Fail(ok.error());
      }
      return Thread::Start(name, kChildThreadStack, [w, work = std::move(work)](std::stop_token) {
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
