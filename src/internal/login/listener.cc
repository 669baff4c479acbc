/*
 * Serves a Unix stream socket on which a login wrapper reports, line by line, a login, the
 * recordings removed during it and its logout. Start prepares the path, binds and starts one
 * thread; that thread polls all descriptors in Run, which passes data through Read to Handle and
 * on to the sink. A login told to the sink is ended there once, by its logout report or by Close
 * when the connection or the service ends first. The connections belong to the thread alone and
 * need no lock; Stop wakes it through an eventfd and joins it before the descriptors go.
 */
#include "internal/login/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/os/errno_error.h"
#include "base/os/io.h"
#include "base/os/timeout.h"
#include "base/os/unique_fd.h"
#include "base/text/printable.h"

namespace vizuzado::login {
namespace {

// Connections taken from the backlog on one wake-up, so that a flood of them cannot keep the
// loop from the connections it has.
constexpr int kAcceptsPerWake = 64;
constexpr size_t kReadChunk = 4096;
// After an accept that fails for want of descriptors or memory, the socket is left alone this
// long: it stays readable, and taking it up again at once would spin.
constexpr std::chrono::seconds kAcceptPause{1};

double SecondsBetween(env::SteadyTime from, env::SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte is kept for the terminating zero, which the zeroed struct supplies: with Linux's
  // 108-byte sun_path, 107 bytes pass and 108 are refused.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Fail(Errorf("login: the socket path {} is empty or longer than {} bytes",
                       text::Quote(path), sizeof(addr.sun_path) - 1));
  }
  path.copy(addr.sun_path, path.size());
  return addr;
}

// The directory made 0700 when it is missing; an existing one must be a directory itself, not
// a link to one.
Status PrepareDirectory(const std::filesystem::path& dir) {
  // A path without a directory part lies in the working directory, so there is nothing to make.
  if (dir.empty()) return {};
  // mkdir makes only the last directory of the path; when its parent is missing too, this fails
  // and so does Start.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(os::ErrnoError("login: mkdir", dir.string(), errno));
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0)
    return Fail(os::ErrnoError("login: lstat", dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Errorf("login: {} is not a directory", dir.string()));
  }
  return {};
}

