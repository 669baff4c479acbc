/*
 * Exercises a terminal recorder at two levels: Writer, which turns output and resizes into a
 * header line followed by one JSON array per event, and Directory, which prepares the folder,
 * creates locked files in it and prunes old ones. The Writer tests call Start, then Output or
 * Resize, then Finish, and read the file back only after Finish. Time comes from a ManualEnv that
 * the fixture and the Writer share, so expected timestamps are exact and no test sleeps. The size
 * and SHA-256 in Finish's summary are compared with the bytes on disk.
 */
#include "recording/recording.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "base/os/errno_error.h"
#include "support/common/temp_dir.h"
#include "support/env/manual_env.h"

namespace vizuzado::recording {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::Field;
using testing::ManualEnv;
using ::testing::MatchesRegex;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Splits at line feeds and drops them. A last line without its line feed gets a visible suffix, so
// "a\nb" gives "a" and "b<no line feed>", and a comparison fails if the recorder leaves a line
// unterminated. Empty text gives an empty vector, which is why callers assert on that before
// erasing the header.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<no line feed>");
  return lines;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  // The width of two keeps a leading zero: byte 0x0a becomes "0a", so the digest has 64 digits
  // whatever its value.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

Header Titled(std::string title) {
  Header header;
  header.title = std::move(title);
  return header;
}

// The path is built from the temporary directory, so that member has to be declared first. The
// environment is shared with the Writer: advancing it here moves the timestamps of the events
// written next.
class WriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Writer> NewWriter(uint64_t limit = kMaxRecordingSize) {
    // O_TRUNC means a second call within one test would empty the first writer's file. The mode
    // given here is what the header test later finds on disk.
    os::UniqueFd fd(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.valid());
    return std::make_unique<Writer>(std::move(fd), env_, limit);
  }

  TempDir dir_;
  std::string path_ = dir_.Path("test.cast");
  std::shared_ptr<ManualEnv> env_ = std::make_shared<ManualEnv>(std::chrono::hours(1));
};

TEST_F(WriterTest, HeaderHasTheFieldsOfTheFormat) {
  // Pins the header down byte for byte, including the order of the keys. The quotes in the command
  // must come out as \" in the JSON; the raw string literals below hold those backslashes as they
  // stand in the file.
  const Header header{.width = 132,
                      .height = 43,
                      .timestamp = 1700000000,
                      .title = "vizuzado session s-1",
                      .command = "tar c /etc | gzip \"-9\"",
                      .term = "xterm-256color",
                      .shell = "/bin/bash"};
  auto writer = NewWriter();
  ASSERT_TRUE(writer->Start(header));
  ASSERT_TRUE(writer->Finish());
  EXPECT_EQ(ReadFile(path_),
            R"({"version":2,"width":132,"height":43,"timestamp":1700000000,)"
            R"("title":"vizuzado session s-1","command":"tar c /etc | gzip \"-9\"",)"
            R"("env":{"TERM":"xterm-256color","SHELL":"/bin/bash"}})"
            "\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WriterTest, HeaderOfAShellHasNoCommand) {
  // An empty command leaves its key out altogether, while an empty terminal name is still written
  // as "TERM":"". The width and height are not set here, so the expected 80 and 24 are Header's
  // defaults.
  Header shell = Titled("vizuzado login");
  shell.timestamp = 5;
  shell.shell = "/bin/sh";
  auto writer = NewWriter();
  ASSERT_TRUE(writer->Start(shell));
  ASSERT_TRUE(writer->Finish());
  EXPECT_EQ(ReadFile(path_),
            R"({"version":2,"width":80,"height":24,"timestamp":5,"title":"vizuzado login",)"
            R"("env":{"TERM":"","SHELL":"/bin/sh"}})"
            "\n");
}

