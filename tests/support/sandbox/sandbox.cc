#include "support/sandbox/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "support/sandbox/process.h"
#include "support/test_paths.h"

namespace vizuzado::testing::sandbox {
namespace fs = std::filesystem;
namespace {

constexpr char kScratch[] = "/run/vz-sandbox";
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kLoginWrapperDir[] = "/usr/libexec/vizuzado";

struct State {
  bool active = false;
  std::string why_not;
  std::map<std::string, int, std::less<>> host_fds;  // covered path -> fd opened before the bind
  std::mutex bundle_mu;
  bool bundle_bound = false;
};

State& S() {
  static State state;
  return state;
}

Error SysError(std::string_view what) {
  return Errorf("sandbox: {}: {}", what, std::strerror(errno));
}

Status MakeDir(const fs::path& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return Fail(SysError("mkdir " + path.string()));
  if (chmod(path.c_str(), mode) != 0) return Fail(SysError("chmod " + path.string()));
  return {};
}

Status Bind(const fs::path& source, const fs::path& target) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Fail(SysError("bind " + source.string() + " over " + target.string()));
  }
  return {};
}

Result<std::string> Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("sandbox: cannot read {}", path.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status Spill(const fs::path& path, std::string_view content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("create " + path.string()));
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  if (!ok) return Fail(SysError("write " + path.string()));
  return {};
}

// Keeps a descriptor on what `path` is now, so HostView can read the machine's own version
// after a bind mount covers it.
Status RememberHost(const std::string& path, bool directory) {
  int fd = open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open " + path));
  S().host_fds[path] = fd;
  return {};
}

Status LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  Error err = SysError("bring loopback up");
  close(fd);
  if (!ok) return Fail(err);
  return {};
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t colon = line.find(':', start);
    fields.push_back(line.substr(start, colon - start));
    if (colon == std::string::npos) return fields;
    start = colon + 1;
  }
}

std::string Join(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? ":" : "") + fields[i];
  return out;
}

// Copies of the user databases with "ssh-tunnel" added (any existing entry replaced) and root's
// home moved to a throwaway directory, so no program reads the machine's own dot files.
Status BindUsers() {
  const fs::path scratch(kScratch);
  auto passwd = Slurp("/etc/passwd");
  auto group = Slurp("/etc/group");
  auto shadow = Slurp("/etc/shadow");
  if (!passwd) return Fail(passwd.error());
  if (!group) return Fail(group.error());
  if (!shadow) shadow = std::string();

  std::set<long> used;
  for (const auto* text : {&*passwd, &*group}) {
    for (const auto& line : SplitLines(*text)) {
      auto f = Fields(line);
      if (f.size() > 2) used.insert(std::strtol(f[2].c_str(), nullptr, 10));
    }
  }
  long id = 2000;
  while (used.contains(id)) ++id;

  auto rewrite = [](const std::string& text, auto&& edit) {
    std::string out;
    for (const auto& line : SplitLines(text)) {
      auto f = Fields(line);
      if (f[0] == kTunnelUser) continue;
      edit(f);
      out += Join(f) + "\n";
    }
    return out;
  };
  std::string new_passwd = rewrite(*passwd, [](std::vector<std::string>& f) {
    if (f[0] == "root" && f.size() > 5) f[5] = RootHome().string();
  });
  new_passwd += fmt::format("{}:x:{}:{}:jump host:{}:/bin/sh\n", kTunnelUser, id, id,
                            TunnelUserHome().string());
  std::string new_group = rewrite(*group, [](auto&) {});
  new_group += fmt::format("{}:x:{}:\n", kTunnelUser, id);
  // "*" (unlike "!") is not a locked account, so sshd accepts its public keys.
  std::string new_shadow = rewrite(*shadow, [](auto&) {});
  new_shadow += fmt::format("{}:*:19000:0:99999:7:::\n", kTunnelUser);

  if (auto s = MakeDir(RootHome(), 0700); !s) return s;
  if (auto s = MakeDir(scratch / "home", 0755); !s) return s;
  if (auto s = MakeDir(TunnelUserHome(), 0755); !s) return s;
  if (chown(TunnelUserHome().c_str(), static_cast<uid_t>(id), static_cast<gid_t>(id)) != 0) {
    return Fail(SysError("chown " + TunnelUserHome().string()));
  }
  const std::pair<const char*, std::string*> files[] = {
      {"passwd", &new_passwd}, {"group", &new_group}, {"shadow", &new_shadow}};
  for (const auto& [name, content] : files) {
    fs::path target = fs::path("/etc") / name;
    fs::path copy = scratch / name;
    if (!fs::exists(target)) continue;
    if (auto s = RememberHost(target.string(), false); !s) return s;
    if (auto s = Spill(copy, *content, std::string_view(name) == "shadow" ? 0640 : 0644); !s) {
      return s;
    }
    if (auto s = Bind(copy, target); !s) return s;
  }
  setenv("HOME", RootHome().c_str(), 1);
  return {};
}

