/*
 * Measures other processes from outside, through the text files of /proc and through fanotify
 * events. The /proc functions keep no state: they read the files afresh and pick values by key or
 * position, so the figures of one sample come from slightly different moments. ExecWatch has a
 * reader thread that stamps events and queues them in events_ under mu_, and Next takes them from
 * the front. An eventfd wakes that thread when the watch is destroyed.
 */
#include "scene/observe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vizuzado::bench {
namespace {

// A file that cannot be read gives an empty string, which is how callers notice a process that has
// gone.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after "Key:" in a /proc status text, or 0.
long StatusField(const std::string& status, const std::string& key) {
  // The newline ties the key to the start of a line; without it "voluntary_ctxt_switches" would
  // also match inside "nonvoluntary_ctxt_switches". Callers put a newline before the text so that
  // its first line can match too.
  size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  // The 2 covers the newline and the colon. strtol skips blanks and stops at the unit, so "VmRSS:
  // 1234 kB" gives 1234.
  return std::strtol(status.c_str() + at + key.size() + 2, nullptr, 10);
}

// The fields of /proc/<pid>/stat after the command name (field 3 onwards).
std::vector<std::string> StatFields(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // A command name may itself hold spaces and parentheses, so the last ")" marks its end: "7 (a)
  // b) S 1" gives "S" and "1".
  size_t paren = stat.rfind(')');
  std::vector<std::string> fields;
  if (paren == std::string::npos) return fields;
  std::istringstream in(stat.substr(paren + 2));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

Result<ProcSample> SampleProcess(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  ProcSample s;
  s.at = Clock::now();
  const std::string status = "\n" + Slurp(base + "/status");
  // A size of 1 is just the newline added above.
  if (status.size() < 2) return Fail(Errorf("bench: cannot read {}/status", base));
  s.vm_size_kb = StatusField(status, "VmSize");
  s.vm_rss_kb = StatusField(status, "VmRSS");
  s.vm_hwm_kb = StatusField(status, "VmHWM");
  s.rss_anon_kb = StatusField(status, "RssAnon");
  s.rss_file_kb = StatusField(status, "RssFile");
  // If this file cannot be read, private_kb and pss_kb become 0 and the sample still succeeds.
  const std::string rollup = "\n" + Slurp(base + "/smaps_rollup");
  s.private_kb = StatusField(rollup, "Private_Clean") + StatusField(rollup, "Private_Dirty");
  s.pss_kb = StatusField(rollup, "Pss");
  s.threads = StatusField(status, "Threads");
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
  const auto fields = StatFields(pid);
  if (fields.size() < 13) return Fail(Errorf("bench: cannot read {}/stat", base));
  // fields[0] is field 3 of the line, so field 14 is at index 11.
  s.cpu_ticks = std::stol(fields[11]) + std::stol(fields[12]);
  std::error_code ec;
  // The process's own status file counts the switches of its main thread alone, so the threads'
  // files are summed. A thread that ends before its file is read adds 0.
  for (const auto& task : std::filesystem::directory_iterator(base + "/task", ec)) {
    const std::string t = "\n" + Slurp(task.path().string() + "/status");
    s.ctx_voluntary += StatusField(t, "voluntary_ctxt_switches");
    s.ctx_involuntary += StatusField(t, "nonvoluntary_ctxt_switches");
  }
  return s;
}

pid_t ParentOf(pid_t pid) {
  const auto fields = StatFields(pid);
  return fields.size() > 1 ? static_cast<pid_t>(std::stol(fields[1])) : -1;
}

// The kernel cuts command names to 15 bytes, so a longer name finds nothing.
std::vector<pid_t> ProcessesNamed(std::string_view name) {
  const auto named = [&](const std::string& pid) {
    std::string comm = Slurp("/proc/" + pid + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm == name;
  };
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // If the parent cannot be read, ParentOf gives -1, whose comm reads as empty, and the process
    // is kept.
    if (named(pid) && !named(std::to_string(ParentOf(std::stoi(pid))))) {
      found.push_back(std::stoi(pid));
    }
  }
  return found;
}

bool Listening(int port) {
  // Lines of "sl local_address rem_address st ...", addresses as hex "IP:PORT"; 0A is LISTEN.
  std::istringstream table(Slurp("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || state != "0A") continue;
    // The port is hexadecimal: "0100007F:0BBB" is port 3003.
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) return true;
  }
  return false;
}

Result<std::unique_ptr<ExecWatch>> ExecWatch::Start(const std::string& file, bool open) {
  int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("bench: fanotify_init: {}", std::strerror(errno)));
  // The mark is set before the reader thread exists. Events from then on wait in the kernel's
  // queue, so a program started right after Start returns is not missed.
  if (fanotify_mark(fd, FAN_MARK_ADD, open ? FAN_OPEN : FAN_OPEN_EXEC, AT_FDCWD, file.c_str()) !=
      0) {
    int err = errno;
    close(fd);
    return Fail(Errorf("bench: fanotify_mark {}: {}", file, std::strerror(err)));
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(fd);
    return Fail(Errorf("bench: eventfd: {}", std::strerror(errno)));
  }
  return std::unique_ptr<ExecWatch>(new ExecWatch(fd, wake));
}

// The thread starts during construction and uses the mutex, the queue and the condition variable
// at once, so reader_ must stay the last member declared.
ExecWatch::ExecWatch(int fd, int wake_fd)
    : fd_(fd), wake_fd_(wake_fd), reader_([this](std::stop_token stop) { Read(stop); }) {}

// The stop request precedes the write, so the woken reader finds it set. The join precedes the
// closes, so the reader cannot poll a descriptor that is closed or already reused.
ExecWatch::~ExecWatch() {
  reader_.request_stop();
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  reader_.join();
  close(fd_);
  close(wake_fd_);
}

void ExecWatch::Read(std::stop_token stop) {
  alignas(fanotify_event_metadata) char buf[4096];
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Waits without a limit, so the eventfd is what ends an idle watch.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = read(fd_, buf, sizeof buf);
    // Taken before the lock, so that waiting for Next to release mu_ does not delay the stamp.
    // Events from one read share it.
    const auto now = Clock::now();
    if (n <= 0) continue;
    std::lock_guard lock(mu_);
    auto* meta = reinterpret_cast<fanotify_event_metadata*>(buf);
    for (; FAN_EVENT_OK(meta, n); meta = FAN_EVENT_NEXT(meta, n)) {
      // An event brings its own open descriptor for the file, which would leak if left open.
      if (meta->fd >= 0) close(meta->fd);
      // Executions outside this process's pid namespace come with pid 0.
      if (meta->pid > 0) events_.push_back(Exec{.pid = meta->pid, .at = now});
    }
    arrived_.notify_all();
  }
}

// Dropped events are gone for later calls too, so wait for processes in the order their events
// arrive. match runs with mu_ held and must not call Next on the same watch.
std::optional<ExecWatch::Exec> ExecWatch::Next(const std::function<bool(const Exec&)>& match,
                                               std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  while (true) {
    while (!events_.empty()) {
      Exec e = events_.front();
      events_.pop_front();
      if (match(e)) return e;
    }
    // An event queued just as the time runs out is still offered to match.
    if (arrived_.wait_until(lock, until) == std::cv_status::timeout && events_.empty()) {
      return std::nullopt;
    }
  }
}

}  // namespace vizuzado::bench
