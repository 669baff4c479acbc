// vz-bench-scene: the benchmark scene behind scripts/bench. Inside a private sandbox with the
// product's paths and ports (tests/support/sandbox) it runs the real vizuzado executable with the
// shipped defaults next to its bare counterparts, on one broker (set_tcp_nodelay true), one
// stand-in cloud and one jump host, and measures, side by side in the same run:
//   idle       footprint of the service and of vz-bench-idle after start and an idle spell;
//   roundtrip  vz-bench-load against the service and vz-bench-echo;
//   session    from the stand-in cloud handing out a pending session to the service's ssh child
//              being executed, against a bare posix_spawn of the same ssh command line;
//   tunnels    the service's threads and memory with no tunnel, with one and with N open at once;
//   shell      logins through a session's tunnel to the private daemon, which runs each through
//              the login wrapper, against the same logins through a tunnel of the same form to
//              a second daemon with the same configuration but for the wrapper's two lines:
//              keystroke echo, output through a terminal, a binary round trip without one, and
//              the wrapper's memory and its CPU while idle at a prompt.
// Writes OUT/scene.json and OUT/<target>.latency_us. Needs root.
//   vz-bench-scene --out DIR [--idle-seconds N] [--requests N] [--seconds S] [--rounds R]
//                  [--sessions N] [--tunnels N] [--keystrokes N] [--bulk-mb N] [--cat-mb N]
//                  [--transfers N] [--prompt-seconds N] [--only PHASE]...
#include <fcntl.h>
#include <fmt/format.h>
#include <getopt.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scene/login_client.h"
#include "scene/observe.h"
#include "skyrelay/standin_skyrelay.h"
#include "support/common/net.h"
#include "support/common/proc.h"
#include "support/common/temp_dir.h"
#include "support/sandbox/process.h"
#include "support/sandbox/sandbox.h"
#include "support/sandbox/services.h"
#include "support/test_paths.h"
#include "support/tls/test_ca.h"
#include "tunnel_service/standin_tunnel.h"

