// The start-up registry hands the env it was given to the components it makes.
#include "cmd/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/common/temp_dir.h"
#include "support/env/manual_env.h"

namespace vizuzado::cmd {
namespace {

using vizuzado::testing::ManualEnv;
using vizuzado::testing::TempDir;
using vizuzado::testing::WriteFile;

// Builds a registry over temporary directories and a manual clock, changes one setting through the
// settings service it hands out, and expects the stored stamp to be the manual clock's time.
TEST(RegistryTest, TheSettingsServiceStampsChangesFromTheRegistrysEnv) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "conf");
  WriteFile(dir.path() / "conf" / "config.json", R"({"log_level": "info"})");
  auto manual = std::make_shared<ManualEnv>();
  const env::SystemTime at = std::chrono::sys_days{std::chrono::year{2024} / std::chrono::May / 1} +
                             std::chrono::hours{11};
  // The clock is set to 2024-05-01 11:00 UTC before the change is made. A service reading the real
  // clock would stamp a later time, so equality at the end shows which env it used.
  manual->SetSystemNow(at);

  Registry registry(dir.Path("conf"), dir.Path("work"), manual);
  EXPECT_EQ(registry.getEnv(), manual);
  auto config = registry.getConfigService();
  ASSERT_TRUE(config->SetVerboseSSH(true));
  EXPECT_EQ(config->Model().ConfiguredAt, config::FormatTimestamp(at));

  // Without one, the real env.
  EXPECT_EQ(Registry(dir.Path("conf"), dir.Path("work")).getEnv(), env::Real());
}

}  // namespace
}  // namespace vizuzado::cmd
