// The status line shown to the service manager, in each of its forms.
#include "cmd/status_line.h"

#include <gtest/gtest.h>

#include "support/common/scoped_tz.h"

namespace vizuzado::cmd {
namespace {

using namespace std::chrono_literals;

// Compares the whole status text for three combinations of connection, last poll and open
// sessions, under UTC so that the expected times do not depend on the machine.
TEST(StatusTextTest, Forms) {
  vizuzado::testing::ScopedTz tz("UTC");
  // 2026-12-16 20:25:03.7 UTC
  const auto at = std::chrono::system_clock::time_point{} + 1797452703s + 700ms;
  struct Case {
    bool connected;
    // Empty gives "no poll yet". The fraction of the time is cut, not rounded: 20:25:03.7 reads
    // 20:25:03.
    std::optional<polling::PollRecord::Entry> poll;
    // Only 1 takes the singular "session"; 0 and 3 take the plural.
    size_t open;
    std::string want;
  } cases[] = {
      {true, std::nullopt, 0, "connected to the MQTT broker; no poll yet; 0 open sessions"},
      {false, polling::PollRecord::Entry{at, Status{}}, 1,
       "reconnecting to the MQTT broker; last poll 2026-12-16 20:25:03 ok; 1 open session"},
      {true, polling::PollRecord::Entry{at, Fail(Error("dial: deadline exceeded"))}, 3,
       "connected to the MQTT broker; last poll 2026-12-16 20:25:03 failed: dial: deadline "
       "exceeded; 3 open sessions"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.connected, c.poll, c.open), c.want);
}

}  // namespace
}  // namespace vizuzado::cmd
