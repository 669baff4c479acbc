// The audit trail of remote-access sessions and of the logins through them: every session event
// becomes one JSON line appended to the audit log, whatever the log level says, and an
// "evt.session.audit_report" (value type "object", the same JSON) handed to a publisher. The log
// rotates by size with the service log's own rotation. Entries name the session, its source, jump
// host and port, the user key's fingerprint, the tunnel's pid and an error text, and for a login
// what the login wrapper told of it (kind, command, recording and its digest, byte counts); never
// a key, token or password.
//
// Whoever may command the service can make it refuse requests as fast as the broker carries
// them, and can put anything in the texts of a request. Neither may push the entries of real
// sessions out of the rotated files: every text in an entry is cut to kMaxTextBytes, so one entry
// is at most kMaxEntryBytes, and past kRefusalsPerSecond refusals in a second the trail counts
// refusals instead of writing them, and writes one "session.refused_burst" entry for them when
// the burst ends.
//
// Thread-safety: Record may be called from any thread, also under the session manager's lock.
// It writes the line at once (one write per line, under the trail's own lock) and only queues the
// report; the trail's publishing thread publishes it, so a slow or absent broker never holds the
// caller up. While the broker cannot be reached the queue keeps the latest reports, in order,
// for the publication after the reconnection. A second thread of the trail writes the entry of
// a burst once it has ended. The trail never calls into the session manager.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/env/env.h"
#include "base/error/error.h"
#include "internal/config/paths.h"
#include "internal/session/events.h"
#include "messaging/message/message.h"

namespace vizuzado::audit {

inline constexpr char kReportType[] = "evt.session.audit_report";

// The most bytes of any text an entry carries (ids, hosts, errors); a longer one is cut on a
// UTF-8 character boundary and ends with "…", and the entry's "cut" member gives its length.
inline constexpr size_t kMaxTextBytes = 256;
// The most bytes of one entry: a few such texts, each escaped at worst six bytes a byte.
inline constexpr size_t kMaxEntryBytes = 16 * 1024;
// "session.refused" entries written one by one in any second; more start a burst.
inline constexpr int kRefusalsPerSecond = 10;
// A burst ends after a second without a refusal, and its entry is written then; a burst that
// goes on is written at least this often, so that an endless one shows.
inline constexpr std::chrono::seconds kBurstQuiet{1};
inline constexpr std::chrono::seconds kLongestBurst{60};
// Distinct reasons a burst's entry lists; the refusals for other reasons are only counted.
inline constexpr size_t kBurstReasons = 8;
// How often the publishing thread asks again while the publisher cannot reach the broker.
inline constexpr std::chrono::seconds kPublishRetry{1};

// A publisher's answer when the broker cannot be reached and nothing was handed over: the
// report stays first in the queue and is offered again. Any other failure drops the report
// (the audit log keeps it).
inline const Error ErrBrokerUnreachable = Error::Fixed("the broker cannot be reached");

// The product's audit log, its rotation and the trail's clock; tests override them.
struct Settings {
  std::string path = config::kAuditFile;
  int64_t max_bytes = 1024 * 1024;   // a write that would pass this rotates first
  int max_backups = 5;               // rotated files kept beside the current one
  std::string service = "vizuzado";  // "serv" of the reports
  // Reports waiting for the publisher, besides the one it is publishing; when more come, the
  // oldest are dropped, counted and logged.
  size_t queued_reports = 256;
  // The entries' time, the backups' names, the refusals' pace and the publisher's retries.
  std::shared_ptr<env::Env> env = env::Real();
};

// Publishes one report; runs on the trail's own thread, one report at a time. Fails with
// ErrBrokerUnreachable (or an error wrapping it) to have the report kept and offered again.
using Publisher = std::function<Status(message::VexaMessage& report)>;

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
// "host" and "port", "key_fingerprint", for the login events "login", "command", "recording",
// "recording_error", "sshd_pid", "duration", "exit_status", "bytes_in", "bytes_out",
// "recording_size", "recording_sha256", "truncated" and "size", then "pid" and "error", and
// last, when a text was cut, "cut": the cut members' lengths in bytes ({"session_id":1258291}).
std::string EntryJson(const session::Event& event, std::chrono::system_clock::time_point time);

// `text` whole when it holds at most kMaxTextBytes; else the longest start of it that ends on a
// UTF-8 character boundary and leaves room for "…", then "…": kMaxTextBytes at most in all.
std::string Bounded(std::string_view text);

}  // namespace vizuzado::audit
