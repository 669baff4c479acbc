#include "internal/audit/audit.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "support/common/scoped_tz.h"
#include "support/common/sync.h"
#include "support/common/temp_dir.h"
#include "support/env/manual_env.h"

namespace vizuzado::audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session::Event;
using session::EventKind;
using ::testing::ElementsAre;
using vizuzado::testing::ManualEnv;
using vizuzado::testing::ReadFile;
using vizuzado::testing::ScopedTz;
using vizuzado::testing::TempDir;

// 2026-12-16T10:20:30.5Z
constexpr std::chrono::system_clock::time_point kAt{std::chrono::milliseconds(1797416430500)};

std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Event Opened(std::string id) {
  return {EventKind::kOpened,
          std::move(id),
          "mqtt",
          "jump.example",
          5000,
          "SHA256:e66cwSPNdiCaSO1EulAjGwu8UVWc+6doMe4XGPBYZ44",
          4242,
          ""};
}

TEST(EntryJsonTest, KeysInOrderAndOnlyWhatIsKnown) {
  ScopedTz utc("UTC");
  struct Case {
    Event event;
    const char* want;
  } cases[] = {
      {Opened("s1"),
       R"({"time":"2026-12-16T10:20:30.5Z","event":"session.opened","session_id":"s1",)"
       R"("source":"mqtt","host":"jump.example","port":5000,)"
       R"("key_fingerprint":"SHA256:e66cwSPNdiCaSO1EulAjGwu8UVWc+6doMe4XGPBYZ44","pid":4242})"},
      {{EventKind::kRefused, "x<&>", "mqtt", "", 0, "", std::nullopt, "session not \"open\""},
       R"({"time":"2026-12-16T10:20:30.5Z","event":"session.refused","session_id":"x\u003c\u0026\u003e",)"
       R"("source":"mqtt","error":"session not \"open\""})"},
      {{EventKind::kTunnelRelaunched, "c1", "cloud", "10.0.0.1", 2201, "", 77, ""},
       R"({"time":"2026-12-16T10:20:30.5Z","event":"session.tunnel_relaunched","session_id":"c1",)"
       R"("source":"cloud","host":"10.0.0.1","port":2201,"pid":77})"},
      {{EventKind::kExpired, "", "", "", 0, "", std::nullopt, ""},
       R"({"time":"2026-12-16T10:20:30.5Z","event":"session.expired","session_id":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EntryJson(c.event, kAt), c.want);
  }
}

// Reports the trail hands to its publisher, in order.
class Published {
 public:
  Publisher Sink() {
    return [this](messaging::VexaMessage& report) {
      std::lock_guard lock(mu_);
      reports_.push_back(report);
      count_.Increment();
      return Status{};
    };
  }
  std::vector<messaging::VexaMessage> Await(int n) {
    EXPECT_TRUE(count_.AwaitAtLeast(n));
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<messaging::VexaMessage> reports_;
  vizuzado::testing::Counter count_;
};

class TrailTest : public ::testing::Test {
 protected:
  Settings At(const fs::path& path) {
    Settings s;
    s.path = path.string();
    s.env = env_;
    return s;
  }

  ScopedTz utc_{"UTC"};
  TempDir dir_;
  std::shared_ptr<ManualEnv> env_ = std::make_shared<ManualEnv>(kAt.time_since_epoch());
};

TEST_F(TrailTest, WritesEveryEventAndPublishesTheSameObject) {
  const fs::path path = dir_.path() / "log" / "vizuzado" / "audit.log";
  Published published;
  {
    auto trail = NewTrail(At(path), published.Sink());
    trail->Record(Opened("s1"));
    env_->Advance(1s);
    trail->Record({EventKind::kStopped, "s1", "mqtt", "jump.example", 5000, "", 4242, ""});
    auto reports = published.Await(2);
    ASSERT_EQ(reports.size(), 2u);
    const auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], EntryJson(Opened("s1"), kAt));
    EXPECT_THAT(lines[1], ::testing::StartsWith(
                              R"({"time":"2026-12-16T10:20:31.5Z","event":"session.stopped",)"));
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(reports[i].type, "evt.session.audit_report");
      EXPECT_EQ(reports[i].service, "vizuzado");
      EXPECT_EQ(reports[i].value_type, "object");
      EXPECT_EQ(std::get<messaging::ObjectJson>(reports[i].value).json, lines[i]);
    }
  }
  // Owner only: the file 0600, the directories the trail made 0700.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TrailTest, RecordsWhateverTheLogLevel) {
  const auto level = log::GetLevel();
  log::SetLevel(log::Level::kPanic);
  const fs::path path = dir_.path() / "audit.log";
  NewTrail(At(path), nullptr)->Record(Opened("s1"));
  log::SetLevel(level);
  EXPECT_THAT(Lines(path), ElementsAre(EntryJson(Opened("s1"), kAt)));
}

// Write system calls made by the calling thread so far.
long ThreadWrites() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

TEST_F(TrailTest, OneWritePerLine) {
  if (ThreadWrites() < 0) GTEST_SKIP() << "no /proc/thread-self/io here";
  const fs::path path = dir_.path() / "audit.log";
  auto trail = NewTrail(At(path), nullptr);
  trail->Record(Opened("warm-up"));  // the file is opened on the first line
  const long before = ThreadWrites();
  for (int i = 0; i < 20; ++i) trail->Record(Opened("s" + std::to_string(i)));
  EXPECT_EQ(ThreadWrites() - before, 20);
  EXPECT_EQ(Lines(path).size(), 21u);
}

TEST_F(TrailTest, RotatesWithTheServiceLogsRotationAndKeepsItsBackups) {
  const fs::path path = dir_.path() / "audit.log";
  Settings settings = At(path);
  const size_t line = EntryJson(Opened("s00"), kAt).size() + 1;
  settings.max_bytes = static_cast<int64_t>(3 * line);  // three lines a file
  settings.max_backups = 2;
  auto trail = NewTrail(settings, nullptr);
  for (int i = 0; i < 12; ++i) {
    trail->Record(Opened(fmt::format("s{:02d}", i)));
    env_->Advance(1s);  // each backup's name carries the time of its rotation
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  // Rotations at the 4th, 7th and 10th lines (at 10:20:33.5, :36.5, :39.5); the oldest is gone.
  EXPECT_THAT(names, ElementsAre("audit-000002-2026-12-16T10-20-36.500.log",
                                 "audit-000003-2026-12-16T10-20-39.500.log", "audit.log"));
  // Whole lines only, each file the three lines it took before its rotation.
  auto ids = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& l : Lines(dir_.path() / name)) {
      EXPECT_EQ(l.size() + 1, line);
      out.push_back(l.substr(l.find("\"session_id\":\"") + 14, 3));
    }
    return out;
  };
  EXPECT_THAT(ids("audit-000002-2026-12-16T10-20-36.500.log"), ElementsAre("s03", "s04", "s05"));
  EXPECT_THAT(ids("audit-000003-2026-12-16T10-20-39.500.log"), ElementsAre("s06", "s07", "s08"));
  EXPECT_THAT(ids("audit.log"), ElementsAre("s09", "s10", "s11"));
}

}  // namespace
}  // namespace vizuzado::audit
