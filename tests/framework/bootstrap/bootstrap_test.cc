/*
 * Checks the start-up helpers that act on process-wide state: the configuration directory read
 * from the command line, the working directory, and the logger set up from a file path, a level
 * text and a format text. The logger cases share a fixture that puts the global logger back, since
 * each of them replaces it. Log output is then judged from outside, through captured standard
 * error or through the files left in a temporary directory. The rotation case also hands in a
 * manual clock, so that the name of the backup can be predicted.
 */
#include "framework/bootstrap/bootstrap.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "support/common/stderr_capture.h"
#include "support/common/temp_dir.h"
#include "support/env/manual_env.h"

namespace vizuzado::bootstrap {
namespace {

namespace fs = std::filesystem;

// The first read settles the answer for the whole process, so this case needs to be the first
// reader. The second command line holds an option that is not defined: parsing it again could not
// give "/etc/vz".
TEST(BootstrapTest, GetConfigurationDirectoryParsesOnlyOnce) {
  const char* first[] = {"vz", "-c", "/etc/vz", "ignored"};
  SetArguments(4, first);
  EXPECT_EQ(GetConfigurationDirectory(), "/etc/vz");
  const char* second[] = {"vz", "-x"};
  SetArguments(2, second);
  EXPECT_EQ(GetConfigurationDirectory(), "/etc/vz");
}

TEST(BootstrapTest, GetWorkingDirectory) {
  EXPECT_EQ(GetWorkingDirectory(), fs::current_path().string());

  // Taken while the current directory still exists, because it cannot be asked for once that
  // directory is removed below.
  const fs::path saved = fs::current_path();
  {
    testing::TempDir dir;
    const fs::path gone = dir.path() / "gone";
    fs::create_directory(gone);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    // On Linux a process may stay in a directory that has been removed, but asking for its path
    // then fails. This is what brings out the "./" fallback.
    fs::remove(gone);
    EXPECT_EQ(GetWorkingDirectory(), "./");
    // Must come before `dir` goes out of scope and before other tests run, since the current
    // directory belongs to the whole process.
    ASSERT_EQ(chdir(saved.c_str()), 0);
  }
}

class InitializeLoggerTest : public ::testing::Test {
 protected:
  // Without this, later tests would go on logging with the last case's level and format, or into a
  // file in a temporary directory that is gone.
  void TearDown() override {
    log::SetOutput(log::Format::kText, log::NewStderrSink());
    log::SetLevel(log::Level::kInfo);
  }
};

TEST_F(InitializeLoggerTest, LevelTexts) {
  // Case does not matter, and "warn" and "WARNING" mean the same level. A text that names no
  // level, such as "verbose" or the empty one, gives debug rather than an error.
  const struct {
    std::string text;
    log::Level want;
  } cases[] = {
      {"WARNING", log::Level::kWarning}, {"warn", log::Level::kWarning},
      {"Error", log::Level::kError},     {"trace", log::Level::kTrace},
      {"info", log::Level::kInfo},       {"verbose", log::Level::kDebug},
      {"", log::Level::kDebug},          {"panic", log::Level::kPanic},
  };
  for (const auto& c : cases) {
    InitializeLogger("", c.text, "");
    EXPECT_EQ(log::GetLevel(), c.want) << c.text;
  }
}

// The first byte tells the formats apart: a JSON entry opens with a brace, a text entry with the
// escape byte of a colour sequence. The name is neither trimmed nor folded, so "JSON" and "json "
// both give text.
TEST_F(InitializeLoggerTest, OnlyExactlyJsonSelectsJson) {
  const struct {
    std::string format;
    char first;
  } cases[] = {{"json", '{'},    {"JSON", '\x1b'}, {"Json", '\x1b'},
               {"text", '\x1b'}, {"", '\x1b'},     {"json ", '\x1b'}};
  for (const auto& c : cases) {
    // A new capture for each case, so that `text[0]` is the first byte of this case's own entry.
    testing::StderrCapture err;
    InitializeLogger("", "info", c.format);
    log::Info("hello");
    const std::string text = err.Text();
    ASSERT_FALSE(text.empty()) << c.format;
    EXPECT_EQ(text[0], c.first) << c.format << ": " << text;
  }
}

TEST_F(InitializeLoggerTest, WithAFileNothingReachesStandardError) {
  testing::TempDir dir;
  const std::string path = dir.Path("logs/app.log");
  testing::StderrCapture err;
  InitializeLogger(path, "debug", "json");
  log::Debug("to the file", {{"n", 1}});
  log::Error("also to the file");
  EXPECT_EQ(err.Text(), "");
  const std::string text = testing::ReadFile(path);
  // The entry's own field follows "msg" directly, and the number is written without quotes. The
  // closing comma leaves open which members come after it.
  EXPECT_NE(text.find(R"("level":"debug","msg":"to the file","n":1,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("level":"error","msg":"also to the file",)"), std::string::npos) << text;
}

// The lines of `text`, each with its line feed.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    // A last line without a line feed makes `find` return npos, the largest value, so the minimum
    // falls back to the last byte. For "a\nb" the first round ends at 1 and gives "a\n"; the
    // second ends at 2 and gives "b". Empty text never gets here, so `size() - 1` cannot wrap.
    const size_t end = std::min(text.find('\n', at), text.size() - 1);
    lines.emplace_back(text.substr(at, end + 1 - at));
    at = end + 1;
  }
  return lines;
}