namespace vizuzado::bench {
namespace {

namespace fs = std::filesystem;
namespace sandbox = testing::sandbox;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Process;
using testing::ReadFile;
using testing::WriteFile;

const fs::path kConfigDir = "/etc/kelvane/vizuzado";
const fs::path kStateDir = "/var/lib/kelvane/vizuzado";
const fs::path kHubInfo = "/var/lib/kelvane/hub/hub.json";
constexpr char kTunnelHost[] = "tunnel.kelvane.example";
constexpr char kCloudAddress[] = "tunnel.kelvane.example:443";
constexpr char kHubId[] = "bench-hub";
constexpr char kToken[] = "bench-token";
constexpr char kServiceTopic[] = "pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1";
constexpr char kEchoTopic[] = "pt:j1/mt:cmd/rt:app/rn:bench-echo/ad:1";
constexpr char kGetPendingSessions[] = "/sshtunnel.SSHTunnelService/GetPendingSessions";
constexpr char kUpdateSessionStatus[] = "/sshtunnel.SSHTunnelService/UpdateSessionStatus";
// Pause before each timed start, so that neither side runs while the other's ssh is busy.
constexpr auto kSettle = std::chrono::seconds(2);
constexpr char kSsh[] = "/usr/bin/ssh";
// The first file ssh opens once its own code runs (libraries loaded, options parsed).
constexpr char kSshConfig[] = "/etc/ssh/ssh_config";
// Tunnels handed out at once: the jump host drops connections beyond 10 still logging in
// (sshd's default MaxStartups).
constexpr int kTunnelBatch = 8;
constexpr int kPrivateDaemonPort = 3003;
// The second private daemon, without the login wrapper.
constexpr int kBareDaemonPort = 3004;
constexpr char kWrapperName[] = "vizuzado-shell";
constexpr char kReady[] = "<ready>";
constexpr char kDone[] = "<done>";

struct Options {
  std::string out;
  int idle_seconds = 60;
  int requests = 1000;
  double seconds = 3;
  int rounds = 3;
  int sessions = 6;
  int tunnels = 64;
  int keystrokes = 2000;
  int bulk_mb = 50;
  int cat_mb = 20;
  int transfers = 9;
  int prompt_seconds = 10;
  std::vector<std::string> only;  // the phases to run; empty: all
};

void Say(const std::string& text) { std::fprintf(stderr, "vz-bench-scene: %s\n", text.c_str()); }

[[noreturn]] void Die(const std::string& text) {
  Say("error: " + text);
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double Median(const std::vector<double>& v) { return Percentile(v, 0.5); }

nlohmann::json Footprint(const ProcSample& begin, const ProcSample& end) {
  const double secs = std::chrono::duration<double>(end.at - begin.at).count();
  return {{"vm_rss_kb", end.vm_rss_kb},
          {"rss_anon_kb", end.rss_anon_kb},
          {"threads", end.threads},
          {"cpu_ticks", end.cpu_ticks - begin.cpu_ticks},
          {"ctx_per_s",
           (end.ctx_voluntary + end.ctx_involuntary - begin.ctx_voluntary - begin.ctx_involuntary) /
               secs},
          {"seconds", secs}};
}

class Scene {
 public:
  explicit Scene(Options options) : o_(std::move(options)) {}

  void Prepare() {
    for (const fs::path& dir : {kConfigDir, kStateDir}) {
      for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    }
    fs::create_directories(kHubInfo.parent_path());
    // The shipped cloud address points at loopback, where the stand-in listens.
    const fs::path hosts = sandbox::Scratch() / "hosts";
    WriteFile(hosts, ReadFile("/etc/hosts") + fmt::format("127.0.0.1 {}\n", kTunnelHost));
    if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      Die(fmt::format("bind /etc/hosts: {}", std::strerror(errno)));
    }
    auto ca = testing::TestCA::Create();
    if (!ca) Die(ca.error().message());
    auto cert = ca->IssueServer({.dns = {kTunnelHost}, .ips = {}});
    if (!cert) Die(cert.error().message());
    cert_ = *cert;
    if (auto trusted = sandbox::TrustAuthority(ca->cert_pem()); !trusted) {
      Die(trusted.error().message());
    }
    auto broker = testing::Broker::Start(1883);
    if (!broker) Die(broker.error().message());
    broker_ = std::move(*broker);
    auto skyrelay = standin::Skyrelay::Start({.broker = broker_->Uri(), .token = kToken});
    if (!skyrelay) Die(skyrelay.error().message());
    skyrelay_ = std::move(*skyrelay);
    auto jump = testing::JumpHost::Start(2000);
    if (!jump) Die(jump.error().message());
    jump_ = std::move(*jump);

    defaults_ = nlohmann::ordered_json::parse(ReadFile(testing::paths::kShippedConfig));
    WriteFile(kConfigDir / "sshd_config", ReadFile(testing::paths::kShippedSshdConfig));
    WriteFile(kHubInfo,
              fmt::format(R"({{"hub_id":"{}","site_id":"site-1","environment":"prod"}})", kHubId));
    StartCloud({});
  }

  // The stand-in cloud on the shipped address, handing out `pending`; the moment it hands out a
  // session is noted.
  void StartCloud(std::vector<standin::PendingEntry> pending) {
    server_.reset();
    cloud_ = std::make_unique<standin::TunnelService>(
        standin::TunnelServiceOptions{
            .token = kToken, .pending = std::move(pending), .fail_updates = {}, .get_delay = {}},
        [this](const standin::CallRecord& r) {
          if (r.method == kGetPendingSessions && r.sessions > 0) {
            std::lock_guard lock(mu_);
            handed_out_ = Clock::now();
          }
        });
    auto server =
        standin::Server::Start("127.0.0.1:443", cert_.cert_pem, cert_.key_pem, cloud_.get());
    if (!server) Die(server.error().message());
    server_ = std::move(*server);
  }

  // Starts the service with the shipped defaults and `changes`; waits until it runs.
  void StartService(const nlohmann::ordered_json& changes) {
    auto config = defaults_;
    for (auto it = changes.begin(); it != changes.end(); ++it) config[it.key()] = it.value();
    WriteFile(kConfigDir / "config.json", config.dump(1, '\t') + "\n");
    fs::remove(workdir_.path() / "config.json");
    fs::remove(workdir_.path() / "config.json.bak");
    auto service = Process::Start({.argv = {testing::paths::kVizuzado, "-c", kConfigDir.string()},
                                   .workdir = workdir_.path().string()});
    if (!service) Die(service.error().message());
    service_ = std::move(*service);
    const fs::path public_key = kStateDir / "id_rsa.pub";
    if (!testing::Eventually(
            [&] { return fs::exists(public_key) && ReadFile(public_key).ends_with("\n"); },
            seconds(180))) {
      Die("no client key pair:\n" + service_->Output());
    }
    std::string key = ReadFile(public_key);
    while (!key.empty() && key.back() == '\n') key.pop_back();
    if (!authorized_) {
      if (auto ok = jump_->Authorize(key); !ok) Die(ok.error().message());
      authorized_ = true;
    }
    if (!service_->WaitForOutput("application: the application is started", seconds(300))) {
      Die("the service did not start:\n" + service_->Output());
    }
  }

  // The service leaves its daemon and tunnels running when it stops, as on a hub; the scene ends
  // them, so that the next start finds the daemon's port free and counts only its own children.
  void StopService() {
    const std::vector<pid_t> children = testing::ChildrenOf(service_->pid());
    service_->Signal(SIGTERM);
    if (!service_->Wait(seconds(60))) Die("the service did not stop");
    for (pid_t pid : children) kill(pid, SIGKILL);
    // This process is the sandbox's first, so the orphans are its to reap.
    for (pid_t pid : children) {
      testing::Eventually(
          [&] { return waitpid(pid, nullptr, WNOHANG) == pid || kill(pid, 0) != 0; }, seconds(10));
    }
  }

  std::unique_ptr<Process> StartProgram(std::vector<std::string> argv, const std::string& ready) {
    auto p = Process::Start({.argv = std::move(argv)});
    if (!p) Die(p.error().message());
    if (!(*p)->WaitForOutput(ready, seconds(120))) Die("not ready:\n" + (*p)->Output());
    return std::move(*p);
  }

  nlohmann::json Idle() {
    Say(fmt::format("idle: the service and the bare process, {} s", o_.idle_seconds));
    auto bare =
        StartProgram({testing::paths::kBenchIdle, "--cloud", kCloudAddress, "--token", kToken},
                     "vz-bench-idle: ready");
    auto s0 = SampleProcess(service_->pid());
    auto b0 = SampleProcess(bare->pid());
    std::this_thread::sleep_for(seconds(o_.idle_seconds));
    auto s1 = SampleProcess(service_->pid());
    auto b1 = SampleProcess(bare->pid());
    if (!s0 || !s1 || !b0 || !b1) Die("cannot read /proc");
    nlohmann::json j = {{"service", Footprint(*s0, *s1)},
                        {"bare", Footprint(*b0, *b1)},
                        {"bare_output", bare->Output()}};
    bare->Stop();
    return j;
  }

  nlohmann::json RoundTrip() {
    Say(fmt::format("round trip: {} sequential requests per target, then pipelined", o_.requests));
    auto echo =
        StartProgram({testing::paths::kBenchEcho, "--topic", kEchoTopic}, "vz-bench-echo: serving");
    // The echo's subscription is made after its connection; give it a moment.
    std::this_thread::sleep_for(seconds(1));
    auto load = Process::Start(
        {.argv = {testing::paths::kBenchLoad, "--target", std::string("service=") + kServiceTopic,
                  "--target", std::string("echo=") + kEchoTopic, "--sequential",
                  std::to_string(o_.requests), "--seconds", fmt::format("{}", o_.seconds),
                  "--rounds", std::to_string(o_.rounds), "--out", o_.out}});
    if (!load) Die(load.error().message());
    if (!(*load)->Wait(seconds(3600))) Die("the load client did not finish");
    const std::string output = (*load)->Output();
    size_t brace = output.rfind("\n{");
    const std::string line = output.substr(brace == std::string::npos ? 0 : brace + 1);
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) Die("load client output:\n" + output);
    echo->Stop();
    return j;
  }

