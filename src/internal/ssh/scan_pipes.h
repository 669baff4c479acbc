// Copies a child's output streams into the log, line by line.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/ssh/process.h"

namespace vizuzado::ssh {

// The longest line that is logged; a longer one ends the logging of that child's output.
inline constexpr size_t kMaxLogLine = 64 * 1024;

// Logs Info "starting multi pipe reader", then every line of every reader at Info (a line ends
// at a line feed, a carriage return before it is dropped, a last line without one counts too),
// each with the field "src", then Info "finishing multi pipe reader". The readers are read at
// the same time, so neither pipe ever fills up; after a line over kMaxLogLine, or a read error,
// logging stops but the pipes are still drained and their data dropped until every writer has
// closed. Returns when every reader is at its end or `cancel_fd` becomes readable. Every logged
// line is also handed to `on_line` (when set) with the index of its reader.
using LineFunc = std::function<void(size_t reader, std::string_view line)>;
void scanPipes(std::string_view src, std::vector<UniqueFd> readers, int cancel_fd = -1,
               const LineFunc& on_line = nullptr);

}  // namespace vizuzado::ssh
