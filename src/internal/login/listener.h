// The service's end of the login socket: a Unix stream socket on which the login wrapper tells
// the service about every login through the private daemon (protocol.h). Each login it hears of
// goes to a Sink, which finds the login's session and writes the audit entries; the listener
// knows nothing of sessions or the trail.
//
// Only root and the service's own user may talk to it: the socket's directory is made 0700 and
// the socket 0600, and each peer's credentials (SO_PEERCRED) are checked before a byte is read.
// Every input is bounded: kMaxConnections at once (more are closed at once), one line at most
// kMaxLineBytes, the first line within first_line_wait; a connection that breaks a bound is
// closed with a warning, and a login recorded on it gets its logout with an error.
//
// Thread-safety: one thread of its own, started by Start and joined by Stop (or the
// destructor), runs the socket and every connection and makes every call into the Sink. Start
// and Stop are for one owner thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/env/env.h"
#include "base/error/error.h"
#include "internal/login/protocol.h"

namespace vizuzado::login {

inline constexpr size_t kMaxConnections = 32;
// Removed recordings recorded for one login; more are ignored with one warning, so that one
// connection cannot fill the trail with them.
inline constexpr size_t kMaxRemovalsPerLogin = 256;
// The error of the logout a login gets when its connection ends without one.
inline constexpr char kEndedWithoutReport[] = "the login ended without a report";
inline constexpr char kServiceStopped[] = "the service stopped before the login ended";

// How a login ended.
struct Ended {
  double duration = 0;  // seconds: the wrapper's, else measured by the listener
  std::optional<Logout> report = std::nullopt;  // the wrapper's logout, when it came
  std::string error = {};                       // when there is no report: why
};

// Called on the listener's thread only, one call at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  // Records the login and returns the id of its session ("" when none); the answer is sent
  // once this returns.
  virtual std::string LoggedIn(const Login& login) = 0;
  virtual void RecordingRemoved(const Login& login, const std::string& session_id,
                                const RecordingRemoved& removed) = 0;
  virtual void LoggedOut(const Login& login, const std::string& session_id, const Ended& end) = 0;

 protected:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
};

struct ListenerSettings {
  std::string path = kDefaultSocketPath;
  size_t max_connections = kMaxConnections;
  // A connection that has not sent its login this long after it was accepted is closed.
  std::chrono::milliseconds first_line_wait{5000};
  // The first-line deadlines and the durations the listener measures.
  std::shared_ptr<env::Env> env = env::Real();
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Makes the socket's directory when it is missing, removes a stale socket, binds and starts
  // the thread. Fails (and starts nothing) when the path is unusable: too long, its directory
  // not a directory, a file other than a socket in its place.
  virtual Status Start() = 0;
  // Closes every connection (a login still going gets its logout with kServiceStopped), joins
  // the thread and removes the socket. Does nothing when not started.
  virtual void Stop() = 0;

 protected:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

// `sink` must outlive the listener.
std::unique_ptr<Listener> NewListener(ListenerSettings settings, Sink& sink);

// A peer may talk to the service when it runs as root or as the service's effective user.
Status CheckPeer(uid_t peer_uid, uid_t own_euid);

inline const Error ErrPeerRefused = Error::Fixed("login: peer refused");

}  // namespace vizuzado::login