  // Milliseconds from a start to ssh being executed, and to ssh running (reading its
  // configuration).
  struct Open {
    double exec_ms;
    double running_ms;
  };

  // When the process `pid` opens ssh's configuration.
  std::optional<Clock::time_point> Running(pid_t pid) {
    auto e =
        config_watch_->Next([&](const ExecWatch::Exec& x) { return x.pid == pid; }, seconds(30));
    if (!e) return std::nullopt;
    return e->at;
  }

  // A pending session for the support key through the jump host, opening `port` there.
  standin::PendingEntry Pending(const std::string& id, int port) {
    standin::PendingEntry entry;
    entry.session.set_session_id(id);
    entry.session.set_hub_id(kHubId);
    entry.session.set_host("127.0.0.1");
    entry.session.set_port(port);
    entry.session.set_max_duration(600);
    entry.session.set_host_key(jump_->HostPublicKey());
    entry.session.set_user_public_key(support_key_);
    return entry;
  }

  void MakeSupportKey() {
    if (!support_key_.empty()) return;
    auto support = testing::MakeKeyPair(keys_.path(), "support");
    if (!support) Die(support.error().message());
    support_key_ = support->public_key;
    support_private_key_ = support->private_key;
  }

  // One session from the cloud, timed from its hand-out.
  std::optional<Open> ServiceSession(ExecWatch& watch, int n, std::vector<std::string>* argv) {
    standin::PendingEntry entry = Pending(fmt::format("bench-{}", n), testing::FreePort());
    {
      std::lock_guard lock(mu_);
      handed_out_.reset();
    }
    StartCloud({entry});
    const pid_t service = service_->pid();
    auto exec = watch.Next([&](const ExecWatch::Exec& e) { return ParentOf(e.pid) == service; },
                           seconds(120));
    if (!exec) {
      Say("no ssh from the service:\n" + service_->Output());
      return std::nullopt;
    }
    auto running = Running(exec->pid);
    // The command line is the new program's once the exec has completed.
    for (int i = 0; i < 200; ++i) {
      *argv = testing::CommandLine(exec->pid);
      if (!argv->empty() && (*argv)[0] == kSsh) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    bool reported = testing::Eventually(
        [&] {
          for (const auto& r : cloud_->Records()) {
            if (r.method == kUpdateSessionStatus) return true;
          }
          return false;
        },
        seconds(60));
    std::optional<Clock::time_point> from;
    {
      std::lock_guard lock(mu_);
      from = handed_out_;
    }
    if (!reported || !from || !running) return std::nullopt;
    return Open{.exec_ms = Ms(exec->at - *from), .running_ms = Ms(*running - *from)};
  }

  // A bare posix_spawn of `argv` (null device for every standard stream), timed from the call.
  std::optional<Open> BareSpawn(ExecWatch& watch, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t pid = -1;
    const auto start = Clock::now();
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    auto exec = watch.Next([&](const ExecWatch::Exec& e) { return e.pid == pid; }, seconds(30));
    auto running = Running(pid);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!exec || !running) return std::nullopt;
    return Open{.exec_ms = Ms(exec->at - start), .running_ms = Ms(*running - start)};
  }

