#include "internal/session/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "base/log/log.h"
#include "base/os/thread.h"
#include "internal/session/list.h"
#include "internal/ssh/child_loop.h"
#include "internal/ssh/public_key.h"

namespace vizuzado::session {
namespace {

using Clock = std::chrono::steady_clock;

// A session must be started within this many seconds of its initiation.
constexpr double kStartWindowSeconds = 10;

// The stack of each tunnel supervision thread: it launches tunnels (file writes, fork and exec)
// and logs, with nothing large on its stack; a hub may supervise dozens of tunnels in a 32-bit
// address space.
constexpr size_t kSupervisorStack = 2 * ssh::kChildThreadStack;

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

struct session {
  std::string id;
  SessionStatus status;
  std::string host;
  std::string hostKey;
  int32_t port = 0;
  Clock::time_point startedAt{};
  Clock::time_point initAt{};
  std::shared_ptr<ssh::Proc> proc;
  int32_t maxDuration = 0;
  std::string userPublicKey;
  // The key's "SHA256:..." fingerprint, worked out once when the record is made: the events and
  // the look-up of a login's session read it under the lock.
  std::string fingerprint;
  bool verbose = false;
  SessionSource source = kSourceMqtt;
  // The request the open tunnel was launched with; relaunches repeat it.
  ssh::StartReverseTunnelInput tunnel;
  // The supervision that may swap `proc`: it acts only while this still holds its epoch; 0 for
  // none.
  uint64_t epoch = 0;
  int relaunches = 0;
};

std::string KeyFingerprint(std::string_view key_line) {
  auto fingerprint = Fingerprint(key_line);
  return fingerprint ? fingerprint->sha256 : "";
}

bool PastMaxDuration(const session& s, Clock::time_point now) {
  return SecondsBetween(s.startedAt, now) > static_cast<double>(s.maxDuration);
}

std::string Describe(const InitiateRequest& r) {
  return fmt::format(
      "{{SessionID:{} Host:{} Port:{} MaxDuration:{} UserPublicKey:{} HostKey:{} Verbose:{}}}",
      r.SessionID, r.Host, r.Port, r.MaxDuration, r.UserPublicKey, r.HostKey, r.Verbose);
}

class manager final : public Manager {
 public:
  manager(std::shared_ptr<ssh::Proxy> proxy, std::shared_ptr<Poller> poller,
          VerboseSSHConfigProvider verbose, std::string hub_public_key, ManagerOptions options)
      : sshProxy_(std::move(proxy)),
        poller_(std::move(poller)),
        hubPublicKey_(std::move(hub_public_key)),
        verboseSSHConfigProvider_(std::move(verbose)),
        env_(std::move(options.env)),
        on_event_(std::move(options.on_event)),
        max_sessions_(options.max_sessions),
        supervision_(options.supervision) {}

  // The poller outlives the manager in some wirings; it must not call into a freed one. The
  // unhooking waits for a handler call in progress (a poll at shutdown).
  ~manager() override {
    poller_->SetPendingSessionHandlerFunc(nullptr);
    std::list<std::unique_ptr<Supervisor>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(supervisors_);
    }
    for (auto& supervisor : all) supervisor->thread.request_stop();
    all.clear();  // joins, outside the lock a supervisor may be waiting for
  }

