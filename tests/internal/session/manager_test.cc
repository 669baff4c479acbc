#include "internal/session/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "internal/session/fakes.h"

namespace vizuzado::session {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::FakeClock;
using testing::FakePoller;
using testing::FakeProxy;

InitiateRequest Request(std::string id, std::string key = "ssh-ed25519 KEY") {
  return {std::move(id), "jump.example", 5000, 60, std::move(key), "ssh-ed25519 HOSTKEY", false};
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetLevel(log::Level::kTrace); }

  std::unique_ptr<Manager> Make() {
    return NewManager(proxy_, poller_, [this] { return verbose_setting_; }, "ssh-rsa HUB\n",
                      clock_.Fn());
  }

  std::shared_ptr<FakeProxy> proxy_ = std::make_shared<FakeProxy>();
  std::shared_ptr<FakePoller> poller_ = std::make_shared<FakePoller>();
  FakeClock clock_;
  bool verbose_setting_ = false;
  log::Capture logs_;
};

TEST_F(ManagerTest, InitiateAuthorisesTheKeyAndReportsTheHubKey) {
  auto m = Make();
  auto report = m->InitiateSession(Request("s1"));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->SessionID, "s1");
  EXPECT_EQ(report->HubPublicKey, "ssh-rsa HUB\n");
  EXPECT_THAT(proxy_->authorized, ElementsAre("ssh-ed25519 KEY"));
  EXPECT_TRUE(logs_.Contains(log::Level::kInfo,
                             "initiating SSH session: {SessionID:s1 Host:jump.example Port:5000 "
                             "MaxDuration:60 UserPublicKey:ssh-ed25519 KEY "
                             "HostKey:ssh-ed25519 HOSTKEY Verbose:false}"));
}

TEST_F(ManagerTest, FailedAuthorisationStoresNothing) {
  auto m = Make();
  proxy_->fail_authorize = true;
  auto report = m->InitiateSession(Request("s1"));
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message(), "authorize failed");
  auto start = m->StartSession({"s1"});
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->Status, kStatusErrored);
}

TEST_F(ManagerTest, StartWindowIsTenSecondsStrictlyGreater) {
  struct Case {
    std::chrono::milliseconds after;
    SessionStatus want;
  } cases[] = {{0ms, kStatusOpened}, {9900ms, kStatusOpened}, {10000ms, kStatusOpened},
               {10100ms, kStatusErrored}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    proxy_ = std::make_shared<FakeProxy>();
    auto m = Make();
    ASSERT_TRUE(m->InitiateSession(Request("s1")));
    clock_.Advance(c.after);
    auto report = m->StartSession({"s1"});
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->SessionID, "s1");
    EXPECT_EQ(report->Status, c.want);
    EXPECT_EQ(proxy_->tunnels.size(), c.want == kStatusOpened ? 1u : 0u);
  }
}

TEST_F(ManagerTest, StartPassesTheSessionToTheTunnelAndLogsThePid) {
  auto m = Make();
  ASSERT_TRUE(m->InitiateSession(Request("s1")));
  clock_.Advance(1500ms);
  ASSERT_TRUE(m->StartSession({"s1"}));
  ASSERT_EQ(proxy_->tunnels.size(), 1u);
  EXPECT_EQ(proxy_->tunnels[0].Host, "jump.example");
  EXPECT_EQ(proxy_->tunnels[0].Port, 5000);
  EXPECT_EQ(proxy_->tunnels[0].HostKey, "ssh-ed25519 HOSTKEY");
  EXPECT_TRUE(logs_.Contains(log::Level::kInfo, "starting SSH session: [s1]"));
  EXPECT_TRUE(logs_.Contains(log::Level::kInfo, "started SSH reverse tunnel with pid: 1001"));
  EXPECT_TRUE(logs_.Contains(log::Level::kInfo, "session: s1 time from init to start: 1.500000 seconds"));
}

TEST_F(ManagerTest, VerboseWhenTheSettingOrTheRequestAsks) {
  for (bool setting : {false, true}) {
    for (bool request : {false, true}) {
      proxy_ = std::make_shared<FakeProxy>();
      verbose_setting_ = setting;
      auto m = Make();
      auto req = Request("s1");
      req.Verbose = request;
      ASSERT_TRUE(m->InitiateSession(req));
      ASSERT_TRUE(m->StartSession({"s1"}));
      ASSERT_EQ(proxy_->tunnels.size(), 1u);
      EXPECT_EQ(proxy_->tunnels[0].Verbose, setting || request) << setting << request;
    }
  }
}

