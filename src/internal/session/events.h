// What happens to sessions, as the audit trail records it: one event per step of a session's
// life, and one per refused request. The manager emits them under its lock, in the order they
// happen; the sink must not call back into the manager.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vizuzado::session {

enum class EventKind {
  kInitiated,         // a key authorised and a record made
  kOpened,            // the first tunnel launched
  kTunnelExited,      // an open session's tunnel ended on its own
  kTunnelRelaunched,  // supervision launched the tunnel again
  kStopped,           // a stop request ended the session
  kExpired,           // a clean-up ended a session past its maximum duration or start window
  kErrored,           // a start or a launch failed
  kRemoved,           // a clean-up dropped the record
  kRefused,           // a request that made or changed nothing, and why
};

// "initiated", "opened", "tunnel_exited", "tunnel_relaunched", "stopped", "expired", "errored",
// "removed", "refused".
std::string_view EventName(EventKind kind);

struct Event {
  EventKind kind = EventKind::kInitiated;
  std::string session_id;
  std::string source;       // "cloud" or "mqtt"
  std::string host;         // the jump host
  int port = 0;             // the port opened on the jump host
  std::string fingerprint;  // the user key's "SHA256:..." form; empty when there is none
  std::optional<int> pid;   // the tunnel's process id, when one is concerned
  std::string error;        // for errors, refusals and exits: what went wrong
};

// Receives every event; empty: events go nowhere.
using EventSink = std::function<void(const Event&)>;

}  // namespace vizuzado::session
