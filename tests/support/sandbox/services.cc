/*
 * Runs the daemons that end-to-end scenes need, a Mosquitto broker and an OpenSSH jump host, each
 * as a child Process with a temporary directory for its configuration. A start makes the
 * directory, writes the configuration, launches the daemon and succeeds only once its port accepts
 * connections. The returned object owns both process and directory, and its destructor stops the
 * daemon before removing the files. The jump host also keeps its argument list, port and log path,
 * so a restart brings it back with the same host key and authorized keys.
 */
#include "support/sandbox/services.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "support/common/net.h"
#include "support/common/proc.h"

namespace vizuzado::testing {
namespace fs = std::filesystem;
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);

// mkdtemp replaces the six X characters in place, so tmpl must be a writable buffer and holds the
// final name afterwards. The parent directory follows TMPDIR, which the sandbox points at its
// private tmpfs.
Result<fs::path> NewDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) return Fail(Errorf("cannot make a directory {}", tmpl));
  return fs::path(tmpl);
}

// The error_code overload reports failures without throwing a filesystem_error, which matters
// because destructors call this. An empty path, as in a JumpHost whose directory was never made,
// removes nothing.
void RemoveDir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

Status WriteText(const fs::path& path, std::string_view text, bool append = false) {
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the check below also catches a write that fails only at that
  // point, besides a failed open.
  out.close();
  if (!out) return Fail(Errorf("cannot write {}", path.string()));
  return {};
}

// Starts a daemon and waits until it accepts on `port`; its output is kept for the message.
Result<std::unique_ptr<Process>> StartListening(std::vector<std::string> argv, int port,
                                                std::string log_file = "") {
  // Copied before argv is moved into the options, because the error message below still needs it.
  std::string name = argv[0];
  auto process = Process::Start({.argv = std::move(argv), .output_file = std::move(log_file)});
  if (!process) return Fail(process.error());
  if (!WaitForPort(port, kStartTimeout)) {
    (*process)->Stop();
    return Fail(Errorf("{} did not accept on port {}: {}", name, port, (*process)->Output()));
  }
  return process;
}

}  // namespace

Result<std::unique_ptr<Broker>> Broker::Start(int port, std::string_view extra_config) {
  return StartWithConfig(port, fmt::format("listener {} 127.0.0.1\n"
                                           "allow_anonymous true\n"
                                           "set_tcp_nodelay true\n"
                                           "persistence false\n"
                                           "log_dest stderr\n"
                                           "{}",
                                           port, extra_config));
}

// `port` is not put into `config`: it only tells where to wait and what the Broker records, so the
// text must itself contain a listener on that port.
Result<std::unique_ptr<Broker>> Broker::StartWithConfig(int port, std::string_view config) {
  auto dir = NewDir("broker");
  if (!dir) return Fail(dir.error());
  fs::path conf = *dir / "mosquitto.conf";
  auto written = WriteText(conf, config);
  if (!written) return Fail(written.error());
  auto process = StartListening({"/usr/sbin/mosquitto", "-c", conf.string()}, port);
  if (!process) {
    RemoveDir(*dir);
    return Fail(process.error());
  }
  return std::unique_ptr<Broker>(new Broker(port, *dir, std::move(*process)));
}

Broker::~Broker() {
  process_->Stop();
  RemoveDir(dir_);
}

// The empty argument after -N means no passphrase, so ssh-keygen does not ask for one. It writes
// the private key to `key` and the public one beside it with ".pub" added.
Result<KeyPair> MakeKeyPair(const fs::path& dir, std::string_view name, std::string_view type) {
  fs::path key = dir / name;
  auto keygen = Process::Start({.argv = {"ssh-keygen", "-q", "-t", std::string(type), "-N", "",
                                         "-C", std::string(name), "-f", key.string()}});
  if (!keygen) return Fail(keygen.error());
  auto status = (*keygen)->Wait(std::chrono::seconds(30));
  // Wait gives an empty optional on a timeout, and that also compares unequal to 0. Both a failed
  // and a still running ssh-keygen therefore end here, and Stop deals with the latter.
  if (status != 0) {
    (*keygen)->Stop();
    return Fail(Errorf("ssh-keygen failed for {}: {}", key.string(), (*keygen)->Output()));
  }
  std::ifstream in(key.string() + ".pub");
  std::string line;
  std::getline(in, line);
  if (line.empty()) return Fail(Errorf("no public key in {}.pub", key.string()));
  return KeyPair{key, line};
}

