// What happens to sessions, as the audit trail records it: one event per step of a session's
// life, and one per refused request. The manager emits them under its lock, in the order they
// happen; the sink must not call back into the manager. The logins through the private daemon
// (login, logout, recording_removed) are told by the login socket's listener instead, on its own
// thread.
#pragma once

#include <cstdint>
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
  kLogin,             // someone logged in through the private daemon
  kLogout,            // that login ended
  kRecordingRemoved,  // a login removed an old recording to keep the recordings within bounds
};

// "initiated", "opened", "tunnel_exited", "tunnel_relaunched", "stopped", "expired", "errored",
// "removed", "refused", "login", "logout", "recording_removed".
std::string_view EventName(EventKind kind);

// What the login wrapper told of a login, for the login events: its own texts and numbers,
// bounded by the login protocol and again by the trail.
struct LoginDetails {
  std::string login = {};                             // "shell", "command" or "sftp"
  std::optional<std::string> command = std::nullopt;  // for a command login
  std::string recording = {};                         // the recording's file name
  std::string recording_error = {};                   // why there is no (whole) recording
  std::optional<int64_t> sshd_pid = std::nullopt;     // the private daemon's connection
  // At the logout:
  std::optional<double> duration = std::nullopt;  // seconds
  std::optional<int> exit_status = std::nullopt;
  std::optional<int64_t> bytes_in = std::nullopt;
  std::optional<int64_t> bytes_out = std::nullopt;
  std::optional<int64_t> recording_size = std::nullopt;
  std::string recording_sha256 = {};
  std::optional<bool> truncated = std::nullopt;
  // Of a removed recording:
  std::optional<int64_t> size = std::nullopt;
};

struct Event {
  EventKind kind = EventKind::kInitiated;
  std::string session_id;
  std::string source;       // "cloud" or "mqtt"
  std::string host;         // the jump host
  int port = 0;             // the port opened on the jump host
  std::string fingerprint;  // the user key's "SHA256:..." form; empty when there is none
  std::optional<int> pid;   // the tunnel's process id, when one is concerned
  std::string error;        // for errors, refusals and exits: what went wrong
  std::optional<LoginDetails> login = std::nullopt;  // for the login events
};

// Receives every event; empty: events go nowhere.
using EventSink = std::function<void(const Event&)>;

}  // namespace vizuzado::session