  nlohmann::json Sessions() {
    Say(fmt::format("session open: {} sessions from the cloud (the first launches the daemon)",
                    o_.sessions));
    auto watch = ExecWatch::Start(kSsh);
    if (!watch) return {{"error", watch.error().message()}};
    auto config_watch = ExecWatch::Start(kSshConfig, /*open=*/true);
    if (!config_watch) return {{"error", config_watch.error().message()}};
    config_watch_ = std::move(*config_watch);
    MakeSupportKey();
    nlohmann::json service_ms = nlohmann::json::array(), bare_ms = nlohmann::json::array();
    nlohmann::json service_exec_ms = nlohmann::json::array(),
                   bare_exec_ms = nlohmann::json::array();
    std::vector<std::string> argv;
    for (int n = 0; n < o_.sessions; ++n) {
      if (n > 0) std::this_thread::sleep_for(kSettle);
      auto took = ServiceSession(**watch, n, &argv);
      if (!took) Die("session " + std::to_string(n) + " did not open");
      if (n == 0) {
        first_session_ms_ = took->running_ms;
        continue;
      }
      service_ms.push_back(took->running_ms);
      service_exec_ms.push_back(took->exec_ms);
      if (argv.empty() || argv[0] != kSsh) Die("cannot read the service's ssh command line");
      // The service's ssh is still in its key exchange with the jump host; on a small machine
      // that would take CPU from the bare spawn, so both are timed on a settled machine.
      std::this_thread::sleep_for(kSettle);
      auto bare = BareSpawn(**watch, argv);
      if (!bare) Die("bare spawn of ssh failed");
      bare_ms.push_back(bare->running_ms);
      bare_exec_ms.push_back(bare->exec_ms);
    }
    return {{"service_ms", service_ms},
            {"bare_ms", bare_ms},
            {"service_exec_ms", service_exec_ms},
            {"bare_exec_ms", bare_exec_ms},
            {"first_session_ms", first_session_ms_},
            {"ssh_argv", argv}};
  }

  // The service's own threads and memory with no tunnel, with one (the first also launches the
  // private daemon) and with o_.tunnels open at once; a tunnel counts as open once the jump host
  // listens on its port. Each figure is read after a settling pause.
  nlohmann::json Tunnels() {
    Say(fmt::format("tunnels: footprint with 1 and with {} open tunnels", o_.tunnels));
    MakeSupportKey();
    auto sample = [&]() -> nlohmann::json {
      std::this_thread::sleep_for(kSettle);
      auto s = SampleProcess(service_->pid());
      if (!s) Die(s.error().message());
      return {{"threads", s->threads},
              {"vm_size_kb", s->vm_size_kb},
              {"vm_rss_kb", s->vm_rss_kb},
              {"rss_anon_kb", s->rss_anon_kb},
              {"children", testing::ChildrenOf(service_->pid()).size()}};
    };
    int opened = 0;
    std::set<int> ports;
    auto open_until = [&](int total) {
      while (opened < total) {
        std::vector<standin::PendingEntry> batch;
        std::vector<int> batch_ports;
        while (static_cast<int>(batch.size()) < std::min(kTunnelBatch, total - opened)) {
          const int port = testing::FreePort();
          if (!ports.insert(port).second) continue;
          batch_ports.push_back(port);
          batch.push_back(Pending(fmt::format("tunnel-{}", ports.size()), port));
        }
        StartCloud(std::move(batch));
        if (!testing::Eventually([&] { return std::ranges::all_of(batch_ports, Listening); },
                                 seconds(120))) {
          Die(fmt::format("tunnels {} to {} did not open:\n{}", opened + 1,
                          opened + batch_ports.size(), Tail(service_->Output())));
        }
        opened += static_cast<int>(batch_ports.size());
      }
    };
    nlohmann::json j = {{"tunnels", o_.tunnels}, {"none", sample()}};
    open_until(1);
    j["one"] = sample();
    open_until(o_.tunnels);
    j["all"] = sample();
    return j;
  }