// Removes a socket left by an earlier run; a socket that still answers belongs to a running
// process and is left alone, and so is anything that is not a socket.
Status RemoveStale(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(os::ErrnoError("login: lstat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return Fail(Errorf("login: {} is not a socket", path));
  os::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return Fail(os::ErrnoError("login: socket", "", errno));
  if (os::RetryOnInterrupt([&] {
        return connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
      }) == 0) {
    return Fail(Errorf("login: another process listens on {}", path));
  }
  // ENOENT is no failure: the name only has to be free for the bind that follows.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(os::ErrnoError("login: unlink", path, errno));
  }
  return {};
}

class listener final : public Listener {
 public:
  listener(ListenerSettings settings, Sink& sink) : settings_(std::move(settings)), sink_(sink) {}

  ~listener() override { Stop(); }

  Status Start() override {
    if (thread_.joinable()) return {};
    auto addr = Address(settings_.path);
    if (!addr) return Fail(addr.error());
    if (auto dir = PrepareDirectory(std::filesystem::path(settings_.path).parent_path()); !dir) {
      return dir;
    }
    // This comes before bind, which fails with EADDRINUSE on any existing file, even a socket
    // nobody listens on.
    if (auto stale = RemoveStale(settings_.path, *addr); !stale) return stale;

    // Non-blocking, because Accept takes connections until the backlog is empty; a blocking accept
    // would then hold up every other connection.
    os::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return Fail(os::ErrnoError("login: socket", "", errno));
    // The socket file takes the socket's mode when it is bound: it is never open to others,
    // not even between the bind and the chmod.
    if (fchmod(fd.get(), 0600) != 0) return Fail(os::ErrnoError("login: fchmod", "", errno));
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
      return Fail(os::ErrnoError("login: bind", settings_.path, errno));
    }
    struct stat st {};
    if (chmod(settings_.path.c_str(), 0600) != 0 || lstat(settings_.path.c_str(), &st) != 0) {
      // errno is saved first, since unlink may overwrite it. From the bind on, each failure also
      // removes the socket file.
      const int err = errno;
      unlink(settings_.path.c_str());
      return Fail(os::ErrnoError("login: chmod", settings_.path, err));
    }
    if (listen(fd.get(), static_cast<int>(settings_.max_connections)) != 0) {
      const int err = errno;
      unlink(settings_.path.c_str());
      return Fail(os::ErrnoError("login: listen", settings_.path, err));
    }
    os::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
      const int err = errno;
      unlink(settings_.path.c_str());
      return Fail(os::ErrnoError("login: eventfd", "", err));
    }
    // The members are set only after the last step that can fail, and before the thread starts,
    // because Run uses them.
    socket_ = std::move(fd);
    wake_ = std::move(wake);
    bound_inode_ = st.st_ino;
    log::Info("login: listening for the login wrapper", {{"socket", settings_.path}});
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    return {};
  }

  void Stop() override {
    // A thread that left Run after a failed poll is still joinable, so its socket file and
    // descriptors are cleaned up here too.
    if (!thread_.joinable()) return;
    // Runs the stop callback in Run, which ends a poll without a time limit. The join must come
    // before the descriptors are reset, as the thread uses them until it ends.
    thread_.request_stop();
    thread_.join();
    // The socket is removed only while it is still the one bound here, not a later run's.
    struct stat st {};
    if (lstat(settings_.path.c_str(), &st) == 0 && st.st_ino == bound_inode_) {
      unlink(settings_.path.c_str());
    }
    socket_.Reset();
    wake_.Reset();
  }

 private:
  // What the thread knows of one peer. `login` is set from the login line until its end is told to
  // the sink. A closed connection has lost its descriptor but stays in the list until the end of
  // the round.
  struct Connection {
    os::UniqueFd fd;
    env::SteadyTime accepted;
    std::string pending = {};  // the start of a line whose end has not come
    std::optional<Login> login = std::nullopt;
    std::string session_id = {};
    env::SteadyTime logged_in = {};
    size_t removals = 0;
    bool closed = false;
  };

  void Run(std::stop_token stop) {
    // Runs on the thread that requests the stop, or at once if the stop was already requested.
    // Nothing reads the eventfd, so it stays readable and a stop that comes just before poll is
    // not missed.
    std::stop_callback wake(stop, [this] {
      const uint64_t one = 1;
      static_cast<void>(
          os::RetryOnInterrupt([&] { return write(wake_.get(), &one, sizeof(one)); }));
    });
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      fds.clear();
      // The order is fixed: slot 0 is the wake-up, slot 1 the listening socket, and from slot 2 on
      // the connections in list order.
      fds.push_back({.fd = wake_.get(), .events = POLLIN, .revents = 0});
      const bool accepting = settings_.env->SteadyNow() >= accept_paused_until_;
      fds.push_back({.fd = socket_.get(),
                     .events = static_cast<short>(accepting ? POLLIN : 0),
                     .revents = 0});
      for (const Connection& c : connections_) {
        fds.push_back({.fd = c.fd.get(), .events = POLLIN, .revents = 0});
      }
      const int rc = poll(fds.data(), fds.size(), PollTimeout());
      // An interrupted poll falls through: deadlines are still checked, and the next round builds
      // `fds` anew.
      if (rc < 0 && errno != EINTR) {
        log::Error("login: poll failed, the login socket is closed",
                   {{"error", os::ErrnoError("poll", "", errno)}});
        break;
      }
      if (rc > 0) {
        if (fds[0].revents != 0) break;
        // Connections first: those accepted now are not in `fds`.
        auto it = connections_.begin();
        // `i` and `it` stay in step because Read never removes a list element; Close only marks
        // it, and the erase comes after the loop.
        for (size_t i = 2; i < fds.size(); ++i, ++it) {
          if (fds[i].revents != 0) Read(*it);
        }
        if (fds[1].revents != 0) Accept();
      }
      ExpireFirstLines();
      std::erase_if(connections_, [](const Connection& c) { return c.closed; });
    }
    // Logins still open are ended for the sink, whether the loop ended by a stop or by a failed
    // poll.
    for (Connection& c : connections_) Close(c, kServiceStopped);
    connections_.clear();
  }

  // Until the nearest first-line deadline or the end of a pause of accepts, or no limit.
  int PollTimeout() const {
    std::optional<env::SteadyTime> nearest;
    if (accept_paused_until_ > settings_.env->SteadyNow()) nearest = accept_paused_until_;
    for (const Connection& c : connections_) {
      // Once logged in, a connection has no deadline and may stay silent for as long as the login
      // lasts.
      if (c.login) continue;
      const env::SteadyTime deadline = c.accepted + settings_.first_line_wait;
      if (!nearest || deadline < *nearest) nearest = deadline;
    }
    // With a pause ending in 800 ms and a first line due in 300 ms, the wait is 300 ms; with
    // neither, -1 makes poll wait without limit.
    if (!nearest) return -1;
    return os::ToPollTimeout(*nearest - settings_.env->SteadyNow());
  }

  void Accept() {
    for (int i = 0; i < kAcceptsPerWake; ++i) {
      os::UniqueFd fd(os::RetryOnInterrupt(
          [&] { return accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }));
      if (!fd.valid()) {
        // EAGAIN means the backlog is empty and ECONNABORTED that one peer has gone: neither needs
        // a pause. Connections still waiting keep the socket readable for the next poll.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
          log::Warn("login: cannot accept a connection, new ones wait a second",
                    {{"error", os::ErrnoError("accept", settings_.path, errno)}});
          accept_paused_until_ = settings_.env->SteadyNow() + kAcceptPause;
        }
        return;
      }
      // The kernel records these credentials when the peer connects; they are not something the
      // peer writes in a message.
      ucred peer{};
      socklen_t size = sizeof(peer);
      if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        log::Warn("login: a connection without credentials is closed",
                  {{"error", os::ErrnoError("getsockopt", settings_.path, errno)}});
        continue;
      }
      if (auto allowed = CheckPeer(peer.uid, geteuid()); !allowed) {
        log::Warn(
            "login: a connection from another user is closed",
            {{"uid", static_cast<int64_t>(peer.uid)}, {"pid", static_cast<int64_t>(peer.pid)}});
        continue;
      }
      // Checked after accept, so that a surplus connection leaves the backlog; its descriptor
      // closes as `fd` goes out of scope. Connections closed earlier in this round still count.
      if (connections_.size() >= settings_.max_connections) {
        log::Warn("login: too many connections, a new one is closed",
                  {{"max_connections", settings_.max_connections},
                   {"pid", static_cast<int64_t>(peer.pid)}});
        continue;
      }
      connections_.push_back({.fd = std::move(fd), .accepted = settings_.env->SteadyNow()});
    }
  }

  void Read(Connection& c) {
    char buf[kReadChunk];
    // One chunk a round: what remains makes the next poll return at once, so a busy connection
    // does not hold up the others.
    const ssize_t n = os::RetryOnInterrupt([&] { return recv(c.fd.get(), buf, sizeof(buf), 0); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of stream or an error. An unfinished line is dropped, and a login without its logout
    // ends with kEndedWithoutReport.
    if (n <= 0) {
      Close(c, kEndedWithoutReport);
      return;
    }
    c.pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // With "A\nB\nC" pending, A and B are handled, `start` ends at 4, and the erase below keeps
    // "C". `closed` is tested each time because Handle may close the connection, and later lines
    // are then ignored.
    for (size_t end; !c.closed && (end = c.pending.find('\n', start)) != std::string::npos;
         start = end + 1) {
      Handle(c, std::string_view(c.pending).substr(start, end - start));
    }
    if (c.closed) return;
    c.pending.erase(0, start);
    // Measures only the unfinished rest, so `pending` never grows past kMaxLineBytes plus one
    // chunk.
    if (c.pending.size() > kMaxLineBytes) {
      Refuse(c, Error::WithCause(fmt::format("login: a line of more than {} bytes", kMaxLineBytes),
                                 ErrLineTooLong));
    }
  }

  // Enforces the order on a connection: one login, then any removals, then one logout, which
  // closes it. Anything else is refused, which closes it too.
  void Handle(Connection& c, std::string_view line) {
    auto request = DecodeRequest(line);
    if (!request) {
      Refuse(c, request.error());
      return;
    }
    if (auto* login = std::get_if<Login>(&*request)) {
      if (c.login) {
        Refuse(c, Error("login: a second login on one connection"));
        return;
      }
      // The sink is told before the login is moved into the connection, and the id it returns goes
      // back to the wrapper and into each later call for this login.
      c.session_id = sink_.LoggedIn(*login);
      c.login = std::move(*login);
      c.logged_in = settings_.env->SteadyNow();
      Send(c, Encode(Answer{.session_id = c.session_id}));
      return;
    }
    if (!c.login) {
      Refuse(c, Error("login: a report before the login"));
      return;
    }
    if (auto* removed = std::get_if<RecordingRemoved>(&*request)) {
      // The first kMaxRemovalsPerLogin reports reach the sink; the next one is logged, and those
      // after it are dropped silently. Removals get no answer.
      if (++c.removals > kMaxRemovalsPerLogin) {
        if (c.removals == kMaxRemovalsPerLogin + 1) {
          log::Warn("login: a login reports too many removed recordings, the rest are ignored",
                    {{"session_id", c.session_id}, {"max", kMaxRemovalsPerLogin}});
        }
        return;
      }
      sink_.RecordingRemoved(*c.login, c.session_id, *removed);
      return;
    }
    auto& logout = std::get<Logout>(*request);
    // Copied out because `logout` is moved into the report below.
    const double duration = logout.duration;
    sink_.LoggedOut(*c.login, c.session_id,
                    Ended{.duration = duration, .report = std::move(logout)});
    // Cleared before Close, which would otherwise report the same login's end a second time.
    c.login.reset();
    Send(c, Encode(Ok{}));
    Close(c, "");
  }

  // The wrapper waits for each answer before it sends more, so an answer always finds room;
  // one that does not is lost rather than waited for.
  void Send(Connection& c, std::string_view line) {
    // MSG_NOSIGNAL turns a write to a wrapper that has gone into an EPIPE error instead of a
    // SIGPIPE, which by default ends the process.
    const ssize_t n = os::RetryOnInterrupt(
        [&] { return send(c.fd.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n != static_cast<ssize_t>(line.size())) {
      log::Warn("login: cannot answer the login wrapper",
                {{"error", n < 0 ? os::ErrnoError("send", settings_.path, errno)
                                 : Error("send: a short write")}});
    }
  }

  void Refuse(Connection& c, const Error& err) {
    log::Warn("login: a bad message from the login wrapper, its connection is closed",
              {{"error", err}});
    // The sink hears this text only if a login is open; before that, the refusal is just logged.
    Close(c, "the login's report was refused: " + err.message());
  }

  void ExpireFirstLines() {
    const env::SteadyTime now = settings_.env->SteadyNow();
    for (Connection& c : connections_) {
      // The time runs from the accept, so sending part of a line does not extend it.
      if (c.closed || c.login || now < c.accepted + settings_.first_line_wait) continue;
      log::Warn("login: a connection sent no login in time and is closed",
                {{"wait_ms", static_cast<int64_t>(settings_.first_line_wait.count())}});
      Close(c, "");
    }
  }

  // Closes the connection; a login still recorded on it ends with `error`.
  void Close(Connection& c, std::string error) {
    // A second call does nothing, so callers need not check.
    if (c.closed) return;
    c.closed = true;
    c.fd.Reset();
    if (!c.login) return;
    // Without a logout report, the duration is measured here from the moment the login was
    // handled.
    sink_.LoggedOut(*c.login, c.session_id,
                    Ended{.duration = SecondsBetween(c.logged_in, settings_.env->SteadyNow()),
                          .error = std::move(error)});
    c.login.reset();
  }

  const ListenerSettings settings_;
  // Not owned: it must outlive the listener, whose destructor still runs Stop, and the thread may
  // then report the last logins' ends.
  Sink& sink_;
  os::UniqueFd socket_;
  os::UniqueFd wake_;
  ino_t bound_inode_ = 0;
  env::SteadyTime accept_paused_until_ = {};  // the thread's alone
  std::list<Connection> connections_;         // the thread's alone
  std::jthread thread_;
};

}  // namespace

Status CheckPeer(uid_t peer_uid, uid_t own_euid) {
  // With an own effective uid of 1000, peers 0 and 1000 pass and 1001 gets ErrPeerRefused.
  if (peer_uid == 0 || peer_uid == own_euid) return {};
  return Fail(
      Error::WithCause(fmt::format("login: peer uid {} is neither root nor {}",
                                   static_cast<int64_t>(peer_uid), static_cast<int64_t>(own_euid)),
                       ErrPeerRefused));
}

std::unique_ptr<Listener> NewListener(ListenerSettings settings, Sink& sink) {
  return std::make_unique<listener>(std::move(settings), sink);
}

}  // namespace vizuzado::login
