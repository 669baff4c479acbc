// gRPC's own diagnostics (handshake failures, resolver and transport notes) routed into the
// service's one structured logger instead of straight to standard error, so that they follow
// the configured level and file.
#pragma once

#include <string>

namespace vizuzado::polling {

// Installs the route on first use; later calls only add `secret`. A non-empty `secret` is masked
// in the forwarded text wherever it shows, in every form gRPC may print it: as it is, as the text
// column of a dump (unprintable bytes as '.'), C-escaped, as hex bytes ("74 6f 6b", "0x74 0x6f",
// "746f6b", "\x74\x6f"), and cut short after its first 8 bytes or more. Besides, the values that
// gRPC dumps after "raw_bytes:" (a metadata value it refused) and after "Bearer " are dropped
// whole. gRPC's errors are logged at debug level (a failed call or dial is already reported by
// its caller), everything else at trace level. Safe to call from any thread.
void RouteGrpcLogs(std::string secret);

}  // namespace vizuzado::polling
