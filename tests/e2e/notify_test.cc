// The real service under a stand-in service manager: NOTIFY_SOCKET names a datagram socket the
// test reads and WATCHDOG_USEC asks for a one-second watchdog. The start's waits show in the
// status line, READY comes once commands are answered, pings come at half the interval with the
// status line, only the service itself notifies (not the private daemon it launches), and
// SIGTERM sends STOPPING before the service ends with status 0. A tiny interval pings no more
// often than every 100 ms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/common/net.h"
#include "support/common/notify_socket.h"

namespace vizuzado::testing {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Notified : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    auto socket = NotifySocket::Open(socket_dir_.path() / "notify");
    ASSERT_TRUE(socket) << socket.error().message();
    socket_ = std::move(*socket);
  }

  // Notifications until one holds `line` as a line (that one included), each from the service.
  std::vector<std::string> Until(const std::string& line, seconds timeout = seconds(90)) {
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto n = socket_->Receive(std::chrono::milliseconds(200));
      if (!n) continue;
      EXPECT_EQ(n->pid, service_->pid()) << n->text;
      got.push_back(n->text);
      if (("\n" + n->text + "\n").find("\n" + line + "\n") != std::string::npos) return got;
    }
    ADD_FAILURE() << "no " << line << " within " << timeout.count() << " s";
    return got;
  }

  TempDir socket_dir_;
  std::unique_ptr<NotifySocket> socket_;
};

TEST_F(Notified, ReadyPingsStatusAndStopping) {
  ASSERT_NO_FATAL_FAILURE(StartService({socket_->Env(), "WATCHDOG_USEC=1000000"}));
  EXPECT_THAT(Until("READY=1"), ElementsAre("STATUS=waiting for the hub token",
                                            "STATUS=connecting to the MQTT broker", "READY=1"));
  // Subscribed by then: a command sent now is answered.
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Connect());
  Peer::Reply level = peer.Send("cmd.log.get_level", nullptr, "null", seconds(20));
  EXPECT_EQ(TextOf(level.message, "type"), "evt.log.level_report") << level.payload;

  // Pings at half the interval: at least four come, and never much more often than asked.
  const auto first = std::chrono::steady_clock::now();
  std::vector<std::string> seen;
  int pings = 0;
  while (pings < 4) {
    auto more = Until("WATCHDOG=1", seconds(30));
    ASSERT_FALSE(more.empty());
    seen.insert(seen.end(), more.begin(), more.end());
    ++pings;
  }
  const auto elapsed = std::chrono::steady_clock::now() - first;
  EXPECT_LE(pings, 2 + elapsed / std::chrono::milliseconds(500));
  std::string statuses;
  for (const auto& s : seen) statuses += s + "\n";
  EXPECT_THAT(statuses, HasSubstr("STATUS=connected to the MQTT broker; "));
  EXPECT_THAT(statuses, HasSubstr("; 0 open sessions"));

  // A session launches the private daemon (a Debian sshd notifies when NOTIFY_SOCKET reaches
  // it); the status line counts the session, and every notification still comes from the
  // service (Until checks the sender).
  auto support = MakeKeyPair(keys_.path(), "support");
  ASSERT_TRUE(support) << support.error().message();
  ASSERT_NO_FATAL_FAILURE(peer.Open("notify-1", FreePort(), support->public_key,
                                    jump_->HostPublicKey(), hub_key_line_));
  ASSERT_TRUE(WaitForPort(kPrivateDaemonPort, seconds(30)));
  bool counted = false;
  for (int i = 0; i < 20 && !counted; ++i) {
    for (const auto& s : Until("WATCHDOG=1", seconds(30))) {
      counted = counted || s.find("; 1 open session") != std::string::npos;
    }
  }
  EXPECT_TRUE(counted);

  service_->Signal(SIGTERM);
  auto stopping = Until("STOPPING=1", seconds(30));
  ASSERT_FALSE(stopping.empty());
  EXPECT_THAT(stopping.back(), HasSubstr("STATUS=stopping"));
  auto status = service_->Wait(seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // Anything sent later still comes from the service alone.
  while (auto n = socket_->Receive(std::chrono::milliseconds(500))) {
    EXPECT_EQ(n->pid, service_->pid()) << n->text;
  }
}

// WATCHDOG_USEC=1 asks for pings every half microsecond: the service pings no more often than
// every 100 ms instead of spinning.
TEST_F(Notified, ATinyWatchdogIntervalPingsNoMoreOftenThanTheFloor) {
  ASSERT_NO_FATAL_FAILURE(StartService({socket_->Env(), "WATCHDOG_USEC=1"}));
  ASSERT_FALSE(Until("READY=1").empty());
  const auto first = std::chrono::steady_clock::now();
  int pings = 0;
  while (std::chrono::steady_clock::now() - first < seconds(2)) {
    auto n = socket_->Receive(std::chrono::milliseconds(200));
    if (!n) continue;
    EXPECT_EQ(n->pid, service_->pid()) << n->text;
    pings += n->text.starts_with("WATCHDOG=1");
  }
  const auto elapsed = std::chrono::steady_clock::now() - first;
  EXPECT_GE(pings, 1);
  EXPECT_LE(pings, 2 + elapsed / std::chrono::milliseconds(100));

  service_->Signal(SIGTERM);
  ASSERT_FALSE(Until("STOPPING=1", seconds(30)).empty());
  auto status = service_->Wait(seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace vizuzado::testing
