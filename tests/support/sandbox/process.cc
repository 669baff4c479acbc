/*
 * Starts programs with posix_spawn and follows them until they end. Process::Start hands the
 * child's pid and the read end of its output pipe to a Process, whose reader thread copies output
 * to memory, an optional file and a line callback. The mutex mu_ guards the output, the
 * end-of-file flag and the exit status, and changed_ wakes those waiting for output or its end.
 * Reap is the one place that collects the child, and Wait, Stop and Running all go through it.
 */
#include "support/sandbox/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>

#include "base/os/io.h"
#include "support/common/net.h"

extern char** environ;

namespace vizuzado::testing {
namespace {

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  auto add = [&vars](std::string_view entry) {
    size_t eq = entry.find('=');
    // Keyed by the name before the first "=", so a later entry replaces an earlier one: "A=1" from
    // the environment and "A=2" from `extra` leave only "A=2".
    vars[std::string(entry.substr(0, eq))] = std::string(entry);
  };
  for (char** e = environ; *e != nullptr; ++e) add(*e);
  for (const auto& e : extra) add(e);
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) out.push_back(std::move(entry));
  return out;
}

// The pointers lead into `texts`, which must stay alive and unchanged while they are used. The
// closing null is what exec expects.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> CommandLine(pid_t pid) {
  // A process that ends meanwhile fails the open or the read (ESRCH): no arguments.
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  auto fd = os::OpenForReading(path);
  if (!fd) return {};
  auto read = os::ReadAll(fd->get(), path);
  if (!read) return {};
  const std::string& raw = *read;
  std::vector<std::string> argv;
  for (size_t begin = 0; begin < raw.size();) {
    // Arguments end in NUL: "ls\0-l\0" gives "ls" from 0 to 2 and "-l" from 3 to 5. The min covers
    // a last argument without its NUL, and empty arguments are kept.
    const size_t end = std::min(raw.find('\0', begin), raw.size());
    argv.push_back(raw.substr(begin, end - begin));
    begin = end + 1;
  }
  return argv;
}

std::vector<std::string> StartedCommandLine(pid_t pid, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv;
  (void)Eventually(
      [&] {
        argv = CommandLine(pid);
        return !argv.empty();
      },
      timeout);
  return argv;
}

int SpawnProgram(pid_t* pid, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, const posix_spawn_file_actions_t* actions) {
  // Errors are returned as errno values, as posix_spawn does, and not left in errno.
  if (argv.empty()) return EINVAL;
  // A fresh signal mask and default dispositions: the caller may block or ignore signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the mask and dispositions set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn takes non-const pointers, so it gets copies, which live until the call has
  // returned.
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = MergedEnvironment(env);
  auto argp = Pointers(args);
  auto envp = Pointers(vars);
  // A bare name is looked up in PATH; a name with a slash is used as a path, and a relative one is
  // resolved after any directory change in `actions`.
  int rc = args[0].find('/') == std::string::npos
               ? posix_spawnp(pid, args[0].c_str(), actions, &attr, argp.data(), envp.data())
               : posix_spawn(pid, args[0].c_str(), actions, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  return rc;
}

Result<std::unique_ptr<Process>> Process::Start(ProcessOptions options) {
  if (options.argv.empty()) return Fail(Error("process: empty argument list"));
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends from leaking into programs started meanwhile. The dup2 copies
  // at 1 and 2 do not carry the flag, so the child keeps those.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(Errorf("process: pipe: {}", strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  if (!options.workdir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workdir.c_str());
  }
  pid_t pid = -1;
  int rc = SpawnProgram(&pid, options.argv, options.env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // Closed on success and failure alike; with this write end open the reader would never see end
  // of file.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return Fail(Errorf("process: cannot start {}: {}", options.argv[0], strerror(rc)));
  }
  return std::unique_ptr<Process>(new Process(pid, pipe_fds[0], std::move(options)));
}

Process::Process(pid_t pid, int out_fd, ProcessOptions options)
    : pid_(pid), read_fd_(out_fd), options_(std::move(options)) {
  reader_ = std::jthread([this](std::stop_token stop) {
    Read(stop);
    // The reader thread closes the descriptor itself, so it cannot vanish during a poll or read.
    close(read_fd_);
  });
}

Process::~Process() {
  // The child ends first, so the reader can still take in its last output. The stop request is for
  // a pipe that a grandchild holds open, where no end of file comes.
  Stop();
  reader_.request_stop();
}

void Process::Read(std::stop_token stop) {
  int file_fd = -1;
  if (!options_.output_file.empty()) {
    file_fd = open(options_.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  std::string partial;
  char buf[4096];
  while (!stop.stop_requested()) {
    pollfd pfd{read_fd_, POLLIN, 0};
    // The 100 ms limit lets the loop notice a stop request on a silent pipe. A hang-up also wakes
    // poll, and the read then returns 0.
    int n = poll(&pfd, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = read(read_fd_, buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (file_fd >= 0 && write(file_fd, buf, static_cast<size_t>(got)) < 0) {
      // The in-memory copy is still complete; a test that needs the file will notice.
    }
    {
      std::lock_guard lock(mu_);
      output_.append(buf, static_cast<size_t>(got));
    }
    changed_.notify_all();
    // Callbacks run on the reader thread without mu_ held, so one may call Output().
    if (options_.on_line) {
      partial.append(buf, static_cast<size_t>(got));
      // Reads can split lines: "ab\ncd" reports "ab" and keeps "cd", and a following "e\n" reports
      // "cde". The view passed on is valid only during the call, as the erase follows.
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        options_.on_line(std::string_view(partial).substr(0, nl));
        partial.erase(0, nl + 1);
      }
    }
  }
  if (options_.on_line && !partial.empty()) options_.on_line(partial);
  if (file_fd >= 0) close(file_fd);
  {
    std::lock_guard lock(mu_);
    // Set after the last callback, so a waiter that sees it knows that every line has been
    // delivered.
    eof_ = true;
  }
  changed_.notify_all();
}

bool Process::Reap(bool block) {
  std::lock_guard lock(mu_);
  // waitpid can collect a child only once, so the first result is kept for all later calls.
  if (status_) return true;
  int status = 0;
  pid_t got;
  do {
    // With `block` the lock is held until the child ends, which also holds up the reader; Stop
    // therefore does this only after SIGKILL.
    got = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return false;
  // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
  status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return true;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Checked before the deadline, so a timeout of zero still notices a child that has ended.
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the reader take in the last output (a grandchild may keep the pipe open; don't wait
  // long for it).
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, std::chrono::milliseconds(500), [this] { return eof_; });
  return status_;
}

int Process::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    if (status_) return *status_;
  }
  Signal(SIGTERM);
  if (auto status = Wait(grace)) return *status;
  Signal(SIGKILL);
  Reap(true);
  // The status is already stored, so this cannot be empty; the call gives the reader its short
  // time to finish.
  return *Wait(std::chrono::milliseconds(0));
}

void Process::Signal(int sig) {
  // Reaping happens only under the lock, so an unreaped pid is still this child's.
  std::lock_guard lock(mu_);
  if (!status_) kill(pid_, sig);
}

// Has a side effect: a child found to have ended is reaped and its status stored.
bool Process::Running() { return !Reap(false); }

std::string Process::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

bool Process::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Searches everything since the start, so text that came before the call counts. The end of the
  // child does not cut the wait short.
  return changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
}

}  // namespace vizuzado::testing
