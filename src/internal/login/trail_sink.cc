/*
 * Turns what the listener reports about a login into audit events and hands them to a record
 * function. At login the key's fingerprint is looked up to find the session; the id found is
 * returned, and comes back as an argument with the later removals and the logout. The sink
 * therefore keeps no state for a login between calls. Building the events is left to free
 * functions that need no sink.
 */
#include "internal/login/trail_sink.h"

#include <utility>

#include "base/log/log.h"

namespace vizuzado::login {
namespace {

// The identity every entry of a login repeats.
session::Event Identity(session::EventKind kind, const Login& login,
                        const std::string& session_id) {
  session::Event e;
  e.kind = kind;
  e.session_id = session_id;
  e.fingerprint = login.key_fingerprint;
  // An absent recording or error becomes "", while the command stays optional.
  e.login = session::LoginDetails{
      .login = std::string(LoginKindName(login.login)),
      .command = login.command,
      .recording = login.recording.value_or(""),
      .recording_error = login.recording_error.value_or(""),
      .sshd_pid = login.sshd_pid,
  };
  return e;
}

class trailSink final : public Sink {
 public:
  trailSink(SessionOfKey session_of_key, session::EventSink record)
      : session_of_key_(std::move(session_of_key)), record_(std::move(record)) {}

  std::string LoggedIn(const Login& login) override {
    std::string session_id;
    std::string error;
    // Without a lookup function the id stays "" and no error is noted. A failed lookup also leaves
    // it "", but the entry then says why; the login is recorded either way.
    if (session_of_key_) {
      if (auto found = session_of_key_(login.key_fingerprint)) {
        session_id = std::move(*found);
      } else {
        error = "the login's session is not known: " + found.error().message();
      }
    }
    log::Info("login: a login through the private daemon", {{"session_id", session_id},
                                                            {"login", LoginKindName(login.login)},
                                                            {"sshd_pid", login.sshd_pid}});
    session::Event e = LoginEvent(login, session_id);
    e.error = std::move(error);
    Record(e);
    return session_id;
  }

  // The type needs its namespace here, as the method's own name hides it inside the class.
  void RecordingRemoved(const Login&, const std::string& session_id,
                        const login::RecordingRemoved& removed) override {
    Record(RemovedEvent(session_id, removed));
  }

  void LoggedOut(const Login& login, const std::string& session_id, const Ended& end) override {
    log::Info("login: a login through the private daemon ended",
              {{"session_id", session_id}, {"sshd_pid", login.sshd_pid}});
    Record(LogoutEvent(login, session_id, end));
  }

 private:
  void Record(const session::Event& e) {
    if (record_) record_(e);
  }

  const SessionOfKey session_of_key_;
  const session::EventSink record_;
};

}  // namespace

session::Event LoginEvent(const Login& login, const std::string& session_id) {
  return Identity(session::EventKind::kLogin, login, session_id);
}

session::Event LogoutEvent(const Login& login, const std::string& session_id, const Ended& end) {
  session::Event e = Identity(session::EventKind::kLogout, login, session_id);
  // Identity has always filled in the login details, so there is something to dereference.
  session::LoginDetails& d = *e.login;
  d.duration = end.duration;
  // Without a report only the duration and the error are added: a dropped connection gives an
  // entry with no exit status or byte counts from the wrapper.
  if (end.report) {
    const Logout& r = *end.report;
    d.exit_status = r.exit_status;
    d.bytes_in = r.bytes_in;
    d.bytes_out = r.bytes_out;
    d.recording_size = r.recording_size;
    d.recording_sha256 = r.recording_sha256.value_or("");
    d.truncated = r.truncated;
    // The logout's word on the recording is the later one: a disk that failed mid-login.
    if (r.recording_error) d.recording_error = *r.recording_error;
  }
  e.error = end.error;
  return e;
}

session::Event RemovedEvent(const std::string& session_id, const RecordingRemoved& removed) {
  // Built without Identity, as there is no Login to draw on: the entry names the session, not the
  // key.
  session::Event e;
  e.kind = session::EventKind::kRecordingRemoved;
  e.session_id = session_id;
  e.login = session::LoginDetails{.recording = removed.recording, .size = removed.size};
  return e;
}

// The sink owns both functions; whatever they refer to must outlive it.
std::unique_ptr<Sink> NewTrailSink(SessionOfKey session_of_key, session::EventSink record) {
  return std::make_unique<trailSink>(std::move(session_of_key), std::move(record));
}

}  // namespace vizuzado::login
