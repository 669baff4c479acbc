#include "framework/root/signal_watcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/log/log.h"
#include "base/os/errno_error.h"

namespace vizuzado::root {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

SignalWatcher::SignalWatcher(std::string failure, std::function<void(int)> on_signal)
    : failure_(std::move(failure)), on_signal_(std::move(on_signal)) {
  const sigset_t set = TerminationSignals();
  signals_ = os::UniqueFd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  stop_ = os::UniqueFd(eventfd(0, EFD_CLOEXEC));
  if (!signals_.valid() || !stop_.valid()) {
    log::Error(failure_, {{"error", os::Errno(errno)}});
    return;
  }
  thread_ = std::jthread([this] { watch(); });
  started_ = true;
}

SignalWatcher::~SignalWatcher() { Stop(); }

void SignalWatcher::Stop() {
  std::lock_guard lock(stop_mu_);
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!write(stop_.get(), &one, sizeof(one));
  thread_.join();
}

void SignalWatcher::watch() {
  while (true) {
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::Error(failure_, {{"error", os::Errno(errno)}});
      return;
    }
    // The stop wins over a signal that is there at the same moment: that one is left pending.
    if (fds[0].revents != 0) return;
    if ((fds[1].revents & POLLIN) == 0) continue;
    signalfd_siginfo info;
    if (read(signals_.get(), &info, sizeof(info)) != sizeof(info)) continue;
    on_signal_(static_cast<int>(info.ssi_signo));
  }
}

namespace {

std::mutex startup_mu;
StartupSignalWatcher* startup_watcher = nullptr;  // guarded by startup_mu

// What the signal's default action does: the process is killed by it. Runs on the watcher
// thread, where the signal is blocked like everywhere else: raised while blocked it waits for
// this thread alone, and arrives the moment this thread unblocks it.
[[noreturn]] void EndBySignal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  _exit(128 + sig);  // not reached
}

bool Ignored(int sig) {
  struct sigaction current {};
  return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

StartupSignalWatcher::StartupSignalWatcher()
    : watcher_("application: cannot watch termination signals during the start", [](int sig) {
        if (!Ignored(sig)) EndBySignal(sig);
      }) {
  if (!watcher_.started()) return;
  std::lock_guard lock(startup_mu);
  startup_watcher = this;
}

StartupSignalWatcher::~StartupSignalWatcher() { Stop(); }

void StartupSignalWatcher::Stop() {
  std::lock_guard lock(startup_mu);
  if (startup_watcher == this) startup_watcher = nullptr;
  watcher_.Stop();
}

void StartupSignalWatcher::StopCurrent() {
  std::lock_guard lock(startup_mu);
  if (startup_watcher == nullptr) return;
  startup_watcher->watcher_.Stop();
  startup_watcher = nullptr;
}

bool StartupSignalWatcher::Watching() {
  std::lock_guard lock(startup_mu);
  return startup_watcher != nullptr;
}

}  // namespace vizuzado::root