// The build's login wrapper where the package installs it.
Status PlaceLoginWrapper() {
  const fs::path target = fs::path(kLoginWrapperDir) / "vizuzado-shell";
  if (auto s = Spill(target, "", 0755); !s) return s;
  return Bind(paths::kLoginWrapper, target);
}

// Everything inside the fresh namespaces; runs in the test process before any thread exists.
Status Prepare() {
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return Fail(SysError("mount tmpfs on /run"));
  }
  const fs::path scratch(kScratch);
  for (auto [dir, mode] : {std::pair<fs::path, mode_t>{"/run/sshd", 0755},
                           {scratch, 0755},
                           {scratch / "tmp", 01777}}) {
    if (auto s = MakeDir(dir, mode); !s) return s;
  }
  setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
  if (auto s = LoopbackUp(); !s) return s;

  const std::pair<const char*, std::vector<const char*>> covered[] = {
      {"/etc/kelvane", {"vizuzado"}},
      {"/var/lib/kelvane", {"vizuzado", "hub"}},
      {"/var/log", {}},
      {kLoginWrapperDir, {}}};
  for (const auto& [dir, subdirs] : covered) {
    // The empty mount point on the machine is the one trace a sandbox leaves.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Fail(Errorf("sandbox: cannot create {}: {}", dir, ec.message()));
    if (auto s = RememberHost(dir, true); !s) return s;
    fs::path source = scratch / ("cover" + std::string(dir));
    fs::create_directories(source, ec);
    if (ec) return Fail(Errorf("sandbox: cannot create {}: {}", source.string(), ec.message()));
    if (auto s = Bind(source, dir); !s) return s;
    for (const char* sub : subdirs) {
      if (auto s = MakeDir(fs::path(dir) / sub, 0755); !s) return s;
    }
  }
  if (auto s = PlaceLoginWrapper(); !s) return s;
  return BindUsers();
}

bool Listing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return true;
  }
  return false;
}

// qemu-user runs a thread of its own beside the emulated program's from the start. It holds
// none of the program's locks, qemu's fork keeps its own state sound, and only the forking
// thread goes on into the sandbox, so it does not count.
bool SingleThreaded() {
  std::error_code ec;
  auto it = fs::directory_iterator("/proc/self/task", ec);
  if (ec) return false;
  const std::ptrdiff_t allowed = Emulator().empty() ? 1 : 2;
  return std::distance(it, fs::directory_iterator()) <= allowed;
}

volatile sig_atomic_t g_forward_to = 0;

// A terminal's Ctrl-C or Ctrl-\ already reaches every process of the foreground group, the
// sandboxed ones included; only signals sent to this process alone are passed on.
void Forward(int sig, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code == SI_KERNEL) return;
  if (g_forward_to > 0) kill(static_cast<pid_t>(g_forward_to), sig);
}

void ForwardSignals(pid_t child) {
  g_forward_to = child;
  struct sigaction sa {};
  sa.sa_sigaction = Forward;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

// Waits for `child` (reaping anything else that ends meanwhile) and returns a shell-style status.
int WaitFor(pid_t child, bool reap_all) {
  while (true) {
    int status = 0;
    pid_t pid = waitpid(reap_all ? -1 : child, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      return 125;
    }
    if (pid != child) continue;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  }
}

}  // namespace

