/*
 * Binds a Unix datagram socket at a path and turns a datagram read from it into its text and the
 * sender's process id. Open builds the object once the descriptor is bound, so the destructor can
 * close it and remove the socket file without further checks. Receive polls first and then reads
 * one datagram, so a quiet socket ends in no result.
 */
#include "support/common/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vizuzado::testing {

Result<std::unique_ptr<NotifySocket>> NotifySocket::Open(std::filesystem::path path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its ending zero byte as well, hence >=: with Linux's 108-byte sun_path
  // the longest path is 107 bytes.
  if (path.string().size() >= sizeof(addr.sun_path)) {
    return Fail(Errorf("notify socket path {} is too long", path.string()));
  }
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  const int on = 1;
  // Set before bind, so that no datagram can arrive before credentials are asked for.
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    Error err = Errorf("bind {}: {}", path.string(), std::strerror(errno));
    close(fd);
    return Fail(err);
  }
  return std::unique_ptr<NotifySocket>(new NotifySocket(fd, std::move(path)));
}

NotifySocket::~NotifySocket() {
  close(fd_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::optional<NotifySocket::Notification> NotifySocket::Receive(std::chrono::milliseconds timeout) {
  pollfd pfd{fd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  char data[4096];
  iovec iov{data, sizeof(data)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  const ssize_t n = recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
  if (n < 0) return std::nullopt;
  Notification out;
  out.text.assign(data, static_cast<size_t>(n));
  // Without a credentials entry pid keeps its -1.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
      out.pid = cred.pid;
    }
  }
  return out;
}

}  // namespace vizuzado::testing
