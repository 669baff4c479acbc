// Watching processes from outside for the benchmark scene: a process's footprint as /proc shows
// it, and the moments at which programs are executed (fanotify), so that the service and its
// bare counterparts are measured the same way. Linux only; fanotify needs CAP_SYS_ADMIN.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error/error.h"

namespace vizuzado::bench {

using Clock = std::chrono::steady_clock;

// One reading of a process (all its threads) from /proc.
struct ProcSample {
  Clock::time_point at;
  long vm_size_kb = 0;  // virtual: the address space the process holds
  long vm_rss_kb = 0;
  long vm_hwm_kb = 0;  // the highest VmRSS the process has had
  long rss_anon_kb = 0;
  long rss_file_kb = 0;  // pages of mapped files: the program and its shared libraries
  // From smaps_rollup: the pages no other process maps (clean or dirty), and the process's
  // share of all its pages (each shared page divided among the processes that map it).
  long private_kb = 0;
  long pss_kb = 0;
  long threads = 0;
  long cpu_ticks = 0;        // utime + stime of the process, in clock ticks
  long ctx_voluntary = 0;    // summed over its live threads
  long ctx_involuntary = 0;  // summed over its live threads
};

Result<ProcSample> SampleProcess(pid_t pid);

// The parent pid of `pid`, or -1 when it cannot be read.
pid_t ParentOf(pid_t pid);

// The processes whose command name is `name`, but for those whose parent has that name too (a
// child between its fork and its exec).
std::vector<pid_t> ProcessesNamed(std::string_view name);

// True when something listens on TCP port `port` over IPv4 in this network namespace.
bool Listening(int port);

// Reports every execution (or, with `open`, every opening) of one file, with the process and
// the moment the watcher saw it.
class ExecWatch {
 public:
  struct Exec {
    pid_t pid;
    Clock::time_point at;
  };

  static Result<std::unique_ptr<ExecWatch>> Start(const std::string& file, bool open = false);
  ~ExecWatch();
  ExecWatch(const ExecWatch&) = delete;
  ExecWatch& operator=(const ExecWatch&) = delete;

  // The first event not yet taken for which `match` holds (others are dropped); none after
  // `timeout`.
  std::optional<Exec> Next(const std::function<bool(const Exec&)>& match,
                           std::chrono::milliseconds timeout);

 private:
  ExecWatch(int fd, int wake_fd);
  void Read(std::stop_token stop);

  const int fd_;
  const int wake_fd_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<Exec> events_;
  std::jthread reader_;
};

}  // namespace vizuzado::bench
