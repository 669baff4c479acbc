/*
 * Starts real child processes and checks what they receive, how they end and how their output
 * reaches the log. A helper program stands in for the child, and its first argument picks what it
 * does or reports. The child tests launch it and compare its output or exit; the pipe tests run
 * scanPipes on its own thread, fed by ScanHelper or by a hand-written pipe, and read the captured
 * log through Messages. The capture must exist before the scan begins, and each write end must be
 * closed before the reader is joined, or the join never returns.
 */
#include "internal/ssh/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "base/log/log.h"
#include "internal/ssh/child_loop.h"
#include "internal/ssh/scan_pipes.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"
#include "support/openssh/openssh.h"
#include "support/test_paths.h"

namespace vizuzado::ssh {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::openssh::RunProgram;

const char* const kHelper = testing::paths::kChildHelper;

// The first argument matches no helper mode, so the helper prints each one in angle brackets. The
// space in "-p 2000" must not split it, the empty argument must survive as <>, and $HOME and *
// show that no shell expands them.
TEST(ChildTest, PassesEachArgumentUnchanged) {
  auto r = RunProgram(kHelper, {"-p 2000", "", "a b", "\"q\"", "$HOME", "*"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.output, "<-p 2000>\n<>\n<a b>\n<\"q\">\n<$HOME>\n<*>\n");
}

TEST(ChildTest, GivesTheNullDeviceAsInputAndLeaksNoDescriptor) {
  // A descriptor opened without close-on-exec must not reach the child either.
  UniqueFd leaky(open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky.valid());
  auto fds = RunProgram(kHelper, {"fds"});
  ASSERT_TRUE(fds.status);
  EXPECT_EQ(fds.output, "");
  // Zero bytes means the first read met the end of input; an inherited terminal or open pipe could
  // leave the helper waiting instead.
  auto in = RunProgram(kHelper, {"stdin"});
  ASSERT_TRUE(in.status);
  EXPECT_EQ(in.output, "0\n");
}

TEST(ChildTest, StartsWithDefaultSignalsWhateverTheServiceBlocksOrIgnores) {
  // The service blocks SIGINT/SIGTERM for its signal thread and ignores SIGPIPE.
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  // Blocked and ignored signals both survive an exec, so without a reset in the child the helper
  // would list 2, 13 and 15.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  struct sigaction ignore = {};
  struct sigaction old_pipe = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  auto r = RunProgram(kHelper, {"signals"});

  // Restored before the result is asserted, since a failing ASSERT leaves the test at once and
  // later tests share this process.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.output, "blocked:\nignored:\n");
}

TEST(ChildTest, ReportsLaunchAndExitFailures) {
  testing::TempDir dir;
  const std::string missing = dir.Path("missing");
  const std::string not_executable = dir.Path("plain-file");
  testing::WriteFile(not_executable, "#!/bin/sh\nexit 0\n");  // no execute permission
  struct Case {
    std::string program;
    std::string want;
  } cases[] = {
      {"vz-no-such-program", "fork/exec vz-no-such-program: No such file or directory"},
      {missing, "fork/exec " + missing + ": No such file or directory"},
      {not_executable, "fork/exec " + not_executable + ": Permission denied"},
  };
  for (const auto& c : cases) {
    auto started = Child::Start({c.program, {"arg"}});
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().message(), c.want);
  }
  // The failed children are reaped at once: none is left to wait for.
  siginfo_t info{};
  // With WNOHANG, a running or unreaped child would give 0; -1 with ECHILD means this process has
  // no child at all, so earlier tests must have reaped theirs too.
  EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  auto status = ssh::Run({kHelper, {"exit", "3"}});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "exit status 3");
  EXPECT_TRUE(ssh::Run({kHelper, {"exit", "0"}}));
}

TEST(ChildTest, KillEndsTheChildAndFailsOnceItIsReaped) {
  auto child = Child::Start({kHelper, {"sleep"}});
  ASSERT_TRUE(child);
  EXPECT_TRUE((*child)->Kill());
  // The outer optional tells whether the wait ran to the child's end, the inner status how the
  // child ended.
  auto exit = (*child)->Wait();
  ASSERT_TRUE(exit.has_value());
  ASSERT_FALSE(*exit);
  EXPECT_EQ(exit->error().message(), "signal: killed");
  // Once reaped, the pid may belong to another process, so Kill has to refuse instead of
  // signalling it.
  auto again = (*child)->Kill();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "process already finished");
}

TEST(ChildTest, WaitGivesUpWhenCancelledAndLeavesTheChildRunning) {
  auto cancel = MakePipe();
  ASSERT_TRUE(cancel);
  auto child = Child::Start({kHelper, {"sleep"}});
  ASSERT_TRUE(child);
  std::optional<Status> first;
  std::jthread waiter([&] { first = (*child)->Wait(cancel->read.get()); });
  // The byte stays in the pipe, so the cancel works whether or not the waiter has reached Wait
  // yet.
  ASSERT_EQ(write(cancel->write.get(), "x", 1), 1);
  waiter.join();
  EXPECT_FALSE(first.has_value());
  EXPECT_EQ(kill((*child)->pid(), 0), 0);  // still ours and alive
  // Ends and reaps the sleeper, which would otherwise outlive the test.
  EXPECT_TRUE((*child)->Kill());
  EXPECT_TRUE((*child)->Wait().has_value());
}

