// gRPC's own diagnostics (handshake failures, resolver and transport notes) routed into the
// service's one structured logger instead of straight to standard error, so that they follow
// the configured level and file.
#pragma once

#include <string>

namespace vizuzado::polling {

// Installs the route on first use; later calls only add `secret`. Every occurrence of a
// non-empty `secret` is masked in the forwarded text. gRPC's errors are logged at debug level
// (a failed call or dial is already reported by its caller), everything else at trace level.
// Safe to call from any thread.
void RouteGrpcLogs(std::string secret);

}  // namespace vizuzado::polling
