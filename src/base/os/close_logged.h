// Closing a descriptor where a failure is not part of the caller's outcome (a read already
// done, a write already synced or reported): the failure goes to the log instead.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/os/unique_fd.h"

namespace vizuzado::os {

// Closes `fd` (never retried: after a failed close the number may already be reused); on
// failure logs `message` at error level with the file name and "close <path>: <reason>".
void CloseLogged(UniqueFd& fd, std::string_view message, std::string_view path);

// The whole file at `path` ("open <path>: <reason>", "read <path>: <reason>"); a directory
// fails rather than reading as empty. A failure to close it afterwards is logged with
// `close_message`, as CloseLogged does.
Result<std::string> ReadFile(const std::string& path, std::string_view close_message);

}  // namespace vizuzado::os
