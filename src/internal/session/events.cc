/*
 * Maps each event kind to the fixed lowercase name by which it is reported, through a plain switch
 * over string literals, so the returned views stay valid for the whole program.
 */
#include "internal/session/events.h"

namespace vizuzado::session {

std::string_view EventName(EventKind kind) {
  switch (kind) {
    case EventKind::kInitiated:
      return "initiated";
    case EventKind::kOpened:
      return "opened";
    case EventKind::kTunnelExited:
      return "tunnel_exited";
    case EventKind::kTunnelRelaunched:
      return "tunnel_relaunched";
    case EventKind::kStopped:
      return "stopped";
    case EventKind::kExpired:
      return "expired";
    case EventKind::kErrored:
      return "errored";
    case EventKind::kRemoved:
      return "removed";
    case EventKind::kRefused:
      return "refused";
    case EventKind::kLogin:
      return "login";
    case EventKind::kLogout:
      return "logout";
    case EventKind::kRecordingRemoved:
      return "recording_removed";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new kind lacks its case.
  return "unknown";
}

}  // namespace vizuzado::session