bool Enter(int argc, char** argv) {
  State& st = S();
  if (const char* marker = getenv(kMarkerVariable); marker != nullptr && *marker != '\0') {
    st.active = true;
    return true;
  }
  if (Listing(argc, argv)) {
    st.why_not = "sandbox: not needed for listing tests";
    return false;
  }
  if (geteuid() != 0) {
    st.why_not = "sandbox: needs root (to make mount, network and pid namespaces); skipped";
    return false;
  }
  if (!SingleThreaded()) {
    st.why_not = "sandbox: the process already runs threads; call Enter first thing in main";
    return false;
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) {
    st.why_not = SysError("cannot make namespaces (unshare refused); skipped").message();
    return false;
  }
  std::fflush(nullptr);
  pid_t init = fork();
  if (init < 0) {
    st.why_not = SysError("fork").message();
    return false;
  }
  if (init > 0) {
    ForwardSignals(init);
    _exit(WaitFor(init, false));
  }

  // pid 1 of the new namespace: when it ends, the kernel kills every process left in the
  // sandbox, and it dies when the outer process does.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    std::fprintf(stderr, "%s\n", SysError("cannot make mounts private").message().c_str());
    _exit(125);
  }
  setenv(kMarkerVariable, "1", 1);
  pid_t test = fork();
  if (test < 0) _exit(125);
  if (test > 0) {
    // A plain init: reap orphans, pass stop signals on, end with the test process.
    ForwardSignals(test);
    _exit(WaitFor(test, true));
  }
  if (auto s = Prepare(); !s) {
    st.why_not = s.error().message();
    return false;
  }
  st.active = true;
  return true;
}

int RunForeground(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Stop requests that come while the child starts wait until they can be passed on.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &stops, &before);
  pid_t pid = -1;
  int rc = SpawnProgram(&pid, argv, env, nullptr);
  if (rc == 0) ForwardSignals(pid);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (rc != 0) {
    std::fprintf(stderr, "sandbox: cannot run %s: %s\n", argv.empty() ? "nothing" : argv[0].c_str(),
                 std::strerror(rc));
    return 127;
  }
  return WaitFor(pid, false);
}

// qemu-user answers /proc/self/exe with the emulated program but not /proc/thread-self/exe,
// which names the program the kernel runs: the emulator.
const std::string& Emulator() {
  static const std::string emulator = [] {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string();
    const fs::path running = fs::read_symlink("/proc/thread-self/exe", ec);
    if (ec || running == self) return std::string();
    return running.string();
  }();
  return emulator;
}

bool Active() { return S().active; }

const std::string& WhyNot() { return S().why_not; }

const fs::path& Scratch() {
  static const fs::path path(kScratch);
  return path;
}

fs::path HostView(std::string_view path) {
  auto it = S().host_fds.find(path);
  if (it == S().host_fds.end()) return {};
  return fs::path("/proc/self/fd") / std::to_string(it->second);
}

Status TrustAuthority(std::string_view pem) {
  if (!Active()) return Fail(Error("sandbox: not inside a sandbox"));
  State& st = S();
  std::lock_guard lock(st.bundle_mu);
  fs::path copy = Scratch() / "ca-certificates.crt";
  std::string bundle;
  if (!st.bundle_bound) {
    auto system = Slurp(kSystemBundle);
    if (!system) return Fail(system.error());
    bundle = *system;
  } else {
    auto current = Slurp(copy);
    if (!current) return Fail(current.error());
    bundle = *current;
  }
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  bundle += pem;
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  if (auto s = Spill(copy, bundle, 0644); !s) return s;
  if (!st.bundle_bound) {
    if (auto s = Bind(copy, kSystemBundle); !s) return s;
    st.bundle_bound = true;
  }
  return {};
}

fs::path TunnelUserHome() { return Scratch() / "home" / kTunnelUser; }

fs::path RootHome() { return Scratch() / "root-home"; }

}  // namespace vizuzado::testing::sandbox
