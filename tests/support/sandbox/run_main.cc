// vz-sandbox: runs a command inside a fresh private sandbox (see sandbox.h), optionally with the
// hub's broker and the jump host already running, for the demo and for manual runs of the
// service with its product paths and ports.
#include <getopt.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox/sandbox.h"
#include "support/sandbox/services.h"

namespace {

constexpr const char* kUsage = R"(Usage: vz-sandbox [options] [--] COMMAND [ARG...]

Runs COMMAND (as root) inside a fresh private sandbox: its own process tree,
mounts and network (loopback only), a private /run with /run/sshd, empty
temporary /etc/kelvane/vizuzado, /var/lib/kelvane/vizuzado and
/var/lib/kelvane/hub, the user "ssh-tunnel" and a throwaway home for root.
Everything started inside ends with COMMAND; the machine's own files, ports and
SSH set-up are not touched. COMMAND shares this terminal; its exit status is
vz-sandbox's.

Options:
  --trust FILE   trust the PEM certificate(s) in FILE besides the system's roots
                 (may be repeated)
  --broker       start Mosquitto on 127.0.0.1:1883 first
                 (VZ_BROKER_URI is set for COMMAND)
  --jump-host    start the jump host (sshd on port 2000, user "ssh-tunnel",
                 GatewayPorts yes) first; COMMAND gets
                 VZ_JUMP_HOST_AUTHORIZED_KEYS  the file to append user keys to
                 VZ_JUMP_HOST_KEY              its host key, "ssh-ed25519 AAAA..."
                 VZ_JUMP_HOST_KNOWN_HOSTS      its known_hosts line
                 VZ_JUMP_HOST_LOG              the file its log goes to
  --help         print this text

Inside, VZ_SANDBOX=1, TMPDIR (on the private /run) and HOME (root's throwaway
home) are set.
)";

// Reports a bad command line on standard error and returns 2, so main can return its result
// directly. Failures while the sandbox or its daemons are set up return 1 instead.
int Usage(const std::string& problem) {
  std::cerr << "vz-sandbox: " << problem << "\n(see --help)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace sandbox = vizuzado::testing::sandbox;
  std::vector<std::string> trust;
  bool broker = false, jump_host = false;
  // The last field of each entry is the value getopt_long returns, matched in the switch below.
  // The option string passed there names no letters, so a short form such as -t is unknown and
  // ends in the default case with status 2.
  static const option kOptions[] = {
      {"trust", required_argument, nullptr, 't'},
      {"broker", no_argument, nullptr, 'b'},
      {"jump-host", no_argument, nullptr, 'j'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // "+": options end at COMMAND, whose own options are left alone.
  for (int opt; (opt = getopt_long(argc, argv, "+", kOptions, nullptr)) != -1;) {
    switch (opt) {
      case 't':
        trust.push_back(optarg);
        break;
      case 'b':
        broker = true;
        break;
      case 'j':
        jump_host = true;
        break;
      case 'h':
        std::cout << kUsage;
        return 0;
      default:
        return Usage("unknown option");
    }
  }
  // optind is the index of the first argument that is not an option, past any "--". For
  // "vz-sandbox --broker -- ls -l", argc is 5 and optind is 3, so command becomes "ls", "-l".
  if (optind == argc) return Usage("no command given");
  std::vector<std::string> command(argv + optind, argv + argc);
  std::vector<std::string> pems;
  // The certificates are read before Enter, while paths still lead to the machine's own files: one
  // below /run, for instance, would be hidden by the sandbox's mounts afterwards. The contents
  // carry over because the sandboxed process is forked from this one.
  for (const auto& file : trust) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Usage("cannot read " + file);
    std::ostringstream pem;
    pem << in.rdbuf();
    pems.push_back(pem.str());
  }

  // An argument count of 1 keeps Enter from looking past argv[0], so a COMMAND given
  // --gtest_list_tests still gets its sandbox. Once the fork has succeeded the outer process does
  // not return from this call; the code below runs in the child.
  if (!sandbox::Enter(1, argv)) {
    std::cerr << "vz-sandbox: " << sandbox::WhyNot() << "\n";
    return 1;
  }
  // Each call extends the bundle the previous one wrote, so repeated --trust options add up. This
  // comes before COMMAND starts because only TLS clients started afterwards are sure to see the
  // result.
  for (const auto& pem : pems) {
    if (auto trusted = sandbox::TrustAuthority(pem); !trusted) {
      std::cerr << "vz-sandbox: " << trusted.error().message() << "\n";
      return 1;
    }
  }
  std::vector<std::string> env;
  std::unique_ptr<vizuzado::testing::Broker> mosquitto;
  if (broker) {
    auto started = vizuzado::testing::Broker::Start();
    if (!started) {
      std::cerr << "vz-sandbox: " << started.error().message() << "\n";
      return 1;
    }
    mosquitto = std::move(*started);
    env.push_back("VZ_BROKER_URI=" + mosquitto->Uri());
  }
  std::unique_ptr<vizuzado::testing::JumpHost> jump;
  if (jump_host) {
    auto log = sandbox::Scratch() / "jump-host.log";
    auto started = vizuzado::testing::JumpHost::Start(2000, log.string());
    if (!started) {
      std::cerr << "vz-sandbox: " << started.error().message() << "\n";
      return 1;
    }
    jump = std::move(*started);
    env.push_back("VZ_JUMP_HOST_AUTHORIZED_KEYS=" + (jump->dir() / "authorized_keys").string());
    env.push_back("VZ_JUMP_HOST_KEY=" + jump->HostPublicKey());
    env.push_back("VZ_JUMP_HOST_KNOWN_HOSTS=" + jump->KnownHostsLine());
    env.push_back("VZ_JUMP_HOST_LOG=" + log.string());
  }
  // The status is computed before the locals are destroyed, so the jump host and then the broker
  // are stopped only after this call has returned.
  return sandbox::RunForeground(command, env);
}
