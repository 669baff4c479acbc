#include "internal/session/manager.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.h"

namespace vizuzado::session {
namespace {

using Clock = std::chrono::steady_clock;

// A session must be started within this many seconds of its initiation.
constexpr double kStartWindowSeconds = 10;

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
  bool verbose = false;
  SessionSource source = kSourceMqtt;
};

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
        onEvent_(std::move(options.on_event)),
        maxSessions_(options.max_sessions) {}

  // The poller outlives the manager in some wirings; it must not call into a freed one.
  ~manager() override { poller_->SetPendingSessionHandlerFunc(nullptr); }

  Status Cleanup() override {
    std::lock_guard lock(mu_);
    const auto now = env_->SteadyNow();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const session& s = it->second;
      bool remove = false;
      if (s.status == kStatusOpened) {
        remove = SecondsBetween(s.startedAt, now) > static_cast<double>(s.maxDuration);
      } else if (s.status == kStatusErrored || s.status == kStatusStopped) {
        remove = true;
      } else if (s.status == kStatusInitiated) {
        remove = SecondsBetween(s.initAt, now) > kStartWindowSeconds;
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
    return initiate(req, kSourceMqtt);
  }

  // The one initiation of both roads; `source` tells which one the record came by.
  Result<InitializationReport> initiate(const InitiateRequest& req, const SessionSource& source) {
    std::lock_guard lock(mu_);
    log::Info(fmt::format("initiating SSH session: {}", Describe(req)));
    // Refused before the key is authorised: the tunnel's client would exit at once on it.
    if (!ssh::IsTunnelPort(req.Port)) {
      return Fail(Errorf("port {} to open on the jump host is not between 1 and 65535", req.Port));
    }
    if (sessions_.size() >= maxSessions_ && !sessions_.contains(req.SessionID)) {
      return Fail(Error::WithCause(
          fmt::format("too many sessions: {} are kept already, new session {} refused",
                      sessions_.size(), req.SessionID),
          ErrTooManySessions));
    }
    auto key = sshProxy_->AuthorizePublicKey(req.UserPublicKey);
    if (!key) return Fail(key.error());
    session s;
    s.id = req.SessionID;
    s.status = kStatusInitiated;
    s.host = req.Host;
    s.hostKey = req.HostKey;
    s.port = req.Port;
    s.maxDuration = req.MaxDuration;
    s.verbose = req.Verbose;
    s.initAt = env_->SteadyNow();
    s.userPublicKey = *key;
    s.source = source;
    auto& slot = sessions_[req.SessionID];
    // A replaced record's tunnel would otherwise run on untracked, beyond every limit.
    KillReplaced(slot);
    slot = std::move(s);
    return InitializationReport{req.SessionID, hubPublicKey_};
  }

  Status PollTunnel() override { return poller_->PollSSHTunnel(); }

  size_t OpenSessions() override {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::ranges::count_if(
        sessions_, [](const auto& entry) { return entry.second.status == kStatusOpened; }));
  }

  Result<StatusReport> StartSession(const StartRequest& req) override {
    std::lock_guard lock(mu_);
    log::Info(fmt::format("starting SSH session: [{}]", req.SessionID));
    auto it = sessions_.find(req.SessionID);
    if (it == sessions_.end()) {
      log::Warn(fmt::format("session {} not initiated", req.SessionID));
      return StatusReport{req.SessionID, kStatusErrored};
    }
    session& s = it->second;
    if (SecondsBetween(s.initAt, env_->SteadyNow()) > kStartWindowSeconds) {
      s.status = kStatusErrored;
      return StatusReport{req.SessionID, kStatusErrored};
    }
    const bool verbose = verboseSSHConfigProvider_() || s.verbose;
    auto proc = sshProxy_->StartReverseTunnel({}, {s.host, s.port, s.hostKey, verbose});
    if (!proc) return Fail(proc.error());
    if (!*proc || !(*proc)->Valid()) return Fail(Error("SSH reverse tunnel not started"));
    log::Info(fmt::format("started SSH reverse tunnel with pid: {}", (*proc)->Pid()));
    // A second start within the window replaces the tunnel; end the one it replaces.
    KillReplaced(s);
    s.startedAt = env_->SteadyNow();
    s.proc = std::move(*proc);
    s.status = kStatusOpened;
    log::Info(fmt::format("session: {} time from init to start: {:.6f} seconds", s.id,
                          SecondsBetween(s.initAt, s.startedAt)));
    return StatusReport{req.SessionID, kStatusOpened};
  }

  Result<StatusReport> StopSession(const StopRequest& req) override {
    std::lock_guard lock(mu_);
    log::Info(fmt::format("stopping SSH session: [{}]", req.SessionID));
    auto it = sessions_.find(req.SessionID);
    if (it != sessions_.end() && it->second.status == kStatusOpened) {
      if (auto killed = it->second.proc->Kill(); !killed) {
        log::Error("killing SSH reverse tunnel", {{"error", killed.error()}});
      }
      it->second.status = kStatusStopped;
      return StatusReport{req.SessionID, kStatusStopped};
    }
    log::Warn(fmt::format("session {} not started", req.SessionID));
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
    if (auto init = initiate(req, kSourceCloud); !init) {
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

  // Runs with mu_ held.
  void cleanSession(Table::iterator it) {
    const session& s = it->second;
    log::Info("session manager: removing ...",
              {{"session_id", it->first}, {"session_status", s.status}});
    if (s.proc) {
      if (auto killed = s.proc->Kill(); !killed) {
        log::Error("killing SSH session...", {{"pid", s.proc->Pid()}, {"error", killed.error()}});
      }
    }
    sessions_.erase(it);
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

  std::shared_ptr<ssh::Proxy> sshProxy_;
  std::shared_ptr<Poller> poller_;
  std::string hubPublicKey_;
  VerboseSSHConfigProvider verboseSSHConfigProvider_;
  std::shared_ptr<env::Env> env_;
  EventSink onEvent_;
  const size_t maxSessions_;
  std::mutex mu_;  // guards sessions_; held for each whole operation
  Table sessions_;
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
