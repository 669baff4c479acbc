// The status line the service shows its service manager (`systemctl status`): the broker
// connection, the last poll of the cloud and the open sessions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/polling/record.h"

namespace vizuzado::cmd {

// "connected to the MQTT broker; last poll 2026-12-16 20:25:03 ok; 1 open session", with
// "reconnecting to the MQTT broker", "no poll yet" and "last poll <time> failed: <error>" as
// the other forms. The time is local.
std::string StatusText(bool connected, const std::optional<polling::PollRecord::Entry>& last_poll,
                       size_t open_sessions);

}  // namespace vizuzado::cmd
