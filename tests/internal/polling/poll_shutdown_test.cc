// The session manager goes while a poll of the cloud is handling one of its sessions: the
// poller, which the manager shares, outlives it, and the poll runs on when shutdown begins. The
// manager must not go before its handler has returned (under AddressSanitizer, a handler that
// went on in a freed manager fails the run).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "internal/polling/poller.h"
#include "internal/session/fakes.h"
#include "internal/session/manager.h"
#include "support/common/sync.h"
#include "support/tls/test_ca.h"
#include "tunnel_service/standin_tunnel.h"

namespace vizuzado::polling {
namespace {

using namespace std::chrono_literals;
using vizuzado::testing::Gate;
using vizuzado::testing::kSyncWait;

constexpr char kToken[] = "tok-shutdown";

// The poller under test, with each handler it is given made to wait, before it calls into its
// target, until the test lets it go: a poll that stands in a call of the handler, outside any
// lock of the manager's.
class HeldHandlers final : public session::Poller {
 public:
  explicit HeldHandlers(std::shared_ptr<session::Poller> inner) : inner_(std::move(inner)) {}

  Status PollSSHTunnel() override { return inner_->PollSSHTunnel(); }
  void SetPendingSessionHandlerFunc(session::PendingSessionHandlerFunc fn) override {
    if (fn) {
      fn = [this, fn = std::move(fn)](sshtunnel::Session s) {
        entered.Open();
        EXPECT_TRUE(released.AwaitOpen()) << "the test never let the handler go on";
        return fn(std::move(s));
      };
    }
    inner_->SetPendingSessionHandlerFunc(std::move(fn));
  }

  Gate entered;
  Gate released;

 private:
  const std::shared_ptr<session::Poller> inner_;
};

TEST(PollShutdownTest, TheManagerGoesOnlyOnceItsHandlerHasReturned) {
  auto ca = vizuzado::testing::TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().message();
  auto cert = ca->IssueServer({{"localhost"}, {"127.0.0.1"}});
  ASSERT_TRUE(cert) << cert.error().message();
  sshtunnel::Session pending;
  pending.set_session_id("s1");
  pending.set_host("jump.example");
  pending.set_port(4022);
  pending.set_user_public_key("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIUser user@support");
  pending.set_max_duration(600);
  pending.set_session_state(sshtunnel::SESSION_STATE_WAITING);
  standin::TunnelServiceOptions options;
  options.token = kToken;
  options.pending = {{pending, 1}};
  standin::TunnelService service(std::move(options));
  auto server = standin::Server::Start("127.0.0.1:0", cert->cert_pem, cert->key_pem, &service);
  ASSERT_TRUE(server) << server.error().message();

  Settings settings;
  settings.connect_timeout = 10s;
  settings.root_certificates = ca->cert_pem();
  auto poller = std::make_shared<HeldHandlers>(
      NewPoller("localhost:" + std::to_string((*server)->port()), "hub-1",
                "ssh-rsa HUB hub@vizuzado", kToken, settings));
  auto proxy = std::make_shared<session::testing::FakeProxy>();
  std::unique_ptr<session::Manager> manager = session::NewManager(
      proxy, poller, [] { return false; }, "ssh-rsa HUB\n");

  auto polled = std::async(std::launch::async, [&] { return poller->PollSSHTunnel(); });
  ASSERT_TRUE(poller->entered.AwaitOpen()) << "the poll never reached the handler";
  auto gone = std::async(std::launch::async, [&] { manager.reset(); });
  // A manager that could go now would be gone long before this; one that waits never is.
  EXPECT_EQ(gone.wait_for(500ms), std::future_status::timeout)
      << "the manager went while its handler ran";
  poller->released.Open();
  ASSERT_EQ(gone.wait_for(kSyncWait), std::future_status::ready) << "the manager never went";
  ASSERT_EQ(polled.wait_for(kSyncWait), std::future_status::ready) << "the poll never ended";
  Status polled_status = polled.get();
  EXPECT_TRUE(polled_status) << polled_status.error().message();

  // The session was handled to the end and reported as the manager left it.
  std::vector<std::string> updates;
  for (const standin::CallRecord& r : service.Records()) {
    if (r.session_id.empty()) continue;
    updates.push_back(
        r.session_id + "=" +
        sshtunnel::SessionState_Name(static_cast<sshtunnel::SessionState>(r.session_state)));
  }
  EXPECT_EQ(updates, std::vector<std::string>{"s1=SESSION_STATE_SUCCESS"});
  EXPECT_EQ(proxy->tunnels.size(), 1u);
}

}  // namespace
}  // namespace vizuzado::polling
