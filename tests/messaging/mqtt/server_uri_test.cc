/*
 * Feeds tables of server addresses to ParseServerUri and compares the resulting host, port and TLS
 * flag, or the exact error text. The scheme decides on TLS and on the port used when the address
 * names none: 1883 plain, 8883 with TLS.
 */
#include "messaging/mqtt/server_uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vizuzado::mqtt {
namespace {

struct UriCase {
  std::string uri;
  Endpoint want;
};

TEST(ServerUriTest, ReadsHostPortAndTls) {
  const std::vector<UriCase> cases = {
      {"tcp://127.0.0.1:1883", {"127.0.0.1", 1883, false}},
      {"mqtt://broker.hub.test:2883", {"broker.hub.test", 2883, false}},
      {"broker.hub.test:1884", {"broker.hub.test", 1884, false}},
      {"broker.hub.test", {"broker.hub.test", 1883, false}},
      {"tcp://localhost", {"localhost", 1883, false}},
      {"ssl://broker.hub.test", {"broker.hub.test", 8883, true}},
      {"tls://broker.hub.test:9883", {"broker.hub.test", 9883, true}},
      {"mqtts://10.0.0.1", {"10.0.0.1", 8883, true}},
      {"tcps://10.0.0.1:1", {"10.0.0.1", 1, true}},
      {"tcp://[::1]:1883", {"::1", 1883, false}},
      {"ssl://[fe80::1]", {"fe80::1", 8883, true}},
      {"tcp://127.0.0.1:65535/some/path", {"127.0.0.1", 65535, false}},
  };
  for (const UriCase& c : cases) {
    Result<Endpoint> ep = ParseServerUri(c.uri);
    ASSERT_TRUE(ep) << c.uri << ": " << ep.error().message();
    EXPECT_EQ(*ep, c.want) << c.uri;
  }
}

struct BadUriCase {
  std::string uri;
  std::string error;
};

TEST(ServerUriTest, RefusesWhatCannotBeConnectedTo) {
  // Ports run from 1 to 65535, so 0 and 65536 mark both edges. An empty scheme before "://" is
  // refused, although leaving out the scheme altogether is accepted. A scheme error quotes the
  // scheme alone, the others the whole address.
  const std::vector<BadUriCase> cases = {
      {"ws://127.0.0.1:1883", R"(unsupported MQTT server scheme "ws")"},
      {"://127.0.0.1", R"(unsupported MQTT server scheme "")"},
      {"tcp://127.0.0.1:notaport", R"(bad port in MQTT server "tcp://127.0.0.1:notaport")"},
      {"tcp://127.0.0.1:0", R"(bad port in MQTT server "tcp://127.0.0.1:0")"},
      {"tcp://127.0.0.1:65536", R"(bad port in MQTT server "tcp://127.0.0.1:65536")"},
      {"tcp://127.0.0.1:-1", R"(bad port in MQTT server "tcp://127.0.0.1:-1")"},
      {"tcp://127.0.0.1:18 83", R"(bad port in MQTT server "tcp://127.0.0.1:18 83")"},
      {"tcp://:1883", R"(no host in MQTT server "tcp://:1883")"},
      {"tcp://", R"(no host in MQTT server "tcp://")"},
      {"", R"(no host in MQTT server "")"},
      {"tcp://[::1:1883", R"(bad MQTT server "tcp://[::1:1883")"},
      {"tcp://[]:1883", R"(no host in MQTT server "tcp://[]:1883")"},
  };
  for (const BadUriCase& c : cases) {
    Result<Endpoint> ep = ParseServerUri(c.uri);
    ASSERT_FALSE(ep) << c.uri;
    EXPECT_EQ(ep.error().message(), c.error) << c.uri;
  }
}

}  // namespace
}  // namespace vizuzado::mqtt
