// The standin-tunnel-service program as a demo or a whole-service test runs it: files on the
// command line, JSON lines on standard output.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/polling/poller.h"
#include "support/common/temp_dir.h"
#include "support/test_paths.h"
#include "support/tls/test_ca.h"

// POSIX leaves this variable for the program to declare; Child hands it to posix_spawn so the
// child gets the test's own environment.
extern char** environ;

namespace vizuzado::polling {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "tok-program-7c1e";

// A child process with its standard output on a pipe, read line by line with a time limit.
class Child {
 public:
  // args[0] is the path of the program to run. The vector is taken by value because argv needs
  // writable char pointers. Any failure leaves pid_ at -1, which started() reports.
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    // Close-on-exec keeps the pipe's own two descriptors out of the child; the copy that dup2 puts
    // on descriptor 1 does not carry the flag, so it survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    // These pointers point into args, so args must not change or go away before posix_spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, the child's exit shows up as end of output;
    // if it stayed open, ReadLine would wait out its whole timeout after the last line.
    close(fds[1]);
  }
  ~Child() {
    // Stop sets pid_ to -1 once it has reaped the child, so this runs only for a child still
    // unreaped. The test also keeps -1 away from kill, where it would address every process the
    // test may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (read_fd_ >= 0) close(read_fd_);
  }

  bool started() const { return pid_ > 0; }

  // The next line without its line feed; empty at end of output or after `timeout`.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // One deadline covers the whole call, so output that trickles in without a line feed cannot
    // stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Buffered text is looked at before the clock and the pipe, since one read may bring several
      // lines; those stay readable after the child has exited.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{read_fd_, POLLIN, 0};
      // A timeout and an interrupted call both go round again, and the deadline check above
      // decides whether to give up.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(read_fd_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends `signal` and waits (bounded) for the exit; the exit status, or -1.
  int Stop(int signal) {
    // Signal 0 delivers nothing, so Stop(0) just waits for a child that ends by itself.
    kill(pid_, signal);
    // 1000 tries with 10 ms between them bound the wait to roughly ten seconds.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Once reaped, the number may be given to another process, so the destructor must not
        // signal it.
        pid_ = -1;
        // Death by a signal gives -1, so a result of 0 proves that the program handled the signal
        // and exited normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10'000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::string buffer_;
};

// The line with the caller's address (which changes from run to run) replaced by "P".
std::string WithoutPeer(std::string line) {
  const std::string key = R"("peer":")";
  size_t start = line.find(key);
  if (start == std::string::npos) return line;
  start += key.size();
  size_t end = line.find('"', start);
  if (end == std::string::npos) return line;
  return line.replace(start, end - start, "P");
}

TEST(StandinProgramTest, ServesPendingSessionsAndPrintsEveryCall) {
  auto ca = testing::TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().message();
  auto cert = ca->IssueServer({{"localhost"}, {"127.0.0.1"}});
  ASSERT_TRUE(cert) << cert.error().message();
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "cert.pem", cert->cert_pem);
  testing::WriteFile(dir.path() / "key.pem", cert->key_pem);
  // The file ends in a line feed that the client's token lacks; bearer_matched is still expected
  // to be true.
  testing::WriteFile(dir.path() / "token", std::string(kToken) + "\n");
  testing::WriteFile(dir.path() / "sessions.json", R"([
    {"session": {"sessionId": "s1", "host": "jump.example", "port": 4022, "maxDuration": 60,
                 "sessionState": "SESSION_STATE_WAITING"}},
    {"session": {"sessionId": "s2", "host": "jump.example", "port": 4023}, "polls": 2}
  ])");

  // Port 0 lets the system pick a free port, which the test then learns from the first line of
  // output.
  Child child({testing::paths::kStandinTunnelService, "--listen", "127.0.0.1:0", "--cert",
               dir.Path("cert.pem"), "--key", dir.Path("key.pem"), "--token-file",
               dir.Path("token"), "--sessions", dir.Path("sessions.json"), "--fail-update", "s1"});
  ASSERT_TRUE(child.started());
  const std::string listening = R"({"event":"listening","port":)";
  std::string first = child.ReadLine();
  ASSERT_TRUE(first.starts_with(listening) && first.ends_with("}")) << first;
  // Cuts off the known head and the closing brace, so {"event":"listening","port":40123} yields
  // 40123.
  const std::string port = first.substr(listening.size(), first.size() - listening.size() - 1);
  Settings settings;
  settings.connect_timeout = std::chrono::seconds(10);
  settings.root_certificates = ca->cert_pem();
  auto poller = NewPoller("localhost:" + port, "hub-1", "ssh-ed25519 AAAA hub", kToken, settings);
  poller->SetPendingSessionHandlerFunc([](sshtunnel::Session s) {
    s.set_session_state(sshtunnel::SESSION_STATE_SUCCESS);
    return s;
  });

  // s1's report is refused but s2's, the last, goes through.
  EXPECT_TRUE(poller->PollSSHTunnel());
  EXPECT_TRUE(poller->PollSSHTunnel());
  // The program is stopped before its output is read, so the loop below ends at end of output;
  // lines already written wait in the pipe.
  ASSERT_EQ(child.Stop(SIGTERM), 0);

  std::vector<std::string> lines;
  for (std::string line; !(line = child.ReadLine()).empty();) {
    EXPECT_THAT(line, Not(HasSubstr(kToken)));
    lines.push_back(WithoutPeer(line));
  }
  const std::string get =
      R"({"method":"/sshtunnel.SSHTunnelService/GetPendingSessions","peer":"P",)"
      R"("x-qv-app-id":["core-qvtunnel"],"authorizations":1,"bearer_matched":true,"code":"OK",)"
      R"("hub_id":"hub-1","hub_public_key":"ssh-ed25519 AAAA hub","sessions":)";
  const std::string update =
      R"({"method":"/sshtunnel.SSHTunnelService/UpdateSessionStatus","peer":"P",)"
      R"("x-qv-app-id":["core-qvtunnel"],"authorizations":1,"bearer_matched":true,"code":)";
  // The first poll lists two sessions and the second only s2, the one given two polls.
  EXPECT_THAT(
      lines,
      ElementsAre(
          get + "2}",
          update + R"("UNAVAILABLE","session_id":"s1","session_state":"SESSION_STATE_SUCCESS"})",
          update + R"("OK","session_id":"s2","session_state":"SESSION_STATE_SUCCESS"})", get + "1}",
          update + R"("OK","session_id":"s2","session_state":"SESSION_STATE_SUCCESS"})",
          R"({"event":"stopped"})"));
}

TEST(StandinProgramTest, Help) {
  Child child({testing::paths::kStandinTunnelService, "--help"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(), "Usage: standin-tunnel-service [options]");
  // The program must end by itself here, as no signal is sent.
  EXPECT_EQ(child.Stop(0), 0);
}

}  // namespace
}  // namespace vizuzado::polling
