#include "base/os/thread.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/os/errno_error.h"

namespace vizuzado::os {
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

}  // namespace vizuzado::os
