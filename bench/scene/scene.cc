// vz-bench-scene: the benchmark scene behind scripts/bench. Inside a private sandbox with the
// product's paths and ports (tests/support/sandbox) it runs the real vizuzado executable with the
// shipped defaults next to its bare counterparts, on one broker (set_tcp_nodelay true), one
// stand-in cloud and one jump host, and measures, side by side in the same run:
//   idle       footprint of the service and of vz-bench-idle after start and an idle spell;
//   roundtrip  vz-bench-load against the service and vz-bench-echo;
//   session    from the stand-in cloud handing out a pending session to the service's ssh child
//              being executed, against a bare posix_spawn of the same ssh command line;
//   tunnels    the service's threads and memory with no tunnel, with one and with N open at once.
// Writes OUT/scene.json and OUT/<target>.latency_us. Needs root.
//   vz-bench-scene --out DIR [--idle-seconds N] [--requests N] [--seconds S] [--rounds R]
//                  [--sessions N] [--tunnels N] [--only PHASE]...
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
#include <set>
#include <string>
#include <thread>
#include <vector>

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

struct Options {
  std::string out;
  int idle_seconds = 60;
  int requests = 1000;
  double seconds = 3;
  int rounds = 3;
  int sessions = 6;
  int tunnels = 64;
  std::vector<std::string> only;  // the phases to run; empty: all
};

void Say(const std::string& text) { std::fprintf(stderr, "vz-bench-scene: %s\n", text.c_str()); }

[[noreturn]] void Die(const std::string& text) {
  Say("error: " + text);
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
  std::unique_ptr<ExecWatch> config_watch_;
  double first_session_ms_ = 0;
  std::mutex mu_;
  std::optional<Clock::time_point> handed_out_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: vz-bench-scene --out DIR [--idle-seconds N] [--requests N] [--seconds S]\n"
               "                      [--rounds R] [--sessions N] [--tunnels N]\n"
               "                      [--only idle|roundtrip|session|tunnels]...\n");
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
