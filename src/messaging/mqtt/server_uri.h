// Where an MQTT server URI points: the host, the port and whether the connection uses TLS. Pure
// text handling, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vizuzado::mqtt {

struct Endpoint {
  std::string host;
  int port = 0;
  bool tls = false;

  bool operator==(const Endpoint&) const = default;
};

// "tcp://host:port" or "mqtt://" (plain), "ssl://", "tls://", "mqtts://", "tcps://" (TLS);
// without a scheme plain; [IPv6]:port; the port defaults to 1883, or 8883 over TLS. A path
// after the authority is ignored.
Result<Endpoint> ParseServerUri(std::string_view uri);

}  // namespace vizuzado::mqtt
