#include "framework/bootstrap/bootstrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/log/log.h"
#include "support/common/stderr_capture.h"
#include "support/common/temp_dir.h"

namespace vizuzado::bootstrap {
namespace {

namespace fs = std::filesystem;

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

  const fs::path saved = fs::current_path();
  {
    testing::TempDir dir;
    const fs::path gone = dir.path() / "gone";
    fs::create_directory(gone);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    fs::remove(gone);
    EXPECT_EQ(GetWorkingDirectory(), "./");
    ASSERT_EQ(chdir(saved.c_str()), 0);
  }
}

class InitializeLoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    log::SetOutput(log::Format::kText, log::NewStderrSink());
    log::SetLevel(log::Level::kInfo);
  }
};

TEST_F(InitializeLoggerTest, LevelTexts) {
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

TEST_F(InitializeLoggerTest, OnlyExactlyJsonSelectsJson) {
  const struct {
    std::string format;
    char first;
  } cases[] = {{"json", '{'},    {"JSON", '\x1b'}, {"Json", '\x1b'},
               {"text", '\x1b'}, {"", '\x1b'},     {"json ", '\x1b'}};
  for (const auto& c : cases) {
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
  EXPECT_NE(text.find(R"("level":"debug","msg":"to the file","n":1,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("level":"error","msg":"also to the file",)"), std::string::npos) << text;
}

}  // namespace
}  // namespace vizuzado::bootstrap
