// SIGINT and SIGTERM end the process as by default until the application starts catching them;
// from then on they stop the application, also one raised right at the hand-over.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/sandbox/process.h"
#include "support/test_paths.h"

namespace vizuzado::root {
namespace {

using std::chrono::seconds;

std::unique_ptr<testing::Process> StartScene(const std::string& scene) {
  auto process = testing::Process::Start({.argv = {testing::paths::kStartupSignalApp, scene}});
  EXPECT_TRUE(process) << process.error().message();
  return process ? std::move(*process) : nullptr;
}

TEST(StartupSignalTest, SignalDuringTheStartKillsTheProcess) {
  struct Case {
    std::string scene;
    std::vector<int> signals;  // sent in this order, at once
    int killed_by;
  };
  const std::vector<Case> cases = {
      {"wait", {SIGTERM}, SIGTERM},
      {"wait", {SIGINT}, SIGINT},
      // An ignored SIGINT stays ignored; the SIGTERM after it still ends the process.
      {"ignored", {SIGINT, SIGTERM}, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scene + " " + std::to_string(c.signals.front()));
    auto process = StartScene(c.scene);
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->WaitForOutput("ready", seconds(30)));
    for (int sig : c.signals) process->Signal(sig);
    auto status = process->Wait(seconds(30));
    ASSERT_TRUE(status.has_value()) << "the signal was held back";
    EXPECT_EQ(*status, 128 + c.killed_by) << process->Output();
  }
}

TEST(StartupSignalTest, SignalAfterTheHandOverStopsTheApplication) {
  auto process = StartScene("run");
  ASSERT_TRUE(process);
  ASSERT_TRUE(process->WaitForOutput("handed over", seconds(30)));
  process->Signal(SIGTERM);
  auto status = process->Wait(seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << process->Output();
  EXPECT_NE(process->Output().find("application: the application is stopped"), std::string::npos);
}

TEST(StartupSignalTest, SignalPendingAtTheHandOverReachesTheCatcher) {
  auto process = StartScene("handover");
  ASSERT_TRUE(process);
  auto status = process->Wait(seconds(30));
  ASSERT_TRUE(status.has_value()) << "the pending signal was lost";
  EXPECT_EQ(*status, 0) << process->Output();
  const std::string output = process->Output();
  EXPECT_NE(output.find("application: stopping the application"), std::string::npos) << output;
  EXPECT_NE(output.find("application: the application is stopped"), std::string::npos) << output;
}

}  // namespace
}  // namespace vizuzado::root
