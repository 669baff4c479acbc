// SIGTERM ends a running application with its two stop lines and status 0; a second signal
// during the stop changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/common/net.h"
#include "support/common/temp_dir.h"
#include "support/test_paths.h"

// POSIX defines this variable but leaves its declaration to the program; it hands the test's
// environment to the child.
extern char** environ;

namespace vizuzado::root {
namespace {

TEST(SignalTest, TermStopsTheApplicationOnce) {
  vizuzado::testing::TempDir dir;
  const std::string out = dir.Path("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opens the file as descriptor 2 in the child, so its log lines can be read while it runs.
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // argv needs writable characters, hence a string of its own.
  std::string program = testing::paths::kSignalApp;
  char* argv[] = {program.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  auto log_has = [&](const std::string& text) {
    return vizuzado::testing::ReadFile(out).find(text) != std::string::npos;
  };
  ASSERT_TRUE(vizuzado::testing::Eventually(
      [&] { return log_has("application: the application is started"); }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // Waiting for this line places the second signal inside the service's 500 ms stop.
  ASSERT_TRUE(vizuzado::testing::Eventually(
      [&] { return log_has("application: stopping the application"); }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);  // during the slow stop

  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child lives, so a child that never exits fails the
  // test instead of hanging it.
  ASSERT_TRUE(vizuzado::testing::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  // False if the second SIGTERM had killed the process by its default action.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string log = vizuzado::testing::ReadFile(out);
  auto stopping = log.find("application: stopping the application");
  auto stopped = log.find("application: the application is stopped");
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(stopping, stopped);
  // Searching from one past the first match proves that the stop began only once.
  EXPECT_EQ(log.find("application: stopping the application", stopping + 1), std::string::npos);
}

}  // namespace
}  // namespace vizuzado::root
