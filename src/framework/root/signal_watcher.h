// Termination signals (SIGINT, SIGTERM) taken on a thread of their own. They are blocked in
// every thread (BlockTerminationSignals, first thing in main) and read from a signal descriptor,
// so no handler runs at an arbitrary point of another thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/os/unique_fd.h"

namespace vizuzado::root {

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread it starts later; call
// first thing in main, before any thread exists. Also ignores SIGPIPE.
void BlockTerminationSignals();

// Reads each SIGINT or SIGTERM that arrives while it watches and hands it to `on_signal` on the
// watcher's thread. The signals must be blocked in every thread. Stop (or destruction) ends the
// watching; a signal not read by then stays pending for whoever takes it next. Thread-safe;
// `on_signal` must not stop its own watcher.
class SignalWatcher {
 public:
  // `failure` is the log message for a watcher that cannot watch (no descriptor, a failed poll).
  SignalWatcher(std::string failure, std::function<void(int signo)> on_signal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Returns once the watcher's thread has ended. Idempotent.
  void Stop();
  // False when it could not watch at all (logged at its making).
  bool started() const { return started_; }

 private:
  void watch();

  const std::string failure_;
  const std::function<void(int)> on_signal_;
  os::UniqueFd signals_;  // signalfd, non-blocking
  os::UniqueFd stop_;     // eventfd written by Stop
  bool started_ = false;
  std::mutex stop_mu_;   // serialises Stop
  std::jthread thread_;  // last: joined before the descriptors close
};

// Until App::Run catches SIGINT and SIGTERM, they must still end the process, although they are
// blocked in every thread so that Run's catcher can take them later. This watcher blocks them
// (BlockTerminationSignals: make it first thing in main, before any thread exists) and, on the
// first one that arrives while it watches, ends the process as the signal's default action
// does: the process is killed by that signal (a signal whose disposition is "ignore" is dropped).
// Run stops it the moment it starts catching (StopCurrent); a signal that arrives after that
// stays pending for Run's catcher. One watcher exists at a time; thread-safe.
class StartupSignalWatcher {
 public:
  StartupSignalWatcher();
  // Stops watching, as Stop does.
  ~StartupSignalWatcher();
  StartupSignalWatcher(const StartupSignalWatcher&) = delete;
  StartupSignalWatcher& operator=(const StartupSignalWatcher&) = delete;

  // Stops watching without taking a pending signal; returns once the watcher thread has ended.
  // Idempotent.
  void Stop();
  // Stops the watcher that is watching now, if any.
  static void StopCurrent();
  // True while a watcher watches: from its making until it is stopped.
  static bool Watching();

 private:
  // Blocks the signals before the watcher below makes its descriptor and thread.
  struct Blocked {
    Blocked() { BlockTerminationSignals(); }
  };
  Blocked blocked_;
  SignalWatcher watcher_;
};

}  // namespace vizuzado::root