  // The support person's ssh to the hub through `port` of the jump host, trusting only the
  // private daemons' host key; with a terminal (-tt, its input a pipe) or without (-T).
  std::unique_ptr<LoginClient> Login(int port, bool terminal, const std::string& command) {
    std::vector<std::string> argv = {kSsh,
                                     "-F",
                                     "/dev/null",
                                     "-i",
                                     support_private_key_.string(),
                                     "-p",
                                     std::to_string(port),
                                     "-oUserKnownHostsFile=" + support_known_hosts_.string(),
                                     "-oGlobalKnownHostsFile=/dev/null",
                                     "-oStrictHostKeyChecking=yes",
                                     "-oBatchMode=yes",
                                     "-oIdentitiesOnly=yes",
                                     "-oConnectTimeout=20",
                                     terminal ? "-tt" : "-T",
                                     "root@127.0.0.1"};
    if (!command.empty()) argv.push_back(command);
    auto client = LoginClient::Start(argv, (fs::path(o_.out) / "shell-ssh.log").string());
    if (!client) Die(client.error().message());
    return std::move(*client);
  }

  // The login wrapper of the one login that runs now, read from /proc.
  ProcSample Wrapper() {
    const std::vector<pid_t> pids = ProcessesNamed(kWrapperName);
    if (pids.size() != 1) Die(fmt::format("{} login wrappers running, want 1", pids.size()));
    auto s = SampleProcess(pids[0]);
    if (!s) Die(s.error().message());
    return *s;
  }

  // The wrapper's highest resident memory yet, kept over every wrapped login.
  void NoteWrapper(const ProcSample& s) {
    if (s.vm_hwm_kb > wrapper_peak_.vm_hwm_kb) wrapper_peak_ = s;
  }

  // The shipped daemon configuration without the login wrapper's two lines, on its own port,
  // run by the private daemon's program as the service runs it (sshd rewrites its command line;
  // its program is read from /proc).
  std::unique_ptr<Process> StartBareDaemon() {
    std::string program;
    const std::string config_flag = "-f " + (kConfigDir / "sshd_config").string();
    for (pid_t pid : testing::ChildrenOf(service_->pid())) {
      auto a = testing::CommandLine(pid);
      if (a.empty() || a[0].find(config_flag) == std::string::npos) continue;
      std::error_code ec;
      program = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
    }
    if (program.empty()) Die("no private daemon among the service's children");
    std::string config;
    bool port = false;
    std::istringstream shipped(ReadFile(testing::paths::kShippedSshdConfig));
    for (std::string line; std::getline(shipped, line);) {
      if (line.starts_with("ForceCommand ") || line.starts_with("ExposeAuthInfo ")) continue;
      if (line == fmt::format("Port {}", kPrivateDaemonPort)) {
        line = fmt::format("Port {}", kBareDaemonPort);
        port = true;
      }
      config += line + "\n";
    }
    if (!port) Die("the shipped sshd_config names no port to change");
    const fs::path bare_config = sandbox::Scratch() / "sshd_config.bare";
    WriteFile(bare_config, config);
    auto daemon = Process::Start({.argv = {program, "-D", "-e", "-f", bare_config.string()}});
    if (!daemon) Die(daemon.error().message());
    if (!testing::Eventually([] { return Listening(kBareDaemonPort); }, seconds(30))) {
      Die("the daemon without the wrapper did not listen:\n" + (*daemon)->Output());
    }
    return std::move(*daemon);
  }

  // A reverse tunnel from the jump host's `port` to the daemon without the wrapper: the
  // service's own ssh command line for its session on `service_port`, forwarding elsewhere.
  std::unique_ptr<Process> StartBareTunnel(int service_port, int port) {
    std::vector<std::string> argv;
    for (pid_t pid : testing::ChildrenOf(service_->pid())) {
      auto a = testing::CommandLine(pid);
      if (!a.empty() && a[0] == kSsh) argv = a;
    }
    const std::string from = fmt::format(":{}:", service_port);
    const std::string to = fmt::format(":{}", kPrivateDaemonPort);
    bool changed = false;
    for (auto& arg : argv) {
      const size_t at = arg.find(from);
      if (at == std::string::npos || !arg.ends_with(to)) continue;
      arg = arg.substr(0, at) + fmt::format(":{}:", port) +
            arg.substr(at + from.size(), arg.size() - at - from.size() - to.size()) +
            fmt::format(":{}", kBareDaemonPort);
      changed = true;
    }
    if (!changed) Die("cannot read the service's tunnel command line");
    auto tunnel = Process::Start({.argv = argv});
    if (!tunnel) Die(tunnel.error().message());
    if (!testing::Eventually([&] { return Listening(port); }, seconds(60))) {
      Die("the tunnel to the daemon without the wrapper did not open:\n" + (*tunnel)->Output());
    }
    return std::move(*tunnel);
  }

