// Whole reads and writes on descriptors, with the retries every caller needs (short transfers,
// EINTR). Errors name the path they were given, as "read /path: <reason>".
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/os/unique_fd.h"

namespace vizuzado::os {

// Calls `call` again while it fails with EINTR; its last result.
template <typename F>
auto RetryOnInterrupt(F call) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Opens `path` read-only, close-on-exec; "open <path>: <reason>".
Result<UniqueFd> OpenForReading(const std::string& path);

// Reads `fd` to its end; "read <path>: <reason>".
Result<std::string> ReadAll(int fd, std::string_view path);

// Writes all of `data` to `fd`; 0, or the errno of the write that failed.
[[nodiscard]] int WriteFully(int fd, std::string_view data);

// WriteFully with the failure as "write <path>: <reason>".
Status WriteAll(int fd, std::string_view path, std::string_view data);

}  // namespace vizuzado::os
