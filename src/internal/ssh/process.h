// Child processes for the SSH side: launched from an argument list with posix_spawn (never a
// shell), the null device as standard input, every other descriptor of the service closed in the
// child, and reaping coordinated with killing so that a reused pid is never signalled. The
// program is looked up on PATH before the launch, so that a missing or unexecutable program is
// reported the same way everywhere (qemu-user, whose emulated vfork loses posix_spawn's own exec
// error, included).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/os/unique_fd.h"

namespace vizuzado::ssh {

using os::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec pipe whose ends are never 0, 1 or 2.
Result<Pipe> MakePipe();

// The two pipes a child's standard error and output go to, read by the SSH side's reader.
struct OutputPipes {
  Pipe err;
  Pipe out;
};

// Both pipes; a failure is logged as "could not get <who> stderr pipe" (or stdout) and returned.
Result<OutputPipes> MakeOutputPipes(std::string_view who);

// A program and its arguments. A program without a slash is looked up through PATH.
struct Command {
  std::string program;
  std::vector<std::string> args;

  // The program followed by the arguments, separated by single spaces (for logs only).
  std::string String() const;
};

// A launched child. Kill, Wait and pid are safe to call from any thread; only one thread may
// Wait. Destroying a Child never waits or signals, so it never blocks its owner: a child still
// running is left running (the service does not stop its daemon or tunnels when it ends).
class Child {
 public:
  // Launches `cmd` with the service's environment, /dev/null as standard input, the given
  // descriptors (or /dev/null for -1) as standard output and error, no other descriptor, default
  // signal dispositions and no blocked signal. Fails with "fork/exec <program>: <reason>" when
  // the program cannot be executed (missing, not executable).
  static Result<std::shared_ptr<Child>> Start(const Command& cmd, int stdout_fd = -1,
                                              int stderr_fd = -1);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Readable once the child has exited; -1 where the kernel has no pidfd_open.
  int pidfd() const { return pidfd_; }

  // Whether the child has exited, without waiting and without reaping it.
  bool Exited();

  // Sends SIGKILL. Fails with "process already finished" once the child has been reaped.
  Status Kill();

  // Waits for the exit and reaps the child: success for exit status 0, else "exit status N" or
  // "signal: killed". Returns nullopt, leaving the child unreaped, when `cancel_fd` becomes
  // readable first (-1: no cancellation).
  std::optional<Status> Wait(int cancel_fd = -1);

 private:
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  // Blocks until the child has exited (without reaping it); false when cancelled.
  bool AwaitExit(int cancel_fd);

  const pid_t pid_;
  const int pidfd_;  // -1 where the kernel has no pidfd_open
  std::mutex mu_;    // guards reaped_: Kill never signals after the reaping waitid
  bool reaped_ = false;
};

// Runs `cmd` to its end with its output discarded; the error of a failed launch or a non-zero
// exit.
Status Run(const Command& cmd);

}  // namespace vizuzado::ssh
