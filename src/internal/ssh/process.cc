#include "internal/ssh/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/log/log.h"
#include "base/os/errno_error.h"
#include "base/os/io.h"

extern char** environ;

namespace vizuzado::ssh {
namespace {

// A descriptor at 3 or above, so that the child's standard streams can be set up in any order.
Result<UniqueFd> AboveStdio(int fd, std::string_view what) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(os::ErrnoError("fcntl", what, errno));
  return UniqueFd(moved);
}

Error ExitError(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return Errorf("exit status {}", info.si_status);
  const char* descr = sigdescr_np(info.si_status);
  std::string name = descr != nullptr ? descr : fmt::format("signal {}", info.si_status);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return Errorf("signal: {}", name);
}

// Everything the child needs between fork and exec, prepared by the parent: after a fork in a
// threaded process the child may only make async-signal-safe calls (no allocation, no locks).
struct ExecPlan {
  std::vector<std::string> paths;  // where to look for the program, in order
  std::vector<char*> argv;
  std::vector<char*> envp;
  int stdio[3];   // descriptors to become 0, 1 and 2, all above 2
  int report_fd;  // the error pipe's write end; close-on-exec
  int max_fd;     // highest descriptor to close where close_range is missing
};

// The places posix_spawnp and execvp would try: the program itself when it names a path, else
// each PATH entry (an empty one is the working directory; no PATH means /bin:/usr/bin).
std::vector<std::string> SearchPaths(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return {program};
  const char* env = getenv("PATH");
  std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  while (true) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

// The service's environment without what the service manager meant for the service alone: a
// child (Debian's sshd does) would otherwise send its own READY to the service's manager.
std::vector<char*> ChildEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.starts_with("NOTIFY_SOCKET=") || entry.starts_with("WATCHDOG_USEC=") ||
        entry.starts_with("WATCHDOG_PID=")) {
      continue;
    }
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// Closes every descriptor from 3 up except `keep`.
void CloseAbove2Except(int keep, int max_fd) {
  bool done = (keep <= 3 || close_range(3, keep - 1, 0) == 0) && close_range(keep + 1, ~0U, 0) == 0;
  if (done) return;
  for (int fd = 3; fd <= max_fd; ++fd) {
    if (fd != keep) close(fd);
  }
}

// Errors of exec after which the next PATH entry is tried.
bool NotFound(int err) {
  return err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT;
}

// The child's side of a launch; never returns. Only async-signal-safe calls. A failure is sent
// as its errno over the report pipe; a successful exec closes the pipe instead.
[[noreturn]] void ExecChild(const ExecPlan& plan) {
  // The service blocks SIGINT/SIGTERM for its signal thread and ignores SIGPIPE; a child
  // inherits neither. Dispositions are reset while every signal is still blocked (by the
  // parent around the fork), so no handler of the service can run in the child.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  int err = 0;
  for (int target = 0; target < 3 && err == 0; ++target) {
    if (dup2(plan.stdio[target], target) < 0) err = errno;
  }
  if (err == 0) {
    // Descriptors are opened close-on-exec throughout the service; closing everything above
    // the standard streams also covers any that a library opened without the flag.
    CloseAbove2Except(plan.report_fd, plan.max_fd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // execvp's rules: go on past entries where the program is not found, remember a permission
    // failure, stop at any other error.
    bool denied = false;
    err = ENOENT;
    for (const auto& path : plan.paths) {
      execve(path.c_str(), plan.argv.data(), plan.envp.data());
      err = errno;
      if (err == EACCES) {
        denied = true;
      } else if (!NotFound(err)) {
        break;
      }
    }
    if (denied && NotFound(err)) err = EACCES;
  }
  ssize_t ignored = write(plan.report_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// Reads the child's report until end of file: 0 when the exec succeeded, else its errno.
int ReadExecReport(int fd) {
  int err = 0;
  size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof err ? err : 0;
}

// `fd` when it is above 2, else a close-on-exec copy of it above 2 (held in `copy`), so that
// setting up the child's standard streams in order never overwrites a later source.
Result<int> SourceAbove2(int fd, UniqueFd& copy) {
  if (fd > 2) return fd;
  copy = UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy.valid()) return Fail(os::ErrnoError("fcntl", std::to_string(fd), errno));
  return copy.get();
}

Result<UniqueFd> OpenNull(int flags) {
  int fd = open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Fail(os::ErrnoError("open", "/dev/null", errno));
  return AboveStdio(fd, "/dev/null");
}

}  // namespace

Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(os::ErrnoError("pipe", "", errno));
  auto read = AboveStdio(fds[0], "pipe");
  auto write = AboveStdio(fds[1], "pipe");
  if (!read) return Fail(read.error());
  if (!write) return Fail(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

Result<OutputPipes> MakeOutputPipes(std::string_view who) {
  auto err = MakePipe();
  if (!err) {
    log::Error(fmt::format("could not get {} stderr pipe", who), {{"error", err.error()}});
    return Fail(err.error());
  }
  auto out = MakePipe();
  if (!out) {
    log::Error(fmt::format("could not get {} stdout pipe", who), {{"error", out.error()}});
    return Fail(out.error());
  }
  return OutputPipes{std::move(*err), std::move(*out)};
}

std::string Command::String() const {
  std::string out = program;
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

Result<std::shared_ptr<Child>> Child::Start(const Command& cmd, int stdout_fd, int stderr_fd) {
  ExecPlan plan;
  plan.paths = SearchPaths(cmd.program);
  plan.argv.reserve(cmd.args.size() + 2);
  plan.argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  plan.envp = ChildEnvironment();

  auto null_in = OpenNull(O_RDONLY);
  if (!null_in) return Fail(null_in.error());
  UniqueFd null_out;
  if (stdout_fd < 0 || stderr_fd < 0) {
    auto opened = OpenNull(O_WRONLY);
    if (!opened) return Fail(opened.error());
    null_out = std::move(*opened);
  }
  UniqueFd out_copy, err_copy;
  auto out = SourceAbove2(stdout_fd < 0 ? null_out.get() : stdout_fd, out_copy);
  if (!out) return Fail(out.error());
  auto err = SourceAbove2(stderr_fd < 0 ? null_out.get() : stderr_fd, err_copy);
  if (!err) return Fail(err.error());
  plan.stdio[0] = null_in->get();
  plan.stdio[1] = *out;
  plan.stdio[2] = *err;

  auto report = MakePipe();
  if (!report) return Fail(report.error());
  plan.report_fd = report->write.get();
  long open_max = sysconf(_SC_OPEN_MAX);
  plan.max_fd = open_max > 0 && open_max <= 65536 ? static_cast<int>(open_max) - 1 : 65535;

  // _Fork runs no atfork handlers (a library's could take locks or wait for its threads);
  // blocking every signal across it keeps the service's handlers out of the child.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = _Fork();
  if (pid == 0) ExecChild(plan);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail(os::ErrnoError("fork/exec", cmd.program, fork_errno));

  report->write.Reset();
  if (int exec_errno = ReadExecReport(report->read.get()); exec_errno != 0) {
    // The child has exited or is about to; reap it so no zombie is left.
    siginfo_t info{};
    os::RetryOnInterrupt([&] { return waitid(P_PID, pid, &info, WEXITED); });
    return Fail(os::ErrnoError("fork/exec", cmd.program, exec_errno));
  }

  int pidfd = -1;
#ifdef SYS_pidfd_open
  // The child is ours and unreaped, so its pid cannot have been reused yet.
  pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) fcntl(pidfd, F_SETFD, FD_CLOEXEC);  // pidfds are close-on-exec already
#endif
  return std::shared_ptr<Child>(new Child(pid, pidfd));
}

Child::~Child() {
  if (pidfd_ >= 0) close(pidfd_);
}

Status Child::Kill() {
  std::lock_guard lock(mu_);
  if (reaped_) return Fail(Error("process already finished"));
  // Until the reaping waitid below (taken under the same lock) the pid stays ours, as a live
  // process or a zombie, so it cannot name another process.
  if (kill(pid_, SIGKILL) != 0) return Fail(os::Errno(errno));
  return {};
}

bool Child::AwaitExit(int cancel_fd) {
  if (pidfd_ >= 0) {
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    while (true) {
      int n = os::RetryOnInterrupt([&] { return poll(fds, cancel_fd >= 0 ? 2 : 1, -1); });
      if (n < 0) return false;
      if (fds[0].revents != 0) return true;
      if (fds[1].revents != 0) return false;
    }
  }
  // Kernels without pidfds: look for the exit without reaping, between short cancellable naps.
  while (true) {
    siginfo_t info{};
    int rc = os::RetryOnInterrupt(
        [&] { return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT); });
    if (rc < 0 || info.si_pid == pid_) return true;
    pollfd cancel = {cancel_fd, POLLIN, 0};
    if (os::RetryOnInterrupt([&] { return poll(&cancel, cancel_fd >= 0 ? 1 : 0, 50); }) > 0)
      return false;
  }
}

std::optional<Status> Child::Wait(int cancel_fd) {
  if (!AwaitExit(cancel_fd)) return std::nullopt;
  std::lock_guard lock(mu_);
  if (reaped_) return Status(Fail(Error("wait: process already reaped")));
  siginfo_t info{};
  int rc = os::RetryOnInterrupt([&] { return waitid(P_PID, pid_, &info, WEXITED); });
  reaped_ = true;
  if (rc != 0) return Status(Fail(os::ErrnoError("wait", std::to_string(pid_), errno)));
  if (info.si_code == CLD_EXITED && info.si_status == 0) return Status();
  return Status(Fail(ExitError(info)));
}

Status Run(const Command& cmd) {
  auto child = Child::Start(cmd);
  if (!child) return Fail(child.error());
  return *(*child)->Wait();
}

}  // namespace vizuzado::ssh
