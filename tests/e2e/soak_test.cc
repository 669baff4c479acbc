// Process hygiene of the real service over many short sessions: tunnels that exit at once (the
// jump host's key does not match) and tunnels that run until a stop or the clean-up ends them.
// No child is left a zombie, the service's descriptors and threads come back to their baseline,
// every program it launches starts with descriptors 0, 1 and 2 only, and its memory stays flat
// between the early and the late part of the run. scripts/soak runs it for minutes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"
#include "support/sandbox/sandbox.h"
#include "support/test_paths.h"

namespace vizuzado::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace fs = std::filesystem;
using std::chrono::seconds;

const fs::path kProbeDir = "/run/vz-fd-probe";

// Binds the descriptor probe over OpenSSH's programs, keeping the real ones where it finds them.
void InstallProbe() {
  fs::create_directories(kProbeDir / "real");
  for (const char* program : {"/usr/bin/ssh", "/usr/sbin/sshd", "/usr/bin/ssh-keygen"}) {
    const fs::path real = kProbeDir / "real" / fs::path(program).filename();
    fs::copy_file(program, real, fs::copy_options::overwrite_existing);
    ASSERT_EQ(mount(testing::paths::kFdProbe, program, nullptr, MS_BIND, nullptr), 0) << program;
  }
}

