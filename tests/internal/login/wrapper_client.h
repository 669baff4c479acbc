// The login wrapper's end of the login socket, for tests: whole lines out, one line in.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/os/unique_fd.h"
#include "support/common/sync.h"

namespace vizuzado::testing {

// The wrapper's end: every read waits at most kSyncWait.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    connected_ = connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    timeval wait{.tv_sec = kSyncWait.count(), .tv_usec = 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  }
  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    return send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(data.size());
  }
  // The next line without its '\n'; "EOF" when the service closed the connection, "TIMEOUT"
  // when nothing came in time.
  std::string ReadLine() {
    std::string line;
    char c;
    while (true) {
      const ssize_t n = recv(fd_.get(), &c, 1, 0);
      if (n == 0) return line.empty() ? "EOF" : line;
      // A close with bytes of ours still unread resets the connection.
      if (n < 0 && errno == ECONNRESET) return "EOF";
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? "TIMEOUT" : "ERROR";
      if (c == '\n') return line;
      line += c;
    }
  }
  void Close() { fd_.Reset(); }

 private:
  os::UniqueFd fd_;
  bool connected_ = false;
};

}  // namespace vizuzado::testing