Result<std::unique_ptr<JumpHost>> JumpHost::Start(int port, std::string log_file) {
  // Made first so that each early return below runs the destructor, which removes the directory
  // once dir_ is set and copes with a process_ that is still null.
  std::unique_ptr<JumpHost> host(new JumpHost());
  auto dir = NewDir("jump-host");
  if (!dir) return Fail(dir.error());
  host->dir_ = *dir;
  // sshd reads authorized_keys as the user logging in.
  fs::permissions(*dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  host->port_ = port;
  auto host_key = MakeKeyPair(*dir, "host_key");
  if (!host_key) return Fail(host_key.error());
  // Keeps the first two fields and drops the comment: "ssh-ed25519 AAAA... host_key" becomes
  // "ssh-ed25519 AAAA...", the form a known_hosts line needs after the host.
  std::istringstream fields(host_key->public_key);
  std::string type, blob;
  fields >> type >> blob;
  host->host_public_key_ = type + " " + blob;

  fs::path authorized = *dir / "authorized_keys";
  fs::path conf = *dir / "sshd_config";
  Status written = WriteText(authorized, "");
  if (written) {
    written =
        WriteText(conf, fmt::format("Port {}\n"
                                    "ListenAddress 0.0.0.0\n"
                                    "HostKey {}\n"
                                    "PidFile none\n"
                                    "AuthorizedKeysFile {}\n"
                                    "StrictModes no\n"
                                    "UsePAM no\n"
                                    "PubkeyAuthentication yes\n"
                                    "PasswordAuthentication no\n"
                                    "KbdInteractiveAuthentication no\n"
                                    "AllowUsers ssh-tunnel\n"
                                    "AllowTcpForwarding yes\n"
                                    "GatewayPorts yes\n"
                                    "X11Forwarding no\n"
                                    "PrintMotd no\n"
                                    "LogLevel VERBOSE\n",
                                    port, host_key->private_key.string(), authorized.string()));
  }
  if (!written) return Fail(written.error());
  // sshd re-executes itself and so needs its absolute path.
  host->argv_ = {"/usr/sbin/sshd", "-D", "-e", "-f", conf.string()};
  host->log_file_ = log_file;
  auto process = StartListening(host->argv_, port, std::move(log_file));
  if (!process) return Fail(process.error());
  host->process_ = std::move(*process);
  return host;
}

JumpHost::~JumpHost() {
  if (process_) process_->Stop();
  RemoveDir(dir_);
}

// Walks the process tree breadth first, the list serving as its own queue. If daemon 100 has
// children 101 and 102, and 101 has child 103, the result is 100, 101, 102, 103. The loop uses an
// index because push_back may move the elements.
std::vector<int> JumpHost::Processes() {
  std::vector<int> all = {process_->pid()};
  for (size_t i = 0; i < all.size(); ++i) {
    for (pid_t child : ChildrenOf(all[i])) all.push_back(child);
  }
  return all;
}

void JumpHost::SignalAll(int sig) {
  // The list is taken before anything is signalled, since children of a dead daemon get a new
  // parent and could no longer be found from its pid. Entry 0 is the daemon itself, which goes
  // through Process::Signal so that a reaped pid is left alone.
  const auto all = Processes();
  process_->Signal(sig);
  for (size_t i = 1; i < all.size(); ++i) kill(all[i], sig);
}

Status JumpHost::Restart() {
  const auto all = Processes();
  // SIGKILL ends the daemon at once, and Stop then collects its status. Its connections' processes
  // can outlive it and hold forwarded ports, so those listed beforehand are killed too before the
  // new daemon starts.
  process_->Signal(SIGKILL);
  process_->Stop();
  // The connections' processes are the sandbox's to reap once their daemon has gone.
  for (size_t i = 1; i < all.size(); ++i) kill(all[i], SIGKILL);
  process_.reset();
  auto process = StartListening(argv_, port_, log_file_);
  if (!process) return Fail(process.error());
  process_ = std::move(*process);
  return {};
}

// Appends, so keys added earlier stay valid. sshd reads the file at each login, so no restart is
// needed.
Status JumpHost::Authorize(std::string_view public_key) {
  return WriteText(dir_ / "authorized_keys", std::string(public_key) + "\n", true);
}

std::string JumpHost::KnownHostsLine() const {
  return fmt::format("[127.0.0.1]:{} {}", port_, host_public_key_);
}

}  // namespace vizuzado::testing
