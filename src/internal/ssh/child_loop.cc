/*
 * Watches the output pipes and the exits of child processes on one thread, through one epoll set.
 * Add queues a watch under the lock and wakes the thread through an eventfd; the thread then
 * registers it and from there on handles the entry alone, calling the exit and end-of-output
 * callbacks without the lock. An entry goes once its output has ended and its child, if it has
 * one, is reaped. Destruction wakes and joins the thread, which first abandons what is left, so
 * the loop must not be destroyed from one of its own callbacks.
 */
#include "internal/ssh/child_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/log/log.h"
#include "base/os/errno_error.h"
#include "base/os/io.h"

namespace vizuzado::ssh {
namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Kernels without pidfds give nothing to wait on: children are then looked at this often.
constexpr int kExitCheckMs = 50;

}  // namespace

// What an epoll event names: the exit of an entry's child, or one of its readers.
struct ChildLoop::Target {
  Entry* entry = nullptr;
  std::optional<size_t> reader;  // none: the child's pidfd
};

// Epoll holds pointers into an entry, so entries live behind unique_ptr and stay put when the list
// grows. `watch` must be declared before `output`, which is built from it.
struct ChildLoop::Entry {
  explicit Entry(ChildWatch w)
      : watch(std::move(w)), output(watch.src, watch.readers.size(), watch.on_line) {}

  ChildWatch watch;
  OutputLog output;
  std::vector<Target> targets;  // reserved whole before registration: epoll holds pointers
  size_t open_readers = 0;
  bool output_ended = false;
  bool reaped = false;
  bool polled = false;  // its child has no pidfd: looked at every kExitCheckMs
};

// A constructor cannot return an error, so a failed step is kept in `setup_` and returned by each
// later Start.
ChildLoop::ChildLoop(BeforeThreadStart before_start)
    : before_start_(std::move(before_start)), buffer_(kReadChunk, '\0') {
  epoll_ = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) {
    setup_ = Fail(os::ErrnoError("epoll_create1", "", errno));
    return;
  }
  wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) {
    setup_ = Fail(os::ErrnoError("eventfd", "", errno));
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The null pointer marks the wake-up descriptor; Run tells it from the children's targets by
  // that.
  ev.data.ptr = nullptr;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
    setup_ = Fail(os::ErrnoError("epoll_ctl", "", errno));
  }
}

ChildLoop::~ChildLoop() {
  {
    // The flag is set before the wake-up is written, so the thread that wakes is sure to see it.
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  if (wake_.valid()) {
    const uint64_t one = 1;
    static_cast<void>(os::RetryOnInterrupt([&] { return write(wake_.get(), &one, sizeof one); }));
  }
  if (thread_.joinable()) thread_.join();
}

// Does nothing once the thread exists. A refusal by the hook or a failed thread start leaves
// `thread_` empty, so the next Add tries again.
Status ChildLoop::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return {};
  auto started = [&]() -> Result<os::Thread> {
    if (!setup_) return Fail(setup_.error());
    if (before_start_) {
      if (auto ok = before_start_("ssh children"); !ok) return Fail(ok.error());
    }
    return os::Thread::Start("ssh children", kChildThreadStack, [this](std::stop_token) { Run(); });
  }();
  if (!started) return Fail(Wrap(started.error(), "starting the ssh children thread"));
  thread_ = std::move(*started);
  return {};
}

// On failure the watch was not queued and none of its callbacks run. Queueing comes before the
// write, so the woken thread finds the watch.
Status ChildLoop::Add(ChildWatch watch) {
  if (auto ok = Start(); !ok) return ok;
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(watch));
  }
  const uint64_t one = 1;
  static_cast<void>(os::RetryOnInterrupt([&] { return write(wake_.get(), &one, sizeof one); }));
  return {};
}

