// The real vizuzado program inside the private sandbox, stopped by SIGTERM while its start
// waits for the hub token: the signal ends the process at once, as by default, instead of
// waiting for the token loader to give up and the application to run its tasks.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/common/temp_dir.h"
#include "support/sandbox/process.h"
#include "support/sandbox/sandbox.h"
#include "support/sandbox/services.h"
#include "support/test_paths.h"

namespace vizuzado::cmd {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using vizuzado::testing::ReadFile;
using vizuzado::testing::WriteFile;

const fs::path kConfigDir = "/etc/kelvane/vizuzado";
const fs::path kHubInfo = "/var/lib/kelvane/hub/hub.json";

TEST(StartupSignalTest, TermWhileTheTokenIsLoadedEndsTheProcess) {
  struct Case {
    std::string name;
    bool broker;         // a broker on the hub's port, with no skyrelay behind it
    std::string marker;  // the start has reached the token loader once this is logged
  };
  const std::vector<Case> cases = {
      {"silent skyrelay", true, "token loader: SkyRelay is not responding, retrying in 30s..."},
      {"no broker", false, "<MqttAd> Connection failed , retrying after"},
  };
  fs::create_directories(kConfigDir);
  fs::create_directories(kHubInfo.parent_path());
  fs::create_directories("/var/lib/kelvane/vizuzado");
  WriteFile(kConfigDir / "config.json", ReadFile(testing::paths::kShippedConfig));
  WriteFile(kHubInfo, R"({"hub_id":"signal-hub","environment":"prod"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testing::Broker> broker;
    if (c.broker) {
      auto started = testing::Broker::Start(1883);
      ASSERT_TRUE(started) << started.error().message();
      broker = std::move(*started);
    }
    testing::TempDir workdir;
    auto service =
        testing::Process::Start({.argv = {testing::paths::kVizuzado, "-c", kConfigDir.string()},
                                 .workdir = workdir.path().string()});
    ASSERT_TRUE(service) << service.error().message();
    ASSERT_TRUE((*service)->WaitForOutput(c.marker, seconds(60))) << (*service)->Output();

    (*service)->Signal(SIGTERM);
    auto status = (*service)->Wait(seconds(20));
    ASSERT_TRUE(status.has_value()) << "SIGTERM was held back:\n" << (*service)->Output();
    EXPECT_EQ(*status, 128 + SIGTERM) << (*service)->Output();
    EXPECT_EQ((*service)->Output().find("application: starting the application"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace vizuzado::cmd
