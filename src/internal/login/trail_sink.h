// The service's end of the logins: each login is matched to the opened session whose user key
// it names, and each step of it (login, removed recording, logout) becomes a session event for
// the audit trail. The events carry the wrapper's texts as they came; the trail bounds them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "internal/login/listener.h"
#include "internal/session/events.h"

namespace vizuzado::login {

// The id of the newest opened session whose user key has the fingerprint, or "". Fails when
// the sessions cannot be looked at in time; the login is recorded then without its session.
using SessionOfKey = std::function<Result<std::string>(std::string_view fingerprint)>;

session::Event LoginEvent(const Login& login, const std::string& session_id);
session::Event LogoutEvent(const Login& login, const std::string& session_id, const Ended& end);
session::Event RemovedEvent(const std::string& session_id, const RecordingRemoved& removed);

// Calls `session_of_key` and `record` on the listener's thread; neither may call back into the
// listener.
std::unique_ptr<Sink> NewTrailSink(SessionOfKey session_of_key, session::EventSink record);

}  // namespace vizuzado::login
