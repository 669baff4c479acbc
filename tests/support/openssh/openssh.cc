/*
 * Runs ssh-keygen and sshd as child processes and prepares the file system view they need.
 * PrepareSshdRuntime and IsolateHome both go through EnterPrivateMounts, so one mount namespace
 * holds the replaced /run and /etc/passwd, and only this process and its children see them.
 * Sshd::Start builds on that: it checks the directory, writes the SshdConfig text, starts the
 * server and waits for its port. DaemonPids and StopDaemons find daemons by the proxy's log
 * messages, not through a Child.
 */
#include "support/openssh/openssh.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/os/errno_error.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"

namespace vizuzado::testing::openssh {
namespace {

// Doubles as the state flag: non-empty means /etc/passwd is covered by the copy in this directory.
std::string g_isolated_dir;  // set by IsolateHome
bool g_private_mounts = false;

constexpr char kPrivsepDir[] = "/run/sshd";

std::string ErrnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Moves the calling thread (and every process it starts later) into a mount namespace of its
// own, once.
std::string EnterPrivateMounts() {
  // PrepareSshdRuntime and IsolateHome may both run, in either order; the second one stays in the
  // namespace the first made.
  if (g_private_mounts) return "";
  if (unshare(CLONE_NEWNS) != 0) return ErrnoText("unshare(CLONE_NEWNS)");
  // A new namespace inherits the propagation type of the old mounts. Where "/" is shared, later
  // mounts would spread back to the machine without this recursive change to private.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return ErrnoText("making mounts private");
  }
  g_private_mounts = true;
  return "";
}

// sshd checks for its privilege-separation directory only when it runs as root.
bool PrivsepDirMissing() {
  struct stat st;
  return geteuid() == 0 && !(stat(kPrivsepDir, &st) == 0 && S_ISDIR(st.st_mode));
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
  auto pipe = ssh::MakePipe();
  if (!pipe) return {Fail(pipe.error()), ""};
  auto child = ssh::Child::Start({program, args}, pipe->write.get(), pipe->write.get());
  // The child has its own copy of the write end. While this one stayed open, the read loop below
  // would never see end of file.
  pipe->write.Reset();
  if (!child) return {Fail(child.error()), ""};
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = read(pipe->read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // Waiting comes after the output is drained; a child that filled the pipe would otherwise block
  // and never exit.
  return {*(*child)->Wait(), out};
}

Status GenerateKey(const std::string& path, const std::string& type, int bits,
                   const std::string& comment) {
  std::vector<std::string> args = {"-q", "-N", "", "-t", type};
  // With `bits` at 0 or below, ssh-keygen picks its default size for the type.
  if (bits > 0) args.insert(args.end(), {"-b", std::to_string(bits)});
  args.insert(args.end(), {"-C", comment, "-f", path});
  auto r = RunProgram("ssh-keygen", args);
  if (!r.status) return Fail(Wrap(r.status.error(), "ssh-keygen {}: {}", type, r.output));
  return {};
}

std::string PrepareSshdRuntime() {
  if (!PrivsepDirMissing()) return "";
  if (auto problem = EnterPrivateMounts(); !problem.empty()) return problem;
  // The tmpfs hides all of the machine's /run from this process, so the mkdir below touches only
  // the private one.
  if (mount("vz-test-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return ErrnoText("mounting a private /run");
  }
  if (mkdir(kPrivsepDir, 0755) != 0) return ErrnoText("making /run/sshd in the private /run");
  return "";
}

Status EnsurePrivsepDir() {
  if (!PrivsepDirMissing()) return {};
  return Fail(
      Errorf("sshd runs as root and needs {}, which is missing; tests make it only in a "
             "private mount namespace (PrepareSshdRuntime in main)",
             kPrivsepDir));
}

std::string SshdConfig(const SshdOptions& o) {
  std::ostringstream c;
  // "StrictModes no" matters for keys in a temporary directory: sshd would otherwise refuse
  // authorized_keys when the file or a parent directory has loose permissions or another owner.
  c << "Port " << o.port << "\n"
    << "ListenAddress 127.0.0.1\n"
    << "HostKey " << o.host_key << "\n"
    << "AuthorizedKeysFile " << o.authorized_keys << "\n"
    << "PidFile none\n"
    << "StrictModes no\n"
    << "PermitRootLogin prohibit-password\n"
    << "PubkeyAuthentication yes\n"
    << "PasswordAuthentication no\n"
    << "KbdInteractiveAuthentication no\n"
    << "UsePAM no\n"
    << "PrintMotd no\n"
    << "AllowTcpForwarding yes\n"
    << "GatewayPorts " << (o.gateway_ports ? "clientspecified" : "no") << "\n"
    << "LogLevel VERBOSE\n";
  return c.str();
}

Result<std::unique_ptr<Sshd>> Sshd::Start(const std::filesystem::path& dir,
                                          const SshdOptions& options) {
  if (auto ok = EnsurePrivsepDir(); !ok) return Fail(ok.error());
  const std::string config = (dir / "sshd_config").string();
  WriteFile(config, SshdConfig(options));
  const std::string log_path = (dir / "sshd.log").string();
  ssh::UniqueFd log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!log.valid()) return Fail(os::ErrnoError("open", log_path, errno));
  // "-D" keeps sshd in the foreground, so the Child is the server itself and can be killed and
  // reaped; "-e" sends its log to stderr, which is the log file here.
  auto child =
      ssh::Child::Start({"/usr/sbin/sshd", {"-D", "-e", "-f", config}}, log.get(), log.get());
  if (!child) return Fail(child.error());
  // The object owns the child before the port check, so a failed start also kills and reaps sshd.
  // The log is read into the error text before that happens.
  std::unique_ptr<Sshd> sshd(new Sshd(*child, log_path, options.port));
  if (!WaitForPort(options.port, std::chrono::seconds(10))) {
    return Fail(Errorf("sshd did not listen on port {}: {}", options.port, sshd->Log()));
  }
  return sshd;
}

Sshd::~Sshd() {
  // Wait follows Kill to reap the process. Both results are dropped, as a destructor has nobody to
  // report to.
  static_cast<void>(child_->Kill());
  static_cast<void>(child_->Wait());
}

std::string Sshd::Log() const { return ReadFile(log_path_); }

std::string FirstWords(const std::string& text, int n) {
  std::istringstream in(text);
  std::string out, word;
  for (int i = 0; i < n && in >> word; ++i) out += (i ? " " : "") + word;
  return out;
}

std::string KeygenFingerprint(const std::filesystem::path& dir, const std::string& public_key) {
  const std::filesystem::path pub = dir / "fingerprinted.pub";
  // The unnamed stream closes at the end of this statement, so the key is on disk before
  // ssh-keygen opens it.
  std::ofstream(pub) << public_key << "\n";
  auto r = RunProgram("ssh-keygen", {"-l", "-f", pub.string()});
  if (!r.status) return "";
  const auto words = FirstWords(r.output, 2);
  // ssh-keygen prints "256 SHA256:abc comment (ED25519)"; the first two words are "256 SHA256:abc"
  // and the part after the space is returned.
  return words.substr(words.find(' ') + 1);
}

ssh::Settings ProxySettings(const std::filesystem::path& dir, const std::string& ssh_program) {
  ssh::Settings settings;
  settings.sshd_config = (dir / "sshd_config").string();
  settings.host_key = (dir / "host_key").string();
  settings.client_key = (dir / "id_rsa").string();
  settings.known_hosts = (dir / "known_hosts").string();
  settings.ssh_program = ssh_program;
  // The port is chosen once and goes into both the settings and the configuration file, so proxy
  // and daemon agree. The key files are only named here, not created.
  settings.daemon_port = FreePort();
  WriteFile(settings.sshd_config,
            SshdConfig({.port = settings.daemon_port,
                        .host_key = settings.host_key,
                        .authorized_keys = (dir / "authorized_keys").string()}));
  return settings;
}

std::string FieldOf(const log::Entry& entry, std::string_view key) {
  for (const auto& f : entry.fields) {
    if (f.key == key) return f.value;
  }
  return "<none>";
}

std::vector<int> DaemonPids(const log::Capture& capture) {
  static const std::regex re(R"(SSH daemon pid: \[(\d+)\])");
  std::vector<int> pids;
  for (const auto& e : capture.Entries()) {
    std::smatch m;
    // The whole message must match, so a longer message that merely contains the pid text is
    // passed over.
    if (std::regex_match(e.message, m, re)) pids.push_back(std::stoi(m[1]));
  }
  return pids;
}

bool StopDaemons(const log::Capture& capture) {
  bool all = true;
  for (int pid : DaemonPids(capture)) {
    kill(pid, SIGKILL);
    // Signal 0 only tests for existence, and a killed process still exists until its parent reaps
    // it. Eventually stands left of "&&" so that each pid is waited for even after an earlier one
    // failed.
    all = Eventually([pid] { return kill(pid, 0) != 0; }) && all;
  }
  return all;
}

std::string IsolateHome() {
  // The namespace must come first, or the bind mount below would change the machine's /etc/passwd.
  if (auto problem = EnterPrivateMounts(); !problem.empty()) return problem;
  std::string tmpl = (std::filesystem::temp_directory_path() / "vz-ssh-home-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return ErrnoText("mkdtemp");
  const std::string home = tmpl + "/root";
  if (mkdir(home.c_str(), 0700) != 0) return ErrnoText("mkdir home");

  std::istringstream in(ReadFile("/etc/passwd"));
  std::string passwd;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("root:")) {
      // name:password:uid:gid:gecos:home:shell
      std::vector<std::string> fields;
      std::stringstream ls(line);
      for (std::string f; std::getline(ls, f, ':');) fields.push_back(f);
      // Index 5 is the home: "root:x:0:0:root:/root:/bin/bash" keeps everything but "/root". A
      // line with another number of fields is copied unchanged.
      if (fields.size() == 7) {
        fields[5] = home;
        line.clear();
        for (size_t i = 0; i < fields.size(); ++i) line += (i ? ":" : "") + fields[i];
      }
    }
    passwd += line + "\n";
  }
  const std::string copy = tmpl + "/passwd";
  WriteFile(copy, passwd);
  chmod(copy.c_str(), 0644);
  // OpenSSH takes the home directory from the password database and not from HOME, which is why
  // the file itself is covered.
  if (mount(copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
    return ErrnoText("binding /etc/passwd");
  }
  // Set last, so HomeIsolated() stays false after any failed step.
  g_isolated_dir = tmpl;
  return "";
}

void UndoIsolatedHome() {
  if (g_isolated_dir.empty()) return;
  // The mount goes before the directory that holds its source. MNT_DETACH works even while a
  // process has the file open.
  umount2("/etc/passwd", MNT_DETACH);
  std::error_code ec;
  std::filesystem::remove_all(g_isolated_dir, ec);
  g_isolated_dir.clear();
}

bool HomeIsolated() { return !g_isolated_dir.empty(); }

}  // namespace vizuzado::testing::openssh
