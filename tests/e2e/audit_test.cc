// The audit trail of the real service: every step of a session opened, stopped and cleaned up,
// of one that expires, and every refusal reaches the audit log and the service's event topic
// once each, in order, with the key's fingerprint as `ssh-keygen -l` prints it; the log keeps
// recording at log level "panic", is the owner's alone and holds no secret.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"
#include "support/openssh/openssh.h"

namespace vizuzado::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kCanary[] = "CANARY-b7e1c0de";

std::vector<std::string> AuditLines() {
  std::vector<std::string> lines;
  std::error_code ec;
  if (!fs::exists(kAuditLog, ec)) return lines;
  std::istringstream in(ReadFile(kAuditLog));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "event session_id" of each line.
std::vector<std::string> Steps(const std::vector<std::string>& lines) {
  std::vector<std::string> steps;
  for (const auto& line : lines) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    steps.push_back(TextOf(entry, "event") + " " + TextOf(entry, "session_id"));
  }
  return steps;
}

bool Logged(const std::string& step) {
  const auto steps = Steps(AuditLines());
  return std::find(steps.begin(), steps.end(), step) != steps.end();
}

class Audit : public ServiceFixture {};

TEST_F(Audit, EveryStepOnceInOrderInTheLogAndOnTheEventTopic) {
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));
  ASSERT_NO_FATAL_FAILURE(StartService());
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Connect());
  TestMqttClient listener("e2e-audit-listener");
  ASSERT_TRUE(listener.Connect(broker_->port()));
  ASSERT_TRUE(listener.Subscribe(kEventTopic));

  // The audit log does not depend on the log level.
  auto level = peer.Send("cmd.log.set_level", "panic", "string");
  ASSERT_EQ(TextOf(level.message, "type"), "evt.log.level_report") << level.payload;
  const size_t quiet_from = service_->Output().size();

  auto support = MakeKeyPair(keys_.path(), "support");
  ASSERT_TRUE(support) << support.error().message();
  const std::string fingerprint = openssh::KeygenFingerprint(keys_.path(), support->public_key);
  ASSERT_THAT(fingerprint, ::testing::StartsWith("SHA256:"));

  // Opened, stopped, then dropped by the next clean-up.
  const int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(
      peer.Open("audit-1", port, support->public_key, jump_->HostPublicKey(), hub_key_line_));
  Peer::ExpectStatus(peer.Send("cmd.session.stop", {{"session_id", "audit-1"}}), "audit-1",
                     "stopped");
  ASSERT_TRUE(Eventually([] { return Logged("session.removed audit-1"); }, seconds(30)))
      << ReadFile(kAuditLog);

  // Open for two seconds: a clean-up after them ends it.
  const int brief_port = FreePort();
  ASSERT_NO_FATAL_FAILURE(peer.Open("audit-2", brief_port, support->public_key,
                                    jump_->HostPublicKey(), hub_key_line_, 2));
  ASSERT_TRUE(Eventually([] { return Logged("session.removed audit-2"); }, seconds(30)))
      << ReadFile(kAuditLog);

  // Refused: a key that is no key (and carries a canary), a stop of a session never opened.
  auto refused = peer.Send("cmd.session.initiate", {{"session_id", "audit-3"},
                                                    {"host", "127.0.0.1"},
                                                    {"port", port},
                                                    {"max_duration", 60},
                                                    {"user_public_key", kCanary},
                                                    {"host_key", jump_->HostPublicKey()}});
  EXPECT_EQ(TextOf(refused.message, "type"), "evt.error.report") << refused.payload;
  Peer::ExpectStatus(peer.Send("cmd.session.stop", {{"session_id", "audit-4"}}), "audit-4",
                     "errored");

  const std::vector<std::string> want = {"session.initiated audit-1", "session.opened audit-1",
                                         "session.stopped audit-1",   "session.removed audit-1",
                                         "session.initiated audit-2", "session.opened audit-2",
                                         "session.expired audit-2",   "session.removed audit-2",
                                         "session.refused audit-3",   "session.refused audit-4"};
  ASSERT_TRUE(Eventually([&] { return AuditLines().size() >= want.size(); }, seconds(30)));
  const auto lines = AuditLines();
  ASSERT_THAT(Steps(lines), ElementsAreArray(want)) << ReadFile(kAuditLog);

  // The same objects on the event topic, once each and in order.
  std::vector<std::string> published;
  ASSERT_TRUE(Eventually(
      [&] {
        published.clear();
        for (const auto& m : listener.Messages()) {
          auto msg = nlohmann::json::parse(m.payload, nullptr, false);
          if (TextOf(msg, "type") == "evt.session.audit_report") published.push_back(m.payload);
        }
        return published.size() >= lines.size();
      },
      seconds(30)));
  ASSERT_EQ(published.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    auto msg = nlohmann::json::parse(published[i]);
    EXPECT_EQ(TextOf(msg, "serv"), "vizuzado");
    EXPECT_EQ(TextOf(msg, "val_t"), "object");
    EXPECT_THAT(published[i], HasSubstr("\"val\":" + lines[i] + ",")) << published[i];
  }

  // What the entries say: the key by its fingerprint, the jump host and port, the pid of the
  // tunnel, the reasons.
  std::vector<nlohmann::json> entries;
  for (const auto& line : lines) entries.push_back(nlohmann::json::parse(line));
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(TextOf(entries[i], "source"), "mqtt");
    EXPECT_EQ(TextOf(entries[i], "host"), "127.0.0.1");
    EXPECT_EQ(entries[i]["port"], i < 4 ? port : brief_port);
    EXPECT_EQ(TextOf(entries[i], "key_fingerprint"), fingerprint);
    EXPECT_THAT(TextOf(entries[i], "time"), ::testing::MatchesRegex("20[0-9-]+T[0-9:.]+.*"));
  }
  const int tunnel = entries[1]["pid"];
  EXPECT_GT(tunnel, 0);
  EXPECT_EQ(entries[2]["pid"], tunnel);
  EXPECT_FALSE(Alive(tunnel));
  EXPECT_FALSE(entries[0].contains("pid"));
  EXPECT_EQ(TextOf(entries[8], "error"), "invalid public SSH key");
  EXPECT_EQ(TextOf(entries[9], "error"), "session not open");

  // The owner's alone, in a directory of the owner's alone; no secret in it; nothing logged.
  EXPECT_EQ(fs::status(kAuditLog).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(kAuditLog.parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
  const std::string audit = ReadFile(kAuditLog);
  const std::string key_blob = support->public_key.substr(support->public_key.find(' ') + 1, 40);
  for (const std::string& secret : {std::string(kCanary), std::string(kToken), key_blob,
                                    ReadFile(support->private_key).substr(40, 40)}) {
    EXPECT_THAT(audit, Not(HasSubstr(secret)));
    for (const auto& p : published) EXPECT_THAT(p, Not(HasSubstr(secret)));
  }
  EXPECT_EQ(service_->Output().substr(quiet_from), "");
}

// The lines of every file of the trail, the rotated ones first, oldest first; and their size.
std::vector<std::string> TrailLines(uintmax_t* bytes = nullptr) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kAuditLog.parent_path())) {
    // The directory also holds the login recordings' own.
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::ranges::sort(files, [](const fs::path& a, const fs::path& b) {
    return (a == kAuditLog) == (b == kAuditLog) ? a < b : b == kAuditLog;
  });
  std::vector<std::string> lines;
  if (bytes) *bytes = 0;
  for (const auto& file : files) {
    if (bytes) *bytes += fs::file_size(file);
    std::istringstream in(ReadFile(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// What wiped the trail: with a session open, seven stops with megabyte ids and 20,000 small
// refused stops, each sent as soon as the broker has taken the one before. The refusals are
// all accounted for, one by one or in burst entries, the session's entries stay in the trail's
// 6 MiB, and the service and the session's login go on working.
TEST_F(Audit, AFloodOfRefusalsLeavesTheOpenSessionsEntriesAndItsLogin) {
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));
  ASSERT_NO_FATAL_FAILURE(StartService());
  const int pid = service_->pid();
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Connect());
  auto support = MakeKeyPair(keys_.path(), "support");
  ASSERT_TRUE(support) << support.error().message();
  const int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(
      peer.Open("open-1", port, support->public_key, jump_->HostPublicKey(), hub_key_line_));
  const fs::path known_hosts = SupportKnownHosts({port});
  ASSERT_NO_FATAL_FAILURE(ExpectLoginWorks(support->private_key, port, known_hosts));

  constexpr char kFloodReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:e2e-flood/ad:1";
  TestMqttClient flood("e2e-flood");
  ASSERT_TRUE(flood.Connect(1883));
  const std::string huge(1200 * 1000, 'x');
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(flood.Publish(
        kCommandTopic,
        Peer::Request("cmd.session.stop", fmt::format("huge-{}", i),
                      {{"session_id", huge + std::to_string(i)}}, "object", kFloodReplyTopic)));
  }
  constexpr int kSmall = 20000;
  for (int i = 0; i < kSmall; ++i) {
    ASSERT_TRUE(flood.Publish(
        kCommandTopic,
        Peer::Request("cmd.session.stop", fmt::format("small-{}", i),
                      {{"session_id", fmt::format("never-{}", i)}}, "object", kFloodReplyTopic)));
  }
  // Still served once the flood has been worked through, which takes a loaded machine a while.
  // The broker drops what does not fit in its queue for the service, so a command that got no
  // answer is sent again.
  auto answered = [&] {
    for (int attempt = 0; attempt < 30; ++attempt) {
      const std::string uid = fmt::format("after-flood-{}", attempt);
      if (!peer.client().Publish(kCommandTopic, Peer::Request("cmd.log.get_level", uid, nullptr,
                                                              "null", peer.reply_topic()))) {
        continue;
      }
      const std::string corid = "\"corid\":\"" + uid + "\"";
      if (Eventually(
              [&] {
                return std::ranges::any_of(peer.client().Messages(), [&](const auto& m) {
                  return m.payload.find(corid) != std::string::npos;
                });
              },
              seconds(10))) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(answered()) << Tail(service_->Output());

  // Every stop that reached the manager (the broker may drop some on the way) is in the trail:
  // an entry of its own or counted in a burst's entry, written a second after the last one.
  size_t refused = 0, bursts = 0;
  int64_t counted = 0;
  auto accounted = [&] {
    refused = bursts = 0;
    counted = 0;
    for (const auto& line : TrailLines()) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (TextOf(entry, "event") == "session.refused") {
        ++refused;
      } else if (TextOf(entry, "event") == "session.refused_burst") {
        ++bursts;
        counted += entry.value("count", int64_t{0});
      }
    }
    const size_t seen = Occurrences(service_->Output(), " not started");
    return seen > 0 && static_cast<size_t>(counted) + refused == seen;
  };
  ASSERT_TRUE(Eventually(accounted, seconds(120)))
      << refused << " refused entries, " << bursts << " bursts counting " << counted << ", "
      << Occurrences(service_->Output(), " not started") << " refusals logged";
  EXPECT_GT(bursts, 0u);
  // At most ten entries before each burst, and ten after the last.
  EXPECT_LE(refused, 10 * (bursts + 1));

  uintmax_t bytes = 0;
  const auto lines = TrailLines(&bytes);
  EXPECT_LE(bytes, 6u << 20);
  for (const auto& line : lines) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (TextOf(entry, "event") != "session.refused_burst") continue;
    EXPECT_EQ(entry["reasons"], nlohmann::json::array({"session not open"})) << line;
    EXPECT_FALSE(TextOf(entry, "first").empty() || TextOf(entry, "last").empty()) << line;
  }
  const auto steps = Steps(lines);
  for (const char* step : {"session.initiated open-1", "session.opened open-1"}) {
    EXPECT_NE(std::ranges::find(steps, step), steps.end()) << step;
  }
  // The megabyte ids went no further than the commands' validation.
  for (const auto& line : lines) {
    EXPECT_LT(line.size(), 16384u);
    EXPECT_THAT(line, Not(HasSubstr("xxxxxxxxxxxxxxxx")));
  }

  EXPECT_EQ(service_->pid(), pid);
  EXPECT_TRUE(service_->Running());
  ASSERT_NO_FATAL_FAILURE(ExpectLoginWorks(support->private_key, port, known_hosts));
}

