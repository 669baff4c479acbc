#include "shell/recorder.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/os/errno_error.h"
#include "support/common/temp_dir.h"
#include "support/env/manual_env.h"

namespace vizuzado::shell {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using testing::ManualEnv;
using testing::ReadFile;
using testing::TempDir;

class RecorderTest : public ::testing::Test {
 protected:
  void Open(const std::string& path, uint64_t limit = recording::kMaxRecordingSize) {
    writer_ = std::make_unique<recording::Writer>(
        os::UniqueFd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)), env_,
        limit);
  }
  // The events of the recording, its header left out.
  std::vector<std::string> Events() {
    std::vector<std::string> lines;
    const std::string text = ReadFile(path_);
    for (size_t start = text.find('\n') + 1, end; (end = text.find('\n', start)) != text.npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  TempDir dir_;
  std::string path_ = dir_.Path("login.cast");
  std::shared_ptr<ManualEnv> env_ = std::make_shared<ManualEnv>(std::chrono::hours(1));
  std::unique_ptr<recording::Writer> writer_;
};

// Output is kept until the relay has time for it, and then written in order with the times it
// was seen, not the time it was written.
TEST_F(RecorderTest, WritesWhatWasKeptInOrderWithTheTimesItWasSeen) {
  Open(path_);
  Recorder recorder(*writer_, *env_);
  recorder.Start({});
  recorder.Output("$ ls\r\n");
  env_->Advance(milliseconds(250));
  recorder.Resize(100, 30);
  env_->Advance(milliseconds(250));
  recorder.Output("a  b\r\n");
  EXPECT_TRUE(recorder.Pending());
  EXPECT_THAT(Events(), ::testing::IsEmpty());
  env_->Advance(std::chrono::seconds(5));
  recorder.DoPending();
  EXPECT_THAT(Events(), ElementsAre(R"([0.000000, "o", "$ ls\r\n"])"));
  EXPECT_FALSE(recorder.Flush());
  EXPECT_FALSE(recorder.Pending());
  EXPECT_THAT(Events(),
              ElementsAre(R"([0.000000, "o", "$ ls\r\n"])", R"([0.250000, "r", "100x30"])",
                          R"([0.500000, "o", "a  b\r\n"])"));
}

// Long output is written an event at a time, in the same events as the writer makes of it at
// once: a character across a boundary kept whole.
TEST_F(RecorderTest, LongOutputGoesInTheSameEventsAsWrittenAtOnce) {
  const std::string output = std::string(16383, 'a') + "\xE2\x82\xAC" + std::string(40000, 'b');
  Open(dir_.Path("at-once.cast"));
  ASSERT_TRUE(writer_->Start({}));
  ASSERT_TRUE(writer_->Output(output));
  ASSERT_TRUE(writer_->Finish());
  Open(path_);
  Recorder recorder(*writer_, *env_);
  recorder.Start({});
  recorder.Output(output);
  recorder.DoPending();
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_FALSE(recorder.Flush());
  ASSERT_TRUE(writer_->Finish());
  EXPECT_EQ(ReadFile(path_), ReadFile(dir_.Path("at-once.cast")));
}

TEST_F(RecorderTest, KeepsNoMoreThanItsLimit) {
  Open(path_);
  Recorder recorder(*writer_, *env_, 1000);
  recorder.Start({});
  recorder.Output(std::string(600, 'a'));
  EXPECT_THAT(Events(), ::testing::IsEmpty());
  recorder.Output(std::string(600, 'b'));
  EXPECT_THAT(Events(), ElementsAre(R"([0.000000, "o", ")" + std::string(600, 'a') + R"("])"));
  EXPECT_TRUE(recorder.Pending());
}

// Each piece kept counts its bookkeeping too: a flood of one-byte reads and window changes
// keeps no more than a few kilobytes' worth either.
TEST_F(RecorderTest, AFloodOfTinyPiecesIsBoundedToo) {
  Open(path_);
  Recorder recorder(*writer_, *env_, 4096);
  recorder.Start({});
  for (int i = 0; i < 1000; ++i) {
    recorder.Output("x");
    recorder.Resize(80 + i % 2, 24);
  }
  EXPECT_GE(Events().size(), 1900u);
  EXPECT_FALSE(recorder.Flush());
  EXPECT_EQ(Events().size(), 2000u);
}

// Past the recording's bound, or once its disk has failed, nothing is kept any more.
TEST_F(RecorderTest, KeepsNothingOnceTheRecordingIsCut) {
  Open(path_, 1000);
  Recorder recorder(*writer_, *env_);
  recorder.Start({});
  recorder.Output(std::string(2000, 'x'));
  recorder.DoPending();
  EXPECT_TRUE(writer_->truncated());
  recorder.Output("more");
  EXPECT_FALSE(recorder.Pending());
  EXPECT_FALSE(recorder.Flush());
}

TEST_F(RecorderTest, KeepsTheFirstErrorOfAFailingDisk) {
  Open("/dev/full");
  Recorder recorder(*writer_, *env_);
  recorder.Start({});
  recorder.Output("lost");
  EXPECT_FALSE(recorder.Pending());
  ASSERT_TRUE(recorder.Flush());
  EXPECT_TRUE(Is(*recorder.Flush(), os::Errno(ENOSPC))) << recorder.Flush()->message();
}

}  // namespace
}  // namespace vizuzado::shell
