// The service manager's notifications: sd_notify against a real datagram socket, the watchdog's
// cadence and health on a manual env, and a real application whose router is wedged or
// whose task thread has died.
#include "framework/notify/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "framework/notify/supervision.h"
#include "framework/root/fake_transport.h"
#include "support/common/net.h"
#include "support/common/notify_socket.h"
#include "support/common/sync.h"
#include "support/common/temp_dir.h"
#include "support/env/manual_env.h"

namespace vizuzado::notify {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::vizuzado::testing::Counter;
using ::vizuzado::testing::Gate;
using ::vizuzado::testing::kSyncWait;
using ::vizuzado::testing::ManualEnv;
using ::vizuzado::testing::NotifySocket;
using ::vizuzado::testing::TempDir;

// Sets (or, with nullptr, removes) environment variables for one test and restores them.
class ScopedEnv {
 public:
  // The environment belongs to the whole process, so create and destroy this only while no other
  // thread reads or changes it.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old value is copied before the change, because setenv may invalidate the pointer
      // getenv gave. An empty optional means the variable was not set, which is different from set
      // to an empty string.
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      value ? setenv(name, value, 1) : unsetenv(name);
    }
  }
  // Values are put back in the order they were given, so a name may appear only once in the list:
  // a second entry would have saved the value set by the first.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SystemdNotifierTest, SendsToTheSocketNotifySocketNames) {
  TempDir dir;
  auto socket = NotifySocket::Open(dir.path() / "notify");
  ASSERT_TRUE(socket) << socket.error().message();
  ScopedEnv env({{"NOTIFY_SOCKET", (*socket)->path().c_str()}});
  auto notifier = NewSystemdNotifier();
  ASSERT_TRUE(notifier->Enabled());
  // A newline separates assignments, so StatusLine has to turn the one inside the text into a
  // space. Otherwise "for the hub token" would arrive as a line of its own.
  notifier->Notify(std::string(kReady) + "\n" + StatusLine("waiting\nfor the hub token"));
  auto got = (*socket)->Receive(kSyncWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "READY=1\nSTATUS=waiting for the hub token");
  // The datagram must come from this process itself, not from a helper process.
  EXPECT_EQ(got->pid, getpid());
  // The environment is left as it was, for the next notification.
  EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), (*socket)->path().c_str());
}

TEST(SystemdNotifierTest, WithoutNotifySocketNothingIsSentAndNoWatchdogIsAsked) {
  // The watchdog variable is set on purpose: without a socket to ping, the interval must still
  // come back empty.
  ScopedEnv env({{"NOTIFY_SOCKET", nullptr}, {"WATCHDOG_USEC", "1000000"}});
  auto notifier = NewSystemdNotifier();
  EXPECT_FALSE(notifier->Enabled());
  EXPECT_EQ(notifier->WatchdogInterval(), std::nullopt);
  notifier->Notify(kReady);  // goes nowhere, fails nothing
}

TEST(SystemdNotifierTest, WatchdogIntervalIsAskedOfThisProcessOnly) {
  TempDir dir;
  auto socket = NotifySocket::Open(dir.path() / "notify");
  ASSERT_TRUE(socket) << socket.error().message();
  const std::string self = std::to_string(getpid());
  // Only has to differ from this process's pid; no process with that number needs to exist.
  const std::string other = std::to_string(getpid() + 1);
  // The values are in microseconds: "1000000" without a pid gives 1 s, and "30000000" with our own
  // pid gives 30 s. A missing value, a zero, or a pid that isn't ours gives no interval.
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> want;
  } cases[] = {
      {nullptr, nullptr, std::nullopt}, {"1000000", nullptr, 1s},
      {"30000000", self.c_str(), 30s},  {"1000000", other.c_str(), std::nullopt},
      {"0", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "-") + " " + (c.pid ? c.pid : "-"));
    // A null value removes its variable, so nothing from the surrounding environment leaks into a
    // case that leaves it out.
    ScopedEnv env({{"NOTIFY_SOCKET", (*socket)->path().c_str()},
                   {"WATCHDOG_USEC", c.usec},
                   {"WATCHDOG_PID", c.pid}});
    EXPECT_EQ(NewSystemdNotifier()->WatchdogInterval(), c.want);
  }
}

