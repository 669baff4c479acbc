// The cloud side of the session manager: a poller fetches this hub's pending sessions from the
// tunnel service, passes each through a pending-session handler and reports each returned state
// back to the service.
#pragma once

#include <functional>

#include "base/error/error.h"
#include "schema/services/ssh_tunnel.pb.h"
#include "schema/services/ssh_tunnel_client.h"

namespace vizuzado::session {

// The cause of an operation that ran out of its time limit: the tunnel client's own, so that a
// call's expired deadline and a poll's are one and the same cause.
using schema::kErrDeadlineExceeded;
// The cause of a poll that could not even begin because its call metadata holds what gRPC
// refuses to send, such as a token with a line feed in it.
using schema::kErrInvalidMetadata;

// Called once per pending session; returns the session whose id and state are reported to the
// service (the session manager returns the one it was given with its state set).
using PendingSessionHandlerFunc = std::function<sshtunnel::Session(sshtunnel::Session session)>;

// PollSSHTunnel runs on one thread, one poll at a time; the handler may be replaced from any
// thread, also while a poll runs.
class Poller {
 public:
  virtual ~Poller() = default;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // One whole poll: fetch, handle in order, report in order. The result is the connecting or
  // fetching error, else the error of the last status report.
  virtual Status PollSSHTunnel() = 0;
  // Replaces the handler; an empty function leaves each session's state as the service sent it.
  // Waits for a call of the handler in progress: once it returns, the handler replaced is
  // neither running nor called again, so whatever it calls into may go. The handler itself must
  // not call it.
  virtual void SetPendingSessionHandlerFunc(PendingSessionHandlerFunc fn) = 0;

 protected:
  Poller() = default;
};

}  // namespace vizuzado::session
