#include "support/mosquitto/broker.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

MosquittoBroker::MosquittoBroker(BrokerSettings settings) : settings_(std::move(settings)) {}

MosquittoBroker::~MosquittoBroker() { Kill(); }

std::string MosquittoBroker::uri() const { return fmt::format("tcp://127.0.0.1:{}", port_); }

std::string MosquittoBroker::Log() const { return ReadFile(dir_.Path("mosquitto.log")); }

Status MosquittoBroker::Start() {
  if (running()) return {};
  if (port_ != 0) return StartOnce();
  Status last;
  for (int i = 0; i < kPortAttempts; ++i) {
    port_ = FreePort();
    last = StartOnce();
    if (last) return {};
  }
  return last;
}

Status MosquittoBroker::StartOnce() {
  const std::string conf = dir_.Path("mosquitto.conf");
  WriteFile(conf, fmt::format("listener {} 127.0.0.1\n"
                              "allow_anonymous true\n"
                              "set_tcp_nodelay true\n"
                              "persistence false\n"
                              "log_dest stderr\n"
                              "log_type all\n",
                              port_));
  const std::string log_path = dir_.Path("mosquitto.log");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The broker must not hold copies of the test's own sockets.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> args = {settings_.program, "-c", conf};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, settings_.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Errorf("cannot start {}: {}", settings_.program, std::strerror(rc)));
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + settings_.start_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Reaped(pid_)) {
      pid_ = -1;
      return Fail(Errorf("mosquitto exited at start on port {}: {}", port_, Log()));
    }
    if (WaitForPort(port_, 20ms)) return {};
  }
  Kill();
  return Fail(Errorf("mosquitto did not accept connections on port {}: {}", port_, Log()));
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
  pid_ = -1;
}

void MosquittoBroker::Stop() { Signal(SIGTERM, 5s); }

void MosquittoBroker::Kill() { Signal(SIGKILL, 5s); }

Status MosquittoBroker::Restart() {
  Stop();
  return Start();
}

}  // namespace vizuzado::testing
