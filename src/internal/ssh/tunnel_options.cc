#include "internal/ssh/tunnel_options.h"

#include <fmt/format.h>

namespace vizuzado::ssh {

std::vector<std::string> LinkOptions(const Settings& settings) {
  return {"-o",
          fmt::format("ServerAliveInterval={}", settings.server_alive_interval.count()),
          "-o",
          fmt::format("ServerAliveCountMax={}", settings.server_alive_count_max),
          "-o",
          "ExitOnForwardFailure=yes",
          "-o",
          "BatchMode=yes",
          // Whatever root's own ssh configuration says: only the known_hosts line written for
          // this session admits the jump host.
          "-o",
          "StrictHostKeyChecking=yes"};
}

}  // namespace vizuzado::ssh