// One step: some output, or a resize when `columns` is set, after `after` has passed.
struct Step {
  milliseconds after;
  std::string output;
  // Zero selects an output step. With any other value the step is a resize and its output text is
  // ignored.
  int columns = 0;
  int rows = 0;
};
struct EventCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string> events;  // the lines after the header
};

class EventTest : public WriterTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventTest, WritesTimedEvents) {
  auto writer = NewWriter();
  ASSERT_TRUE(writer->Start(Titled("t")));
  for (const Step& step : GetParam().steps) {
    // The clock moves before the write, so a step's delay shows in its own event: delays of 0 and
    // 1500 ms give 0.000000 and 1.500000.
    env_->Advance(step.after);
    if (step.columns != 0) {
      ASSERT_TRUE(writer->Resize(step.columns, step.rows));
    } else {
      ASSERT_TRUE(writer->Output(step.output));
    }
  }
  // Finish can still add an event, for bytes of a character that was never completed, so the file
  // is read only after it.
  auto summary = writer->Finish();
  ASSERT_TRUE(summary) << summary.error().message();
  const std::string content = ReadFile(path_);
  auto lines = Lines(content);
  ASSERT_FALSE(lines.empty());
  lines.erase(lines.begin());
  EXPECT_EQ(lines, GetParam().events);
  // Size and hash cover the whole file, header line included, so they are compared with the
  // content as read and not with the remaining lines.
  EXPECT_EQ(summary->size, content.size());
  EXPECT_EQ(summary->sha256, Sha256Hex(content));
  EXPECT_FALSE(summary->truncated);
}

