#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/log/log.h"
#include "support/common/scoped_tz.h"
#include "support/common/stderr_capture.h"
#include "support/common/temp_dir.h"
#include "support/env/manual_env.h"

namespace vizuzado::log {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// 2024-05-01T13:04:05.123Z, then one second later on every reading of the clock.
RotationSettings SmallFiles(int64_t max_bytes) {
  using namespace std::chrono;
  RotationSettings s;
  s.max_bytes = max_bytes;
  auto env = std::make_shared<testing::ManualEnv>();
  env->SetSystemNow(sys_days{year{2024} / May / 1} + hours{13} + minutes{4} + seconds{5} +
                    milliseconds{123});
  env->TickSystemNowBy(seconds{1});
  s.env = std::move(env);
  return s;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::string Line(int i) { return fmt::format("line-{:04d}\n", i); }  // 10 bytes

int Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return static_cast<int>(st.st_mode & 0777);
}

TEST(RotatingFileTest, RotatesPastTheLimitAndKeepsTwoBackups) {
  testing::TempDir dir;
  // An old backup of an earlier run counts; look-alikes of other files do not.
  WriteFile(dir.path() / "app-2023-01-01T00-00-00.000.log", "old\n");
  for (const char* other : {"app-notes.log", "app-2023-01-01T00-00-00.000.txt",
                            "other-2023-01-01T00-00-00.000.log", "app.log.1"}) {
    WriteFile(dir.path() / other, "keep\n");
  }
  {
    auto sink = NewRotatingFileSink(dir.Path("app.log"), SmallFiles(30));
    for (int i = 1; i <= 10; ++i) sink->WriteLine(Line(i));
  }
  EXPECT_EQ(Names(dir.path()),
            (std::set<std::string>{"app.log", "app-2024-05-01T13-04-06.123.log",
                                   "app-2024-05-01T13-04-07.123.log", "app-notes.log",
                                   "app-2023-01-01T00-00-00.000.txt",
                                   "other-2023-01-01T00-00-00.000.log", "app.log.1"}));
  EXPECT_EQ(ReadFile(dir.path() / "app-2024-05-01T13-04-06.123.log"), Line(4) + Line(5) + Line(6));
  EXPECT_EQ(ReadFile(dir.path() / "app-2024-05-01T13-04-07.123.log"), Line(7) + Line(8) + Line(9));
  EXPECT_EQ(ReadFile(dir.path() / "app.log"), Line(10));
  EXPECT_EQ(Mode(dir.path() / "app.log"), 0600);
  EXPECT_EQ(Mode(dir.path() / "app-2024-05-01T13-04-07.123.log"), 0600);
}

TEST(RotatingFileTest, BackupNamesCarryUtcWhateverTheLocalZone) {
  testing::TempDir dir;
  {
    testing::ScopedTz zone("XYZ-5");  // five hours east of UTC, with no daylight time
    auto sink = NewRotatingFileSink(dir.Path("app.log"), SmallFiles(10));
    sink->WriteLine(Line(1));
    sink->WriteLine(Line(2));
  }
  EXPECT_EQ(Names(dir.path()),
            (std::set<std::string>{"app.log", "app-2024-05-01T13-04-05.123.log"}));
}

TEST(RotatingFileTest, AppendsToAnExistingFileAndCountsWhatItHolds) {
  testing::TempDir dir;
  WriteFile(dir.path() / "app.log", std::string(25, 'x') + "\n");
  {
    auto sink = NewRotatingFileSink(dir.Path("app.log"), SmallFiles(30));
    sink->WriteLine("abc\n");  // 26 + 4 = 30: still fits
    sink->WriteLine(Line(1));
  }
  EXPECT_EQ(ReadFile(dir.path() / "app-2024-05-01T13-04-05.123.log"),
            std::string(25, 'x') + "\nabc\n");
  EXPECT_EQ(ReadFile(dir.path() / "app.log"), Line(1));
}

TEST(RotatingFileTest, ALineLongerThanTheLimitIsWrittenWhole) {
  testing::TempDir dir;
  const std::string big(50, 'b');
  {
    auto sink = NewRotatingFileSink(dir.Path("app.log"), SmallFiles(30));
    sink->WriteLine(big + "\n");
    sink->WriteLine(Line(1));
  }
  EXPECT_EQ(ReadFile(dir.path() / "app-2024-05-01T13-04-05.123.log"), big + "\n");
  EXPECT_EQ(ReadFile(dir.path() / "app.log"), Line(1));
}

TEST(RotatingFileTest, NamesWithoutExtensionAndMissingDirectories) {
  testing::TempDir dir;
  const fs::path logs = dir.path() / "var" / "logs";  // neither exists yet
  {
    auto sink = NewRotatingFileSink((logs / "service").string(), SmallFiles(10));
    sink->WriteLine(Line(1));
    sink->WriteLine(Line(2));
  }
  EXPECT_EQ(Names(logs), (std::set<std::string>{"service", "service-2024-05-01T13-04-05.123"}));
  EXPECT_EQ(Mode(logs), 0700);
  EXPECT_EQ(Mode(logs.parent_path()), 0700);
}

TEST(RotatingFileTest, FallsBackToStandardErrorWithOneNoteUntilTheFileCanBeOpened) {
  testing::TempDir dir;
  WriteFile(dir.path() / "blocked", "a file where a directory should be\n");
  const std::string path = dir.Path("blocked/app.log");
  testing::StderrCapture err;
  auto sink = NewRotatingFileSink(path, SmallFiles(1000));
  sink->WriteLine(Line(1));
  sink->WriteLine(Line(2));
  EXPECT_EQ(err.Text(), "log: cannot open log file \"" + path +
                            "\": Not a directory; logging to standard error\n" + Line(1) + Line(2));

  fs::remove(dir.path() / "blocked");
  fs::create_directory(dir.path() / "blocked");
  sink->WriteLine(Line(3));
  EXPECT_EQ(ReadFile(path), Line(3));
  EXPECT_EQ(err.Text().find(Line(3)), std::string::npos);
}

}  // namespace
}  // namespace vizuzado::log
