/*
 * Runs a broker as a child process: Start writes the configuration, forks and execs the program,
 * and polls until the port accepts connections or the child is gone. Stop and Kill both go through
 * Signal, which reaps the child and sets pid_ back to -1, the mark for not running. The port and
 * the run count outlive the child, so a restart keeps the uri and gets a new log file.
 */
#include "support/mosquitto/broker.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "support/common/net.h"

extern char** environ;

namespace vizuzado::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kPortAttempts = 3;

// Reaps `pid` if it has exited; true then.
bool Reaped(pid_t pid) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  // ECHILD means there is no such child left to wait for, so it counts as gone; otherwise Signal
  // would wait out its grace period.
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

MosquittoBroker::MosquittoBroker(BrokerSettings settings) : settings_(std::move(settings)) {}

MosquittoBroker::~MosquittoBroker() { Kill(); }

std::string MosquittoBroker::uri() const { return fmt::format("tcp://127.0.0.1:{}", port_); }

std::string MosquittoBroker::LogPath(int run) const {
  return dir_.Path(fmt::format("mosquitto-{}.log", run));
}

std::string MosquittoBroker::Log() const {
  std::string log;
  for (int run = 1; run <= runs_; ++run) log += ReadFile(LogPath(run));
  return log;
}

std::string MosquittoBroker::RunLog() const { return runs_ > 0 ? ReadFile(LogPath(runs_)) : ""; }

Status MosquittoBroker::Start() {
  if (running()) return {};
  if (port_ != 0) return StartOnce();
  Status last;
  // The port may be taken between FreePort and the broker's bind. With the default timeout three
  // failed tries can take about 30 s.
  for (int i = 0; i < kPortAttempts; ++i) {
    port_ = FreePort();
    last = StartOnce();
    if (last) return {};
  }
  return last;
}

Status MosquittoBroker::StartOnce() {
  const std::string conf = dir_.Path("mosquitto.conf");
  // Run as root a broker would switch to its own user, and a change of user cancels the
  // signal that kills it with the test.
  WriteFile(conf, fmt::format("listener {} 127.0.0.1\n"
                              "allow_anonymous true\n"
                              "set_tcp_nodelay true\n"
                              "persistence false\n"
                              "log_dest stderr\n"
                              "log_type all\n"
                              "{}{}",
                              port_, geteuid() == 0 ? "user root\n" : "", settings_.extra_config));
  // Counted before the launch, so a failed start has a log of its own too and RunLog can quote it
  // in the error.
  const std::string log_path = LogPath(++runs_);

  std::vector<std::string> args = {settings_.program, "-c", conf};
  // Built before the fork, since allocating memory is not async-signal-safe. The pointers refer to
  // the strings in args, which must not change until exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    if (log_fd >= 0) close(log_fd);
    if (null_fd >= 0) close(null_fd);
    return Fail(Errorf("cannot open the broker's log or /dev/null: {}", std::strerror(errno)));
  }
  // Taken before the fork: if the parent dies before the child's prctl, no signal follows, and the
  // child notices by a different getppid.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. The broker dies with the test, even
    // when the test is killed before its destructors run.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // Copies made by dup2 lack the close-on-exec flag, so they survive exec.
    if (dup2(null_fd, 0) < 0 || dup2(log_fd, 1) < 0 || dup2(log_fd, 2) < 0) _exit(127);
    // The broker must not hold copies of the test's own sockets.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  // Saved at once, since close may overwrite errno.
  const int fork_errno = errno;
  close(log_fd);
  close(null_fd);
  if (pid < 0)
    return Fail(Errorf("cannot start {}: {}", settings_.program, std::strerror(fork_errno)));
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + settings_.start_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before the port, because another process holding it would accept the connection too.
    if (Reaped(pid_)) {
      pid_ = -1;
      return Fail(Errorf("mosquitto exited at start on port {}: {}", port_, RunLog()));
    }
    if (WaitForPort(port_, 20ms)) return {};
  }
  Kill();
  return Fail(Errorf("mosquitto did not accept connections on port {}: {}", port_, RunLog()));
}

void MosquittoBroker::Signal(int signo, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  kill(pid_, signo);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!Reaped(pid_)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // The system may reuse the number once the child is reaped, so it must not be signalled again.
  pid_ = -1;
}

void MosquittoBroker::Stop() { Signal(SIGTERM, 5s); }

void MosquittoBroker::Kill() { Signal(SIGKILL, 5s); }

Status MosquittoBroker::Restart() {
  Stop();
  return Start();
}

}  // namespace vizuzado::testing
