#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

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
  // An old backup of an earlier version counts, as the oldest; look-alikes of other files do not.
  WriteFile(dir.path() / "app-2023-01-01T00-00-00.000.log", "old\n");
  const std::set<std::string> others = {"app-notes.log",
                                        "app-2023-01-01T00-00-00.000.txt",
                                        "other-2023-01-01T00-00-00.000.log",
                                        "app.log.1",
                                        "app-000001-2023-01-01T00-00-00.000.txt",
                                        "app-000000-2023-01-01T00-00-00.000.log",
                                        "app--2023-01-01T00-00-00.000.log",
                                        "app-00x001-2023-01-01T00-00-00.000.log",
                                        "app-000001-2023-01-01T00-00-00.log",
                                        "app-12345678901234567890-2023-01-01T00-00-00.000.log"};
  for (const std::string& other : others) WriteFile(dir.path() / other, "keep\n");
  {
    auto sink = NewRotatingFileSink(dir.Path("app.log"), SmallFiles(30));
    for (int i = 1; i <= 10; ++i) sink->WriteLine(Line(i));
  }
  std::set<std::string> expected = {"app.log", "app-000002-2024-05-01T13-04-06.123.log",
                                    "app-000003-2024-05-01T13-04-07.123.log"};
  expected.insert(others.begin(), others.end());
  EXPECT_EQ(Names(dir.path()), expected);
  EXPECT_EQ(ReadFile(dir.path() / "app-000002-2024-05-01T13-04-06.123.log"),
            Line(4) + Line(5) + Line(6));
  EXPECT_EQ(ReadFile(dir.path() / "app-000003-2024-05-01T13-04-07.123.log"),
            Line(7) + Line(8) + Line(9));
  EXPECT_EQ(ReadFile(dir.path() / "app.log"), Line(10));
  EXPECT_EQ(Mode(dir.path() / "app.log"), 0600);
  EXPECT_EQ(Mode(dir.path() / "app-000003-2024-05-01T13-04-07.123.log"), 0600);
  const std::vector<Backup> listed = ListBackups(dir.Path("app.log"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].path, dir.Path("app-000002-2024-05-01T13-04-06.123.log"));
  EXPECT_EQ(listed[0].sequence, 2u);
  EXPECT_EQ(listed[1].path, dir.Path("app-000003-2024-05-01T13-04-07.123.log"));
  EXPECT_EQ(listed[1].sequence, 3u);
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
            (std::set<std::string>{"app.log", "app-000001-2024-05-01T13-04-05.123.log"}));
}