// Records notifications; enabled, with the interval a test gives.
class FakeNotifier final : public Notifier {
 public:
  explicit FakeNotifier(std::optional<std::chrono::microseconds> interval = std::nullopt,
                        std::function<void(std::string_view)> on_notify = {})
      : interval_(interval), on_notify_(std::move(on_notify)) {}
  bool Enabled() const override { return true; }
  // The callback runs before the text is stored and outside the lock. It can therefore call Sent
  // or Count without a deadlock, but it won't find the current notification there.
  void Notify(std::string_view assignments) override {
    if (on_notify_) on_notify_(assignments);
    std::lock_guard lock(mu_);
    sent_.emplace_back(assignments);
  }
  std::optional<std::chrono::microseconds> WatchdogInterval() const override { return interval_; }

  // Returns a copy made under the lock, so a test can go through it while the watchdog's thread
  // keeps sending.
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // How many notifications hold `line` as one of their lines.
  int Count(std::string_view line) {
    int n = 0;
    for (const auto& s : Sent())
      n += ("\n" + s + "\n").find("\n" + std::string(line) + "\n") != std::string::npos;
    return n;
  }

 private:
  const std::optional<std::chrono::microseconds> interval_;
  const std::function<void(std::string_view)> on_notify_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST(WatchdogTest, PingsAtHalfTheIntervalWhileHealthyAndSendsTheStatusWhenItChanges) {
  log::Capture cap;
  auto notifier = std::make_shared<FakeNotifier>();
  // Guards healthy, status and probe_waits, which the callbacks use on the watchdog's thread while
  // the test changes the first two.
  std::mutex mu;
  bool healthy = true;
  std::string status = "all well";
  std::vector<std::chrono::milliseconds> probe_waits;
  auto manual = std::make_shared<ManualEnv>();
  // Each round ends in a wait of half the interval.
  auto step = [&] { return manual->AdvanceAndAwaitNext(15s); };
  {
    Watchdog watchdog(notifier, {.interval = 30s,
                                 .health = [&](std::chrono::milliseconds wait) -> Status {
                                   std::lock_guard lock(mu);
                                   probe_waits.push_back(wait);
                                   if (healthy) return {};
                                   return Fail(Error("the router is wedged"));
                                 },
                                 .status =
                                     [&] {
                                       std::lock_guard lock(mu);
                                       return status;
                                     },
                                 .env = manual});
    // The first round runs without any advance of the clock. Once the watchdog waits, its first
    // ping and status have been sent.
    ASSERT_TRUE(manual->AwaitWaitingFor(15s));
    ASSERT_TRUE(step());  // same status: a ping alone
    {
      std::lock_guard lock(mu);
      status = "one session";
    }
    ASSERT_TRUE(step());
    {
      std::lock_guard lock(mu);
      healthy = false;
    }
    ASSERT_TRUE(step());
    ASSERT_TRUE(step());  // still not healthy: no ping, nothing new to say
    {
      std::lock_guard lock(mu);
      healthy = true;
    }
    // The text is the same as in the third round but is sent again, because the last status sent
    // was the unhealthy one.
    ASSERT_TRUE(step());
  }
  // Six rounds give five notifications: the second unhealthy round has neither a ping nor a new
  // status to send.
  EXPECT_THAT(notifier->Sent(), ElementsAre("WATCHDOG=1\nSTATUS=all well", "WATCHDOG=1",
                                            "WATCHDOG=1\nSTATUS=one session",
                                            "STATUS=not healthy: the router is wedged; one session",
                                            "WATCHDOG=1\nSTATUS=one session"));
  // A probe may take half the ping period: 30 s gives a period of 15 s and so a wait of 7.5 s.
  for (auto wait : probe_waits) EXPECT_EQ(wait, 7500ms);
  // Each change of health is logged once.
  int unhealthy = 0, recovered = 0;
  for (const auto& e : cap.Entries()) {
    unhealthy += e.message == "watchdog: the service is not healthy, pings withheld";
    recovered += e.message == "watchdog: the service is healthy again, pings resume";
  }
  EXPECT_EQ(unhealthy, 1);
  EXPECT_EQ(recovered, 1);
}

// A tiny interval (WATCHDOG_USEC=1 gave a period of 0: pings back to back, half a core) pings
// no more often than the floor; above twice the floor, at half the interval as ever.
TEST(WatchdogTest, ThePingPeriodHasAFloor) {
  struct Case {
    std::chrono::microseconds interval;
    std::chrono::microseconds period;
  };
  // Half of 199 ms is 99.5 ms and is raised to the floor, half of 200 ms meets it exactly, and 300
  // ms gives 150 ms from the usual rule.
  const std::vector<Case> cases = {
      {1us, 100ms}, {0us, 100ms}, {199ms, 100ms}, {200ms, 100ms}, {300ms, 150ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.count());
    auto notifier = std::make_shared<FakeNotifier>();
    auto manual = std::make_shared<ManualEnv>();
    std::vector<std::chrono::milliseconds> probe_waits;
    {
      Watchdog watchdog(notifier, {.interval = c.interval,
                                   .health = [&](std::chrono::milliseconds wait) -> Status {
                                     // No lock is needed as long as the list is read only after
                                     // the inner scope has ended the watchdog.
                                     probe_waits.push_back(wait);
                                     return {};
                                   },
                                   .status = [] { return std::string("idle"); },
                                   .env = manual});
      // Waiting for this exact length is what checks the period: a watchdog that slept for any
      // other time would not satisfy it.
      ASSERT_TRUE(manual->AwaitWaitingFor(c.period));
      ASSERT_TRUE(manual->AdvanceAndAwaitNext(c.period));
      ASSERT_TRUE(manual->AdvanceAndAwaitNext(c.period));
    }
    EXPECT_THAT(notifier->Sent(),
                ElementsAre("WATCHDOG=1\nSTATUS=idle", "WATCHDOG=1", "WATCHDOG=1"));
    for (auto wait : probe_waits) {
      // Half of 100 ms is 50 ms and half of 150 ms is 75 ms, so the cast to milliseconds drops
      // nothing in these cases.
      EXPECT_EQ(wait, std::chrono::duration_cast<std::chrono::milliseconds>(c.period / 2));
    }
  }
}

TEST(WatchdogTest, WithoutAnIntervalOnlyTheStatusIsKeptUpToDate) {
  auto notifier = std::make_shared<FakeNotifier>();
  auto manual = std::make_shared<ManualEnv>();
  int checks = 0;
  {
    Watchdog watchdog(notifier, {.interval = std::nullopt,
                                 .health = [&](std::chrono::milliseconds) -> Status {
                                   ++checks;
                                   return {};
                                 },
                                 .status = [] { return std::string("idle"); },
                                 .env = manual});
    ASSERT_TRUE(manual->AwaitWaitingFor(kStatusPeriod));
    // Starts a second round with the same status. It must send nothing, which is why a single
    // notification is expected below.
    ASSERT_TRUE(manual->AdvanceAndAwaitNext(kStatusPeriod));
  }
  EXPECT_THAT(notifier->Sent(), ElementsAre("STATUS=idle"));
  // With no pings to justify, the health check is never called.
  EXPECT_EQ(checks, 0);
}

// A real application over a fake transport, run as the service runs it, supervised with a fake
// notifier and a stepped watchdog.
class SupervisedAppTest : public ::testing::Test {
 protected:
  // Threads inherit the signal mask of the thread that creates them, so the signals are blocked
  // before Run starts the application's thread.
  void SetUp() override { root::BlockTerminationSignals(); }

