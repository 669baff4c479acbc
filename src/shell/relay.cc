#include "shell/relay.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/os/errno_error.h"
#include "base/os/io.h"
#include "base/os/scope_guard.h"
#include "base/os/timeout.h"
#include "base/os/unique_fd.h"

namespace vizuzado::shell {
namespace {

using std::chrono::milliseconds;

// How long the processes of a hung-up login get to end after SIGHUP before SIGKILL.
constexpr auto kHangUpGrace = std::chrono::seconds(2);
// Once the shell has ended, what is left on the pty is relayed until nothing has moved either
// way for kDrainAfterExit (another process of its session may keep the terminal open, and
// write to it or not), but no longer than kDrainLimit after the end: a user's side that takes
// output slowly still gets all of it, one that takes nothing or a process that writes on and
// on does not keep the login.
constexpr auto kDrainAfterExit = milliseconds(250);
constexpr auto kDrainLimit = std::chrono::seconds(5);
// A read of a terminal that returned this much may have left more behind (a terminal hands over
// at most 4095 bytes a read, its line discipline's buffer): the relay reads again before it
// writes. After a smaller one the source is most likely empty, and another read would only cost
// a call, a keystroke's echo included. A pipe hands over all it holds: only a read that filled
// the room it was given may have left some.
constexpr size_t kReadAgain = 4095;
// What one direction moves in one wake-up at most, so that the other gets its turn: a Ctrl-C
// typed during a flood of output goes through.
constexpr size_t kWakeBudget = 4 * kRelayBuffer;
// A terminal's output in a stream: at least this much, each read less than kStreamGap after the
// one before. A pty hands its reader what its writer has written since the last read, often a
// line or two, so that a relay that read each at once would wake up some thousand times a MB;
// while output streams, the pty is left alone for kRest after each read instead, and the next
// read finds up to the pty's 4 KiB and the user's side gets it in as few writes. Output that
// does not stream, a keystroke's echo, a prompt, a screen's update, goes on at once.
constexpr size_t kStreamBytes = 8 * 1024;
constexpr auto kStreamGap = milliseconds(1);
constexpr auto kRest = milliseconds(1);

// The descriptors the relay waits on: the signal descriptor and two per direction, three
// directions at most.
constexpr size_t kMaxWatched = 7;
// Room for what one wait reports: what epoll reports, and after it what it does not watch.
constexpr size_t kMaxReady = kMaxWatched + 1;
// How often a descriptor that epoll would not take for now is looked at, in ms.
constexpr int kUnwatchedPoll = 10;

// One direction of the relay: bytes read from `from` wait in the buffer until `to` takes them.
struct Channel {
  int from = -1;
  int to = -1;
  bool from_open = true;
  bool to_open = true;
  bool user_input = false;  // counted as bytes in, never observed
  // Not zeroed: a page of it costs memory only once bytes come that far, and a direction that
  // carries keystrokes or nothing at all stays at a page or none.
  std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(kRelayBuffer);
  size_t begin = 0;
  size_t end = 0;
  // A terminal's output: how much came in the stream so far and when the last of it did, and
  // while it streams, until when the source is left alone.
  size_t stream_bytes = 0;
  std::optional<env::SteadyTime> last_read{};
  std::optional<env::SteadyTime> rest_until{};
  bool Empty() const { return begin == end; }
  bool Done() const { return (!from_open && Empty()) || !to_open; }
};

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Everything the child needs between fork and exec, made before the fork: after it only
// async-signal-safe calls.
struct ExecPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* path;
  int stdio[3];
  bool controlling_terminal;
  int report_fd;
};

[[noreturn]] void ExecChild(const ExecPlan& plan) {
  sigset_t none;
  sigemptyset(&none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = 0;
  if (setsid() < 0) err = errno;
  if (err == 0 && plan.controlling_terminal && ioctl(plan.stdio[0], TIOCSCTTY, 0) != 0) err = errno;
  for (int i = 0; i < 3 && err == 0; ++i) {
    if (dup2(plan.stdio[i], i) < 0) err = errno;
  }
  if (err == 0) {
    execve(plan.path, plan.argv.data(), plan.envp.data());
    err = errno;
  }
  while (write(plan.report_fd, &err, sizeof(err)) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Starts `program` in a session of its own with `stdio` as its standard streams (descriptors
// above 2, close-on-exec); its pid.
Result<pid_t> Start(const Program& program, const int (&stdio)[3], bool controlling_terminal) {
  ExecPlan plan{};
  for (const auto& arg : program.argv) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  for (const auto& var : program.env) plan.envp.push_back(const_cast<char*>(var.c_str()));
  plan.envp.push_back(nullptr);
  plan.path = program.path.c_str();
  for (int i = 0; i < 3; ++i) plan.stdio[i] = stdio[i];
  plan.controlling_terminal = controlling_terminal;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Fail(os::ErrnoError("shell: pipe", "", errno));
  os::UniqueFd report_read(report[0]), report_write(report[1]);
  plan.report_fd = report[1];
  const pid_t pid = fork();
  if (pid < 0) return Fail(os::ErrnoError("shell: fork", "", errno));
  if (pid == 0) ExecChild(plan);
  report_write.Reset();
  int err = 0;
  const ssize_t n =
      os::RetryOnInterrupt([&] { return read(report_read.get(), &err, sizeof(err)); });
  if (n == static_cast<ssize_t>(sizeof(err))) {
    waitpid(pid, nullptr, 0);
    return Fail(os::ErrnoError("shell: run", program.path, err));
  }
  return pid;
}

// The processes whose session is `session`, the leader excepted.
std::vector<pid_t> SessionMembers(pid_t session) {
  std::vector<pid_t> members;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return members;
  os::ScopeGuard close_proc([&] { closedir(proc); });
  char path[64];
  char stat[512];
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == session) continue;
    std::snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    os::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;
    const ssize_t n = read(fd.get(), stat, sizeof(stat) - 1);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "pid (comm) state ppid pgrp session ...": the name may hold anything but ends at the
    // last ')'.
    const char* paren = std::strrchr(stat, ')');
    if (paren == nullptr) continue;
    // Read by hand: sscanf would link the whole of the C library's scanf into the program.
    const char* field = paren + 1;
    if (*field++ != ' ' || *field == '\0') continue;
    const char state = *field++;
    long numbers[3] = {};  // ppid, pgrp, session
    bool complete = true;
    for (long& number : numbers) {
      char* after = nullptr;
      number = std::strtol(field, &after, 10);
      complete = complete && after != field;
      field = after;
    }
    if (!complete || numbers[2] != session || state == 'Z') continue;
    members.push_back(static_cast<pid_t>(pid));
  }
  return members;
}

// The end of the program and its session. The leader is kept a zombie (waitid's WNOWAIT) until
// everything of its session has been signalled, so that no reused pid is ever signalled.
class Child {
 public:
  Child(pid_t pid, env::Env& env) : pid_(pid), env_(env) {}
  ~Child() { Reap(); }

  pid_t pid() const { return pid_; }
  bool Ended() {
    if (ended_) return true;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      ended_ = true;
    }
    return ended_;
  }

  // SIGHUP (and SIGCONT, for stopped jobs) to every process of the session, SIGKILL to those
  // left after the grace; `signal_fd` tells when the leader ends meanwhile.
  void EndSession(int signal_fd) {
    const auto hang_up = [&](pid_t pid) {
      kill(pid, SIGHUP);
      kill(pid, SIGCONT);
    };
    if (!Ended()) hang_up(pid_);
    for (pid_t member : SessionMembers(pid_)) hang_up(member);
    const auto deadline = env_.SteadyNow() + kHangUpGrace;
    while (env_.SteadyNow() < deadline) {
      if (Ended() && SessionMembers(pid_).empty()) return;
      // Members that end send no signal to this process: look again now and then.
      pollfd pfd{signal_fd, POLLIN, 0};
      const auto wait = std::min<env::Duration>(deadline - env_.SteadyNow(), milliseconds(50));
      if (poll(&pfd, 1, os::ToPollTimeout(wait)) > 0) Drain(signal_fd);
    }
    if (!Ended()) kill(pid_, SIGKILL);
    for (pid_t member : SessionMembers(pid_)) kill(member, SIGKILL);
  }

  int Reap() {
    if (reaped_) return status_;
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    return status_;
  }

  static void Drain(int signal_fd) {
    signalfd_siginfo info;
    while (read(signal_fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
    }
  }

 private:
  pid_t pid_;
  env::Env& env_;
  bool ended_ = false;
  bool reaped_ = false;
  int status_ = -1;
};

struct Events {
  bool child = false;
  bool resize = false;
  bool hang_up = false;
};

Events ReadSignals(int signal_fd) {
  Events events;
  signalfd_siginfo info;
  while (read(signal_fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
    switch (info.ssi_signo) {
      case SIGCHLD:
        events.child = true;
        break;
      case SIGWINCH:
        events.resize = true;
        break;
      default:
        events.hang_up = true;
        break;
    }
  }
  return events;
}

// The descriptors the relay waits on, in one epoll set kept from round to round: a descriptor is
// registered once and changed only when what it waits for changes, where poll would put the
// process on every descriptor's wait queues and take it off again in each round (on a pty, two
// queues a descriptor).
class Waiter {
 public:
  explicit Waiter(os::UniqueFd epoll) : epoll_(std::move(epoll)) {}

  static Result<Waiter> Make() {
    os::UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll.valid()) return Fail(os::ErrnoError("shell: epoll_create1", "", errno));
    return Waiter(std::move(epoll));
  }

  // Starts a round: nothing is wanted until Want says so.
  void Clear() {
    for (size_t i = 0; i < count_; ++i) entries_[i].want.reset();
  }

  // Waits this round for `events` on `fd`: EPOLLIN, EPOLLOUT, or 0 for an error or a hang-up
  // only (which every registered descriptor reports).
  void Want(int fd, uint32_t events) {
    Entry* entry = Find(fd);
    if (entry == nullptr) {
      if (count_ == entries_.size()) return;
      entry = &entries_[count_++];
      *entry = Entry{};
      entry->fd = fd;
    }
    entry->want = entry->want.value_or(0) | events;
  }

  // Before `fd` is closed: a registration outlives its descriptor while another descriptor
  // refers to the same file.
  void Forget(int fd) {
    Entry* entry = Find(fd);
    if (entry == nullptr) return;
    if (entry->registered) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    *entry = entries_[--count_];
  }

  // Brings the set up to date with this round's wants and waits up to `timeout` ms (-1: no
  // limit) for one of them; what is ready, as (descriptor, events), in `ready`.
  int Wait(int timeout, std::array<epoll_event, kMaxReady>& ready) {
    size_t extra = 0;
    for (size_t i = 0; i < count_; ++i) {
      Entry& e = entries_[i];
      if (!e.always_ready && e.want != e.registered) Register(e);
      if (!Extra(e)) continue;
      ++extra;
      // What epoll cannot watch is always ready for what it is asked, as poll says of a file,
      // and never hangs up: the others are then only looked at, not waited for.
      if (e.always_ready) {
        timeout = 0;
      } else if (timeout < 0 || timeout > kUnwatchedPoll) {
        timeout = kUnwatchedPoll;
      }
    }
    const int count =
        epoll_wait(epoll_.get(), ready.data(), static_cast<int>(ready.size() - extra), timeout);
    if (count < 0) return count;
    size_t n = static_cast<size_t>(count);
    for (size_t i = 0; i < count_ && n < ready.size(); ++i) {
      if (Extra(entries_[i]))
        ready[n++] = {.events = *entries_[i].want, .data = {.fd = entries_[i].fd}};
    }
    return static_cast<int>(n);
  }

 private:
  struct Entry {
    int fd = -1;
    std::optional<uint32_t> want;        // this round's; none: not waited for
    std::optional<uint32_t> registered;  // in the epoll set; none: not in it
    bool always_ready = false;
  };

  void Register(Entry& e) {
    epoll_event ev{.events = e.want.value_or(0), .data = {.fd = e.fd}};
    const int op = !e.registered ? EPOLL_CTL_ADD : !e.want ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (epoll_ctl(epoll_.get(), op, e.fd, &ev) == 0 || op == EPOLL_CTL_DEL) {
      e.registered = e.want;
    } else if (op == EPOLL_CTL_ADD && (errno == EPERM || errno == EBADF)) {
      // A file or /dev/null (EPERM), or no descriptor at all: the read or the write says which.
      e.always_ready = true;
    } else if (op == EPOLL_CTL_MOD && errno == ENOENT) {
      e.registered.reset();  // its file went away: added again next round
    }
    // Otherwise (no memory, the user's limit of watches): tried again next round, and the
    // descriptor looked at every kUnwatchedPoll ms meanwhile.
  }

  // Wanted, and not watched by epoll: reported ready after each wait.
  static bool Extra(const Entry& e) {
    return e.want.value_or(0) != 0 && (e.always_ready || e.want != e.registered);
  }

  Entry* Find(int fd) {
    for (size_t i = 0; i < count_; ++i) {
      if (entries_[i].fd == fd) return &entries_[i];
    }
    return nullptr;
  }

  os::UniqueFd epoll_;
  std::array<Entry, kMaxWatched> entries_;
  size_t count_ = 0;
};

// Relays `channels` until each is done and the child has ended, or the connection hangs up.
// `pty` is the master of a terminal login: once the shell has ended, what is left on it is
// relayed for a moment only, since another process of its session may keep it open.
class Relay {
 public:
  Relay(std::vector<Channel*> channels, int signal_fd, env::Env& env, Observer* observer,
        Child& child, int pty, Waiter waiter)
      : channels_(std::move(channels)),
        signal_fd_(signal_fd),
        env_(env),
        observer_(observer),
        child_(child),
        pty_(pty),
        waiter_(std::move(waiter)) {}

  Outcome Run() {
    std::optional<env::SteadyTime> drain_until;
    std::array<epoll_event, kMaxReady> ready;
    while (!hung_up_) {
      // What the user sends never keeps the login going: it ends with the program's output.
      bool busy = false;
      for (Channel* c : channels_) busy = busy || (!c->user_input && !c->Done());
      // Asked only after a SIGCHLD (and once at the start): a waitid every round cost as much
      // as the reads.
      if (look_at_child_) {
        look_at_child_ = false;
        child_ended_ = child_.Ended();
      }
      if (child_ended_) {
        if (!busy) break;
        if (pty_ >= 0) {
          const auto now = env_.SteadyNow();
          if (!ended_at_) ended_at_ = now;
          drain_until =
              std::min(std::max(*ended_at_, moved_at_) + kDrainAfterExit, *ended_at_ + kDrainLimit);
          if (now >= *drain_until) break;
        }
      }
      // Which descriptors are waited for changes as buffers fill and empty.
      waiter_.Clear();
      waiter_.Want(signal_fd_, EPOLLIN);
      std::optional<env::SteadyTime> until = drain_until;
      const auto now = env_.SteadyNow();
      for (Channel* c : channels_) {
        if (c->Done()) continue;
        if (!c->Empty()) {
          waiter_.Want(c->to, EPOLLOUT);
          continue;
        }
        if (c->rest_until && now >= *c->rest_until) c->rest_until.reset();
        if (c->rest_until) {
          until = until ? std::min(*until, *c->rest_until) : c->rest_until;
          // Kept in the set, for its hang-up only: taken out, it would be added again after
          // each rest, and adding allocates and can fail where changing what it waits for
          // cannot.
          waiter_.Want(c->from, 0);
        } else if (c->from_open) {
          waiter_.Want(c->from, EPOLLIN);
        }
        // The user's side going away shows as an error or hang-up on the descriptor output
        // goes to, even while there is nothing to write.
        if (!c->user_input) waiter_.Want(c->to, 0);
      }
      const int timeout = until ? os::ToPollTimeout(*until - now) : -1;
      int count = 0;
      if (observer_ != nullptr && observer_->Pending()) {
        // Put-off work is done a piece at a time, and only while nothing is ready to move.
        count = waiter_.Wait(0, ready);
        if (count == 0) {
          observer_->DoPending();
          continue;
        }
      } else {
        count = waiter_.Wait(timeout, ready);
      }
      if (count < 0 && errno != EINTR) break;
      // A descriptor may serve two directions (a pty's master is read for the output and
      // written with the input): each direction takes what its own state waited for.
      for (int i = 0; i < count; ++i) {
        const int fd = ready[static_cast<size_t>(i)].data.fd;
        const uint32_t events = ready[static_cast<size_t>(i)].events;
        if (fd == signal_fd_) {
          OnSignals();
          continue;
        }
        for (Channel* c : channels_) {
          if (c->Done()) continue;
          const bool gone = (events & (EPOLLERR | EPOLLHUP)) != 0;
          if (!c->Empty() && c->to == fd && (gone || (events & EPOLLOUT) != 0)) {
            Pump(*c);
          } else if (c->Empty() && c->from_open && c->from == fd &&
                     (gone || (events & EPOLLIN) != 0)) {
            Pump(*c);
          } else if (c->Empty() && !c->user_input && c->to == fd && gone) {
            hung_up_ = true;
          }
        }
      }
      // A closed program input: nothing more goes to it.
      for (Channel* c : channels_) {
        if (c->user_input && !c->from_open && c->Empty() && c->to_open && pty_ < 0) {
          waiter_.Forget(c->to);
          close(c->to);
          c->to_open = false;
        }
      }
    }
    outcome_.hung_up = hung_up_;
    // A terminal login leaves nothing behind; a command's own background processes that let go
    // of its output are left as sshd leaves them, unless the connection hung up.
    if (hung_up_ || pty_ >= 0) child_.EndSession(signal_fd_);
    outcome_.exit_status = child_.Reap();
    return outcome_;
  }

 private:
  void OnSignals() {
    const Events events = ReadSignals(signal_fd_);
    if (events.hang_up) hung_up_ = true;
    if (events.child) look_at_child_ = true;
    if (events.resize && pty_ >= 0) {
      int columns = 0, rows = 0;
      WindowSize(STDIN_FILENO, columns, rows);
      winsize ws{};
      ws.ws_col = static_cast<unsigned short>(columns);
      ws.ws_row = static_cast<unsigned short>(rows);
      ioctl(pty_, TIOCSWINSZ, &ws);
      if (observer_ != nullptr) observer_->Resize(columns, rows);
    }
  }

  // Moves bytes in one direction until a side would block or the budget of a wake-up is
  // spent: what was read is written at once, and a source that may hold more is read again,
  // each round trip through poll costing more than the bytes it moves. Output is told to the
  // observer after it went on to the user, so that the recording's disk write is not in the
  // way of a keystroke's echo.
  void Pump(Channel& c) {
    for (size_t moved = 0; c.to_open && moved < kWakeBudget;) {
      bool more = true;  // a buffer left full by a blocked write says nothing of the source
      size_t fresh = 0;  // bytes read now, at the start of the buffer until the next read
      if (c.Empty()) {
        if (!c.from_open) return;
        more = Fill(c);
        fresh = c.end;
        moved += fresh;
      }
      if (c.Empty()) return;
      const bool flushed = Flush(c);
      if (fresh > 0 && !c.user_input && observer_ != nullptr) {
        observer_->Output({c.data.get(), fresh});
      }
      if (fresh > 0 && !c.user_input && pty_ >= 0) NoteTerminalOutput(c, fresh);
      if (!flushed || !more) return;
    }
  }

  // Leaves a terminal's streaming output alone for a moment (kStreamBytes).
  void NoteTerminalOutput(Channel& c, size_t fresh) {
    const auto now = env_.SteadyNow();
    const bool streams = c.last_read && now - *c.last_read < kStreamGap;
    c.stream_bytes = streams ? c.stream_bytes + fresh : fresh;
    c.last_read = now;
    if (c.stream_bytes >= kStreamBytes) c.rest_until = now + kRest;
  }

  // Reads into the empty buffer of `c` while the source may hold more and there is room;
  // whether the source may still hold more.
  bool Fill(Channel& c) {
    c.begin = c.end = 0;
    bool more = false;
    while (c.end < kRelayBuffer) {
      const size_t room = kRelayBuffer - c.end;
      const ssize_t n = read(c.from, c.data.get() + c.end, room);
      if (n > 0) {
        c.end += static_cast<size_t>(n);
        if (ended_at_) moved_at_ = env_.SteadyNow();
        more = static_cast<size_t>(n) >= (pty_ >= 0 ? kReadAgain : room);
        if (!more) break;
        continue;
      }
      more = false;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      // End of file, or EIO from a terminal whose other side is gone.
      c.from_open = false;
      // The user's side ending is the connection's end on a terminal; without one, the end of
      // the program's input.
      if (c.user_input && pty_ >= 0) hung_up_ = true;
      break;
    }
    (c.user_input ? outcome_.bytes_in : outcome_.bytes_out) += c.end;
    return more;
  }

  // Writes what `c` holds until it is all gone (true) or the other side would take no more.
  bool Flush(Channel& c) {
    while (!c.Empty()) {
      const ssize_t n = write(c.to, c.data.get() + c.begin, c.end - c.begin);
      if (n > 0) {
        c.begin += static_cast<size_t>(n);
        if (ended_at_) moved_at_ = env_.SteadyNow();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return false;
      c.to_open = false;
      c.begin = c.end = 0;
      if (!c.user_input) {
        // The user's side does not take output any more: the connection is gone.
        hung_up_ = true;
      } else if (pty_ < 0) {
        // The program closed its input: what the user still sends is dropped.
        waiter_.Forget(c.to);
        close(c.to);
      }
      return false;
    }
    c.begin = c.end = 0;
    return true;
  }

  std::vector<Channel*> channels_;
  int signal_fd_;
  env::Env& env_;
  Observer* observer_;
  Child& child_;
  int pty_;
  Waiter waiter_;
  bool hung_up_ = false;
  bool look_at_child_ = true;
  bool child_ended_ = false;
  // On a terminal: when the shell's end was seen, and when bytes last moved after it.
  std::optional<env::SteadyTime> ended_at_;
  env::SteadyTime moved_at_{};
  Outcome outcome_;
};

// Restores the user's terminal modes when the relay ends, however it ends.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    cfmakeraw(&raw);
    active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  const termios* saved() const { return active_ ? &saved_ : nullptr; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

Result<os::UniqueFd> Above2(int fd) {
  if (fd > 2) return os::UniqueFd(fd);
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  close(fd);
  if (moved < 0) return Fail(os::ErrnoError("shell: fcntl", "", err));
  return os::UniqueFd(moved);
}

}  // namespace

sigset_t SignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGWINCH, SIGHUP, SIGTERM, SIGINT, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

void WindowSize(int fd, int& columns, int& rows) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    columns = ws.ws_col;
    rows = ws.ws_row;
  } else {
    columns = 80;
    rows = 24;
  }
}

Result<Outcome> RunOnPty(const Program& program, int signal_fd, env::Env& env, Observer* observer) {
  const int opened = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) return Fail(os::ErrnoError("shell: posix_openpt", "", errno));
  auto master_fd = Above2(opened);
  if (!master_fd) return Fail(master_fd.error());
  os::UniqueFd master = std::move(*master_fd);
  char name[128];
  if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
      ptsname_r(master.get(), name, sizeof(name)) != 0) {
    return Fail(os::ErrnoError("shell: pty", "", errno));
  }
  const int slave_opened = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_opened < 0) return Fail(os::ErrnoError("shell: open", name, errno));
  auto slave = Above2(slave_opened);
  if (!slave) return Fail(slave.error());

  int columns = 0, rows = 0;
  WindowSize(STDIN_FILENO, columns, rows);
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  ioctl(slave->get(), TIOCSWINSZ, &ws);
  // The new terminal starts with the modes sshd gave the user's (echo, erase, signals), and the
  // user's becomes a plain byte pipe to it.
  RawMode raw(STDIN_FILENO);
  if (raw.saved() != nullptr) tcsetattr(slave->get(), TCSANOW, raw.saved());

  // Programs that look at SSH_TTY find the terminal they run on, as they would without the
  // wrapper.
  Program on_pty = program;
  for (auto& var : on_pty.env) {
    if (var.starts_with("SSH_TTY=")) var = std::string("SSH_TTY=") + name;
  }
  auto waiter = Waiter::Make();
  if (!waiter) return Fail(waiter.error());
  const int stdio[3] = {slave->get(), slave->get(), slave->get()};
  auto pid = Start(on_pty, stdio, true);
  if (!pid) return Fail(pid.error());
  Child child(*pid, env);
  slave->Reset();

  SetNonBlocking(master.get());
  SetNonBlocking(STDIN_FILENO);
  SetNonBlocking(STDOUT_FILENO);
  Channel input{.from = STDIN_FILENO, .to = master.get(), .user_input = true};
  Channel output{.from = master.get(), .to = STDOUT_FILENO};
  return Relay({&input, &output}, signal_fd, env, observer, child, master.get(), std::move(*waiter))
      .Run();
}

