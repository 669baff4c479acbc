/*
 * Carries a login's messages over a Unix stream socket and reads the answers, one line each. The
 * socket never blocks: an operation that cannot go on waits in poll against a deadline fixed when
 * that step began. Login and Logout pair one sent line with one line read, so calls must not
 * overlap; RecordingRemoved only sends. Bytes that arrive past a newline stay in received_ for the
 * next read.
 */
#include "shell/trail.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os/errno_error.h"
#include "base/os/timeout.h"
#include "base/text/printable.h"

namespace vizuzado::shell {
namespace {

// Waits until `fd` is ready for `events` or `deadline` passes.
Status Await(int fd, short events, env::Env& env, env::SteadyTime deadline) {
  while (true) {
    // Recomputed each round, so interrupted polls use up the same deadline instead of restarting
    // it.
    const auto left = deadline - env.SteadyNow();
    if (left <= env::Duration::zero()) return Fail(Error("the service did not answer in time"));
    pollfd pfd{fd, events, 0};
    const int ready = poll(&pfd, 1, os::ToPollTimeout(left));
    // An error or hang-up also counts as ready; the caller's next socket call reports what
    // happened.
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return Fail(os::ErrnoError("poll", "", errno));
  }
}

}  // namespace

Result<std::unique_ptr<Trail>> Trail::Connect(const std::string& path,
                                              std::shared_ptr<env::Env> env) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Keeps room for the final zero that addr's initialisation left: with Linux's 108-byte sun_path,
  // 107 bytes is the longest path taken.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Fail(Errorf("no usable socket path {}", text::Quote(path)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  os::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(os::ErrnoError("socket", "", errno));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      return Fail(os::ErrnoError("connect", path, errno));
    }
    const auto deadline = env->SteadyNow() + kTrailDeadline;
    if (auto ready = Await(fd.get(), POLLOUT, *env, deadline); !ready) return Fail(ready.error());
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(os::ErrnoError("connect", path, err));
  }
  return std::unique_ptr<Trail>(new Trail(std::move(fd), std::move(env)));
}

// Partial sends resume at the offset: if 200 of 300 bytes are taken, the next call offers the last
// 100. One deadline covers them all.
Status Trail::Send(const std::string& line) {
  const auto deadline = env_->SteadyNow() + kTrailDeadline;
  size_t sent = 0;
  while (sent < line.size()) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which by default ends the
    // process.
    const ssize_t n = send(fd_.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail(os::ErrnoError("send", "", errno));
    if (auto ready = Await(fd_.get(), POLLOUT, *env_, deadline); !ready) return ready;
  }
  return {};
}

Result<std::string> Trail::ReadLine() {
  const auto deadline = env_->SteadyNow() + kTrailDeadline;
  char chunk[1024];
  while (true) {
    // Looks in the buffer before the socket, since an earlier recv may have brought this line
    // already: "a\nb" yields "a" and keeps "b".
    if (const size_t end = received_.find('\n'); end != std::string::npos) {
      std::string line = received_.substr(0, end);
      received_.erase(0, end + 1);
      return line;
    }
    // Reached only with no newline buffered, so received_ can pass the limit by at most one chunk.
    if (received_.size() > login::kMaxLineBytes)
      return Fail(Error("the service's answer is too long"));
    const ssize_t n = recv(fd_.get(), chunk, sizeof(chunk), 0);
    if (n > 0) {
      received_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return Fail(Error("the service closed the connection"));
    if (errno != EAGAIN && errno != EINTR) return Fail(os::ErrnoError("recv", "", errno));
    if (auto ready = Await(fd_.get(), POLLIN, *env_, deadline); !ready) return Fail(ready.error());
  }
}

// Sending and reading each get their own deadline, so this can take about four seconds.
Result<std::string> Trail::Login(const login::Login& message) {
  if (auto sent = Send(login::Encode(message)); !sent) return Fail(sent.error());
  auto line = ReadLine();
  if (!line) return Fail(line.error());
  auto answer = login::DecodeAnswer(*line);
  if (!answer) return Fail(answer.error());
  return answer->session_id;
}

Status Trail::RecordingRemoved(const login::RecordingRemoved& message) {
  return Send(login::Encode(message));
}

Status Trail::Logout(const login::Logout& message) {
  if (auto sent = Send(login::Encode(message)); !sent) return sent;
  auto line = ReadLine();
  if (!line) return Fail(line.error());
  if (auto ok = login::DecodeOk(*line); !ok) return Fail(ok.error());
  return {};
}

}  // namespace vizuzado::shell
