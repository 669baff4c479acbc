#include "internal/ssh/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/log/log.h"
#include "base/os/errno_error.h"
#include "base/os/io.h"
#include "base/os/scope_guard.h"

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

// The places execvp would try: the program itself when it names a path, else each PATH entry
// (an empty one is the working directory; no PATH means /bin:/usr/bin).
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

// Errors after which execvp tries the next PATH entry.
bool NotFound(int err) {
  return err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT;
}

// The file execvp would run for `program`, by its rules: go on past entries where there is no
// such file, remember one that may not be executed, stop at any other error; errno's reason
// when there is none.
Result<std::string> FindProgram(const std::string& program) {
  bool denied = false;
  int err = ENOENT;
  for (const std::string& path : SearchPaths(program)) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      err = errno;
      if (NotFound(err)) continue;
      break;
    }
    if (S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) return path;
    denied = true;
  }
  if (denied && NotFound(err)) err = EACCES;
  return Fail(os::ErrnoError("fork/exec", program, err));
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
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp = ChildEnvironment();
  auto file = FindProgram(cmd.program);
  if (!file) return Fail(file.error());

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

  // posix_spawn (glibc: clone with CLONE_VM|CLONE_VFORK) copies none of the service's page
  // tables, runs no atfork handlers, and reports a failed exec as its result.
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return Fail(os::ErrnoError("posix_spawn", cmd.program, rc));
  }
  os::ScopeGuard free_actions([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawnattr_t attributes;
  if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
    return Fail(os::ErrnoError("posix_spawn", cmd.program, rc));
  }
  os::ScopeGuard free_attributes([&] { posix_spawnattr_destroy(&attributes); });

  int rc = 0;
  const int sources[3] = {null_in->get(), *out, *err};
  for (int target = 0; target < 3 && rc == 0; ++target) {
    rc = posix_spawn_file_actions_adddup2(&actions, sources[target], target);
  }
  // Descriptors are opened close-on-exec throughout the service; closing everything above the
  // standard streams also covers any that a library opened without the flag.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc != 0) return Fail(os::ErrnoError("posix_spawn", cmd.program, rc));
  // The service blocks SIGINT/SIGTERM for its signal thread and ignores SIGPIPE; a child
  // inherits neither.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  rc = posix_spawn(&pid, file->c_str(), &actions, &attributes, argv.data(), envp.data());
  if (rc != 0) return Fail(os::ErrnoError("fork/exec", cmd.program, rc));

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

bool Child::Exited() {
  if (pidfd_ >= 0) {
    pollfd fd = {pidfd_, POLLIN, 0};
    return os::RetryOnInterrupt([&] { return poll(&fd, 1, 0); }) != 0;
  }
  siginfo_t info{};
  int rc =
      os::RetryOnInterrupt([&] { return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT); });
  return rc < 0 || info.si_pid == pid_;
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