TEST_F(InitializeLoggerTest, TheFileRotatesAtFiveMebibytesAndKeepsTwoBackups) {
  constexpr size_t kLimit = 5 * 1024 * 1024;
  testing::TempDir dir;
  const fs::path path = dir.path() / "app.log";
  // Three backups named by an earlier version; with the new one, the two oldest must go.
  for (const char* old : {"app-2020-01-01T00-00-00.000.log", "app-2020-01-01T00-00-01.000.log",
                          "app-2020-01-01T00-00-02.000.log"}) {
    testing::WriteFile(dir.path() / old, "old\n");
  }
  // A file 1,000 bytes short of the limit: 100 entries pass it once, and only once.
  const std::string filler = std::string(kLimit - 1000 - 1, 'x') + "\n";
  // One single line of 5,241,880 bytes: the "- 1" makes room for its line feed. The logger must
  // append to this file and count what it already holds, or the entries would not reach the limit.
  testing::WriteFile(path, filler);
  // The backup is named from the env handed down.
  auto manual = std::make_shared<testing::ManualEnv>();
  // 5,123 ms are 5 s and 123 ms, so the time of day is 13:04:05.123, as in the expected backup
  // name.
  manual->SetSystemNow(std::chrono::sys_days{std::chrono::year{2024} / std::chrono::May / 1} +
                       std::chrono::hours{13} + std::chrono::minutes{4} +
                       std::chrono::milliseconds{5123});
  InitializeLogger(path.string(), "info", "json", manual);
  for (int i = 0; i < 100; ++i) log::Info(fmt::format("entry {:03d}", i));

  std::vector<std::string> backups;
  // Read straight after the last entry, so the removal of old backups must be finished by then and
  // not left to run later.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name != "app.log") backups.push_back(name);
  }
  // Directory order is unspecified. Sorted by name, the new backup comes first although it is the
  // newest, because "app-0" sorts before "app-2".
  std::ranges::sort(backups);
  ASSERT_EQ(backups.size(), 2u) << fmt::format("{}", fmt::join(backups, " "));
  EXPECT_EQ(backups[0], "app-000001-2024-05-01T13-04-05.123.log");
  EXPECT_EQ(backups[1], "app-2020-01-01T00-00-02.000.log");

  // The backup holds what fitted in 5,242,880 bytes; the line that would not is the new file's
  // first. Nothing is lost on the way.
  const std::string backup = testing::ReadFile(dir.path() / backups[0]);
  const std::string current = testing::ReadFile(path);
  ASSERT_TRUE(backup.starts_with(filler));
  EXPECT_LE(backup.size(), kLimit);
  const std::vector<std::string> before = Lines(std::string_view(backup).substr(filler.size()));
  const std::vector<std::string> after = Lines(current);
  ASSERT_FALSE(after.empty());
  // Shows that the rotation did not come early: the first line of the new file would have pushed
  // the backup over the limit.
  EXPECT_GT(backup.size() + after.front().size(), kLimit);
  ASSERT_EQ(before.size() + after.size(), 100u);
  for (size_t i = 0; i < 100; ++i) {
    // The two files read as one sequence: with 10 lines in the backup, entry 10 would be
    // `after[0]`.
    const std::string& line = i < before.size() ? before[i] : after[i - before.size()];
    EXPECT_NE(line.find(fmt::format(R"("msg":"entry {:03d}")", i)), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vizuzado::bootstrap