  // CPU ticks of the wrapper of a login shell waiting at its prompt.
  nlohmann::json IdlePrompt(int port) {
    auto login = Login(port, true, "");
    if (!login->WaitFor("# ", seconds(60)) || !login->Settle(seconds(1), seconds(30))) {
      Die("no prompt from the login shell");
    }
    const ProcSample begin = Wrapper();
    std::this_thread::sleep_for(seconds(o_.prompt_seconds));
    const ProcSample end = Wrapper();
    NoteWrapper(end);
    login->Send("exit\n");
    login->Wait(seconds(30));
    return {{"cpu_ticks", end.cpu_ticks - begin.cpu_ticks},
            {"seconds", std::chrono::duration<double>(end.at - begin.at).count()},
            {"vm_rss_kb", end.vm_rss_kb}};
  }

  // Keystrokes sent one at a time on a terminal, each back before the next: the echo comes
  // from a program reading the terminal byte by byte, as a shell's line editor does, with the
  // terminal's own echo off. Both logins stay open and take turns in blocks.
  nlohmann::json Keystrokes(int wrapped_port, int bare_port) {
    constexpr int kBlocks = 10;
    const int per_block = std::max(1, o_.keystrokes / kBlocks);
    const int total = per_block * kBlocks;
    // One byte more than the rounds: it ends the login once the wrapper has been read.
    const std::string command = fmt::format(
        "stty raw -echo; printf '{}'; exec dd bs=1 count={} status=none", kReady, total + 1);
    std::unique_ptr<LoginClient> logins[2] = {Login(wrapped_port, true, command),
                                              Login(bare_port, true, command)};
    for (auto& login : logins) {
      if (!login->WaitFor(kReady, seconds(60))) Die("the echo login did not start");
    }
    std::vector<double> took[2];
    int sent = 0;
    for (int block = 0; block < kBlocks; ++block) {
      for (int turn = 0; turn < 2; ++turn) {
        const int side = (block + turn) % 2;
        for (int i = 0; i < per_block; ++i) {
          auto us = logins[side]->Echo(static_cast<char>('a' + (sent + i) % 26), seconds(10));
          if (!us) Die("a keystroke did not come back");
          took[side].push_back(*us);
        }
      }
      sent += per_block;
    }
    NoteWrapper(Wrapper());
    for (auto& login : logins) {
      login->Send("x");
      login->Wait(seconds(30));
    }
    const auto figures = [](const std::vector<double>& v) {
      return nlohmann::json{{"p50_us", Percentile(v, 0.5)}, {"p99_us", Percentile(v, 0.99)}};
    };
    return {{"keystrokes", total}, {"wrapped", figures(took[0])}, {"bare", figures(took[1])}};
  }

  // A transfer's MB/s and, through the wrapper, the wrapper's CPU time (its whole life so far)
  // per MB.
  struct Rate {
    double mb_per_s = 0;
    double wrapper_cpu_ms_per_mb = 0;
  };

  Rate RateOf(const LoginClient::Transfer& t, bool wrapped) {
    Rate rate{.mb_per_s = static_cast<double>(t.bytes) / 1e6 / t.seconds};
    if (wrapped) {
      const ProcSample s = Wrapper();
      NoteWrapper(s);
      rate.wrapper_cpu_ms_per_mb = static_cast<double>(s.cpu_ticks) * 1000 /
                                   static_cast<double>(sysconf(_SC_CLK_TCK)) /
                                   (static_cast<double>(t.bytes) / 1e6);
    }
    return rate;
  }

  // A terminal login's output, timed from its first byte to its last.
  Rate Bulk(int port, bool wrapped) {
    // base64 makes 4 bytes of text of 3: o_.bulk_mb MB of text, and its line ends.
    auto login = Login(port, true,
                       fmt::format("head -c {} /dev/zero | base64; printf '{}'; read x",
                                   static_cast<long>(o_.bulk_mb) * 750000, kDone));
    auto t = login->Receive(kDone, seconds(600));
    if (!t || t->seconds <= 0) Die("the output through a terminal did not arrive");
    const Rate rate = RateOf(*t, wrapped);
    login->Send("\n");
    login->Wait(seconds(30));
    return rate;
  }