  // Adds the parts both supervised applications share, builds the application and runs it on its
  // own thread. An ASSERT in here leaves only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to end the test too.
  void Run(root::Builder builder) {
    builder.WithMQTT(transport_)
        .WithServiceDiscovery(discovery::Resource{})
        .WithTopicSubscription("pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1")
        .WithRunHooks(supervision_.Hooks());
    auto app = builder.Build();
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    // The thread uses app_, so app_ has to be set before it starts. ended_ is set only once Run
    // has returned, and TearDown relies on that.
    runner_ = std::jthread([this] {
      EXPECT_TRUE(app_->Run());
      ended_ = true;
    });
  }

  void TearDown() override {
    // Null when the build failed; there is then nothing to stop.
    if (app_) {
      // Stop may come before Run has started; it is repeated until Run has ended.
      EXPECT_TRUE(::vizuzado::testing::Eventually(
          [&] {
            (void)app_->Stop();
            return ended_.load();
          },
          kSyncWait));
    }
    // Assigning an empty jthread joins the old one. Supervision is stopped only after that,
    // because the application holds its hooks while it runs.
    runner_ = {};
    supervision_.Stop();
  }

  // The order of these members matters. The notifier's callback uses transport_ and
  // calls_at_ready_, and supervision_ is built from notifier_ and manual_, so those come first.
  // runner_ comes last so that it is destroyed, and joined, before the application it runs.
  std::shared_ptr<root::testing::FakeTransport> transport_ =
      std::make_shared<root::testing::FakeTransport>();
  std::vector<std::string> calls_at_ready_;
  std::shared_ptr<FakeNotifier> notifier_ =
      std::make_shared<FakeNotifier>(1s, [this](std::string_view text) {
        // Keeps the transport's calls as they stood when READY was sent. Looking at them later
        // couldn't show that the subscriptions came first.
        if (text == kReady) calls_at_ready_ = transport_->Calls();
      });
  // The watchdog's rounds: half the notifier's interval apart.
  bool Step() { return manual_->AdvanceAndAwaitNext(500ms); }

