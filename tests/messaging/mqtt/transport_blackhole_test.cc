// The connect time-out against addresses that drop every packet, inside the private sandbox
// (a network namespace of its own): an ifb device there swallows everything routed to TEST-NET-1
// (192.0.2.0/24), so no packet leaves the namespace and no answer ever comes, neither from a
// broker nor from a name server. Without the time-out each attempt would wait for the kernel's
// SYN retries (about two minutes; cut to a few seconds here so that a fault fails quickly) or
// for the resolver's time-outs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/mqtt/start_pauses.h"
#include "messaging/mqtt/transport.h"
#include "support/common/temp_dir.h"
#include "support/env/manual_env.h"
#include "support/sandbox/process.h"
#include "support/sandbox/sandbox.h"

namespace vizuzado::mqtt {
namespace {

using namespace std::chrono_literals;
namespace sandbox = vizuzado::testing::sandbox;

void RunIp(const std::vector<std::string>& argv) {
  auto p = vizuzado::testing::Process::Start({.argv = argv});
  ASSERT_TRUE(p) << p.error().message();
  auto status = (*p)->Wait(30s);
  ASSERT_TRUE(status.has_value() && *status == 0) << argv[0] << ": " << (*p)->Output();
}

class TransportBlackHoleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RunIp({"ip", "link", "add", "vzhole0", "type", "ifb"});
    RunIp({"ip", "link", "set", "vzhole0", "up"});
    RunIp({"ip", "addr", "add", "192.0.2.254/24", "dev", "vzhole0"});
    vizuzado::testing::WriteFile("/proc/sys/net/ipv4/tcp_syn_retries", "1\n");
    const auto resolv = sandbox::Scratch() / "resolv.conf";
    vizuzado::testing::WriteFile(resolv, "nameserver 192.0.2.53\noptions timeout:2 attempts:1\n");
    ASSERT_EQ(mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
        << "bind /etc/resolv.conf: " << std::strerror(errno);
  }
};

// Each of the nine attempts ends at the time-out, whichever step hangs.
TEST_F(TransportBlackHoleTest, EveryAttemptEndsAtTheConnectTimeOut) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under ThreadSanitizer names are looked up without the deadline";
#endif
  struct Case {
    std::string name;
    std::string uri;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"TCP connection", "tcp://192.0.2.1:1883",
       "no answer from the MQTT broker at 192.0.2.1: the connection attempt timed out"},
      {"name lookup", "tcp://broker.hub.test:1883",
       "cannot look up \"broker.hub.test\": the connection attempt timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = std::make_shared<vizuzado::testing::ManualEnv>();
    TransportOptions options;
    options.env = env;
    // The limit is on the env's clock, which stands still here: a limit of 0 is passed at the
    // attempt's first look at the clock, whichever step it is in.
    options.connect_timeout = 0ms;
    auto t = NewMqttTransport(c.uri, "black-hole", options);
    Status s = StartWithPauses(*t, *env, {1, 4, 9, 16, 25, 36, 49, 64});
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), kErrConnectTimedOut)) << s.error().message();
    EXPECT_EQ(s.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vizuzado::mqtt