TEST_F(ManagerTest, StartOfAnUnknownIdIsErroredWithoutARecord) {
  auto m = Make();
  auto report = m->StartSession({"nope"});
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Status, kStatusErrored);
  EXPECT_TRUE(logs_.Contains(log::Level::kWarning, "session nope not initiated"));
  ASSERT_TRUE(m->Cleanup());
  EXPECT_THAT(proxy_->syncs, ElementsAre(IsEmpty()));
}

TEST_F(ManagerTest, FailedOrInvalidTunnelLeavesTheRecordInitiated) {
  for (bool invalid : {false, true}) {
    proxy_ = std::make_shared<FakeProxy>();
    proxy_->fail_tunnel = !invalid;
    proxy_->tunnel_valid = !invalid;
    auto m = Make();
    ASSERT_TRUE(m->InitiateSession(Request("s1")));
    auto report = m->StartSession({"s1"});
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message(), invalid ? "SSH reverse tunnel not started" : "tunnel failed");
    // Still initiated: a stop is refused, and the record goes once the window has passed.
    EXPECT_EQ(m->StopSession({"s1"})->Status, kStatusErrored);
    ASSERT_TRUE(m->Cleanup());
    EXPECT_THAT(proxy_->syncs.back(), ElementsAre("ssh-ed25519 KEY\n"));
    clock_.Advance(10001ms);
    ASSERT_TRUE(m->Cleanup());
    EXPECT_THAT(proxy_->syncs.back(), IsEmpty());
  }
}

TEST_F(ManagerTest, StopKillsAnOpenTunnelOnce) {
  auto m = Make();
  ASSERT_TRUE(m->InitiateSession(Request("s1")));
  ASSERT_TRUE(m->StartSession({"s1"}));
  auto first = m->StopSession({"s1"});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Status, kStatusStopped);
  EXPECT_EQ(proxy_->procs[0]->kills, 1);
  auto second = m->StopSession({"s1"});
  EXPECT_EQ(second->Status, kStatusErrored);
  EXPECT_TRUE(logs_.Contains(log::Level::kWarning, "session s1 not started"));
  // The stopped record keeps its key until the next clean-up removes it.
  ASSERT_TRUE(m->Cleanup());
  EXPECT_THAT(proxy_->syncs.back(), IsEmpty());
  EXPECT_EQ(proxy_->procs[0]->kills, 2);
}

TEST_F(ManagerTest, StopWithAFailingKillStillStops) {
  auto m = Make();
  ASSERT_TRUE(m->InitiateSession(Request("s1")));
  ASSERT_TRUE(m->StartSession({"s1"}));
  proxy_->procs[0]->fail_kill = true;
  EXPECT_EQ(m->StopSession({"s1"})->Status, kStatusStopped);
  auto line = logs_.Find(log::Level::kError, "killing SSH reverse tunnel");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->fields.at(0).key, "error");
  ASSERT_TRUE(m->Cleanup());
  EXPECT_EQ(proxy_->procs[0]->kills, 2);
  auto removal = logs_.Find(log::Level::kError, "killing SSH session...");
  ASSERT_TRUE(removal.has_value());
  EXPECT_EQ(removal->fields.at(0).key, "pid");
  EXPECT_EQ(removal->fields.at(0).value, "1001");
}

TEST_F(ManagerTest, CleanupRemovesByStatusRule) {
  auto m = Make();
  auto open = [&](std::string id, int32_t max) {
    auto req = Request(id, "key-" + id);
    req.MaxDuration = max;
    ASSERT_TRUE(m->InitiateSession(req));
    ASSERT_TRUE(m->StartSession({id}));
  };
  open("zero", 0);
  open("sixty", 60);
  open("stopped", 600);
  ASSERT_TRUE(m->StopSession({"stopped"}));
  ASSERT_TRUE(m->InitiateSession(Request("late", "key-late")));
  ASSERT_TRUE(m->InitiateSession(Request("waiting", "key-waiting")));

  clock_.Advance(1ms);  // "zero" has been open longer than 0 s
  ASSERT_TRUE(m->Cleanup());
  EXPECT_THAT(proxy_->syncs.back(),
              UnorderedElementsAre("key-sixty\n", "key-late\n", "key-waiting\n"));

  clock_.Advance(10s);  // 10.001 s after initiation: the unstarted ones expire
  EXPECT_EQ(m->StartSession({"late"})->Status, kStatusErrored);
  ASSERT_TRUE(m->Cleanup());
  EXPECT_THAT(proxy_->syncs.back(), ElementsAre("key-sixty\n"));

  clock_.Advance(49999ms);  // exactly 60 s open: still within
  ASSERT_TRUE(m->Cleanup());
  EXPECT_THAT(proxy_->syncs.back(), ElementsAre("key-sixty\n"));
  clock_.Advance(1ms);
  ASSERT_TRUE(m->Cleanup());
  EXPECT_THAT(proxy_->syncs.back(), IsEmpty());
  EXPECT_TRUE(logs_.Contains(log::Level::kInfo, "session manager: removing ..."));
}

