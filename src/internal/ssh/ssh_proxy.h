// The one Proxy implementation, declared here for this component's sources and its tests.
//
// Thread-safety: every public operation may be called from any thread. `mu_` guards the daemon's
// recorded pid, the known-hosts map and file and the authorized_keys file; it is never held
// while waiting for a child. Callers may hold their own lock around calls (never the reverse).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ssh/child_loop.h"
#include "internal/ssh/process.h"
#include "internal/ssh/public_key.h"
#include "internal/ssh/ssh.h"
#include "internal/ssh/workers.h"

namespace vizuzado::ssh {

// What the child loop learns about a tunnel's client, for its Proc: the last lines of its
// standard error, the end of its output, its reaping, or that watching was given up (the proxy
// going away). Safe to share between threads.
class ExitWatch {
 public:
  // One line of standard error; kept cut to kExitTailBytes, with at most kExitTailLines lines
  // and kExitTailBytes bytes in all, the oldest dropped first.
  void AddLine(std::string_view line);
  void OutputEnded();
  void Reaped(Status status);
  void Abandoned();
  // The exit once the child is reaped and its output has ended; nullopt on a stop request or
  // once watching was abandoned.
  std::optional<ProcExit> Await(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> tail_;
  size_t tail_bytes_ = 0;
  bool output_ended_ = false;
  bool abandoned_ = false;
  std::optional<Status> status_;
};

// The Proc of a launched tunnel client; without a watch, AwaitExit tells nothing.
class cmdWrapper : public Proc {
 public:
  explicit cmdWrapper(std::shared_ptr<Child> child, std::shared_ptr<ExitWatch> watch = nullptr)
      : child_(std::move(child)), watch_(std::move(watch)) {}
  Status Kill() override;
  int Pid() const override;
  bool Valid() const override;
  std::optional<ProcExit> AwaitExit(std::stop_token stop) override;

 private:
  std::shared_ptr<Child> child_;
  std::shared_ptr<ExitWatch> watch_;
};

class sshProxy : public Proxy {
 public:
  sshProxy(std::string authorized_keys_path, Settings settings);

  Result<std::string> AuthorizePublicKey(std::string_view key) override;
  Result<std::string> PublicKey() override;
  Result<std::shared_ptr<Proc>> StartReverseTunnel(std::stop_token stop,
                                                   const StartReverseTunnelInput& in) override;
  Status SyncAuthorizedKeys(const std::vector<std::string>& keys) override;

  // Daemon and host key.
  Status startDaemon();
  bool isSSHDRunning();
  Status checkForSSHHostKey();
  bool shouldRecreateSSHHostKey();
  Status generateSSHHostKeyPair();
  Status keyPair(const std::string& path);

  // Client key.
  Status generateSSHClientKeyPair();

  // Known hosts.
  Status configureKnownHosts(const std::string& host, int port, const std::string& host_key);

 private:
  // Opens `path` write-only, appending, created 0644 (before the umask) when missing.
  static Result<UniqueFd> OpenAppend(const std::string& path);
  // Replaces the file `name` ("authorized_keys") at `path` with `content`, written beside it and
  // renamed over it; where that cannot be done, rewrites it in place.
  static Status ReplaceOrRewrite(const std::string& path, std::string_view content,
                                 std::string_view name);

  struct KnownHost {
    std::string entry;  // "host:port"
    std::string key;    // "type base64"
  };
  std::shared_mutex mu_;               // every holder takes it exclusively
  std::vector<KnownHost> knownHosts_;  // oldest first, at most kMaxKnownHosts
  int sshdPID_ = -1;
  const std::string authorizedKeysPath_;
  const Settings settings_;
  ChildLoop children_;  // watches every child launched; joined after the launch threads
  Workers workers_;     // last: its threads use the members above and are joined first
};

// How many jump hosts known_hosts remembers; a new one beyond them drops the one entered first.
inline constexpr size_t kMaxKnownHosts = 1024;

// The checks a tunnel request passes before anything is written or launched. The jump host and
// its key come from peers and end up in known_hosts and on the client's command line, so the
// host must be a plain host name or IP address (letters, digits, '.', '-', '_', ':'; not
// beginning with '-'), the port lie in 1 to 65535, and the key be "type base64" of a known key
// type whose blob is a well-formed key of that type, optionally followed by blanks and a comment
// (no control characters, no second key) and one final "\n" or "\r\n". Returns the key as
// known_hosts holds it: "type base64".
Result<std::string> CheckTunnelInput(const StartReverseTunnelInput& in);

// The known_hosts line for a map entry ("host:port" or "[host]:port") and its host key:
// "[host]:port key\n". Fails with the split error for an entry without a port or with a bare
// colon in its host.
Result<std::string> KnownHostsLine(std::string_view entry, std::string_view host_key);

// Cuts the file to length 0 and moves its position to the start.
Status truncateFile(int fd, std::string_view path);

}  // namespace vizuzado::ssh