// "event session_id" of each audit report among `messages`, in arrival order.
std::vector<std::string> ReportedSteps(const std::vector<ReceivedMessage>& messages) {
  std::vector<std::string> lines;
  for (const auto& m : messages) {
    auto msg = nlohmann::json::parse(m.payload, nullptr, false);
    if (TextOf(msg, "type") == "evt.session.audit_report") lines.push_back(msg["val"].dump());
  }
  return Steps(lines);
}

TEST_F(Audit, ReportsMadeWhileTheBrokerIsDownArePublishedInOrderOnceItIsBack) {
  ASSERT_NO_FATAL_FAILURE(StartCloud({}));
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto support = MakeKeyPair(keys_.path(), "support");
  ASSERT_TRUE(support) << support.error().message();
  {
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(peer.Connect());
    ASSERT_NO_FATAL_FAILURE(peer.Open("outage-1", FreePort(), support->public_key,
                                      jump_->HostPublicKey(), hub_key_line_, 2));
  }
  // The broker goes; the session's end is recorded meanwhile.
  broker_.reset();
  ASSERT_TRUE(Eventually([] { return Logged("session.removed outage-1"); }, seconds(30)))
      << ReadFile(kAuditLog);
  ASSERT_TRUE(Eventually([&] { return Occurrences(service_->Output(), kConnectionLost) > 0; },
                         seconds(30)));

  auto broker = Broker::Start(1883);
  ASSERT_TRUE(broker) << broker.error().message();
  broker_ = std::move(*broker);
  TestMqttClient listener("e2e-audit-listener");
  ASSERT_TRUE(listener.Connect(broker_->port()));
  ASSERT_TRUE(listener.Subscribe(kEventTopic));
  const std::vector<std::string> want = {"session.expired outage-1", "session.removed outage-1"};
  ASSERT_TRUE(Eventually([&] { return ReportedSteps(listener.Messages()).size() >= want.size(); },
                         seconds(60)))
      << Tail(service_->Output());
  // A second copy would arrive right behind the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_THAT(ReportedSteps(listener.Messages()), ElementsAreArray(want));
}

}  // namespace
}  // namespace vizuzado::testing
