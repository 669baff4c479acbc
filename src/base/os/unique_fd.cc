#include "base/os/unique_fd.h"

#include <unistd.h>

namespace vizuzado::os {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::Reset() {
  // Never retried: after a failed close the descriptor is gone and its number may be reused.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace vizuzado::os
