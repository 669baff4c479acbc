// Real OpenSSH for tests: key generation with ssh-keygen, sshd servers on free loopback ports
// with their configuration in a temporary directory, and a private mount namespace in which
// root's home directory is a throwaway one, so the ssh client never reads or writes the
// machine's own ~/.ssh.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/log/log.h"
#include "internal/ssh/process.h"
#include "internal/ssh/ssh.h"

namespace vizuzado::testing::openssh {

// A program's outcome and its standard output and error, merged.
struct RunResult {
  Status status;
  std::string output;
};
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args);

// ssh-keygen -q -N "" -t <type> [-b <bits>] -C <comment> -f <path>.
Status GenerateKey(const std::string& path, const std::string& type, int bits = 0,
                   const std::string& comment = "test key");

// sshd running as root needs its privilege-separation directory /run/sshd. Tests never make it
// on the machine: when it is missing, PrepareSshdRuntime() enters a private mount namespace with
// a private /run that holds it. Call it from main() before any thread starts; it returns an
// empty text on success (also when nothing was needed), else why it was impossible.
std::string PrepareSshdRuntime();
// Succeeds when sshd can find its privilege-separation directory.
Status EnsurePrivsepDir();

struct SshdOptions {
  int port = 0;
  std::string host_key;         // private host key path
  std::string authorized_keys;  // AuthorizedKeysFile, an absolute path
  bool gateway_ports = false;   // let clients choose the address of remote forwards
};

// An sshd configuration for a test: loopback only, key logins only, root allowed, no pid file.
std::string SshdConfig(const SshdOptions& options);

// Settings for an SSH proxy whose files all live in `dir`: its private daemon listens on a free
// loopback port and admits the keys of `dir`/authorized_keys (the configuration is written to
// `dir`/sshd_config), the host and client keys and known_hosts are in `dir`, and `ssh_program`
// stands in for the tunnel client.
ssh::Settings ProxySettings(const std::filesystem::path& dir, const std::string& ssh_program);

// A running sshd, killed and reaped on destruction.
class Sshd {
 public:
  // Writes the configuration into `dir` and starts "sshd -D -e -f <config>"; waits until the
  // port accepts connections.
  static Result<std::unique_ptr<Sshd>> Start(const std::filesystem::path& dir,
                                             const SshdOptions& options);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  int port() const { return port_; }
  // What sshd has logged so far.
  std::string Log() const;

 private:
  Sshd(std::shared_ptr<ssh::Child> child, std::string log_path, int port)
      : child_(std::move(child)), log_path_(std::move(log_path)), port_(port) {}
  std::shared_ptr<ssh::Child> child_;
  std::string log_path_;
  int port_;
};

// The first `n` whitespace-separated words of `text`, joined by single spaces ("type base64"
// of a .pub line).
std::string FirstWords(const std::string& text, int n);

// The fingerprint `ssh-keygen -l` prints for a public key line ("SHA256:..."), through a file
// it writes in `dir`; "" when ssh-keygen does not take the key.
std::string KeygenFingerprint(const std::filesystem::path& dir, const std::string& public_key);

// The value of a log entry's field, or "<none>".
std::string FieldOf(const log::Entry& entry, std::string_view key);

// The ids the SSH proxy logged as "SSH daemon pid: [N]", oldest first.
std::vector<int> DaemonPids(const log::Capture& capture);

// Kills every daemon the proxy logged in `capture`, waiting (bounded) for each to be reaped;
// false if one outlived the wait. Call while the proxy, which reaps them, still exists.
bool StopDaemons(const log::Capture& capture);

// Enters a private mount namespace in which /etc/passwd is a copy that gives root a new empty
// home directory. Call from main() before any thread starts. Returns an empty text on success,
// else why it was impossible. UndoIsolatedHome() removes the directory again.
std::string IsolateHome();
void UndoIsolatedHome();
// True after a successful IsolateHome().
bool HomeIsolated();

}  // namespace vizuzado::testing::openssh