void ChildLoop::Register(Entry& entry) {
  entry.output.Start();
  // One place per reader and one for the pidfd: two readers need three. A reallocation would leave
  // epoll with dangling pointers.
  entry.targets.reserve(entry.watch.readers.size() + 1);
  auto add = [&](int fd, std::optional<size_t> reader) {
    entry.targets.push_back({&entry, reader});
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &entry.targets.back();
    return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  for (size_t i = 0; i < entry.watch.readers.size(); ++i) {
    UniqueFd& fd = entry.watch.readers[i];
    if (!fd.valid()) continue;
    if (add(fd.get(), i)) {
      ++entry.open_readers;
      continue;
    }
    // Unwatched, the pipe could fill and stall the child: closing it makes the child's writes
    // fail instead.
    log::Error("could not watch a child's output",
               {{"src", entry.watch.src}, {"error", os::ErrnoError("epoll_ctl", "", errno)}});
    fd.Reset();
  }
  // With no pipe to watch, no event would ever end the output, and the entry would stay for good.
  if (entry.open_readers == 0) EndOutput(entry);
  const std::shared_ptr<Child>& child = entry.watch.child;
  if (child && (child->pidfd() < 0 || !add(child->pidfd(), std::nullopt))) entry.polled = true;
}

void ChildLoop::EndOutput(Entry& entry) {
  if (entry.output_ended) return;
  entry.output.Finish();
  entry.output_ended = true;
  if (entry.watch.on_output_end) entry.watch.on_output_end();
}

void ChildLoop::Reap(Entry& entry) {
  if (entry.reaped) return;
  // A pidfd stays readable after the exit, so it would wake the loop again and again while the
  // pipes are still open. A polled child has no registration to remove.
  if (entry.watch.child->pidfd() >= 0 && !entry.polled) {
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, entry.watch.child->pidfd(), nullptr);
  }
  entry.reaped = true;
  // The child has exited, so this returns at once.
  std::optional<Status> status = entry.watch.child->Wait();
  if (entry.watch.on_exit) entry.watch.on_exit(status ? std::move(*status) : Status());
}

void ChildLoop::OnReadable(Entry& entry, const Target& target) {
  if (!target.reader) {
    Reap(entry);
    return;
  }
  const size_t reader = *target.reader;
  UniqueFd& fd = entry.watch.readers[reader];
  if (!fd.valid()) return;
  // One read per event is enough: epoll reports the descriptor again while data remains, and other
  // children get their turn.
  ssize_t got = read(fd.get(), buffer_.data(), buffer_.size());
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got > 0) {
    entry.output.Feed(reader, std::string_view(buffer_.data(), static_cast<size_t>(got)));
    return;
  }
  if (got < 0) entry.output.Finish();  // a read error ends the logging
  entry.output.End(reader);
  // Removed before it is closed, as epoll keeps a registration while a duplicate of the descriptor
  // is open elsewhere.
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd.get(), nullptr);
  fd.Reset();
  if (--entry.open_readers == 0) EndOutput(entry);
}

// Both halves are needed: a child can exit while another process holds its pipe open, or close its
// output and run on.
bool ChildLoop::Done(const Entry& entry) const {
  return entry.output_ended && (entry.reaped || !entry.watch.child);
}

void ChildLoop::Run() {
  std::vector<epoll_event> events(16);
  size_t polled = 0;  // entries whose children have no pidfd
  while (true) {
    const int timeout = polled > 0 ? kExitCheckMs : -1;
    const int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      log::Error("waiting for the SSH children",
                 {{"error", os::ErrnoError("epoll_wait", "", errno)}});
      break;
    }
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      auto* target = static_cast<Target*>(events[i].data.ptr);
      if (target == nullptr) {
        woken = true;
        continue;
      }
      OnReadable(*target->entry, *target);
    }
    if (woken) {
      uint64_t count;
      // One read resets the counter however many Adds have written to it, and the swap below takes
      // all their watches together.
      static_cast<void>(read(wake_.get(), &count, sizeof count));
      std::vector<ChildWatch> added;
      bool ending;
      {
        std::lock_guard lock(mu_);
        added.swap(pending_);
        ending = ending_;
      }
      // Registered also when the loop is ending, so that they are abandoned like the others.
      for (auto& watch : added) {
        entries_.push_back(std::make_unique<Entry>(std::move(watch)));
        Register(*entries_.back());
      }
      if (ending) break;
    }
    polled = 0;
    // Entries are erased here, after the whole batch of events, because a later event in the batch
    // may point into the same entry.
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& entry = **it;
      if (entry.polled && !entry.reaped) {
        if (entry.watch.child->Exited()) {
          Reap(entry);
        } else {
          ++polled;
        }
      }
      if (Done(entry)) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The owner is going: nothing watches these children any more.
  for (auto& entry : entries_) {
    // Ending the output comes first. A child already reaped has had its on_exit, so it gets no
    // on_abandoned as well.
    EndOutput(*entry);
    if (entry->watch.child && !entry->reaped && entry->watch.on_abandoned) {
      entry->watch.on_abandoned();
    }
  }
  entries_.clear();
}

}  // namespace vizuzado::ssh
