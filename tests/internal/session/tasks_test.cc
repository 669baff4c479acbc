#include "internal/session/tasks.h"

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "internal/session/fakes.h"
#include "internal/tasks/tasks.h"
#include "support/common/temp_dir.h"

namespace vizuzado::session {
namespace {

using namespace std::chrono_literals;

// Periods come from the configuration; failures are logged with the cause.
TEST(SessionTasksTest, PeriodsFromTheConfigurationAndFailuresLogged) {
  vizuzado::testing::TempDir dir;
  vizuzado::testing::WriteFile(dir.path() / "config.json",
                               R"({"tunnel_polling_interval":"30s","session_cleanup_interval":"bogus"})");
  auto cfg = config::NewConfigService(dir.path().string(), dir.path().string());
  ASSERT_TRUE(cfg->Load());

  auto proxy = std::make_shared<testing::FakeProxy>();
  auto poller = std::make_shared<testing::FakePoller>();
  std::shared_ptr<Manager> manager = NewManager(proxy, poller, [] { return false; }, "hub");
  auto list = tasks::New(*cfg, manager);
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

}  // namespace
}  // namespace vizuzado::session
