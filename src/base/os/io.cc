/*
 * Opens, reads and writes descriptors in loops that carry on after short transfers, turning errno
 * into errors that name the path.
 */
#include "base/os/io.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/os/errno_error.h"

namespace vizuzado::os {

Result<UniqueFd> OpenForReading(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
  return fd;
}

Result<std::string> ReadAll(int fd, std::string_view path) {
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = RetryOnInterrupt([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) return Fail(ErrnoError("read", path, errno));
    // Zero bytes means the end; a read that fails earlier drops what was gathered.
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

int WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = RetryOnInterrupt([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return errno;
    // If 4 of 10 bytes were taken, the next pass writes the other 6; after an error, earlier bytes
    // stay written.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Status WriteAll(int fd, std::string_view path, std::string_view data) {
  if (const int err = WriteFully(fd, data); err != 0) return Fail(ErrnoError("write", path, err));
  return {};
}

}  // namespace vizuzado::os