  Status Cleanup() override {
    std::lock_guard lock(mu_);
    const auto now = env_->SteadyNow();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const session& s = it->second;
      bool remove = false;
      if (s.status == kStatusOpened) {
        remove = PastMaxDuration(s, now);
      } else if (s.status == kStatusErrored || s.status == kStatusStopped) {
        remove = true;
      } else if (s.status == kStatusInitiated) {
        remove = SecondsBetween(s.initAt, now) > kStartWindowSeconds;
      }
      if (remove && s.status != kStatusErrored && s.status != kStatusStopped) {
        emit(EventKind::kExpired, s);  // past its maximum duration or its start window
      }
      // Advance before erasing so that removal neither skips nor repeats records.
      auto current = it++;
      if (remove) cleanSession(current);
    }
    std::vector<std::string> keys;
    keys.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) keys.push_back(s.userPublicKey);
    return sshProxy_->SyncAuthorizedKeys(keys);
  }

  Result<InitializationReport> InitiateSession(const InitiateRequest& req) override {
    return Initiate(req, kSourceMqtt);
  }

  // The one initiation of both roads; `source` tells which one the record came by.
  Result<InitializationReport> Initiate(const InitiateRequest& req, const SessionSource& source) {
    std::lock_guard lock(mu_);
    log::Info(fmt::format("initiating SSH session: {}", Describe(req)));
    // Refused before the key is authorised: the tunnel's client would exit at once on it.
    if (!ssh::IsTunnelPort(req.Port)) {
      return Fail(
          Refuse(req, source,
                 Errorf("port {} to open on the jump host is not between 1 and 65535", req.Port)));
    }
    if (sessions_.size() >= max_sessions_ && !sessions_.contains(req.SessionID)) {
      return Fail(
          Refuse(req, source,
                 Error::WithCause(
                     fmt::format("too many sessions: {} are kept already, new session {} refused",
                                 sessions_.size(), req.SessionID),
                     ErrTooManySessions)));
    }
    auto key = sshProxy_->AuthorizePublicKey(req.UserPublicKey);
    if (!key) return Fail(Refuse(req, source, key.error()));
    session s = FromRequest(req, source, *key);
    s.status = kStatusInitiated;
    s.initAt = env_->SteadyNow();
    auto& slot = sessions_[req.SessionID];
    if (!slot.status.empty()) emit(EventKind::kRemoved, slot);  // every stored record has one
    // A replaced record's tunnel would otherwise run on untracked, beyond every limit.
    EndSupervision(slot);
    KillReplaced(slot);
    slot = std::move(s);
    emit(EventKind::kInitiated, slot);
    return InitializationReport{req.SessionID, hubPublicKey_};
  }

  Status PollTunnel() override { return poller_->PollSSHTunnel(); }

  size_t OpenSessions() override {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::ranges::count_if(
        sessions_, [](const auto& entry) { return entry.second.status == kStatusOpened; }));
  }

  Result<std::string> OpenedSessionOfKey(std::string_view fingerprint,
                                         std::chrono::milliseconds wait) override {
    if (fingerprint.empty()) return "";
    std::unique_lock lock(mu_, std::defer_lock);
    if (!lock.try_lock_for(wait)) {
      return Fail(
          Errorf("session: the session manager has been busy for over {} ms", wait.count()));
    }
    const session* newest = nullptr;
    for (const auto& [id, s] : sessions_) {
      if (s.status != kStatusOpened || s.fingerprint != fingerprint) continue;
      if (newest == nullptr || s.startedAt > newest->startedAt) newest = &s;
    }
    return newest ? newest->id : std::string();
  }

  Status Probe(std::chrono::milliseconds wait) override {
    std::unique_lock lock(mu_, std::defer_lock);
    if (!lock.try_lock_for(wait)) {
      return Fail(
          Errorf("session: the session manager has been busy for over {} ms", wait.count()));
    }
    return {};
  }

  Result<StatusReport> StartSession(const StartRequest& req) override {
    std::lock_guard lock(mu_);
    log::Info(fmt::format("starting SSH session: [{}]", req.SessionID));
    auto it = sessions_.find(req.SessionID);
    if (it == sessions_.end()) {
      log::Warn(fmt::format("session {} not initiated", req.SessionID));
      emit(EventKind::kRefused, Unknown(req.SessionID), "session not initiated");
      return StatusReport{req.SessionID, kStatusErrored};
    }
    session& s = it->second;
    if (SecondsBetween(s.initAt, env_->SteadyNow()) > kStartWindowSeconds) {
      s.status = kStatusErrored;
      emit(EventKind::kErrored, s, "started after the start window of 10 seconds");
      return StatusReport{req.SessionID, kStatusErrored};
    }
    const bool verbose = verboseSSHConfigProvider_() || s.verbose;
    const ssh::StartReverseTunnelInput tunnel{s.host, s.port, s.hostKey, verbose};
    auto proc = sshProxy_->StartReverseTunnel({}, tunnel);
    if (!proc) return Fail(Errored(s, proc.error()));
    if (!*proc || !(*proc)->Valid()) {
      return Fail(Errored(s, Error("SSH reverse tunnel not started")));
    }
    log::Info(fmt::format("started SSH reverse tunnel with pid: {}", (*proc)->Pid()));
    // A second start within the window replaces the tunnel; end the one it replaces.
    EndSupervision(s);
    KillReplaced(s);
    s.startedAt = env_->SteadyNow();
    s.proc = std::move(*proc);
    s.status = kStatusOpened;
    emit(EventKind::kOpened, s);
    s.tunnel = tunnel;
    StartSupervision(s);
    log::Info(fmt::format("session: {} time from init to start: {:.6f} seconds", s.id,
                          SecondsBetween(s.initAt, s.startedAt)));
    return StatusReport{req.SessionID, kStatusOpened};
  }

  Result<StatusReport> StopSession(const StopRequest& req) override {
    std::lock_guard lock(mu_);
    log::Info(fmt::format("stopping SSH session: [{}]", req.SessionID));
    auto it = sessions_.find(req.SessionID);
    if (it != sessions_.end() && it->second.status == kStatusOpened) {
      EndSupervision(it->second);
      if (auto killed = it->second.proc->Kill(); !killed) {
        log::Error("killing SSH reverse tunnel", {{"error", killed.error()}});
      }
      it->second.status = kStatusStopped;
      emit(EventKind::kStopped, it->second);
      return StatusReport{req.SessionID, kStatusStopped};
    }
    log::Warn(fmt::format("session {} not started", req.SessionID));
    emit(EventKind::kRefused, it != sessions_.end() ? it->second : Unknown(req.SessionID),
         "session not open");
    return StatusReport{req.SessionID, kStatusErrored};
  }

  SessionList ListSessions() override {
    std::lock_guard lock(mu_);
    const auto now = env_->SteadyNow();
    const auto wall_now = env_->SystemNow();
    auto wall = [&](Clock::time_point t) {
      return wall_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - t);
    };
    auto left = [&](double limit, Clock::time_point since) {
      return static_cast<int64_t>(std::max(0.0, std::floor(limit - SecondsBetween(since, now))));
    };
    SessionList list;
    list.Sessions.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) {  // std::map: already sorted by id
      SessionInfo info;
      info.SessionID = id;
      info.Status = s.status;
      info.Source = s.source;
      info.Host = s.host;
      info.Port = s.port;
      info.MaxDuration = s.maxDuration;
      info.InitiatedAt = wall(s.initAt);
      // Only a record that holds a tunnel was ever started (stopped ones included).
      if (s.proc) info.StartedAt = wall(s.startedAt);
      if (s.status == kStatusOpened) {
        info.ExpiresIn = left(static_cast<double>(s.maxDuration), s.startedAt);
        if (s.proc) info.Pid = s.proc->Pid();
      } else if (s.status == kStatusInitiated) {
        info.ExpiresIn = left(kStartWindowSeconds, s.initAt);
      }
      info.Relaunches = s.relaunches;
      info.UserPublicKey = s.userPublicKey;
      list.Sessions.push_back(std::move(info));
    }
    return list;
  }

  sshtunnel::Session handlePendingSession(sshtunnel::Session msg) {
    InitiateRequest req;
    req.SessionID = msg.session_id();
    req.Host = msg.host();
    req.HostKey = msg.host_key();
    req.Port = msg.port();
    req.MaxDuration = msg.max_duration();
    req.UserPublicKey = msg.user_public_key();
    req.Verbose = msg.verbose();
    if (auto init = Initiate(req, kSourceCloud); !init) {
      log::Error(fmt::format("initiating session: [{}]", req.SessionID), {{"error", init.error()}});
      msg.set_session_state(sshtunnel::SESSION_STATE_ERRORED);
      return msg;
    }
    auto report = StartSession({req.SessionID});
    if (!report) {
      log::Error("starting SSH session...",
                 {{"session_id", req.SessionID}, {"error", report.error()}});
      msg.set_session_state(sshtunnel::SESSION_STATE_ERRORED);
      return msg;
    }
    msg.set_session_state(report->Status == kStatusErrored ? sshtunnel::SESSION_STATE_ERRORED
                                                           : sshtunnel::SESSION_STATE_SUCCESS);
    return msg;
  }

 private:
  using Table = std::map<std::string, session>;

  struct Supervisor {
    uint64_t epoch = 0;
    std::atomic<bool> done{false};
    os::Thread thread;
  };

  // Runs with mu_ held.
  void cleanSession(Table::iterator it) {
    EndSupervision(it->second);
    const session& s = it->second;
    log::Info("session manager: removing ...",
              {{"session_id", it->first}, {"session_status", s.status}});
    if (s.proc) {
      if (auto killed = s.proc->Kill(); !killed) {
        log::Error("killing SSH session...", {{"pid", s.proc->Pid()}, {"error", killed.error()}});
      }
    }
    emit(EventKind::kRemoved, s);
    sessions_.erase(it);
  }

  // Tells the event sink one step of record `s`, about `pid` or else the record's tunnel. Runs
  // with mu_ held.
  void emit(EventKind kind, const session& s, std::string error = {},
            std::optional<int> pid = std::nullopt) {
    if (!on_event_) return;
    Event e;
    e.kind = kind;
    e.session_id = s.id;
    e.source = s.source;
    e.host = s.host;
    e.port = s.port;
    e.fingerprint = s.fingerprint;
    e.pid = pid;
    if (!e.pid && s.proc) e.pid = s.proc->Pid();
    e.error = std::move(error);
    on_event_(e);
  }

  // The record a request describes, with the user's key as it is kept: as authorised, or as
  // requested when the request is refused. Its state and times are the caller's to set.
  static session FromRequest(const InitiateRequest& req, const SessionSource& source,
                             std::string user_key) {
    session s;
    s.id = req.SessionID;
    s.source = source;
    s.host = req.Host;
    s.hostKey = req.HostKey;
    s.port = req.Port;
    s.maxDuration = req.MaxDuration;
    s.verbose = req.Verbose;
    s.userPublicKey = std::move(user_key);
    s.fingerprint = KeyFingerprint(s.userPublicKey);
    return s;
  }

  // A refused initiation: emitted with its reason, and `err` handed back unchanged. A key that
  // does not parse is named by the fixed text only: the error quotes the whole request text.
  Error Refuse(const InitiateRequest& req, const SessionSource& source, Error err) {
    const session s = FromRequest(req, source, req.UserPublicKey);
    emit(EventKind::kRefused, s,
         Is(err, ssh::ErrInvalidPublicSSHKey) ? ssh::ErrInvalidPublicSSHKey.message()
                                              : err.message());
    return err;
  }

  // A start that failed: emitted with its error, and `err` handed back unchanged.
  Error Errored(const session& s, Error err) {
    emit(EventKind::kErrored, s, err.message());
    return err;
  }

  // The record a request names when the table holds none: only its id (and the MQTT road,
  // the only one that can name an unknown id).
  static session Unknown(const std::string& id) {
    session s;
    s.id = id;
    return s;
  }

  // Ends the tunnel of a record that is about to be replaced. A tunnel that has already exited
  // fails to be killed; that is expected and not worth an error line.
  static void KillReplaced(const session& old) {
    if (!old.proc) return;
    log::Info("session manager: ending the tunnel of a replaced session",
              {{"session_id", old.id}, {"pid", old.proc->Pid()}});
    if (auto killed = old.proc->Kill(); !killed) {
      log::Debug("replaced tunnel already ended", {{"error", killed.error()}});
    }
  }

  // Starts the supervision of `s`'s new tunnel under a new epoch. Runs with mu_ held. A
  // supervision that cannot start leaves the session open without one, as it always was.
  void StartSupervision(session& s) {
    JoinFinishedSupervisors();
    const uint64_t epoch = ++last_epoch_;
    auto supervisor = std::make_unique<Supervisor>();
    supervisor->epoch = epoch;
    Supervisor* raw = supervisor.get();
    auto thread = os::Thread::Start("tunnel watch", kSupervisorStack,
                                    [this, raw, id = s.id, epoch, proc = s.proc, tunnel = s.tunnel,
                                     launched = s.startedAt](std::stop_token stop) mutable {
                                      // Handed over: a tunnel that has been replaced is released
                                      // (and its pidfd closed).
                                      supervise(stop, id, epoch, std::move(proc), tunnel, launched);
                                      raw->done.store(true);
                                    });
    if (!thread) {
      log::Error("could not start the supervision of the SSH reverse tunnel",
                 {{"session_id", s.id}, {"error", thread.error()}});
      s.epoch = 0;
      return;
    }
    supervisor->thread = std::move(*thread);
    supervisors_.push_back(std::move(supervisor));
    s.epoch = epoch;
  }

  // Ends `s`'s supervision: its waits end at once and it never acts on the record again. Runs
  // with mu_ held; the thread is joined later (it may be waiting for mu_).
  void EndSupervision(session& s) {
    if (s.epoch == 0) return;
    for (auto& supervisor : supervisors_) {
      if (supervisor->epoch == s.epoch) supervisor->thread.request_stop();
    }
    s.epoch = 0;
    JoinFinishedSupervisors();
  }

  // Finished supervisors have returned from their work: joining them is quick, also under
  // mu_. Runs with mu_ held.
  void JoinFinishedSupervisors() {
    std::erase_if(supervisors_, [](const auto& supervisor) { return supervisor->done.load(); });
  }

  // The record that the supervision of `epoch` may still act on: the same record, open, within
  // its maximum duration, and no stop asked. Runs with mu_ held.
  session* Supervised(const std::stop_token& stop, const std::string& id, uint64_t epoch) {
    if (stop.stop_requested()) return nullptr;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    session& s = it->second;
    if (s.epoch != epoch || s.status != kStatusOpened) return nullptr;
    if (PastMaxDuration(s, env_->SteadyNow())) return nullptr;
    return &s;
  }

  // One supervision thread's work: waits for the tunnel's end, then relaunches it after the
  // back-off, for as long as Supervised() finds the record.
  void supervise(std::stop_token stop, const std::string& id, uint64_t epoch,
                 std::shared_ptr<ssh::Proc> proc, const ssh::StartReverseTunnelInput& tunnel,
                 env::SteadyTime launched) {
    env::Duration backoff = supervision_.first_backoff;
    while (true) {
      if (proc) {
        auto exit = proc->AwaitExit(stop);
        if (!exit) return;
        std::lock_guard lock(mu_);
        session* s = Supervised(stop, id, epoch);
        if (!s) return;
        std::string tail;
        for (const auto& line : exit->stderr_tail) tail += (tail.empty() ? "" : " | ") + line;
        log::Warn(fmt::format("SSH reverse tunnel of session {} exited", id),
                  {{"session_id", id},
                   {"pid", proc->Pid()},
                   {"exit_status", exit->status ? "exit status 0" : exit->status.error().message()},
                   {"stderr", tail}});
        emit(EventKind::kTunnelExited, *s, exit->Summary(), proc->Pid());
        if (env_->SteadyNow() - launched >= supervision_.stable_after) {
          backoff = supervision_.first_backoff;
        }
      }
      const env::Duration wait = backoff;
      // Doubled without overflow, whatever the settings hold.
      backoff = backoff >= supervision_.max_backoff / 2 ? supervision_.max_backoff : backoff * 2;
      log::Info(fmt::format("relaunching the SSH reverse tunnel of session {} in {} ms", id,
                            std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
      if (!env_->WaitFor(stop, wait)) return;
      std::lock_guard lock(mu_);
      session* s = Supervised(stop, id, epoch);
      if (!s) return;
      proc = Relaunch(*s, tunnel);
      launched = env_->SteadyNow();
    }
  }

  // Launches `s`'s tunnel again and makes it the record's process; nullptr when the launch
  // failed (the back-off goes on). Runs with mu_ held.
  std::shared_ptr<ssh::Proc> Relaunch(session& s, const ssh::StartReverseTunnelInput& tunnel) {
    auto proc = sshProxy_->StartReverseTunnel({}, tunnel);
    if (!proc || !*proc || !(*proc)->Valid()) {
      log::Warn(fmt::format("relaunching the SSH reverse tunnel of session {} failed", s.id),
                {{"session_id", s.id},
                 {"error", proc ? Error("SSH reverse tunnel not started") : proc.error()}});
      return nullptr;
    }
    s.proc = *proc;
    ++s.relaunches;
    log::Info(fmt::format("relaunched SSH reverse tunnel with pid: {}", s.proc->Pid()),
              {{"session_id", s.id}, {"relaunches", s.relaunches}});
    emit(EventKind::kTunnelRelaunched, s);
    return s.proc;
  }

  std::shared_ptr<ssh::Proxy> sshProxy_;
  std::shared_ptr<Poller> poller_;
  std::string hubPublicKey_;
  VerboseSSHConfigProvider verboseSSHConfigProvider_;
  std::shared_ptr<env::Env> env_;
  EventSink on_event_;
  const size_t max_sessions_;
  const SupervisionSettings supervision_;
  // Guards sessions_, supervisors_ and last_epoch_; held for each whole operation. Timed for
  // Probe alone.
  std::timed_mutex mu_;
  Table sessions_;
  std::list<std::unique_ptr<Supervisor>> supervisors_;
  uint64_t last_epoch_ = 0;
};

}  // namespace

std::unique_ptr<Manager> NewManager(std::shared_ptr<ssh::Proxy> proxy,
                                    std::shared_ptr<Poller> poller,
                                    VerboseSSHConfigProvider verbose_provider,
                                    std::string hub_public_key, ManagerOptions options) {
  auto m = std::make_unique<manager>(std::move(proxy), poller, std::move(verbose_provider),
                                     std::move(hub_public_key), std::move(options));
  manager* raw = m.get();
  poller->SetPendingSessionHandlerFunc(
      [raw](sshtunnel::Session s) { return raw->handlePendingSession(std::move(s)); });
  return m;
}

}  // namespace vizuzado::session
