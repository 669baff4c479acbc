/*
 * Runs a program as a child process with its standard input and output on pipes, and times the
 * traffic through them on the steady clock. Output goes from the pipe through ReadSome into seen_,
 * where WaitFor, Echo and Receive look for what they expect and may leave the rest for a later
 * call. Mirror and Wait read the pipe themselves, so what they take does not reach seen_. Timeouts
 * become one deadline at the start of a call, and the waits inside it get what is left. Wait
 * remembers the child's status, so it can be called again after the child has been reaped.
 */
#include "scene/login_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/sandbox/process.h"

namespace vizuzado::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kReadChunk = 64 * 1024;

// Rounds down to whole milliseconds: 2.7 ms left gives 2, and 0.4 ms gives 0, which makes poll
// return at once. A deadline already past also gives 0, because poll takes a negative timeout as
// no limit.
int PollTimeout(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Result<std::unique_ptr<LoginClient>> LoginClient::Start(const std::vector<std::string>& argv,
                                                        const std::string& log) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. A child holding the write end of
  // its own input would not see end of file after CloseInput.
  if (pipe2(in, O_CLOEXEC) != 0) return Fail(Errorf("bench: pipe: {}", std::strerror(errno)));
  os::UniqueFd in_read(in[0]), in_write(in[1]);
  if (pipe2(out, O_CLOEXEC) != 0) return Fail(Errorf("bench: pipe: {}", std::strerror(errno)));
  os::UniqueFd out_read(out[0]), out_write(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not inherit close-on-exec, so descriptors 0 and 1 survive the exec
  // while the originals close.
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  const int rc = testing::SpawnProgram(&pid, argv, {}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Errorf("bench: cannot start {}: {}", argv[0], std::strerror(rc)));
  // The two ends of a pipe have separate status flags, so the child's own input and output stay
  // blocking.
  for (int fd : {in_write.get(), out_read.get()}) fcntl(fd, F_SETFL, O_NONBLOCK);
  // On return the child's ends close in this process. Were out_write still open here, out_ would
  // not report end of file when the child ends.
  return std::unique_ptr<LoginClient>(
      new LoginClient(pid, std::move(in_write), std::move(out_read)));
}

LoginClient::LoginClient(pid_t pid, os::UniqueFd in, os::UniqueFd out)
    : pid_(pid), in_(std::move(in)), out_(std::move(out)) {}

// Input closes first, so that a program reading to its end can finish by itself. The second Wait
// reaps the killed child. If a caller has already reaped it, the first Wait returns at once and no
// signal goes to a pid that may since have been reused.
LoginClient::~LoginClient() {
  CloseInput();
  if (!Wait(std::chrono::seconds(5))) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

// Makes at most one read, so a marker may arrive in pieces over several calls. An interrupted or
// empty read counts as 0, like a timeout, and the caller's deadline decides whether to go on.
ssize_t LoginClient::ReadSome(milliseconds timeout) {
  pollfd pfd{out_.get(), POLLIN, 0};
  if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return 0;
  char buf[kReadChunk];
  const ssize_t n = read(out_.get(), buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  // A read error is reported like end of output.
  if (n <= 0) return -1;
  seen_.append(buf, static_cast<size_t>(n));
  return n;
}

// Searches before it reads, so a marker already held in seen_ is found even with a zero timeout.
// Text after the marker stays for the next call: "ab<ready>cd" leaves "cd". On failure seen_ is
// kept whole.
bool LoginClient::WaitFor(std::string_view marker, milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (true) {
    if (const size_t at = seen_.find(marker); at != std::string::npos) {
      seen_.erase(0, at + marker.size());
      return true;
    }
    if (Clock::now() >= until || ReadSome(milliseconds(PollTimeout(until))) < 0) return false;
  }
}

// Any arrival starts the quiet period again, since the next ReadSome waits anew, within the time
// left. What arrives stays in seen_.
bool LoginClient::Settle(milliseconds quiet, milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    const ssize_t n = ReadSome(std::min(quiet, milliseconds(PollTimeout(until))));
    if (n < 0) return false;
    if (n == 0) return true;
  }
  return false;
}

std::optional<double> LoginClient::Echo(char byte, milliseconds timeout) {
  // An earlier copy of the byte in seen_ would otherwise pass for the echo.
  seen_.clear();
  const auto start = Clock::now();
  const auto until = start + timeout;
  // The pipe is non-blocking, so a full one gives no result at once instead of adding a wait to
  // the figure.
  if (write(in_.get(), &byte, 1) != 1) return std::nullopt;
  while (seen_.find(byte) == std::string::npos) {
    if (Clock::now() >= until || ReadSome(milliseconds(PollTimeout(until))) < 0) {
      return std::nullopt;
    }
  }
  const auto took = Clock::now() - start;
  seen_.clear();
  return std::chrono::duration<double, std::micro>(took).count();
}

// An empty marker means reading to the end of output. Bytes left in seen_ by an earlier call count
// too, as if they had arrived at the start of this one. If everything comes in a single read,
// seconds is 0, so callers must check before dividing.
std::optional<LoginClient::Transfer> LoginClient::Receive(std::string_view marker,
                                                          milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  uint64_t total = seen_.size();
  std::optional<Clock::time_point> first;
  Clock::time_point last = Clock::now();
  if (total > 0) first = last;
  // Only the last bytes can hold the start of a marker split between two reads.
  std::string tail = std::move(seen_);
  seen_.clear();
  Transfer t;
  while (true) {
    if (!marker.empty()) {
      if (const size_t at = tail.find(marker); at != std::string::npos) {
        // tail holds the last bytes of the total. With 100 bytes in total, a tail of 16 and the
        // marker at 10, 100 - (16 - 10) = 94 bytes came before the marker.
        t.bytes = total - (tail.size() - at);
        seen_ = tail.substr(at + marker.size());
        break;
      }
    }
    // Trimming comes after the search, so a new read is searched whole together with the kept
    // bytes, and memory stays bounded however long the output is.
    if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
    if (Clock::now() >= until) return std::nullopt;
    const ssize_t n = ReadSome(milliseconds(PollTimeout(until)));
    if (n < 0) {
      if (!marker.empty()) return std::nullopt;
      t.bytes = total;
      break;
    }
    if (n > 0) {
      last = Clock::now();
      if (!first) first = last;
      total += static_cast<uint64_t>(n);
      tail += seen_;
      // ReadSome appends, so bytes left here would be added to tail again on the next read.
      seen_.clear();
    }
  }
  if (!first) return std::nullopt;
  t.seconds = std::chrono::duration<double>(last - *first).count();
  return t;
}

// Writes and reads in one loop: a child that echoes stops reading once its output pipe is full, so
// sending everything first could block both sides for good.
std::optional<LoginClient::Transfer> LoginClient::Mirror(std::string_view data,
                                                         milliseconds timeout) {
  seen_.clear();
  const auto start = Clock::now();
  const auto until = start + timeout;
  size_t sent = 0, received = 0;
  Transfer t;
  char buf[kReadChunk];
  while (received < data.size()) {
    // Once everything is sent, POLLOUT is no longer asked for; a pipe with room would make poll
    // return at once and the loop spin.
    pollfd fds[2] = {{out_.get(), POLLIN, 0},
                     {in_.get(), static_cast<short>(sent < data.size() ? POLLOUT : 0), 0}};
    if (Clock::now() >= until) return std::nullopt;
    if (poll(fds, 2, PollTimeout(until)) < 0 && errno != EINTR) return std::nullopt;
    if (fds[1].revents & (POLLERR | POLLHUP)) return std::nullopt;
    if (fds[1].revents & POLLOUT) {
      const ssize_t n = write(in_.get(), data.data() + sent, data.size() - sent);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = read(out_.get(), buf, sizeof buf);
      // Output that ends early still gives a result, marked as not intact by the length check at
      // the end.
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
      if (n > 0) {
        const size_t got = static_cast<size_t>(n);
        // The length test comes first, so memcmp cannot read past data. A mismatch does not stop
        // the transfer.
        if (received + got > data.size() || std::memcmp(buf, data.data() + received, got) != 0) {
          t.intact = false;
        }
        received += got;
      }
    }
  }
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  t.bytes = received;
  t.intact = t.intact && received == data.size();
  return t;
}

// Retries until everything is written, with no overall time limit; a full pipe is waited on for a
// second at a time. Other errors end it without telling the caller.
void LoginClient::Send(std::string_view bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = write(in_.get(), bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd pfd{in_.get(), POLLOUT, 0};
      poll(&pfd, 1, 1000);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

void LoginClient::CloseInput() { in_.Reset(); }

std::optional<int> LoginClient::Wait(milliseconds timeout) {
  if (reaped_) return status_;
  const auto until = Clock::now() + timeout;
  char buf[kReadChunk];
  while (true) {
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      reaped_ = true;
      // A death by signal is reported as a shell does: SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    // Tested after waitpid, so a zero timeout still checks the child once.
    if (Clock::now() >= until) return std::nullopt;
    // Output nobody takes any more must not keep the client from ending; at its end, a pause.
    pollfd pfd{out_.get(), POLLIN, 0};
    if (poll(&pfd, 1, 20) > 0 && read(out_.get(), buf, sizeof buf) == 0) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
}

}  // namespace vizuzado::bench