// A character split between outputs is held back and written with the time of its last byte:
// "price " goes out at 0.001, the euro sign at 0.002. Bytes that can no longer become a character
// turn into U+FFFD at once: E0 80 gives two, because E0 needs A0 to BF next. Finish does the same
// to a tail that stays incomplete. The explicit length 17 keeps the NUL byte inside the string,
// which would otherwise end at it.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventTest,
    ::testing::Values(
        EventCase{"Text",
                  {{milliseconds(0), "$ ls\r\n"}, {milliseconds(1500), "a  b\r\n"}},
                  {R"([0.000000, "o", "$ ls\r\n"])", R"([1.500000, "o", "a  b\r\n"])"}},
        EventCase{"ControlsEscaped",
                  {{milliseconds(7), std::string("\x1b[31mred\x1b[0m\a\0end", 17)}},
                  {R"([0.007000, "o", "\u001b[31mred\u001b[0m\u0007\u0000end"])"}},
        EventCase{"SplitSequenceKeptWhole",
                  {{milliseconds(1), "price \xE2\x82"}, {milliseconds(1), "\xAC 5"}},
                  {R"([0.001000, "o", "price "])", "[0.002000, \"o\", \"\xE2\x82\xAC 5\"]"}},
        EventCase{
            "FourByteSequenceSplitThrice",
            {{milliseconds(0), "\xF0"}, {milliseconds(0), "\x9F"}, {milliseconds(0), "\x98\x80!"}},
            {"[0.000000, \"o\", \"\xF0\x9F\x98\x80!\"]"}},
        EventCase{"InvalidBytesReplaced",
                  {{milliseconds(0),
                    "a\xFF"
                    "b\xC3(c\xED\xA0\x80"}},
                  {R"([0.000000, "o", "a\ufffdb\ufffd(c\ufffd\ufffd\ufffd"])"}},
        EventCase{"UnfinishedSequenceAtTheEnd",
                  {{milliseconds(0), "ok\xE2\x82"}},
                  {R"([0.000000, "o", "ok"])", R"([0.000000, "o", "\ufffd\ufffd"])"}},
        EventCase{"ImpossibleStartNotHeldBack",
                  {{milliseconds(0), "x\xE0\x80"}, {milliseconds(0), "y"}},
                  {R"([0.000000, "o", "x\ufffd\ufffd"])", R"([0.000000, "o", "y"])"}},
        EventCase{"Resize",
                  {{milliseconds(250), "", 120, 40}, {milliseconds(250), "x"}},
                  {R"([0.250000, "r", "120x40"])", R"([0.500000, "o", "x"])"}}),
    [](const auto& info) { return info.param.name; });

// Output read at once in a large buffer is recorded in events of at most 16 KiB, a character
// that straddles a boundary kept whole in the later one.
TEST_F(WriterTest, LongOutputGoesInEventsOfAtMost16KiB) {
  const std::string euro = "\xE2\x82\xAC";
  auto writer = NewWriter();
  ASSERT_TRUE(writer->Start(Titled("t")));
  // The first 16384 bytes end after the euro sign's first byte, so that byte is held back and the
  // first event has 16383 letters. The next 16384 bytes are the sign's other two and 16382 of the
  // b's, which leaves 20000 - 16382 = 3618 for the third event.
  ASSERT_TRUE(writer->Output(std::string(16383, 'a') + euro + std::string(20000, 'b')));
  ASSERT_TRUE(writer->Finish());
  auto lines = Lines(ReadFile(path_));
  ASSERT_FALSE(lines.empty());
  lines.erase(lines.begin());
  const auto event = [](const std::string& text) { return "[0.000000, \"o\", \"" + text + "\"]"; };
  EXPECT_THAT(lines,
              ElementsAre(event(std::string(16383, 'a')), event(euro + std::string(16382, 'b')),
                          event(std::string(20000 - 16382, 'b'))));
}

// The result is the number of trailing bytes to hold back for the next output. It is zero for a
// finished character and also for a start that no further byte could make valid; holding such
// bytes back would delay output for nothing.
TEST(IncompleteTailTest, CountsOnlyStartsThatMoreBytesComplete) {
  EXPECT_EQ(IncompleteTail(""), 0u);
  EXPECT_EQ(IncompleteTail("abc"), 0u);
  EXPECT_EQ(IncompleteTail("a\xC3"), 1u);
  EXPECT_EQ(IncompleteTail("a\xC3\xA9"), 0u);
  EXPECT_EQ(IncompleteTail("\xE2\x82"), 2u);
  EXPECT_EQ(IncompleteTail("\xF0\x9F\x98"), 3u);
  EXPECT_EQ(IncompleteTail("\xF0\x9F\x98\x80"), 0u);
  EXPECT_EQ(IncompleteTail("\xC0"), 0u);      // never valid
  EXPECT_EQ(IncompleteTail("\xED\xA0"), 0u);  // a surrogate
  EXPECT_EQ(IncompleteTail("\xF4\x90"), 0u);  // past U+10FFFF
  EXPECT_EQ(IncompleteTail("\x80\x80"), 0u);
}

TEST_F(WriterTest, CutAtTheBoundWithOneMarker) {
  // An output event takes 70 bytes here and a resize 25, so the limit is reached after about ten
  // of the hundred rounds. The calls after that must still succeed: a cut recording is not an
  // error for the session being recorded.
  constexpr uint64_t kLimit = 1000;
  auto writer = NewWriter(kLimit);
  ASSERT_TRUE(writer->Start(Titled("t")));
  for (int i = 0; i < 100; ++i) {
    env_->Advance(milliseconds(10));
    ASSERT_TRUE(writer->Output(std::string(50, 'x')));
    ASSERT_TRUE(writer->Resize(80, 24));
  }
  EXPECT_TRUE(writer->truncated());
  auto summary = writer->Finish();
  ASSERT_TRUE(summary) << summary.error().message();
  const std::string content = ReadFile(path_);
  EXPECT_LE(content.size(), kLimit);
  EXPECT_EQ(summary->size, content.size());
  EXPECT_EQ(summary->sha256, Sha256Hex(content));
  EXPECT_TRUE(summary->truncated);
  auto lines = Lines(content);
  ASSERT_GE(lines.size(), 3u);
  // The marker has to fit within the limit too. Its text is fixed and does not follow the limit
  // passed in.
  EXPECT_THAT(lines.back(), MatchesRegex(R"(\[[0-9]+\.[0-9]{6}, "m", "recording cut at 8 MiB"\])"));
  // Takes off the last line and its line feed, then checks that the line before is an ordinary
  // event. Resizes are tried after the cut because they are short enough to fit where an output no
  // longer does.
  EXPECT_EQ(Lines(content.substr(0, content.size() - lines.back().size() - 1)).back().find("\"m\""),
            std::string::npos);
  // Nothing smaller gets past the cut either.
  EXPECT_EQ(content.find("\"m\""), content.rfind("\"m\""));
}

TEST_F(WriterTest, FullDeviceIsAnErrorValueThatStaysWithTheWriter) {
  // Opening /dev/full succeeds and writes to it fail with ENOSPC, so the error first shows when
  // Start writes the header. Output and Finish must then report that same error instead of
  // claiming success.
  auto writer =
      std::make_unique<Writer>(os::UniqueFd(open("/dev/full", O_WRONLY | O_CLOEXEC)), env_);
  auto started = writer->Start(Titled("t"));
  ASSERT_FALSE(started);
  EXPECT_TRUE(Is(started.error(), os::Errno(ENOSPC))) << started.error().message();
  auto output = writer->Output("more");
  ASSERT_FALSE(output);
  EXPECT_TRUE(Is(output.error(), os::Errno(ENOSPC)));
  auto finished = writer->Finish();
  ASSERT_FALSE(finished);
  EXPECT_TRUE(Is(finished.error(), os::Errno(ENOSPC)));
}

// A small file system that fills up half-way through a recording: the child of a fork gets a
// private mount namespace for its tmpfs and reports by its exit status.
TEST(FullFileSystemTest, WritingStopsWithAnErrorAndTheFileStaysBehindItsLock) {
  TempDir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path, so it runs neither the parent's TempDir
  // destructor nor the rest of the test program. Status 77 means the setup is not permitted here;
  // 10 to 14 tell which recording step went wrong.
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(77);
    // Without private propagation the tmpfs could also appear in the parent's mount namespace. As
    // it is, the mount goes away with the child.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) _exit(77);
    Directory directory(dir.path() / "recordings");
    if (!directory.Prepare()) _exit(10);
    auto file = directory.Create(std::chrono::system_clock::now(), 42);
    if (!file) _exit(11);
    Writer writer(std::move(file->fd), std::make_shared<ManualEnv>());
    if (!writer.Start(Titled("t"))) _exit(12);
    Status status;
    // Up to 100 * 4096 = 409600 bytes are offered to a 64 KiB file system, so the loop ends on the
    // first failure well before its count runs out.
    for (int i = 0; i < 100 && status; ++i) status = writer.Output(std::string(4096, 'y'));
    if (status || !Is(status.error(), os::Errno(ENOSPC))) _exit(13);
    if (writer.Finish()) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The status is looked at only after WIFEXITED, since a child killed by a signal has no exit
  // code to read.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a tmpfs (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DirectoryTest, PreparesAPrivateDirectory) {
  TempDir dir;
  // The parent "log" is missing as well, so Prepare has to create both levels. The second call,
  // after the permissions were widened, shows that it also narrows a directory that already
  // exists.
  Directory directory(dir.path() / "log" / "recordings");
  ASSERT_TRUE(directory.Prepare());
  EXPECT_EQ(fs::status(directory.path()).permissions(), fs::perms::owner_all);
  fs::permissions(directory.path(), fs::perms::all);
  ASSERT_TRUE(directory.Prepare());
  EXPECT_EQ(fs::status(directory.path()).permissions(), fs::perms::owner_all);

  WriteFile(dir.path() / "file", "");
  auto on_file = Directory(dir.path() / "file").Prepare();
  EXPECT_FALSE(on_file);

  // A link is not the directory, however the path is written.
  fs::create_directory(dir.path() / "elsewhere");
  // With trailing slashes the system would resolve the link and see a directory, so the path must
  // lose them before it is checked. That is why path() is expected without its slash.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "link");
  EXPECT_FALSE(Directory(dir.path() / "link").Prepare());
  EXPECT_FALSE(Directory((dir.path() / "link").string() + "//").Prepare());
  EXPECT_EQ(Directory(dir.path().string() + "/").path(), dir.path().string());
}

TEST(DirectoryTest, CreatesALockedPrivateFileWithAChosenName) {
  TempDir dir;
  Directory directory(dir.path());
  // The 999 milliseconds show that the time in the name is cut, not rounded: 07:05:09.999 becomes
  // 070509.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 9} + std::chrono::hours(7) +
                   std::chrono::minutes(5) + std::chrono::seconds(9) + milliseconds(999);
  auto first = directory.Create(now, 4321);
  ASSERT_TRUE(first) << first.error().message();
  // The same time and number again: the six random-looking hex digits alone must keep the two
  // names apart.
  auto second = directory.Create(now, 4321);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_THAT(first->name, MatchesRegex(R"(20260309T070509Z-4321-[0-9a-f]{6}\.cast)"));
  EXPECT_NE(first->name, second->name);
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / first->name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // flock belongs to the open file description, so a second open conflicts with the first even
  // within one process. Closing the creator's descriptor releases the lock.
  os::UniqueFd other(open((dir.path() / first->name).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  EXPECT_NE(flock(other.get(), LOCK_EX | LOCK_NB), 0);
  first->fd.Reset();
  EXPECT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(FileName(now, 1, "abcdef"), "20260309T070509Z-1-abcdef.cast");
}

TEST(DirectoryTest, PrunesTheOldestFinishedRecordingsUntilOneMoreFits) {
  TempDir dir;
  // Room for 100 bytes, a recording at most 40: the directory may keep 60 bytes.
  Directory directory(dir.path(), 100, 40);
  // Sets the modification time explicitly, because files written this quickly would have nearly
  // equal ages and the order of removal would be left to chance.
  const auto file = [&](const std::string& name, size_t size, time_t mtime) {
    WriteFile(dir.path() / name, std::string(size, 'z'));
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, (dir.path() / name).c_str(), times, 0), 0);
  };
  file("c.cast", 20, 3000);
  file("a.cast", 20, 1000);
  file("b.cast", 20, 2000);
  file("locked.cast", 20, 500);  // older than all, but a login writes it
  file("notes.txt", 10, 100);    // counts, but is not a recording
  fs::create_symlink(dir.path() / "c.cast", dir.path() / "link.cast");
  // This descriptor must stay open while Prune runs; the lock is what keeps the oldest recording
  // from being removed.
  os::UniqueFd held(open((dir.path() / "locked.cast").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);

  // 90 bytes + 40 > 100: a.cast and b.cast go (50 + 40 fits).
  auto removed = directory.Prune();
  EXPECT_THAT(removed,
              ElementsAre(AllOf(Field(&Removed::name, "a.cast"), Field(&Removed::size, 20u)),
                          AllOf(Field(&Removed::name, "b.cast"), Field(&Removed::size, 20u))));
  EXPECT_TRUE(fs::exists(dir.path() / "c.cast"));
  EXPECT_TRUE(fs::exists(dir.path() / "locked.cast"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.cast"));
  // What is left is 50 bytes, and 50 + 40 is within 100, so a second run finds nothing to do.
  EXPECT_TRUE(directory.Prune().empty());
}

TEST(DirectoryTest, PruneOfAMissingDirectoryRemovesNothing) {
  TempDir dir;
  // A missing directory yields an empty list, so pruning may run before the directory is first
  // prepared.
  EXPECT_TRUE(Directory(dir.path() / "missing", 1, 1).Prune().empty());
}

}  // namespace
}  // namespace vizuzado::recording
