// The watchdog's pings as the service gives them: a real application over a fake transport, a
// real session manager over fake SSH parts, and the manager's probe as the service's own health
// check. A manager wedged holding its lock withholds the pings, whatever the status line reads.
#include "framework/notify/supervision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/root/app.h"
#include "framework/root/fake_transport.h"
#include "framework/root/signal_watcher.h"
#include "internal/session/fakes.h"
#include "internal/session/manager.h"
#include "support/common/net.h"
#include "support/common/sync.h"
#include "support/env/manual_env.h"

namespace vizuzado::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::vizuzado::testing::Counter;
using ::vizuzado::testing::Gate;
using ::vizuzado::testing::ManualEnv;

// Records notifications; enabled, with a one-second watchdog interval.
class FakeNotifier final : public notify::Notifier {
 public:
  bool Enabled() const override { return true; }
  void Notify(std::string_view assignments) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(assignments);
  }
  std::optional<std::chrono::microseconds> WatchdogInterval() const override { return 1s; }

  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int Pings() {
    int n = 0;
    for (const auto& s : Sent()) n += s.starts_with(notify::kWatchdog);
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST(SessionManagerHealthTest, AWedgedManagerWithholdsThePingsAndAFreeOneResumesThem) {
  root::BlockTerminationSignals();
  // The manager wedges on its first initiation: the event is told under its lock.
  Counter entered;
  Gate release;
  auto manager = std::shared_ptr<session::Manager>(session::NewManager(
      std::make_shared<session::testing::FakeProxy>(),
      std::make_shared<session::testing::FakePoller>(), [] { return false; }, "ssh-rsa HUB\n",
      {.env = std::make_shared<ManualEnv>(), .on_event = [&](const session::Event& e) {
         if (e.kind != session::EventKind::kInitiated) return;
         entered.Increment();
         EXPECT_TRUE(release.AwaitOpen());
       }}));

  auto notifier = std::make_shared<FakeNotifier>();
  auto manual = std::make_shared<ManualEnv>();
  // A status line that never reads the manager: the pings must stop for the probe's sake.
  notify::Supervision supervision(
      notifier, [] { return std::string("status"); }, manual,
      [manager](std::chrono::milliseconds wait) { return manager->Probe(wait); });
  auto transport = std::make_shared<root::testing::FakeTransport>();
  auto app = root::NewCoreAppBuilder()
                 .WithMQTT(transport)
                 .WithServiceDiscovery(discovery::Resource{})
                 .WithRunHooks(supervision.Hooks())
                 .Build();
  ASSERT_TRUE(app) << app.error().message();
  std::atomic<bool> ended{false};
  std::jthread runner([&] {
    EXPECT_TRUE((*app)->Run());
    ended = true;
  });
  auto step = [&] { return manual->AdvanceAndAwaitNext(500ms); };

  ASSERT_TRUE(manual->AwaitWaitingFor(500ms));
  EXPECT_EQ(notifier->Pings(), 1);

  std::jthread wedged([&] {
    session::InitiateRequest req{
        "s1", "jump.example", 5000, 60, "ssh-ed25519 KEY", "ssh-ed25519 HOSTKEY", false};
    EXPECT_TRUE(manager->InitiateSession(req));
  });
  ASSERT_TRUE(entered.AwaitAtLeast(1));
  ASSERT_TRUE(step());
  ASSERT_TRUE(step());
  EXPECT_EQ(notifier->Pings(), 1);
  EXPECT_THAT(notifier->Sent().back(),
              HasSubstr("STATUS=not healthy: session: the session manager has been busy"));

  release.Open();
  wedged.join();
  ASSERT_TRUE(step());
  EXPECT_EQ(notifier->Pings(), 2);
  EXPECT_EQ(notifier->Sent().back(), "WATCHDOG=1\nSTATUS=status");

  supervision.Hooks().stopping();
  // Stop may come before Run has started; it is repeated until Run has ended.
  EXPECT_TRUE(::vizuzado::testing::Eventually(
      [&] {
        (void)(*app)->Stop();
        return ended.load();
      },
      ::vizuzado::testing::kSyncWait));
  runner = {};
  supervision.Stop();
}

}  // namespace
}  // namespace vizuzado::cmd
