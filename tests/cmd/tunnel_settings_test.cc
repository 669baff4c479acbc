// The optional tunnel settings file: the product's values without it, each member on its own,
// and a file that cannot be used refused with the member it is about.
#include "cmd/tunnel_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/common/temp_dir.h"

namespace vizuzado::cmd {
namespace {

using namespace std::chrono_literals;
using vizuzado::testing::TempDir;
using vizuzado::testing::WriteFile;

TEST(TunnelSettingsTest, WithoutTheFileTheProductsValues) {
  TempDir dir;
  auto loaded = LoadTunnelSettings(dir.Path(kTunnelSettingsFile));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->alive_interval, 15s);
  EXPECT_EQ(loaded->alive_count_max, 3);
  EXPECT_EQ(loaded->supervision.first_backoff, 1s);
  EXPECT_EQ(loaded->supervision.max_backoff, 60s);
  EXPECT_EQ(loaded->supervision.stable_after, 60s);
}

TEST(TunnelSettingsTest, EveryMemberIsRead) {
  TempDir dir;
  WriteFile(dir.Path(kTunnelSettingsFile),
            R"({"alive_interval": "1s", "alive_count_max": 2, "relaunch_backoff": "250ms",
                "relaunch_backoff_max": "2s", "relaunch_stable_after": "5s"})");
  auto loaded = LoadTunnelSettings(dir.Path(kTunnelSettingsFile));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->alive_interval, 1s);
  EXPECT_EQ(loaded->alive_count_max, 2);
  EXPECT_EQ(loaded->supervision.first_backoff, 250ms);
  EXPECT_EQ(loaded->supervision.max_backoff, 2s);
  EXPECT_EQ(loaded->supervision.stable_after, 5s);

  // A member left out keeps the product's value.
  WriteFile(dir.Path(kTunnelSettingsFile), R"({"alive_interval": "1m0s"})");
  loaded = LoadTunnelSettings(dir.Path(kTunnelSettingsFile));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->alive_interval, 60s);
  EXPECT_EQ(loaded->alive_count_max, 3);
  EXPECT_EQ(loaded->supervision.first_backoff, 1s);
}

TEST(TunnelSettingsTest, AFileThatCannotBeUsedIsRefused) {
  struct Case {
    std::string content;
    std::string error;  // a part of the error
  };
  const std::vector<Case> cases = {
      {"not json", "tunnel.json"},
      {R"({"alive_interval": 5})", "alive_interval"},
      {R"({"alive_interval": "soon"})", "alive_interval"},
      {R"({"alive_interval": "1500ms"})", "whole number of seconds"},
      {R"({"alive_interval": "0s"})", "below 1s"},
      {R"({"alive_count_max": 0})", "alive_count_max 0 is below 1"},
      {R"({"alive_count_max": "3"})", "alive_count_max"},
      {R"({"relaunch_backoff": "0s"})", "relaunch_backoff"},
      {R"({"relaunch_backoff_max": "-1s"})", "relaunch_backoff_max"},
      {R"({"relaunch_stable_after": "x"})", "relaunch_stable_after"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    WriteFile(dir.Path(kTunnelSettingsFile), c.content);
    auto loaded = LoadTunnelSettings(dir.Path(kTunnelSettingsFile));
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_THAT(loaded.error().message(), ::testing::HasSubstr(c.error)) << c.content;
  }
}

}  // namespace
}  // namespace vizuzado::cmd
