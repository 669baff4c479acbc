// The audit trail of remote-access sessions: every session event becomes one JSON line appended
// to the audit log, whatever the log level says, and an "evt.session.audit_report" (value type
// "object", the same JSON) handed to a publisher. The log rotates by size with the service log's
// own rotation. Entries name the session, its source, jump host and port, the user key's
// fingerprint, the tunnel's pid and an error text; never a key, token or password.
//
// Thread-safety: Record may be called from any thread, also under the session manager's lock.
// It writes the line at once (one write per line, under the trail's own lock) and only queues the
// report; the trail's one thread publishes it, so a slow broker never holds the caller up. The
// trail never calls into the session manager.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/env/env.h"
#include "base/error/error.h"
#include "internal/session/events.h"
#include "messaging/message/message.h"

namespace vizuzado::audit {

inline constexpr char kReportType[] = "evt.session.audit_report";

// The product's audit log, its rotation and the trail's clock; tests override them.
struct Settings {
  std::string path = "/var/log/vizuzado/audit.log";
  int64_t max_bytes = 1024 * 1024;   // a write that would pass this rotates first
  int max_backups = 5;               // rotated files kept beside the current one
  std::string service = "vizuzado";  // "serv" of the reports
  size_t queued_reports = 64;        // reports waiting for the publisher; more are dropped
  std::shared_ptr<env::Env> env = env::Real();  // the entries' time, the backups' names
};

// Publishes one report; runs on the trail's own thread, one report at a time.
using Publisher = std::function<Status(messaging::VexaMessage& report)>;

class Trail {
 public:
  virtual ~Trail() = default;
  virtual void Record(const session::Event& event) = 0;

 protected:
  Trail() = default;
  Trail(const Trail&) = delete;
  Trail& operator=(const Trail&) = delete;
};

// Opens (or makes, 0600, its missing directories 0700) the audit log. While it cannot be
// written, lines go to standard error as the service log's do. An empty publisher publishes
// nothing.
std::unique_ptr<Trail> NewTrail(Settings settings, Publisher publish);

// One entry as its compact JSON object, keys in this order: "time" (the message model's time
// form), "event" ("session." and the event's name), "session_id", then, when known, "source",
// "host" and "port", "key_fingerprint", "pid" and "error".
std::string EntryJson(const session::Event& event, std::chrono::system_clock::time_point time);

}  // namespace vizuzado::audit