  // `data` sent to cat without a terminal and read back the same, timed from the first byte
  // sent to the last received.
  Rate Cat(int port, bool wrapped, const std::string& data) {
    auto login = Login(port, false, fmt::format("printf '{}'; exec cat", kReady));
    if (!login->WaitFor(kReady, seconds(60))) Die("the cat login did not start");
    auto t = login->Mirror(data, seconds(600));
    if (!t) Die("the cat round trip did not finish");
    if (!t->intact) Die("the cat round trip did not give back the bytes sent");
    const Rate rate = RateOf(*t, wrapped);
    login->CloseInput();
    login->Wait(seconds(30));
    return rate;
  }

  static nlohmann::json Rates(int mb, const std::vector<Rate> (&rates)[2]) {
    std::vector<double> runs[2], cpu;
    for (int side = 0; side < 2; ++side) {
      for (const Rate& r : rates[side]) runs[side].push_back(r.mb_per_s);
    }
    for (const Rate& r : rates[0]) cpu.push_back(r.wrapper_cpu_ms_per_mb);
    return {{"mb", mb},
            {"wrapped_mb_per_s", Median(runs[0])},
            {"bare_mb_per_s", Median(runs[1])},
            {"wrapped_runs", runs[0]},
            {"bare_runs", runs[1]},
            {"wrapper_cpu_ms_per_mb", Median(cpu)}};
  }

  nlohmann::json Shell() {
    Say(
        fmt::format("shell: logins with and without the login wrapper ({} keystrokes, {} x {} MB "
                    "through a terminal, {} x {} MB through cat)",
                    o_.keystrokes, o_.transfers, o_.bulk_mb, o_.transfers, o_.cat_mb));
    MakeSupportKey();
    const int wrapped_port = testing::FreePort();
    StartCloud({Pending("shell-bench", wrapped_port)});
    if (!testing::Eventually([&] { return Listening(wrapped_port); }, seconds(120))) {
      Die("the session's tunnel did not open:\n" + Tail(service_->Output()));
    }
    // One session, handed out once.
    StartCloud({});
    auto bare_daemon = StartBareDaemon();
    int bare_port = testing::FreePort();
    while (bare_port == wrapped_port) bare_port = testing::FreePort();
    auto bare_tunnel = StartBareTunnel(wrapped_port, bare_port);
    // The same host key answers on both ports.
    const std::string host_key = ReadFile(kStateDir / "host_key.pub");
    support_known_hosts_ = keys_.path() / "known_hosts";
    WriteFile(support_known_hosts_, fmt::format("[127.0.0.1]:{} {}[127.0.0.1]:{} {}", wrapped_port,
                                                host_key, bare_port, host_key));

    nlohmann::json j;
    j["prompt"] = IdlePrompt(wrapped_port);
    j["echo"] = Keystrokes(wrapped_port, bare_port);
    std::mt19937_64 random(42);
    std::string data(static_cast<size_t>(o_.cat_mb) * 1000000, '\0');
    for (char& c : data) c = static_cast<char>(random());
    std::vector<Rate> bulk[2], cat[2];
    for (int run = 0; run < o_.transfers; ++run) {
      for (int turn = 0; turn < 2; ++turn) {
        const int side = (run + turn) % 2;
        bulk[side].push_back(Bulk(side == 0 ? wrapped_port : bare_port, side == 0));
      }
      for (int turn = 0; turn < 2; ++turn) {
        const int side = (run + turn) % 2;
        cat[side].push_back(Cat(side == 0 ? wrapped_port : bare_port, side == 0, data));
      }
    }
    j["bulk"] = Rates(o_.bulk_mb, bulk);
    j["cat"] = Rates(o_.cat_mb, cat);
    j["wrapper"] = {
        {"vm_hwm_kb", wrapper_peak_.vm_hwm_kb},     {"vm_rss_kb", wrapper_peak_.vm_rss_kb},
        {"rss_anon_kb", wrapper_peak_.rss_anon_kb}, {"rss_file_kb", wrapper_peak_.rss_file_kb},
        {"private_kb", wrapper_peak_.private_kb},   {"pss_kb", wrapper_peak_.pss_kb}};
    return j;
  }

  bool Wants(std::string_view phase) const {
    return o_.only.empty() || std::ranges::find(o_.only, phase) != o_.only.end();
  }

