// Where the service and the programs beside it keep their files on a hub, by default: each
// program's options or settings may say otherwise.
#pragma once

namespace vizuzado::config {

inline constexpr char kConfigDir[] = "/etc/kelvane/vizuzado";
inline constexpr char kStateDir[] = "/var/lib/kelvane/vizuzado";
inline constexpr char kAuditFile[] = "/var/log/vizuzado/audit.log";
inline constexpr char kRecordingsDir[] = "/var/log/vizuzado/recordings";

}  // namespace vizuzado::config
