// The hub's neighbours as real programs inside a sandbox: a Mosquitto broker on the hub's port
// and an OpenSSH daemon playing the jump host for the user "ssh-tunnel". Each object owns its
// process and files and stops the process when it goes. Not for sharing between threads
// (Authorize is safe while the daemon runs).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "support/sandbox/process.h"

namespace vizuzado::testing {

// Mosquitto listening on 127.0.0.1:port, anonymous, with TCP_NODELAY; started and accepting.
// `extra_config` is added to its configuration.
class Broker {
 public:
  // A broker on 127.0.0.1:port admitting anonymous clients; `extra_config` is appended.
  static Result<std::unique_ptr<Broker>> Start(int port = 1883, std::string_view extra_config = "");
  // The same with the whole configuration text `config`, which must listen on 127.0.0.1:port.
  static Result<std::unique_ptr<Broker>> StartWithConfig(int port, std::string_view config);
  ~Broker();

  int port() const { return port_; }
  std::string Uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  Process& process() { return *process_; }

 private:
  Broker(int port, std::filesystem::path dir, std::unique_ptr<Process> process)
      : port_(port), dir_(std::move(dir)), process_(std::move(process)) {}
  int port_;
  std::filesystem::path dir_;
  std::unique_ptr<Process> process_;
};

// An OpenSSH key pair made by ssh-keygen in `dir`: `dir/name` and `dir/name.pub`.
struct KeyPair {
  std::filesystem::path private_key;
  std::string public_key;  // the .pub line without its newline
};
Result<KeyPair> MakeKeyPair(const std::filesystem::path& dir, std::string_view name,
                            std::string_view type = "ed25519");

// sshd as the jump host: own host key, public-key login for "ssh-tunnel" only, keys read from
// an authorized_keys file of its own (StrictModes off), GatewayPorts on, no pid file. Started
// and accepting on 127.0.0.1:port.
class JumpHost {
 public:
  // `log_file`, when given, receives the daemon's log too.
  static Result<std::unique_ptr<JumpHost>> Start(int port = 2000, std::string log_file = "");
  ~JumpHost();

  int port() const { return port_; }
  // Admits logins with this public key line.
  Status Authorize(std::string_view public_key);
  // "ssh-ed25519 AAAA..." of the daemon's host key.
  const std::string& HostPublicKey() const { return host_public_key_; }
  // The known_hosts line for reaching the daemon as 127.0.0.1 on its port.
  std::string KnownHostsLine() const;
  const std::filesystem::path& dir() const { return dir_; }
  Process& process() { return *process_; }

  // The daemon and every process it forked for a connection (sessions end with them).
  std::vector<int> Processes();
  // Sends `sig` to Processes(): SIGSTOP makes a dead link of every connection, SIGCONT ends it.
  void SignalAll(int sig);
  // A restart as a reboot makes one: the daemon and its connections killed, then the daemon
  // started again with the same host key, keys and port, and accepting.
  Status Restart();

 private:
  JumpHost() = default;
  std::vector<std::string> argv_;
  std::string log_file_;
  int port_ = 0;
  std::filesystem::path dir_;
  std::string host_public_key_;
  std::unique_ptr<Process> process_;
};

}  // namespace vizuzado::testing
