// The optional tunnel settings file: the product's values without it, each member on its own,
// and a file that cannot be used refused with the member it is about.
#include "cmd/tunnel_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/span/span.h"
#include "support/common/temp_dir.h"

namespace vizuzado::cmd {
namespace {

using namespace std::chrono_literals;
using vizuzado::testing::TempDir;
using vizuzado::testing::WriteFile;

// Loads tunnel settings from files written into a temporary directory and compares the resulting
// struct and, for values out of range, the warnings logged. The tests fix a division that the
// loader must keep: a value that cannot be understood fails the whole load with an error, while
// one that is understood but out of range loads as the nearest bound. A missing file is no error
// and gives the defaults. Cases in a loop rewrite the same path, so each load has to reflect just
// the content written before it.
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

// Each value differs from its default and from the other durations, so a member that is ignored or
// stored in the wrong field is noticed: the count is 2 and not 3, the first back-off 250ms and not
// 1s.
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
  // Nothing may survive from the first load: the count goes back from 2 to 3 and the first
  // back-off from 250ms to 1s.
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
  // 2147483648 is one above the largest signed 32-bit value and is refused, whereas 2147483647
  // loads and is held to a bound in the next test. "1500ms" is above the one-second minimum and
  // fails for its fraction, but "0.5s" is below the minimum and becomes 1s there.
  const std::vector<Case> cases = {
      {"not json", "tunnel.json"},
      {R"({"alive_interval": 5})", "alive_interval"},
      {R"({"alive_interval": "soon"})", "alive_interval"},
      {R"({"alive_interval": "1500ms"})", "whole number of seconds"},
      {R"({"alive_interval": "1m0.5s"})", "whole number of seconds"},
      {R"({"alive_interval": "99999999999999999999h"})", "alive_interval"},
      {R"({"alive_count_max": 2147483648})", "alive_count_max"},
      {R"({"alive_count_max": "3"})", "alive_count_max"},
      {R"({"relaunch_stable_after": "x"})", "relaunch_stable_after"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    WriteFile(dir.Path(kTunnelSettingsFile), c.content);
    auto loaded = LoadTunnelSettings(dir.Path(kTunnelSettingsFile));
    // The assertion ends the test here when a load succeeds, because the next line reads an error
    // that would not exist.
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_THAT(loaded.error().message(), ::testing::HasSubstr(c.error)) << c.content;
  }
}

// Every value out of its bounds is used as the nearest bound, with one warning per value that
// names the member, the stored and the used value; values within bounds pass without one.
TEST(TunnelSettingsTest, ValuesAreHeldWithinTheirBounds) {
  // Compared with the logged text, which uses the loader's own form of a duration: a stored "0.5s"
  // is reported as "500ms" and "10m" as "10m0s".
  struct Warning {
    std::string setting, stored, used;
  };
  struct Case {
    std::string content;
    TunnelSettings want;
    std::vector<Warning> warnings;
  };
  // Starts from default settings, so a case names only the members that change. It holds as long
  // as the struct's defaults are also what the loader gives for a member left out.
  auto with = [](auto change) {
    TunnelSettings s;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      // The bounds themselves.
      {R"({"alive_interval": "1s", "alive_count_max": 1, "relaunch_backoff": "100ms",
           "relaunch_backoff_max": "1s", "relaunch_stable_after": "1s"})",
       with([](TunnelSettings& s) {
         // A value equal to its bound is within it: the lower bounds pass unchanged and without a
         // warning.
         s.alive_interval = 1s;
         s.alive_count_max = 1;
         s.supervision = {.first_backoff = 100ms, .max_backoff = 1s, .stable_after = 1s};
       }),
       {}},
      {R"({"alive_interval": "10m", "alive_count_max": 10, "relaunch_backoff": "10m",
           "relaunch_backoff_max": "1h", "relaunch_stable_after": "1h"})",
       with([](TunnelSettings& s) {
         s.alive_interval = 10min;
         s.alive_count_max = 10;
         // The first back-off has a lower ceiling than the maximum, 10 minutes against an hour.
         s.supervision = {.first_backoff = 10min, .max_backoff = 1h, .stable_after = 1h};
       }),
       {}},
      // Beyond what ssh parses, and a count that disables the dead-link check.
      {R"({"alive_interval": "2562047h", "alive_count_max": 2147483647})",
       with([](TunnelSettings& s) {
         // This hour count still parses, so it is held to 10 minutes; the twenty-digit one in the
         // test above is refused.
         s.alive_interval = 10min;
         s.alive_count_max = 10;
       }),
       {{"alive_interval", "2562047h0m0s", "10m0s"}, {"alive_count_max", "2147483647", "10"}}},
      {R"({"alive_interval": "0s", "alive_count_max": 0})",
       with([](TunnelSettings& s) {
         s.alive_interval = 1s;
         s.alive_count_max = 1;
       }),
       {{"alive_interval", "0s", "1s"}, {"alive_count_max", "0", "1"}}},
      {R"({"alive_interval": "-5s", "alive_count_max": -2147483648})",
       with([](TunnelSettings& s) {
         s.alive_interval = 1s;
         s.alive_count_max = 1;
       }),
       {{"alive_interval", "-5s", "1s"}, {"alive_count_max", "-2147483648", "1"}}},
      // Below a second, held to a whole second.
      {R"({"alive_interval": "0.5s"})",
       with([](TunnelSettings& s) { s.alive_interval = 1s; }),
       {{"alive_interval", "500ms", "1s"}}},
      // A relaunch storm.
      {R"({"relaunch_backoff": "1ms", "relaunch_backoff_max": "1ms",
           "relaunch_stable_after": "1ms"})",
       with([](TunnelSettings& s) {
         s.supervision = {.first_backoff = 100ms, .max_backoff = 1s, .stable_after = 1s};
       }),
       {{"relaunch_backoff", "1ms", "100ms"},
        {"relaunch_backoff_max", "1ms", "1s"},
        {"relaunch_stable_after", "1ms", "1s"}}},
      {R"({"relaunch_backoff": "-1s", "relaunch_backoff_max": "0s"})",
       with([](TunnelSettings& s) {
         s.supervision.first_backoff = 100ms;
         // The maximum has its own floor of 1s, which decides here because the first back-off is
         // only raised to 100ms.
         s.supervision.max_backoff = 1s;
       }),
       {{"relaunch_backoff", "-1s", "100ms"}, {"relaunch_backoff_max", "0s", "1s"}}},
      // Never relaunched again, in effect.
      {R"({"relaunch_backoff": "2562047h", "relaunch_backoff_max": "2562047h",
           "relaunch_stable_after": "2562047h"})",
       with([](TunnelSettings& s) {
         s.supervision = {.first_backoff = 10min, .max_backoff = 1h, .stable_after = 1h};
       }),
       {{"relaunch_backoff", "2562047h0m0s", "10m0s"},
        {"relaunch_backoff_max", "2562047h0m0s", "1h0m0s"},
        {"relaunch_stable_after", "2562047h0m0s", "1h0m0s"}}},
      // The maximum is at least the first back-off, stored or the product's.
      {R"({"relaunch_backoff": "5m", "relaunch_backoff_max": "2m"})",
       with([](TunnelSettings& s) {
         s.supervision.first_backoff = 5min;
         // 5m is within the bounds of the first back-off, so the only warning is for the maximum,
         // raised from 2m to 5m.
         s.supervision.max_backoff = 5min;
       }),
       {{"relaunch_backoff_max", "2m0s", "5m0s"}}},
      {R"({"relaunch_backoff": "5m"})",
       with([](TunnelSettings& s) {
         s.supervision.first_backoff = 5min;
         // The file stores no maximum, yet one is reported as stored: the default of 60s is
         // checked against the first back-off like a value from the file.
         s.supervision.max_backoff = 5min;
       }),
       {{"relaunch_backoff_max", "1m0s", "5m0s"}}},
      {R"({"relaunch_backoff": "1h", "relaunch_backoff_max": "30s"})",
       with([](TunnelSettings& s) {
         s.supervision.first_backoff = 10min;
         // The order of the two steps shows here. The first back-off is cut from 1h to 10m, and
         // only then serves as the floor that lifts the maximum from 30s to 10m. Taking the floor
         // from the stored 1h would give a maximum of 1h.
         s.supervision.max_backoff = 10min;
       }),
       {{"relaunch_backoff", "1h0m0s", "10m0s"}, {"relaunch_backoff_max", "30s", "10m0s"}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(dir.Path(kTunnelSettingsFile), c.content);
    // Made anew for each case and before the load, so that the count below covers this load alone.
    log::Capture logs;
    auto loaded = LoadTunnelSettings(dir.Path(kTunnelSettingsFile));
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->alive_interval, c.want.alive_interval);
    EXPECT_EQ(loaded->alive_count_max, c.want.alive_count_max);
    EXPECT_EQ(loaded->supervision.first_backoff, c.want.supervision.first_backoff);
    EXPECT_EQ(loaded->supervision.max_backoff, c.want.supervision.max_backoff);
    EXPECT_EQ(loaded->supervision.stable_after, c.want.supervision.stable_after);

    std::vector<Warning> warnings;
    for (const auto& e : logs.Entries()) {
      if (e.level != log::Level::kWarning) continue;
      EXPECT_EQ(e.message,
                "tunnel.json: a value is out of bounds, the tunnels use the nearest bound");
      std::map<std::string, std::string> fields;
      for (const auto& f : e.fields) fields[f.key] = f.value;
      // Looking the fields up by key leaves their order in the log entry free. An absent key gives
      // an empty string, which then differs from the expected text.
      warnings.push_back({fields["setting"], fields["stored"], fields["used"]});
    }
    // Stops the test before the loop indexes both lists with one counter. The comparison goes by
    // position, so the order of the warnings matters too: interval, count, first back-off,
    // maximum, stable time.
    ASSERT_EQ(warnings.size(), c.warnings.size());
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_EQ(warnings[i].setting, c.warnings[i].setting);
      EXPECT_EQ(warnings[i].stored, c.warnings[i].stored);
      EXPECT_EQ(warnings[i].used, c.warnings[i].used);
    }
  }
}

}  // namespace
}  // namespace vizuzado::cmd
