// The SSH side of the service as the wiring and the session manager see it: the private SSH
// daemon, the hub's client key, the daemon's authorized_keys file and reverse tunnels through a
// jump host, all driven through OpenSSH's own programs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace vizuzado::ssh {

// Fixed errors callers test for with Is().
inline const Error ErrInvalidPublicSSHKey = Error::Fixed("invalid public SSH key");
inline const Error ErrCouldNotAuthorizePublicSSHKey =
    Error::Fixed("could not authorize public SSH key");

// How a watched child process ended: its exit ("exit status 255", "signal: killed") and the last
// lines it wrote on standard error (at most kExitTailLines lines, kExitTailBytes bytes, oldest
// first).
struct ProcExit {
  Status status;
  std::vector<std::string> stderr_tail;

  // "exit status 255; stderr: first line | second line", or the exit alone without output.
  std::string Summary() const;
};
inline constexpr size_t kExitTailLines = 5;
inline constexpr size_t kExitTailBytes = 1024;

// A handle on a launched child process (a reverse tunnel). Safe to share between threads.
class Proc {
 public:
  virtual ~Proc() = default;
  // SIGKILL at once. Fails with "cannot kill nil process" for an empty handle and with
  // "process already finished" once the child has been reaped: a reused pid is never signalled.
  virtual Status Kill() = 0;
  // The process id, or -1 for an empty handle.
  virtual int Pid() const = 0;
  // True when the handle holds a launched process (also after it has exited).
  virtual bool Valid() const = 0;
  // Blocks until the process has exited, been reaped and its output has ended, and tells how
  // it ended; nullopt at once when `stop` is requested, when nothing watches the process (an
  // empty handle, the proxy gone) or for a handle that cannot tell.
  virtual std::optional<ProcExit> AwaitExit(std::stop_token stop) {
    static_cast<void>(stop);
    return std::nullopt;
  }
};

// The request for one tunnel.
struct StartReverseTunnelInput {
  std::string Host;  // the jump host's name or address
  int Port = 0;      // the port to open on the jump host, 1 to 65535
  // The jump host's key as in known_hosts, "type base64", optionally followed by white space and
  // a comment as .pub files and ssh-keyscan print it.
  std::string HostKey;
  bool Verbose = false;  // run the client with "-vvv"
};

// True for a TCP port a tunnel can open on the jump host.
constexpr bool IsTunnelPort(long long port) { return port >= 1 && port <= 65535; }

// The SSH side. Every operation is safe to call from any thread; the implementation serialises
// its file work and daemon bookkeeping under one lock, which callers may hold their own lock
// around (never the other way round).
class Proxy {
 public:
  virtual ~Proxy() = default;
  Proxy() = default;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Checks and normalises a user's key (authorized_keys line format) and appends its key line
  // ("type base64\n") to the authorized_keys file. Errors: ErrInvalidPublicSSHKey (wrapped with
  // the quoted text) or ErrCouldNotAuthorizePublicSSHKey.
  virtual Result<std::string> AuthorizePublicKey(std::string_view key) = 0;
  // The hub's client public key line, generating the key pair on a fresh hub.
  virtual Result<std::string> PublicKey() = 0;
  // Makes sure the private daemon runs, trusts the jump host's key and launches the client.
  // Returns once the client is launched, not once the tunnel is up. A stop requested on `stop`
  // kills the client (one already requested fails the launch); a default-constructed token
  // never stops.
  virtual Result<std::shared_ptr<Proc>> StartReverseTunnel(std::stop_token stop,
                                                           const StartReverseTunnelInput& in) = 0;
  // Replaces the authorized_keys file's content with exactly these key lines, in order.
  virtual Status SyncAuthorizedKeys(const std::vector<std::string>& keys) = 0;
};

// The product's fixed paths, programs, ports and user name; tests override them.
struct Settings {
  std::string sshd_program = "/usr/sbin/sshd";
  std::string sshd_config = "/etc/kelvane/vizuzado/sshd_config";
  std::string host_key = "/var/lib/kelvane/vizuzado/host_key";
  std::string client_key = "/var/lib/kelvane/vizuzado/id_rsa";
  std::string known_hosts = "/var/lib/kelvane/vizuzado/known_hosts";
  std::string ssh_program = "/usr/bin/ssh";
  std::string keygen_program = "ssh-keygen";  // found through PATH
  std::string jump_user = "ssh-tunnel";
  int jump_port = 2000;
  int daemon_port = 3003;
  std::string forward_listen_address = "0.0.0.0";  // where the jump host listens
  std::string daemon_address = "127.0.0.1";        // where forwarded connections arrive
  // The tunnel's keep-alive: a link that answers none of `server_alive_count_max` probes sent
  // `server_alive_interval` apart ends the client (about 45 s with the product's values).
  std::chrono::seconds server_alive_interval{15};
  int server_alive_count_max = 3;
  // How long a daemon start waits for the launch (not the daemon's readiness).
  std::chrono::milliseconds launch_window{2000};
  // Runs on the daemon thread just before each daemon launch; tests use it to hold a launch.
  std::function<void()> before_daemon_launch;
  // Runs before each thread of the SSH side is created ("ssh children", the loop that watches
  // every child, and "sshd launch"); an error fails that start as a failed thread creation
  // would. Tests use it to inject such failures.
  std::function<Status(std::string_view thread)> before_thread_start;
};

// The one Proxy. The authorized_keys path is fixed for the proxy's life. Destroying the proxy
// joins its threads promptly but leaves the daemon and open tunnels running (the service never
// stops them when it ends).
std::unique_ptr<Proxy> NewSSHProxy(std::string authorized_keys_path, Settings settings = {});

}  // namespace vizuzado::ssh