TEST_F(ManagerTest, CleanupReturnsTheSyncErrorAndKeepsRemovals) {
  auto m = Make();
  ASSERT_TRUE(m->InitiateSession(Request("s1")));
  ASSERT_TRUE(m->StartSession({"s1"}));
  ASSERT_TRUE(m->StopSession({"s1"}));
  proxy_->fail_sync = true;
  auto status = m->Cleanup();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "sync failed");
  proxy_->fail_sync = false;
  ASSERT_TRUE(m->Cleanup());
  EXPECT_EQ(proxy_->procs[0]->kills, 2);  // stop + the one removal, not again
}

TEST_F(ManagerTest, InitiatingAnIdAgainReplacesTheRecordAndEndsItsTunnel) {
  auto m = Make();
  ASSERT_TRUE(m->InitiateSession(Request("s1", "first")));
  ASSERT_TRUE(m->StartSession({"s1"}));
  clock_.Advance(9s);
  ASSERT_TRUE(m->InitiateSession(Request("s1", "second")));
  EXPECT_EQ(proxy_->procs[0]->kills, 1);
  clock_.Advance(9s);  // 18 s after the first initiation, 9 s after the second
  EXPECT_EQ(m->StartSession({"s1"})->Status, kStatusOpened);
  ASSERT_TRUE(m->Cleanup());
  EXPECT_THAT(proxy_->syncs.back(), ElementsAre("second\n"));
}

TEST_F(ManagerTest, PendingSessionsAreInitiatedStartedAndStated) {
  auto pending = [](std::string id) {
    sshtunnel::Session s;
    s.set_session_id(id);
    s.set_host("jump.example");
    s.set_port(6000);
    s.set_max_duration(120);
    s.set_user_public_key("user-" + id);
    s.set_host_key("hostkey");
    s.set_verbose(true);
    return s;
  };
  auto m = Make();
  poller_->pending = {pending("ok")};
  ASSERT_TRUE(m->PollTunnel());
  proxy_->fail_tunnel = true;
  poller_->pending = {pending("tunnel-fails")};
  ASSERT_TRUE(m->PollTunnel());
  proxy_->fail_authorize = true;
  poller_->pending = {pending("key-fails")};
  ASSERT_TRUE(m->PollTunnel());

  ASSERT_EQ(poller_->reported.size(), 3u);
  EXPECT_EQ(poller_->reported[0].session_state(), sshtunnel::SESSION_STATE_SUCCESS);
  EXPECT_EQ(poller_->reported[0].host(), "jump.example");
  EXPECT_EQ(poller_->reported[1].session_state(), sshtunnel::SESSION_STATE_ERRORED);
  EXPECT_EQ(poller_->reported[2].session_state(), sshtunnel::SESSION_STATE_ERRORED);
  ASSERT_EQ(proxy_->tunnels.size(), 2u);
  EXPECT_EQ(proxy_->tunnels[0].Port, 6000);
  EXPECT_TRUE(proxy_->tunnels[0].Verbose);
  EXPECT_TRUE(logs_.Contains(log::Level::kError, "starting SSH session..."));
  EXPECT_TRUE(logs_.Contains(log::Level::kError, "initiating session: [key-fails]"));
}

TEST_F(ManagerTest, PollTunnelReturnsThePollersError) {
  auto m = Make();
  poller_->poll_result = Fail(Error("unreachable"));
  auto status = m->PollTunnel();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "unreachable");
}

}  // namespace
}  // namespace vizuzado::session
