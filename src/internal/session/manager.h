// The session manager: one record per remote-access session, keyed by its id. It authorises the
// user's key when a session is initiated, opens the reverse tunnel when it is started, kills the
// tunnel when it is stopped, and on every clean-up drops finished sessions and rewrites the
// authorised keys to those of the sessions that remain. Sessions come from MQTT commands and
// from the cloud poller, whose pending-session handler the manager installs.
//
// While a session is open, one supervision thread of its own waits for its tunnel's client to
// end; a client that ends on its own before the session's maximum duration is logged and
// launched again, with the same request, after a back-off (SupervisionSettings). The session's
// status, replies and expiry (from the first start) stay as they were.
//
// Thread-safety: every operation may be called from any thread. One lock serialises
// InitiateSession, StartSession, StopSession, Cleanup and ListSessions for their whole run,
// including the calls into the SSH side (the manager's lock is always taken before the proxy's
// own). A relaunch swaps the record's process under the same lock, so every kill sees the
// current process. The manager's destruction stops and joins the supervision threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/env.h"
#include "base/error/error.h"
#include "internal/session/events.h"
#include "internal/session/poller.h"
#include "internal/ssh/ssh.h"

namespace vizuzado::session {

// A session's status as reported: "initiated", "opened", "errored" or "stopped".
using SessionStatus = std::string;
inline const SessionStatus kStatusInitiated = "initiated";
inline const SessionStatus kStatusOpened = "opened";
inline const SessionStatus kStatusErrored = "errored";
inline const SessionStatus kStatusStopped = "stopped";

struct InitiateRequest {
  std::string SessionID;
  std::string Host;
  int32_t Port = 0;
  int32_t MaxDuration = 0;  // seconds
  std::string UserPublicKey;
  std::string HostKey;
  bool Verbose = false;
};

struct StartRequest {
  std::string SessionID;
};

struct StopRequest {
  std::string SessionID;
};

struct InitializationReport {
  std::string SessionID;
  std::string HubPublicKey;
};

struct StatusReport {
  std::string SessionID;
  SessionStatus Status;
};

// Which road a session came by: the cloud poller's pending-session handler, or the MQTT
// commands.
using SessionSource = std::string;
inline const SessionSource kSourceCloud = "cloud";
inline const SessionSource kSourceMqtt = "mqtt";

// One session record as the session list shows it, read under the manager's lock.
struct SessionInfo {
  std::string SessionID;
  SessionStatus Status;
  SessionSource Source;
  std::string Host;
  int32_t Port = 0;
  int32_t MaxDuration = 0;  // seconds
  std::chrono::system_clock::time_point InitiatedAt;
  std::optional<std::chrono::system_clock::time_point> StartedAt;  // none until started
  // Whole seconds before a clean-up removes the record: the rest of the maximum duration while
  // open, of the start window while initiated, 0 once errored or stopped.
  int64_t ExpiresIn = 0;
  std::optional<int> Pid;     // the tunnel's process id while the session is open
  int Relaunches = 0;         // how often supervision launched the tunnel again
  std::string UserPublicKey;  // the authorised key line; for the list's type and fingerprint
};

// The records sorted by session id.
struct SessionList {
  std::vector<SessionInfo> Sessions;
};

// The live value of the verbose_ssh setting, asked afresh on every start.
using VerboseSSHConfigProvider = std::function<bool()>;

class Manager {
 public:
  virtual ~Manager() = default;

  // Removes expired, errored and stopped sessions (killing their tunnels) and rewrites the
  // authorised keys to those of the sessions that remain.
  virtual Status Cleanup() = 0;
  // Authorises the user's key and records the session; a port outside 1 to 65535 is refused
  // first, with nothing authorised or recorded.
  virtual Result<InitializationReport> InitiateSession(const InitiateRequest& req) = 0;
  // One poll of the cloud; pending sessions are initiated and started by the installed handler.
  virtual Status PollTunnel() = 0;
  // A start more than 10 s after initiation, or of an unknown id, is reported "errored".
  virtual Result<StatusReport> StartSession(const StartRequest& req) = 0;
  // A stop of a session that is not "opened" is reported "errored".
  virtual Result<StatusReport> StopSession(const StopRequest& req) = 0;
  // Every record, sorted by id; wall-clock times are worked out from the monotonic ones.
  virtual SessionList ListSessions() = 0;
  // How many sessions are "opened" now (read-only; waits for an operation in progress).
  virtual size_t OpenSessions() = 0;
  // The id of the newest (last started) "opened" session whose user key has `fingerprint`
  // ("SHA256:..." as ssh-keygen -l shows it), or "" when none has: the session a login through
  // the private daemon with that key belongs to. Read-only; fails when an operation holds the
  // manager's lock longer than `wait`, as Probe does, so that a login is never held up for long.
  virtual Result<std::string> OpenedSessionOfKey(std::string_view fingerprint,
                                                 std::chrono::milliseconds wait) = 0;
  // For a health check: succeeds once the manager's lock is free within `wait` (it is taken
  // and let go at once); fails when an operation holds it longer, as a wedged SSH call would.
  virtual Status Probe(std::chrono::milliseconds wait) = 0;

 protected:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
};

// Refused initiation of a new session id while the table already holds the most records the
// manager keeps; callers test for it with Is().
inline const Error ErrTooManySessions = Error::Fixed("too many sessions");

// The most session records kept at once, whatever their status, unless NewManager is told
// otherwise. A flood of initiations can ask for no more keys, records and tunnels than this.
inline constexpr size_t kDefaultMaxSessions = 64;

// How an open session's tunnel is relaunched when its client ends on its own (a dead link, the
// jump host restarted, the port taken there): after `first_backoff`, doubled after each exit up
// to `max_backoff`, and back to `first_backoff` once a tunnel has stayed up `stable_after`.
struct SupervisionSettings {
  env::Duration first_backoff = std::chrono::seconds(1);
  env::Duration max_backoff = std::chrono::seconds(60);
  env::Duration stable_after = std::chrono::seconds(60);
};

struct ManagerOptions {
  // The monotonic clock the start window and maximum durations are measured on, the wall
  // clock the session list's times are shown on, and the waits of the manager's own threads.
  std::shared_ptr<env::Env> env = env::Real();
  // The most records kept at once: InitiateSession of an id not in the table while it is full
  // fails with ErrTooManySessions before any key is authorised; an id already in the table is
  // replaced as ever. Clean-ups free places.
  size_t max_sessions = kDefaultMaxSessions;
  // Told every session event, under the manager's lock.
  EventSink on_event = nullptr;
  // The relaunch of tunnels that end while their session is open; the back-off waits go
  // through `env` and end at once on a stop, removal, replacement or the manager's end.
  SupervisionSettings supervision = {};
};

// Builds the manager with an empty table and installs its pending-session handler in `poller`.
std::unique_ptr<Manager> NewManager(std::shared_ptr<ssh::Proxy> proxy,
                                    std::shared_ptr<Poller> poller,
                                    VerboseSSHConfigProvider verbose_provider,
                                    std::string hub_public_key, ManagerOptions options = {});

}  // namespace vizuzado::session
