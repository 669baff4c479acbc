// A child program for tests: started from an argument list with /dev/null as input, its
// standard output and error merged and captured (kept in memory, and optionally appended to a
// file and handed line by line to a callback), stopped with SIGTERM then SIGKILL. The object is
// the only one to reap its child, so a reused pid is never signalled. Safe to share between
// threads; the line callback runs on the reader thread.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error/error.h"

namespace vizuzado::testing {

// posix_spawn (posix_spawnp for a bare name) of `argv` with `env` ("NAME=value") added to this
// process's environment, an empty signal mask and default signal dispositions. Returns 0 or the
// error number.
int SpawnProgram(pid_t* pid, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, const posix_spawn_file_actions_t* actions);

// The argument list of any process, read from /proc; empty once it has gone.
std::vector<std::string> CommandLine(pid_t pid);

// The argument list of a process started a moment ago. A parent learns the pid (posix_spawn
// returns) while the child is still inside its exec, when the kernel shows no arguments at all:
// read until there are some, for `timeout` at most (empty if there never were).
std::vector<std::string> StartedCommandLine(
    pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(5));

struct ProcessOptions {
  std::vector<std::string> argv{};  // argv[0]: a path, or a name looked up on PATH
  std::vector<std::string> env{};   // "NAME=value" entries added to (or replacing in) ours
  std::string workdir{};            // empty: ours
  std::string output_file{};        // when set, output is appended here too
  std::function<void(std::string_view line)> on_line{};
};

class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(ProcessOptions options);
  // Stops the child if it still runs.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status once the child has ended within `timeout` (128 + signal when killed).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL when it has not ended after `grace`; returns the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  bool Running();
  // Sends `sig` unless the child has already been reaped.
  void Signal(int sig);

  // Everything the child printed so far.
  std::string Output() const;
  // True once the output contains `text`, false after `timeout`.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  Process(pid_t pid, int out_fd, ProcessOptions options);
  void Read(std::stop_token stop);
  bool Reap(bool block);

  const pid_t pid_;
  const int read_fd_;
  const ProcessOptions options_;
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changed_;
  std::string output_;
  bool eof_ = false;
  std::optional<int> status_;
  std::jthread reader_;
};

}  // namespace vizuzado::testing