TEST(RotatingFileTest, AppendsToAnExistingFileAndCountsWhatItHolds) {
  testing::TempDir dir;
  WriteFile(dir.path() / "app.log", std::string(25, 'x') + "\n");
  {
    auto sink = NewRotatingFileSink(dir.Path("app.log"), SmallFiles(30));
    sink->WriteLine("abc\n");  // 26 + 4 = 30: still fits
    sink->WriteLine(Line(1));
  }
  EXPECT_EQ(ReadFile(dir.path() / "app-000001-2024-05-01T13-04-05.123.log"),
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
  EXPECT_EQ(ReadFile(dir.path() / "app-000001-2024-05-01T13-04-05.123.log"), big + "\n");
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
  EXPECT_EQ(Names(logs),
            (std::set<std::string>{"service", "service-000001-2024-05-01T13-04-05.123"}));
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

// A hub without a real-time clock boots in the past and steps later, or stands still between two
// readings: the backups kept are always the ones rotated last, and no rotation overwrites another.
TEST(RotatingFileTest, BackupsAreKeptInRotationOrderWhateverTheClockSays) {
  using namespace std::chrono;
  const auto t0 =
      sys_days{year{2024} / May / 1} + hours{13} + minutes{4} + seconds{5} + milliseconds{123};
  struct Case {
    const char* name;
    std::vector<nanoseconds> at;  // the clock at lines 1 to 5, from t0
    std::set<std::string> names;  // the rotations at lines 4 and 5 name the two kept
  };
  const Case cases[] = {
      {"standing still",
       {0s, 0s, 0s, 0s, 0s},
       {"app-000003-2024-05-01T13-04-05.123.log", "app-000004-2024-05-01T13-04-05.123.log"}},
      {"stepping back a day",
       {0s, 1s, 2s, -24h, -24h + 1ms},
       {"app-000003-2024-04-30T13-04-05.123.log", "app-000004-2024-04-30T13-04-05.124.log"}},
      {"a year ahead, then right",
       {8760h, 8760h + 1s, 8760h + 2s, 0s, 1s},
       {"app-000003-2024-05-01T13-04-05.123.log", "app-000004-2024-05-01T13-04-06.123.log"}},
      {"before the epoch",
       {0s, 0s, 0s, -480000h, -480000h},
       {"app-000003-1969-07-29T13-04-05.123.log", "app-000004-1969-07-29T13-04-05.123.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto env = std::make_shared<testing::ManualEnv>();
    RotationSettings settings;
    settings.max_bytes = 10;  // one line a file: each line after the first rotates
    settings.max_backups = 2;
    settings.env = env;
    auto sink = NewRotatingFileSink(dir.Path("app.log"), settings);
    for (int i = 1; i <= 5; ++i) {
      env->SetSystemNow(t0 + c.at[i - 1]);
      sink->WriteLine(Line(i));
    }
    std::set<std::string> names = c.names;
    names.insert("app.log");
    EXPECT_EQ(Names(dir.path()), names);
    EXPECT_EQ(ReadFile(dir.path() / *c.names.begin()), Line(3));
    EXPECT_EQ(ReadFile(dir.path() / *c.names.rbegin()), Line(4));
    EXPECT_EQ(ReadFile(dir.path() / "app.log"), Line(5));
  }
}

// Numbers go on from the highest found, compared as numbers once they outgrow six digits; backups
// named from the clock by an earlier version, even from a clock far ahead, are older than any.
TEST(RotatingFileTest, NumbersGoOnFromTheBackupsFound) {
  testing::TempDir dir;
  for (const char* old :
       {"app-2099-01-01T00-00-00.000.log", "app-999998-2020-01-01T00-00-00.000.log",
        "app-999999-2020-01-01T00-00-01.000.log"}) {
    WriteFile(dir.path() / old, "old\n");
  }
  EXPECT_EQ(ListBackups(dir.Path("app.log")).front().path,
            dir.Path("app-2099-01-01T00-00-00.000.log"));
  {
    auto sink = NewRotatingFileSink(dir.Path("app.log"), SmallFiles(10));
    sink->WriteLine(Line(1));
    sink->WriteLine(Line(2));
  }
  EXPECT_EQ(Names(dir.path()),
            (std::set<std::string>{"app.log", "app-999999-2020-01-01T00-00-01.000.log",
                                   "app-1000000-2024-05-01T13-04-05.123.log"}));
  const std::vector<Backup> listed = ListBackups(dir.Path("app.log"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].sequence, 999999u);
  EXPECT_EQ(listed[1].sequence, 1000000u);
  EXPECT_EQ(ReadFile(listed[1].path), Line(1));
}

// A log file removed or moved away while the service runs is made again at its path, as at
// start: every later line is found where the operator looks, and nothing reaches standard error.
TEST(RotatingFileTest, AFileRemovedOrMovedAwayIsMadeAgain) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& logs)> act;
    std::string kept;  // what the file at the path holds before the later lines
  };
  const Case cases[] = {
      {"removed", [](const fs::path& logs) { fs::remove(logs / "app.log"); }, ""},
      {"moved away",
       [](const fs::path& logs) { fs::rename(logs / "app.log", logs / "elsewhere.log"); }, ""},
      {"its directory removed", [](const fs::path& logs) { fs::remove_all(logs); }, ""},
      {"replaced by another file",
       [](const fs::path& logs) {
         WriteFile(logs / "new", "other\n");
         fs::rename(logs / "new", logs / "app.log");
       },
       "other\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path logs = dir.path() / "logs";
    testing::StderrCapture err;
    auto sink = NewRotatingFileSink((logs / "app.log").string(), SmallFiles(1000));
    sink->WriteLine(Line(1));
    c.act(logs);
    sink->WriteLine(Line(2));
    sink->WriteLine(Line(3));
    EXPECT_EQ(ReadFile(logs / "app.log"), c.kept + Line(2) + Line(3));
    if (fs::exists(logs / "elsewhere.log")) {
      EXPECT_EQ(ReadFile(logs / "elsewhere.log"), Line(1));
    }
    if (c.kept.empty()) {  // made by the sink
      EXPECT_EQ(Mode(logs / "app.log"), 0600);
    }
    EXPECT_EQ(Mode(logs), 0700);
    EXPECT_EQ(err.Text(), "");
  }
}

// A file that ends inside a line (a write cut short by a crash) gets a line feed before the next
// line, so that the next line still stands alone.
TEST(RotatingFileTest, ALineCutShortIsEndedBeforeTheNextLine) {
  testing::TempDir dir;
  WriteFile(dir.path() / "app.log", Line(1) + "{\"half\":");
  {
    auto sink = NewRotatingFileSink(dir.Path("app.log"), SmallFiles(1000));
    sink->WriteLine(Line(2));
    sink->WriteLine(Line(3));
  }
  EXPECT_EQ(ReadFile(dir.path() / "app.log"), Line(1) + "{\"half\":\n" + Line(2) + Line(3));
}

// Runs `body` on a thread of its own mount namespace, in which a tmpfs of `size` covers `dir`;
// nothing of it is seen outside that thread, and it goes with it. Returns why not where that
// cannot be made (no privilege for namespaces, an emulator without them).
std::string OnSmallFileSystem(const fs::path& dir, const std::string& size,
                              const std::function<void()>& body) {
  std::string why_not;
  std::jthread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      why_not = fmt::format("cannot make a mount namespace: {}", std::strerror(errno));
      return;
    }
    // Private first, so that the mount below cannot reach the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                ("size=" + size + ",mode=0700").c_str()) != 0) {
      why_not = fmt::format("cannot mount a small tmpfs: {}", std::strerror(errno));
      return;
    }
    body();
    ::umount2(dir.c_str(), MNT_DETACH);
  }).join();
  return why_not;
}

