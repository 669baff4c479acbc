#include "internal/ssh/tunnel_options.h"

#include <fmt/format.h>

namespace vizuzado::ssh {

std::vector<std::string> LinkOptions(const Settings& settings) {
  const std::string options[] = {
      fmt::format("ServerAliveInterval={}", settings.server_alive_interval.count()),
      fmt::format("ServerAliveCountMax={}", settings.server_alive_count_max),
      "ExitOnForwardFailure=yes",
      "BatchMode=yes",
      // Whatever root's own ssh configuration says: only the known_hosts line written for this
      // session admits the jump host.
      "StrictHostKeyChecking=yes",
  };
  std::vector<std::string> args;
  for (const std::string& option : options) {
    args.push_back("-o");
    args.push_back(option);
  }
  return args;
}

}  // namespace vizuzado::ssh
