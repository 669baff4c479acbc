#include "internal/session/tasks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/span/span.h"
#include "internal/session/fakes.h"
#include "internal/tasks/tasks.h"
#include "support/common/temp_dir.h"

namespace vizuzado::session {
namespace {

using namespace std::chrono_literals;

// A configuration service over `config_json` and a manager over fakes.
struct Fixture {
  explicit Fixture(const std::string& config_json) {
    vizuzado::testing::WriteFile(dir.path() / "config.json", config_json);
    cfg = config::NewConfigService(dir.path().string(), dir.path().string());
    loaded = cfg->Load().has_value();
    manager = NewManager(
        proxy, poller, [] { return false; }, "hub");
  }

  vizuzado::testing::TempDir dir;
  std::unique_ptr<config::Service> cfg;
  bool loaded = false;
  std::shared_ptr<testing::FakeProxy> proxy = std::make_shared<testing::FakeProxy>();
  std::shared_ptr<testing::FakePoller> poller = std::make_shared<testing::FakePoller>();
  std::shared_ptr<Manager> manager;
};

// Periods come from the configuration; failures are logged with the cause.
TEST(SessionTasksTest, PeriodsFromTheConfigurationAndFailuresLogged) {
  Fixture setup(R"({"tunnel_polling_interval":"30s","session_cleanup_interval":"bogus"})");
  ASSERT_TRUE(setup.loaded);
  auto& proxy = setup.proxy;
  auto& poller = setup.poller;
  auto list = tasks::New(*setup.cfg, setup.manager);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].duration(), 30s);
  EXPECT_EQ(list[1].duration(), 15min);  // unparsable -> the fall-back
  EXPECT_TRUE(list[0].voters().empty());
  EXPECT_TRUE(list[1].voters().empty());

  log::Capture logs;
  poller->poll_result = Fail(Error("unreachable"));
  proxy->fail_sync = true;
  list[0].handler()();
  list[1].handler()();
  EXPECT_EQ(poller->polls, 1);
  auto poll = logs.Find(log::Level::kError, "session: failed to perform tunnel polling");
  ASSERT_TRUE(poll.has_value());
  EXPECT_EQ(poll->fields.at(0).value, "unreachable");
  auto clean = logs.Find(log::Level::kError, "session: failed to perform session cleanup");
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ(clean->fields.at(0).value, "sync failed");
}

// The tasks run on periods within bounds whatever is stored; the stored setting stays, and a
// warning names both values and the setting.
TEST(SessionTasksTest, PeriodsOutOfBoundsRunOnTheNearestBoundWithAWarning) {
  struct Case {
    const char* setting;
    const char* stored;
    std::chrono::nanoseconds used;
    size_t index;  // of the task in the list
  };
  const std::vector<Case> cases = {
      {"session_cleanup_interval", "0s", 1s, 1},
      {"session_cleanup_interval", "500ms", 1s, 1},
      {"session_cleanup_interval", "1s", 1s, 1},
      {"session_cleanup_interval", "1h0m0s", 1h, 1},
      {"session_cleanup_interval", "2h0m0s", 1h, 1},
      {"session_cleanup_interval", "2562047h47m16s", 1h, 1},
      {"session_cleanup_interval", "-5s", 1s, 1},
      {"tunnel_polling_interval", "0s", 1s, 0},
      {"tunnel_polling_interval", "24h0m0s", 24h, 0},
      {"tunnel_polling_interval", "25h0m0s", 24h, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + "=" + c.stored);
    // The other period is within bounds, so the one warning is about this one.
    Fixture setup(R"({"tunnel_polling_interval":"30s","session_cleanup_interval":"1m0s",)" +
                  fmt::format(R"("{}":"{}"}})", c.setting, c.stored));
    ASSERT_TRUE(setup.loaded);
    const span::Duration stored = *span::Parse(c.stored);
    log::Capture logs;
    auto list = Task(*setup.cfg, setup.manager);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[c.index].duration(), c.used);
    EXPECT_EQ(list[1 - c.index].duration(), c.index == 0 ? 1min : 30s);

    const span::Duration kept = c.index == 0 ? setup.cfg->GetTunnelPollingInterval()
                                             : setup.cfg->GetSessionCleanupInterval();
    EXPECT_EQ(kept, stored);

    auto warning =
        logs.Find(log::Level::kWarning,
                  "session: a task period is out of bounds, the task runs on the nearest bound");
    if (stored == c.used) {
      EXPECT_FALSE(warning.has_value());
      continue;
    }
    ASSERT_TRUE(warning.has_value());
    std::map<std::string, std::string> fields;
    for (const auto& f : warning->fields) fields[f.key] = f.value;
    EXPECT_EQ(fields["setting"], c.setting);
    EXPECT_EQ(fields["stored"], span::Format(stored));
    EXPECT_EQ(fields["used"], span::Format(c.used));
  }
}

// A run that succeeds logs nothing of its own (the manager has nothing to report either: no
// pending session, no record to remove).
TEST(SessionTasksTest, SuccessfulRunsLogNothing) {
  Fixture setup(R"({"tunnel_polling_interval":"30s","session_cleanup_interval":"1m"})");
  ASSERT_TRUE(setup.loaded);
  auto list = Task(*setup.cfg, setup.manager);
  ASSERT_EQ(list.size(), 2u);

  log::SetLevel(log::Level::kTrace);
  log::Capture logs;
  list[0].handler()();
  list[1].handler()();

  EXPECT_EQ(setup.poller->polls, 1);
  EXPECT_EQ(setup.proxy->syncs.size(), 1u);
  EXPECT_TRUE(logs.Entries().empty());
}

}  // namespace
}  // namespace vizuzado::session