// Runs the helper with its output on two pipes read by scanPipes; returns the helper's exit.
Status ScanHelper(const std::vector<std::string>& args) {
  auto out = MakePipe();
  auto err = MakePipe();
  if (!out || !err) return Fail(Error("pipe"));
  auto child = Child::Start({kHelper, args}, out->write.get(), err->write.get());
  // The child has its own copies of the write ends. If these stayed open, the readers would never
  // see the end of the output and the join below would hang.
  out->write.Reset();
  err->write.Reset();
  if (!child) return Fail(child.error());
  std::vector<UniqueFd> readers;
  readers.push_back(std::move(err->read));
  readers.push_back(std::move(out->read));
  // On the service's small stack for such threads, so the tests also show that it suffices.
  auto reader = os::Thread::Start("test reader", kChildThreadStack, [&](std::stop_token) {
    scanPipes("test child", std::move(readers));
  });
  if (!reader) return Fail(reader.error());
  auto exit = (*child)->Wait();
  reader->join();
  return *exit;
}

// Keeps the messages whose only field is src with the name given to scanPipes; an entry carrying a
// further field is left out.
std::vector<std::string> Messages(const log::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.Entries()) {
    if (e.fields.size() == 1 && e.fields[0].key == "src" && e.fields[0].value == "test child") {
      EXPECT_EQ(e.level, log::Level::kInfo);
      out.push_back(e.message);
    }
  }
  return out;
}

TEST(ScanPipesTest, LogsEveryLineOfBothStreamsWithoutCarriageReturns) {
  log::Capture cap;
  ASSERT_TRUE(ScanHelper({"lines"}));
  auto messages = Messages(cap);
  // The start message, three lines and the finish message. "out-2" counts although no line feed
  // ends it, and the order between the two pipes is not fixed, hence the unordered match.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages.front(), "starting multi pipe reader");
  EXPECT_EQ(messages.back(), "finishing multi pipe reader");
  EXPECT_THAT(std::vector<std::string>(messages.begin() + 1, messages.end() - 1),
              UnorderedElementsAre("out-1", "err-1", "out-2"));
}

TEST(ScanPipesTest, SilentChildLogsOnlyStartAndFinish) {
  log::Capture cap;
  ASSERT_TRUE(ScanHelper({"exit", "0"}));
  EXPECT_THAT(Messages(cap),
              ElementsAre("starting multi pipe reader", "finishing multi pipe reader"));
}

TEST(ScanPipesTest, LineOfExactly64KiBIsLogged) {
  log::Capture cap;
  ASSERT_TRUE(ScanHelper({"flood", std::to_string(kMaxLogLine)}));
  auto messages = Messages(cap);
  // Start, one full-length line and one short line from each of the two streams, then finish: 1 +
  // 2 + 2 + 1. The line feed does not count towards the limit.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string(kMaxLogLine, 'x')), 2);
  EXPECT_EQ(messages.back(), "finishing multi pipe reader");
}

TEST(ScanPipesTest, LineOfExactly64KiBEndingInCrLfSplitAcrossReadsIsLogged) {
  log::Capture cap;
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  std::vector<UniqueFd> readers;
  readers.push_back(std::move(pipe->read));
  auto reader = os::Thread::Start("test reader", kChildThreadStack, [&](std::stop_token) {
    scanPipes("test child", std::move(readers));
  });
  ASSERT_TRUE(reader);
  // One byte over the limit until the line feed shows that the carriage return belongs to the line
  // ending, so the reader must not reject the line early.
  const std::string line = std::string(kMaxLogLine, 'x') + "\r";
  ASSERT_EQ(write(pipe->write.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // The line feed goes in only once the reader has taken everything before it.
  ASSERT_TRUE(testing::Eventually([&] {
    int queued = -1;
    return ioctl(pipe->write.get(), FIONREAD, &queued) == 0 && queued == 0;
  }));
  ASSERT_EQ(write(pipe->write.get(), "\nnext\n", 6), 6);
  pipe->write.Reset();
  reader->join();
  EXPECT_THAT(Messages(cap),
              ElementsAre("starting multi pipe reader", std::string(kMaxLogLine, 'x'), "next",
                          "finishing multi pipe reader"));
}

TEST(ScanPipesTest, LongerLineEndsTheLoggingButTheChildIsNeverBlocked) {
  log::Capture cap;
  // Far more than a pipe holds: the child finishes only if both pipes keep being drained.
  ASSERT_TRUE(ScanHelper({"flood", "1000000"}));
  EXPECT_THAT(Messages(cap),
              ElementsAre("starting multi pipe reader", "finishing multi pipe reader"));
}

}  // namespace
}  // namespace vizuzado::ssh
