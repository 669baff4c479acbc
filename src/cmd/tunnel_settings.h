// The tunnels' link checks and relaunch back-off, from the optional file "tunnel.json" in the
// configuration directory. Every member is optional; the product's values stand in for what is
// missing:
//   {"alive_interval": "15s", "alive_count_max": 3, "relaunch_backoff": "1s",
//    "relaunch_backoff_max": "1m0s", "relaunch_stable_after": "1m0s"}
// Spans are span texts; the alive interval is whole seconds. Each value is held within bounds
// (a warning names the member, the stored and the used value): alive interval 1 s to 10 min,
// alive count 1 to 10, first back-off 100 ms to 10 min, maximum back-off 1 s to 1 h and at
// least the first, stable-after 1 s to 1 h.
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

// The settings in `path`, held within their bounds; the product's values when there is no
// such file. Fails for a file that cannot be read, is no JSON object, or holds a member of the
// wrong kind, a span that does not parse or an alive interval within bounds that is not whole
// seconds.
Result<TunnelSettings> LoadTunnelSettings(const std::string& path);

}  // namespace vizuzado::cmd