// A full disk never leaves part of a line: the file is cut back to its last whole line, the line
// goes to standard error once, with one note, and lines reach the file again, whole, once there
// is room.
TEST(RotatingFileTest, AFullDiskLeavesOnlyWholeLines) {
  testing::TempDir dir;
  const fs::path small = dir.path() / "small";
  fs::create_directory(small);
  // 100 bytes a line: 4,096 bytes of room end inside a line.
  auto line = [](int i) {
    return fmt::format("{{\"n\":{:03d},\"pad\":\"{}\"}}\n", i, std::string(81, 'p'));
  };
  ASSERT_EQ(line(0).size(), 100u);
  std::string when_full, after;
  testing::StderrCapture err;
  const std::string why_not = OnSmallFileSystem(small, "8k", [&] {
    WriteFile(small / "other", std::string(4096, 'o'));  // half of the room
    auto sink = NewRotatingFileSink((small / "app.log").string(), SmallFiles(1 << 20));
    for (int i = 0; i < 50; ++i) sink->WriteLine(line(i));
    when_full = ReadFile(small / "app.log");
    fs::remove(small / "other");
    for (int i = 50; i < 55; ++i) sink->WriteLine(line(i));
    after = ReadFile(small / "app.log");
  });
  if (!why_not.empty()) GTEST_SKIP() << why_not;

  // The lines that fitted, whole and in order, and nothing after them.
  ASSERT_EQ(when_full.size() % 100, 0u) << when_full;
  const int fitted = static_cast<int>(when_full.size() / 100);
  ASSERT_GT(fitted, 0);
  ASSERT_LT(fitted, 50);
  std::string expected;
  for (int i = 0; i < fitted; ++i) expected += line(i);
  EXPECT_EQ(when_full, expected);
  for (int i = 50; i < 55; ++i) expected += line(i);
  EXPECT_EQ(after, expected);

  std::string on_stderr = "log: cannot write to log file \"" + (small / "app.log").string() +
                          "\": No space left on device; logging to standard error\n";
  for (int i = fitted; i < 50; ++i) on_stderr += line(i);
  EXPECT_EQ(err.Text(), on_stderr);
}

}  // namespace
}  // namespace vizuzado::log
