/*
 * Reads a file by chaining open, read and a logged close, where only the first two can fail the
 * caller.
 */
#include "base/os/close_logged.h"

#include <unistd.h>

#include <cerrno>

#include "base/log/log.h"
#include "base/os/errno_error.h"
#include "base/os/io.h"

namespace vizuzado::os {

void CloseLogged(UniqueFd& fd, std::string_view message, std::string_view path) {
  // Release empties fd before the close runs, so the owner's destructor cannot close that number
  // again.
  if (!fd.valid() || ::close(fd.Release()) == 0) return;
  const int err = errno;
  log::Error(message, {{"filename", path}, {"error", ErrnoError("close", path, err)}});
}

Result<std::string> ReadFile(const std::string& path, std::string_view close_message) {
  auto fd = OpenForReading(path);
  if (!fd) return Fail(fd.error());
  auto data = ReadAll(fd->get(), path);
  CloseLogged(*fd, close_message, path);
  return data;
}

}  // namespace vizuzado::os
