/*
 * Drives the process-wide logger through its free functions and checks which entries come out,
 * with which fields, and as what exact text. A test changes the shared level or output, logs, then
 * reads the result back from a Capture, from captured standard error or from a log file.
 * Timestamps are cut out of written lines first, so that whole lines can be compared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "support/common/stderr_capture.h"
#include "support/common/temp_dir.h"
#include "support/env/manual_env.h"

namespace vizuzado::log {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// The line with its timestamp taken out: "...[2024-05-01T13:04:05.1] m" -> "...[] m".
std::string WithoutTime(std::string line, std::string_view before, char after) {
  const size_t from = line.find(before);
  if (from == std::string::npos) return line;
  // The marker and the closing character both stay; only what lies between them goes. A line
  // without either one comes back unchanged.
  const size_t begin = from + before.size();
  const size_t end = line.find(after, begin);
  if (end != std::string::npos) line.erase(begin, end - begin);
  return line;
}

// The first match is the bracket right after the level name. Later colour resets follow a field's
// key and stand before "=", so they do not match.
std::string WithoutTime(const std::string& line) { return WithoutTime(line, "\x1b[0m[", ']'); }

// Each test leaves the process-wide logger as it found it.
class LoggerTest : public ::testing::Test {
 protected:
  // Also runs when an ASSERT has ended the test early, so a level or sink cannot leak into the
  // next test.
  void TearDown() override {
    SetOutput(Format::kText, NewStderrSink());
    SetLevel(Level::kInfo);
  }
};

TEST_F(LoggerTest, LevelFiltersEntries) {
  Capture cap;
  SetLevel(Level::kWarning);
  EXPECT_EQ(GetLevel(), Level::kWarning);
  EXPECT_TRUE(Enabled(Level::kError));
  EXPECT_FALSE(Enabled(Level::kInfo));
  Error("e");
  Warn("w");
  Info("i");
  Debug("d");
  // Lowering the level lets the trace entry in but does not bring back "i" and "d": the level
  // counts at the moment of the call.
  SetLevel(Level::kTrace);
  Trace("t");
  EXPECT_THAT(cap.Entries(), ElementsAre(Field(&Entry::message, "e"), Field(&Entry::message, "w"),
                                         Field(&Entry::message, "t")));
}

TEST_F(LoggerTest, CaptureFindsEntriesWithTheirFields) {
  Capture outer;
  {
    Capture inner;
    // The error type needs its namespace here, since a plain Error in this namespace is the
    // logging function.
    Info("started", {{"pid", 12}, {"error", vizuzado::Error("boom")}});
    Error("started");
    auto found = inner.Find(Level::kInfo, "started");
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->fields.size(), 2u);
    EXPECT_EQ(found->fields[0].key, "pid");
    EXPECT_EQ(found->fields[0].value, "12");
    EXPECT_EQ(found->fields[1].value, "boom");
    EXPECT_TRUE(inner.Contains(Level::kError, "started"));
    EXPECT_FALSE(inner.Contains(Level::kWarning, "started"));
    // The whole message has to match; a prefix is not enough.
    EXPECT_FALSE(inner.Contains(Level::kInfo, "start"));
    inner.Clear();
    EXPECT_THAT(inner.Entries(), IsEmpty());
  }
  Info("after");
  // The outer capture also got the two "started" entries, and clearing the inner one left them
  // there: 2 + 1 = 3.
  EXPECT_EQ(outer.Entries().size(), 3u);
}

TEST_F(LoggerTest, EntriesGoToTheSinkInTheChosenFormat) {
  testing::TempDir dir;
  SetOutput(Format::kJson, NewRotatingFileSink(dir.Path("app.log")));
  Info("hello", {{"n", 1}});
  EXPECT_EQ(WithoutTime(testing::ReadFile(dir.Path("app.log")), R"("time":")", '"'),
            R"({"level":"info","msg":"hello","n":1,"time":""})"
            "\n");
}

TEST_F(LoggerTest, DefaultOutputIsTextOnStandardError) {
  testing::StderrCapture err;
  SetOutput(Format::kText, NewStderrSink());
  Warn("careful");
  // The message is padded to 44 columns even with no fields after it: 7 letters and 37 spaces.
  EXPECT_EQ(WithoutTime(err.Text()), "\x1b[33mWARN\x1b[0m[] careful" + std::string(37, ' ') + "\n");
}

// Lines from many threads, while another thread keeps changing the level, come out whole
// and none is lost, across rotations too.
TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  testing::TempDir dir;
  // Every rotation's backup gets a name of its own: a millisecond apart.
  auto env = std::make_shared<testing::ManualEnv>();
  env->SetSystemNow(std::chrono::system_clock::time_point(std::chrono::milliseconds(1)));
  env->TickSystemNowBy(std::chrono::milliseconds(1));
  RotationSettings settings;
  settings.max_bytes = 16 * 1024;
  // Far more than the run can fill, as a deleted backup would look like lost lines.
  settings.max_backups = 1000;
  settings.env = env;
  SetOutput(Format::kText, NewRotatingFileSink(dir.Path("app.log"), settings));
  SetLevel(Level::kInfo);

  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  std::atomic<bool> done{false};
  {
    std::jthread flipper([&] {
      while (!done) {
        SetLevel(Level::kTrace);
        SetLevel(Level::kInfo);
      }
    });
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          Info("worker line", {{"worker", t}, {"n", i}});
          Debug("maybe", {{"worker", t}});
        }
      });
    }
    // Joins the writers while the level still flips. The flag must be set after that and before
    // the block ends, or the flipper's destructor would wait for an endless loop.
    writers.clear();
    done = true;
  }

  std::set<std::string> info_lines, debug_lines;
  for (int t = 0; t < kThreads; ++t) {
    debug_lines.insert(
        fmt::format("\x1b[37mDEBU\x1b[0m[] maybe{:39} \x1b[37mworker\x1b[0m={}", "", t));
    for (int i = 0; i < kLines; ++i) {
      // The call passes worker first, but the text shows n first.
      info_lines.insert(fmt::format(
          "\x1b[36mINFO\x1b[0m[] worker line{:33} \x1b[36mn\x1b[0m={} \x1b[36mworker\x1b[0m={}", "",
          i, t));
    }
  }
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    std::istringstream in(testing::ReadFile(entry.path()));
    for (std::string line; std::getline(in, line);) {
      line = WithoutTime(line);
      // Each Info line can be erased once, so a repeated or torn one falls through to the debug
      // lines and fails there.
      if (!info_lines.erase(line)) {
        EXPECT_TRUE(debug_lines.contains(line)) << line;
      }
    }
  }
  EXPECT_THAT(info_lines, IsEmpty());  // every one seen exactly once
  EXPECT_GT(files, 1);
}

}  // namespace
}  // namespace vizuzado::log
