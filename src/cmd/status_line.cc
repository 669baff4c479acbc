/*
 * Builds one line of text from the broker connection flag, the last poll and the open session
 * count, and reads nothing else.
 */
#include "cmd/status_line.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace vizuzado::cmd {

std::string StatusText(bool connected, const std::optional<polling::PollRecord::Entry>& last_poll,
                       size_t open_sessions) {
  std::string poll = "no poll yet";
  if (last_poll) {
    // to_time_t may round or truncate, so the fraction is dropped first: 20:25:03.9 shows as
    // 20:25:03.
    const auto at = std::chrono::floor<std::chrono::seconds>(last_poll->at);
    poll =
        fmt::format("last poll {:%Y-%m-%d %H:%M:%S} {}",
                    fmt::localtime(std::chrono::system_clock::to_time_t(at)),
                    last_poll->outcome ? "ok" : "failed: " + last_poll->outcome.error().message());
  }
  return fmt::format("{} to the MQTT broker; {}; {} open session{}",
                     connected ? "connected" : "reconnecting", poll, open_sessions,
                     open_sessions == 1 ? "" : "s");
}

}  // namespace vizuzado::cmd
