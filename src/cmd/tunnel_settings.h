// The tunnels' link checks and relaunch back-off, from the optional file "tunnel.json" in the
// configuration directory. Every member is optional; the product's values stand in for what is
// missing:
//   {"alive_interval": "15s", "alive_count_max": 3, "relaunch_backoff": "1s",
//    "relaunch_backoff_max": "1m0s", "relaunch_stable_after": "1m0s"}
// Spans are span texts; the alive interval is whole seconds.
#pragma once

#include <chrono>
#include <string>

#include "base/error/error.h"
#include "internal/session/manager.h"

namespace vizuzado::cmd {

inline constexpr char kTunnelSettingsFile[] = "tunnel.json";

struct TunnelSettings {
  // A link that answers none of `alive_count_max` probes sent `alive_interval` apart ends the
  // tunnel's client (ssh::Settings).
  std::chrono::seconds alive_interval{15};
  int alive_count_max = 3;
  session::SupervisionSettings supervision;
};

// The settings in `path`; the product's values when there is no such file. Fails for a file
// that cannot be read, is no JSON object, or holds a member of the wrong kind, a span that does
// not parse or a value below its least (1 s, 1 probe, 1 ms for the back-off spans).
Result<TunnelSettings> LoadTunnelSettings(const std::string& path);

}  // namespace vizuzado::cmd
