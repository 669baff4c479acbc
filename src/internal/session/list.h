// The session list over MQTT: "cmd.session.get_list" (no value) is answered with
// "evt.session.list_report", value type "object": {"sessions":[...]} with one entry per session
// record, sorted by id. A user's key is shown only by its type and fingerprint, never itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/router/router.h"
#include "internal/session/manager.h"
#include "internal/ssh/public_key.h"

namespace vizuzado::session {

inline constexpr char kListCommand[] = "cmd.session.get_list";
inline constexpr char kListReport[] = "evt.session.list_report";

// The type and fingerprint of an authorised key line as `ssh-keygen -l` prints them; none for a
// line that does not parse. The list and the audit trail show a user's key only this way.
std::optional<ssh::KeyFingerprint> Fingerprint(std::string_view key_line);

// The report's value. Each entry, keys in this order: "session_id", "status", "source" ("cloud"
// or "mqtt"), "host", "port", "max_duration" (seconds), "initiated_at", "started_at" (null until
// started), "expires_in" (seconds), "pid" (null unless open), "key_type" and "key_fingerprint"
// (as `ssh-keygen -l` prints them; null for a key that does not parse). Times are written as a
// message's "ctime" is.
std::string ToJson(const SessionList& list);

// The routing of kListCommand, with the voters ForService(service) and ForType(kListCommand).
// Any value (or none) is accepted; the manager's lock is taken as for every session operation.
router::Routing RouteList(std::string service, std::shared_ptr<Manager> manager);

}  // namespace vizuzado::session
