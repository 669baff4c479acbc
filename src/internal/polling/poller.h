// The hub's client of the cloud tunnel service: each poll dials the service over TLS, fetches
// this hub's pending sessions, passes each through the pending-session handler in order, reports
// each returned state in order, and closes the connection. Nothing is kept between polls.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/session/poller.h"

namespace vizuzado::polling {

// Time limits and trust anchors of a poll. The product uses the defaults; tests shorten the
// limits and trust their own authority.
struct Settings {
  // How long a poll waits for the TLS connection to become ready.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(12);
  // The limit of each call (and of the handling, which shares the fetch's limit).
  std::chrono::milliseconds call_timeout = std::chrono::seconds(6);
  // PEM root certificates to verify the service against; empty = the system's trust store.
  std::string root_certificates;
};

// A poller for the service at `url` (a gRPC dial target, host:port) that sends `hubToken` as a
// bearer token on every call, and whose handler is the default one (logs the session id and
// reports the session unchanged). The token is used as given and never logged, in any form;
// while it holds a byte that a header value cannot carry (a line feed, a carriage return, any
// other control or non-ASCII byte), every poll fails without dialing, with an error
// (schema::kErrInvalidMetadata) that says what is wrong but does not show the token.
std::unique_ptr<session::Poller> NewPoller(std::string url, std::string hubID,
                                           std::string hubPublicKey, std::string hubToken,
                                           Settings settings = {});

}  // namespace vizuzado::polling