Result<Outcome> RunWithPipes(const Program& program, int signal_fd, env::Env& env,
                             Observer* observer) {
  os::UniqueFd ends[3][2];
  for (auto& end : ends) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return Fail(os::ErrnoError("shell: pipe", "", errno));
    // Both ends are above 2 whatever this process was given, so that the child's standard
    // streams can be set in any order.
    auto r = Above2(p[0]);
    auto w = Above2(p[1]);
    if (!r || !w) return Fail(!r ? r.error() : w.error());
    end[0] = std::move(*r);
    end[1] = std::move(*w);
  }
  auto waiter = Waiter::Make();
  if (!waiter) return Fail(waiter.error());
  const int stdio[3] = {ends[0][0].get(), ends[1][1].get(), ends[2][1].get()};
  auto pid = Start(program, stdio, false);
  if (!pid) return Fail(pid.error());
  Child child(*pid, env);
  ends[0][0].Reset();
  ends[1][1].Reset();
  ends[2][1].Reset();

  const int to_program = ends[0][1].Release();  // closed by the relay at the input's end
  for (int fd : {to_program, ends[1][0].get(), ends[2][0].get(), STDIN_FILENO, STDOUT_FILENO,
                 STDERR_FILENO}) {
    SetNonBlocking(fd);
  }
  Channel input{.from = STDIN_FILENO, .to = to_program, .user_input = true};
  Channel output{.from = ends[1][0].get(), .to = STDOUT_FILENO};
  Channel error{.from = ends[2][0].get(), .to = STDERR_FILENO};
  Outcome outcome =
      Relay({&input, &output, &error}, signal_fd, env, observer, child, -1, std::move(*waiter))
          .Run();
  if (input.to_open) close(to_program);
  return outcome;
}

}  // namespace vizuzado::shell