// The probe's lines for programs whose parent is `pid`.
std::vector<std::string> ChildrenSeen(int pid) {
  std::vector<std::string> lines;
  std::ifstream log(kProbeDir / "log");
  const std::string parent = fmt::format(" ppid={} ", pid);
  for (std::string line; std::getline(log, line);) {
    if (line.find(parent) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// "0=... 1=... 2=..." and nothing more after "fds:".
bool OnlyStandardStreams(const std::string& line) {
  std::istringstream fds(line.substr(line.find("fds:") + 4));
  std::set<std::string> numbers;
  for (std::string entry; fds >> entry;) numbers.insert(entry.substr(0, entry.find('=')));
  return numbers == std::set<std::string>{"0", "1", "2"};
}

class Hygiene : public ServiceFixture {};

TEST_F(Hygiene, ManyShortSessionsLeaveNoZombiesDescriptorsThreadsOrMemory) {
  ASSERT_NO_FATAL_FAILURE(InstallProbe());
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));
  ASSERT_NO_FATAL_FAILURE(StartService());
  const int pid = service_->pid();
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Connect());
  auto support = MakeKeyPair(keys_.path(), "support");
  auto stranger = MakeKeyPair(keys_.path(), "stranger");
  ASSERT_TRUE(support && stranger);
  const std::string stranger_key = Trimmed(KeyLine(stranger->public_key));

  constexpr int kPerRound = 6;
  int cycles = 0, early = 0, stopped = 0;
  auto round = [&](int r) {
    std::vector<std::pair<std::string, bool>> live;  // id, stop it
    for (int i = 0; i < kPerRound; ++i) {
      const std::string id = fmt::format("soak-{}-{}", r, i);
      // Most tunnels die at once on a host key that is not the jump host's; some connect.
      const bool connects = i == 0;
      auto init = peer.Send("cmd.session.initiate",
                            {{"session_id", id},
                             {"host", "127.0.0.1"},
                             {"port", FreePort()},
                             {"max_duration", 1},
                             {"user_public_key", support->public_key},
                             {"host_key", connects ? jump_->HostPublicKey() : stranger_key},
                             {"verbose", false}});
      ASSERT_EQ(TextOf(init.message, "type"), "evt.session.initialization_report") << init.payload;
      Peer::ExpectStatus(peer.Send("cmd.session.start", {{"session_id", id}}), id, "opened");
      live.emplace_back(id, connects && r % 2 == 0);
      ++cycles;
      if (!connects) ++early;
    }
    for (const auto& [id, stop] : live) {
      if (!stop) continue;
      auto reply = peer.Send("cmd.session.stop", {{"session_id", id}});
      ++stopped;
      static_cast<void>(reply);
    }
    // The clean-up ends and drops them all and withdraws the key.
    ASSERT_TRUE(Eventually(
        [&] {
          for (int tunnel : TunnelPids()) {
            if (Alive(tunnel)) return false;
          }
          return ReadFile(kAuthorizedKeys).empty();
        },
        seconds(60)))
        << "sessions of round " << r << " outlived their clean-up";
  };

  // A warm-up round starts the private daemon and the workers; then the baseline.
  ASSERT_NO_FATAL_FAILURE(round(0));
  const size_t tunnels_per_round = kPerRound;
  ASSERT_TRUE(TunnelsLogged(tunnels_per_round));
  auto quiet = [&](size_t fds, long threads) {
    return Eventually(
        [&] {
          return Descriptors(pid) <= fds && StatusField(pid, "Threads") <= threads &&
                 Zombies(pid).empty();
        },
        seconds(30));
  };
  // Let the warm-up's children be reaped and their reader threads end.
  ASSERT_TRUE(Eventually([&] { return Zombies(pid).empty(); }, seconds(30)));
  std::this_thread::sleep_for(seconds(1));
  const size_t base_fds = Descriptors(pid);
  const long base_threads = StatusField(pid, "Threads");

  long early_rss = -1;
  Budget budget(5);
  while (budget.Next()) {
    ASSERT_NO_FATAL_FAILURE(round(budget.rounds()));
    EXPECT_THAT(Zombies(pid), ::testing::IsEmpty());
    if (budget.rounds() == 2) early_rss = StatusField(pid, "VmRSS");
  }
  ASSERT_TRUE(quiet(base_fds, base_threads))
      << "descriptors " << Descriptors(pid) << " (baseline " << base_fds << "), threads "
      << StatusField(pid, "Threads") << " (baseline " << base_threads << "), zombies "
      << Zombies(pid).size();
  const long late_rss = StatusField(pid, "VmRSS");
  // Under emulation the service's RSS is the emulator's, whose cache of translated code grows
  // as new paths of the service run: it says nothing about the service's own memory.
  const std::string& emulator = sandbox::Emulator();
  if (!emulator.empty()) {
    std::printf(
        "RSS comparison skipped: the service runs under the emulator %s, whose "
        "translation cache is part of its RSS (%ld kB -> %ld kB)\n",
        emulator.c_str(), early_rss, late_rss);
  } else if (kSanitized) {
    // A sanitizer keeps freed memory in quarantine and shadow memory beside it, so the RSS
    // grows with the work done; leaks are LeakSanitizer's to find in that build.
    std::printf("RSS comparison skipped: sanitizer build (%ld kB -> %ld kB)\n", early_rss,
                late_rss);
  } else if (early_rss > 0) {
    // Flat within allocator noise: a leak of a few kilobytes per session shows over a soak.
    EXPECT_LE(late_rss - early_rss, 8 * 1024)
        << "RSS " << early_rss << " kB -> " << late_rss << " kB";
  }

  // Every program the service launched began with the standard streams only.
  const auto children = ChildrenSeen(pid);
  EXPECT_GE(children.size(), static_cast<size_t>(cycles)) << "the probe saw too few launches";
  size_t leaky = 0;
  for (const auto& line : children) {
    if (!OnlyStandardStreams(line)) {
      ++leaky;
      ADD_FAILURE() << "a child inherited more than 0, 1 and 2: " << line;
      if (leaky > 5) break;
    }
  }
  EXPECT_EQ(service_->pid(), pid);
  EXPECT_TRUE(service_->Running());
  Budget::Report("process hygiene",
                 fmt::format("{} session cycles ({} tunnels that exited at once, {} stopped by "
                             "command, the rest expired), {} launches checked for inherited "
                             "descriptors, descriptors {} -> {}, threads {} -> {}, RSS {} kB "
                             "-> {} kB, no zombies",
                             cycles, early, stopped, children.size(), base_fds, Descriptors(pid),
                             base_threads, StatusField(pid, "Threads"), early_rss, late_rss));
}

}  // namespace
}  // namespace vizuzado::testing
