#include "internal/ssh/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace vizuzado::ssh {
namespace {

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// A descriptor at 3 or above, so that the child's standard streams can be set up in any order.
Result<UniqueFd> AboveStdio(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(SysError("fcntl", "pipe", errno));
  return UniqueFd(moved);
}

Error ExitError(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return Errorf("exit status {}", info.si_status);
  const char* descr = sigdescr_np(info.si_status);
  std::string name = descr != nullptr ? descr : fmt::format("signal {}", info.si_status);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return Errorf("signal: {}", name);
}

// Retries a call that fails with EINTR.
template <typename F>
int Retry(F call) {
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Owns the posix_spawn attribute and file-action objects for one launch.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int Prepare(int stdout_fd, int stderr_fd) {
    int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = Output(1, stdout_fd);
    if (rc == 0) rc = Output(2, stderr_fd);
    // Descriptors are opened close-on-exec throughout the service; closing everything above
    // the standard streams also covers any that a library opened without the flag.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc != 0) return rc;

    // Blocked signals and ignored dispositions survive exec: the service blocks SIGINT/SIGTERM
    // for its signal thread and ignores SIGPIPE, none of which its children should inherit.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
      sigaddset(&defaults, sig);
    }
    rc = posix_spawnattr_setsigmask(&attr_, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  int Output(int target, int fd) {
    if (fd < 0) return posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0);
    return posix_spawn_file_actions_adddup2(&actions_, fd, target);
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  if (path.empty()) return Errorf("{}: {}", op, ErrnoText(err));
  return Errorf("{} {}: {}", op, path, ErrnoText(err));
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
  auto read = AboveStdio(fds[0]);
  auto write = AboveStdio(fds[1]);
  if (!read) return Fail(read.error());
  if (!write) return Fail(write.error());
  return Pipe{std::move(*read), std::move(*write)};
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

  SpawnSetup setup;
  if (int rc = setup.Prepare(stdout_fd, stderr_fd); rc != 0) {
    return Fail(SysError("fork/exec", cmd.program, rc));
  }
  pid_t pid = -1;
  // posix_spawnp reports a failed exec (missing program, no permission) as its result.
  int rc = posix_spawnp(&pid, cmd.program.c_str(), setup.actions(), setup.attr(), argv.data(),
                        environ);
  if (rc != 0) return Fail(SysError("fork/exec", cmd.program, rc));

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
  if (kill(pid_, SIGKILL) != 0) return Fail(Error(ErrnoText(errno)));
  return {};
}

bool Child::AwaitExit(int cancel_fd) {
  if (pidfd_ >= 0) {
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    while (true) {
      int n = Retry([&] { return poll(fds, cancel_fd >= 0 ? 2 : 1, -1); });
      if (n < 0) return false;
      if (fds[0].revents != 0) return true;
      if (fds[1].revents != 0) return false;
    }
  }
  // Kernels without pidfds: look for the exit without reaping, between short cancellable naps.
  while (true) {
    siginfo_t info{};
    int rc = Retry([&] { return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT); });
    if (rc < 0 || info.si_pid == pid_) return true;
    pollfd cancel = {cancel_fd, POLLIN, 0};
    if (Retry([&] { return poll(&cancel, cancel_fd >= 0 ? 1 : 0, 50); }) > 0) return false;
  }
}

std::optional<Status> Child::Wait(int cancel_fd) {
  if (!AwaitExit(cancel_fd)) return std::nullopt;
  std::lock_guard lock(mu_);
  if (reaped_) return Status(Fail(Error("wait: process already reaped")));
  siginfo_t info{};
  int rc = Retry([&] { return waitid(P_PID, pid_, &info, WEXITED); });
  reaped_ = true;
  if (rc != 0) return Status(Fail(SysError("wait", std::to_string(pid_), errno)));
  if (info.si_code == CLD_EXITED && info.si_status == 0) return Status();
  return Status(Fail(ExitError(info)));
}

Status Run(const Command& cmd) {
  auto child = Child::Start(cmd);
  if (!child) return Fail(child.error());
  return *(*child)->Wait();
}

}  // namespace vizuzado::ssh