  std::shared_ptr<ManualEnv> manual_ = std::make_shared<ManualEnv>();
  Supervision supervision_{notifier_, [] { return std::string("status"); }, manual_};
  std::unique_ptr<root::App> app_;
  std::atomic<bool> ended_{false};
  std::jthread runner_;
};

TEST_F(SupervisedAppTest, ReadyComesAfterTheSubscriptionsAndAWedgedRouterStopsThePings) {
  Counter entered, handled;
  Gate release;
  // The handler holds its worker until the gate opens; entered and handled count the messages on
  // either side of the gate.
  auto blocking = router::NewRouting(
      router::NewMessageHandler([&](const message::Message&) -> router::ProcessResult {
        entered.Increment();
        EXPECT_TRUE(release.AwaitOpen());
        handled.Increment();
        return std::nullopt;
      }),
      {router::ForType("cmd.x.slow")});
  ASSERT_NO_FATAL_FAILURE(Run(root::NewCoreAppBuilder().WithRouting({blocking})));
  // The first round is over once the watchdog waits, so READY and the first ping are already
  // recorded.
  ASSERT_TRUE(manual_->AwaitWaitingFor(500ms));
  EXPECT_EQ(notifier_->Sent().front(), "READY=1");
  EXPECT_THAT(calls_at_ready_, ::testing::Contains("sub pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1"));
  EXPECT_THAT(calls_at_ready_, ::testing::Contains("sub pt:j1/mt:cmd/rt:discovery"));
  EXPECT_EQ(notifier_->Count("WATCHDOG=1"), 1);

  // All five workers held, then the queue of ten filled.
  message::VexaMessage slow;
  slow.type = "cmd.x.slow";
  const message::Message msg{.topic = "t",
                             .addr = nullptr,
                             .payload = std::make_shared<message::VexaMessage>(slow),
                             .raw_payload = ""};
  for (int i = 0; i < 5; ++i) transport_->Deliver(msg);
  // All five workers must be inside the handler before more is delivered. Otherwise a free worker
  // could take some of the next ten, and the queue would not be full.
  ASSERT_TRUE(entered.AwaitAtLeast(5));
  for (int i = 0; i < 10; ++i) transport_->Deliver(msg);
  ASSERT_TRUE(Step());
  ASSERT_TRUE(Step());
  // Still the one ping from the first round: neither of the two steps added another.
  EXPECT_EQ(notifier_->Count("WATCHDOG=1"), 1);
  EXPECT_THAT(notifier_->Sent().back(),
              HasSubstr("STATUS=not healthy: application: the message router took no probe"));

  release.Open();
  // The 5 held and 10 queued messages must all finish. That frees the router to take a probe
  // again, and the handler refers to local variables that are gone before TearDown stops the
  // application.
  ASSERT_TRUE(handled.AwaitAtLeast(15));
  ASSERT_TRUE(Step());
  EXPECT_EQ(notifier_->Count("WATCHDOG=1"), 2);
  EXPECT_EQ(notifier_->Sent().back(), "WATCHDOG=1\nSTATUS=status");

  // The stop: STOPPING, and no ping after it.
  supervision_.Hooks().stopping();
  EXPECT_EQ(notifier_->Sent().back(), "STOPPING=1\nSTATUS=stopping");
}

// The tasks' env gives up on its first wait: the periodic task's thread ends.
TEST_F(SupervisedAppTest, ADeadTaskThreadStopsThePings) {
  Counter runs;
  // Given to the application only. The watchdog stays on manual_, so its rounds go on and can
  // notice the dead thread.
  auto giving_up = std::make_shared<ManualEnv>();
  giving_up->GiveUpWaits();
  ASSERT_NO_FATAL_FAILURE(Run(std::move(root::NewCoreAppBuilder()
                                            .WithTask({task::New([&] { runs.Increment(); }, 1s)})
                                            .WithEnv(giving_up))));
  ASSERT_TRUE(runs.AwaitAtLeast(1));
  ASSERT_TRUE(manual_->AwaitWaitingFor(500ms));
  // The thread ends right after its first run; from the round that sees it on, no ping.
  ASSERT_TRUE(::vizuzado::testing::Eventually([&] {
    if (!Step()) return false;
    return notifier_->Sent().back().find("the task threads are not running") != std::string::npos;
  }));
  // Counted only now, because rounds before the thread's end was noticed may still have pinged.
  // Two more rounds must leave the number unchanged.
  const int pings = notifier_->Count("WATCHDOG=1");
  ASSERT_TRUE(Step());
  ASSERT_TRUE(Step());
  EXPECT_EQ(notifier_->Count("WATCHDOG=1"), pings);
}

TEST(SupervisionTest, WithoutAServiceManagerNothingIsSentAndNoWatchdogRuns) {
  ScopedEnv env({{"NOTIFY_SOCKET", nullptr}});
  auto manual = std::make_shared<ManualEnv>();
  Supervision supervision(
      NewSystemdNotifier(), [] { return std::string("x"); }, manual);
  // Reported before any application exists; with the notifier disabled it must simply do nothing.
  supervision.Waiting("connecting to the MQTT broker");
  auto transport = std::make_shared<root::testing::FakeTransport>();
  auto app = root::NewCoreAppBuilder()
                 .WithMQTT(transport)
                 .WithServiceDiscovery(discovery::Resource{})
                 .Build();
  ASSERT_TRUE(app);
  // The hooks are called directly and the application is never run.
  supervision.Hooks().started(**app);
  supervision.Hooks().stopping();
  // Only the supervision was given this env, so a waiter on it could only be a watchdog that had
  // been started.
  EXPECT_EQ(manual->Waiting(), 0);
}

}  // namespace
}  // namespace vizuzado::notify