  int Run() {
    Prepare();
    nlohmann::json result;
    if (Wants("idle") || Wants("roundtrip")) {
      Say("starting the service with the shipped defaults");
      StartService(nlohmann::ordered_json::object());
      if (Wants("idle")) result["idle"] = Idle();
      if (Wants("roundtrip")) result["roundtrip"] = RoundTrip();
      StopService();
    }
    // Sessions come from the cloud on the polling period; a short one keeps the run short and
    // does not enter the figures (timed from the hand-out, sampled after settling).
    if (Wants("session")) {
      StartService({{"tunnel_polling_interval", "1s"}});
      result["session"] = Sessions();
      StopService();
    }
    if (Wants("tunnels") && o_.tunnels > 0) {
      StartService({{"tunnel_polling_interval", "1s"}});
      result["tunnels"] = Tunnels();
      StopService();
    }
    if (Wants("shell")) {
      StartService({{"tunnel_polling_interval", "1s"}});
      result["shell"] = Shell();
      StopService();
    }
    if (service_) result["service_log_tail"] = Tail(service_->Output());
    WriteFile(fs::path(o_.out) / "scene.json", result.dump(1) + "\n");
    Say("wrote " + (fs::path(o_.out) / "scene.json").string());
    return 0;
  }

 private:
  static std::string Tail(const std::string& text) {
    return text.size() <= 4000 ? text : text.substr(text.size() - 4000);
  }

  const Options o_;
  testing::TempDir workdir_;
  testing::TempDir keys_;
  testing::CertificateAndKey cert_;
  nlohmann::ordered_json defaults_;
  std::unique_ptr<testing::Broker> broker_;
  std::unique_ptr<standin::Skyrelay> skyrelay_;
  std::unique_ptr<testing::JumpHost> jump_;
  std::unique_ptr<standin::TunnelService> cloud_;
  std::unique_ptr<standin::Server> server_;
  std::unique_ptr<Process> service_;
  bool authorized_ = false;
  std::string support_key_;
  fs::path support_private_key_;
  fs::path support_known_hosts_;
  ProcSample wrapper_peak_;
  std::unique_ptr<ExecWatch> config_watch_;
  double first_session_ms_ = 0;
  std::mutex mu_;
  std::optional<Clock::time_point> handed_out_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: vz-bench-scene --out DIR [--idle-seconds N] [--requests N] [--seconds S]\n"
               "                      [--rounds R] [--sessions N] [--tunnels N]\n"
               "                      [--keystrokes N] [--bulk-mb N] [--cat-mb N] [--transfers N]\n"
               "                      [--prompt-seconds N]\n"
               "                      [--only idle|roundtrip|session|tunnels|shell]...\n");
  return 2;
}

}  // namespace
}  // namespace vizuzado::bench

int main(int argc, char** argv) {
  using namespace vizuzado::bench;
  // Before any thread exists: the sandbox forks into fresh namespaces.
  if (!sandbox::Enter(1, argv)) {
    Say("no sandbox: " + sandbox::WhyNot());
    return 1;
  }
  Options o;
  static const option kOptions[] = {{"out", required_argument, nullptr, 'o'},
                                    {"idle-seconds", required_argument, nullptr, 'i'},
                                    {"requests", required_argument, nullptr, 'n'},
                                    {"seconds", required_argument, nullptr, 's'},
                                    {"rounds", required_argument, nullptr, 'r'},
                                    {"sessions", required_argument, nullptr, 'S'},
                                    {"tunnels", required_argument, nullptr, 'T'},
                                    {"keystrokes", required_argument, nullptr, 'K'},
                                    {"bulk-mb", required_argument, nullptr, 'B'},
                                    {"cat-mb", required_argument, nullptr, 'C'},
                                    {"transfers", required_argument, nullptr, 'X'},
                                    {"prompt-seconds", required_argument, nullptr, 'P'},
                                    {"only", required_argument, nullptr, 'O'},
                                    {nullptr, 0, nullptr, 0}};
  for (int opt; (opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    switch (opt) {
      case 'o':
        o.out = optarg;
        break;
      case 'i':
        o.idle_seconds = std::stoi(optarg);
        break;
      case 'n':
        o.requests = std::stoi(optarg);
        break;
      case 's':
        o.seconds = std::stod(optarg);
        break;
      case 'r':
        o.rounds = std::stoi(optarg);
        break;
      case 'S':
        o.sessions = std::max(2, std::stoi(optarg));
        break;
      case 'T':
        o.tunnels = std::max(0, std::stoi(optarg));
        break;
      case 'K':
        o.keystrokes = std::max(10, std::stoi(optarg));
        break;
      case 'B':
        o.bulk_mb = std::max(1, std::stoi(optarg));
        break;
      case 'C':
        o.cat_mb = std::max(1, std::stoi(optarg));
        break;
      case 'X':
        o.transfers = std::max(1, std::stoi(optarg));
        break;
      case 'P':
        o.prompt_seconds = std::max(1, std::stoi(optarg));
        break;
      case 'O':
        o.only.push_back(optarg);
        break;
      default:
        return Usage();
    }
  }
  if (o.out.empty() || o.out[0] != '/') return Usage();
  signal(SIGPIPE, SIG_IGN);
  return Scene(std::move(o)).Run();
}
