// vizuzadoctl recordings and replay on asciicast files the test writes: the listing, its filter
// and JSON, the replay's output and timing, and the files and names it refuses.
#include "ctl/recordings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "ctl/run_ctl.h"
#include "support/common/temp_dir.h"
#include "support/env/manual_env.h"
#include "support/sandbox/process.h"
#include "support/test_paths.h"

namespace vizuzado::ctl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vizuzado::testing::TempDir;
using vizuzado::testing::WriteFile;

// 2026-12-17T10:00:00Z
constexpr char kShellHeader[] =
    R"({"version":2,"width":80,"height":24,"timestamp":1797501600,"title":"vizuzado session s-1",)"
    R"("env":{"TERM":"xterm","SHELL":"/bin/sh"}})";
// The "command" member makes the listing's LOGIN column say "command" instead of "shell", and a
// title with no session id in it gives "-" under SESSION. The timestamp is 3600 s after the one
// above, hence the 11:00:00Z start.
constexpr char kCommandHeader[] =
    R"({"version":2,"width":80,"height":24,"timestamp":1797505200,"title":"vizuzado login",)"
    R"("command":"uptime","env":{"TERM":"","SHELL":"/bin/sh"}})";

// A fresh directory for each test, holding three recordings and three entries the listing has to
// pass over. GoogleTest builds a new fixture object per test, so a test may add or change files
// without touching the others.
class RecordingsTest : public ::testing::Test {
 protected:
  // The listing tests compare whole output, sizes included: changing a byte in one of these files
  // changes the SIZE they expect, such as 264 for the first.
  void SetUp() override {
    // One event of each kind the tests need: output at 0.1 s and 1.25 s, a resize between them,
    // and a marker at 91.5 s. The marker sets the listed duration (1m31.5s) and the "yes" under
    // CUT, yet prints nothing in a replay.
    Write("20261217T100000Z-10-aaaaaa.cast",
          std::string(kShellHeader) + "\n" +
              "[0.100000, \"o\", \"$ \"]\n"
              "[0.500000, \"r\", \"100x30\"]\n"
              "[1.250000, \"o\", \"\\u001b[1mbold\\u001b[0m\\r\\n\"]\n"
              "[91.5, \"m\", \"recording cut at 8 MiB\"]\n");
    // A single event one microsecond in, which the table shows as a duration of "0s".
    Write("20261217T110000Z-11-bbbbbb.cast",
          std::string(kCommandHeader) + "\n" + "[0.000001, \"o\", \"up 3 days\\n\"]\n");
    // A title with control characters, and a line that is no event: listed up to it, marked.
    Write("20261217T120000Z-12-cccccc.cast",
          R"({"version":2,"width":1,"height":1,"timestamp":1797508800,)"
          R"("title":"vizuzado session evil\u001b]0;x\u0007"})"
          "\n"
          "[2, \"o\", \"a\"]\n"
          "[3, \"o\"\n"
          "[4, \"o\", \"b\"]\n");
    Write("notes.txt", "not a recording\n");
    // The right extension on a directory, and below on a symbolic link: neither may show up in the
    // listing, and replay has to refuse both by name.
    fs::create_directory(dir_.path() / "dir.cast");
    fs::create_symlink(dir_.path() / "notes.txt", dir_.path() / "link.cast");
  }

  void Write(const std::string& name, const std::string& text) {
    WriteFile(dir_.path() / name, text);
  }
  std::string Dir() const { return dir_.path().string(); }

  TempDir dir_;
};

TEST_F(RecordingsTest, ListsEveryRecordingAsATable) {
  Ran r = RunCtl({"recordings", "--recordings", Dir()});
  // Status 0 and an empty standard error even though the third recording is broken: that is told
  // in its NOTE column and does not fail the command. Its duration is 2s, from the last event
  // before the bad line; the valid event at 4 s after it does not count.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "NAME                             SESSION               LOGIN    START                 "
      "DURATION  SIZE  CUT  NOTE\n"
      "20261217T100000Z-10-aaaaaa.cast  s-1                   shell    2026-12-17T10:00:00Z  "
      "1m31.5s   264   yes  -\n"
      "20261217T110000Z-11-bbbbbb.cast  -                     command  2026-12-17T11:00:00Z  "
      "0s        171   no   -\n"
      "20261217T120000Z-12-cccccc.cast  evil\\u001b]0;x\\u0007  shell    2026-12-17T12:00:00Z  "
      "2s        142   no   broken: line 3: not JSON\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(RecordingsTest, OneSessionsRecordingsAndJson) {
  Ran r = RunCtl({"recordings", "--session", "s-1", "--json", "--recordings", Dir()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"name":"20261217T100000Z-10-aaaaaa.cast","session":"s-1","login":"shell",)"
                   R"("start":"2026-12-17T10:00:00Z","duration":91.5,"size":264,"cut":true})"
                   "\n");
  // Without the filter the broken recording is there too. The expected text is a raw string, so it
  // asks for the escapes spelled out as backslash, u and digits, not for the control characters
  // themselves.
  r = RunCtl({"recordings", "--json", "--recordings", Dir()});
  EXPECT_THAT(r.out, HasSubstr(R"("session":"evil\u001b]0;x\u0007",)"));
  EXPECT_THAT(r.out, HasSubstr(R"("cut":false,"broken":"line 3: not JSON"})"));
  // A C1 control (CSI) in a title is escaped too, not written as its two UTF-8 bytes.
  Write("20261217T130000Z-13-dddddd.cast",
        R"({"version":2,"width":1,"height":1,"title":"vizuzado session c1\u009b2J"})"
        "\n");
  r = RunCtl({"recordings", "--json", "--recordings", Dir()});
  EXPECT_THAT(r.out, HasSubstr(R"("session":"c1\u009b2J",)"));
  // C2 9B is U+009B in UTF-8, which a terminal may take as the start of a control sequence.
  EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(RunCtl({"recordings", "--session", "none", "--recordings", Dir()}).out,
            "no recordings\n");
}

// The resize and the marker leave no trace in the output, and the JSON escapes come out as the
// real bytes.
TEST_F(RecordingsTest, ReplayRawPrintsTheOutputAtOnce) {
  Ran r = RunCtl({"replay", "20261217T100000Z-10-aaaaaa.cast", "--raw", "--recordings", Dir()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "$ \x1b[1mbold\x1b[0m\r\n");
  EXPECT_EQ(r.err, "");
}

// Only output events end a pause: the resize at 0.5 s adds none of its own, so at speed 1 the
// second pause runs from 0.1 s to 1.25 s, 1150 ms. The marker at 91.5 s causes no wait either. The
// idle limit caps each gap between neighbouring events, the resize included, and the speed divides
// what is left.
TEST_F(RecordingsTest, ReplayKeepsTheTimingScaledAndCapped) {
  const struct {
    double speed;
    std::optional<double> idle_limit;
    std::vector<env::Duration> pauses;
  } cases[] = {
      {1, std::nullopt, {100ms, 1150ms}},
      {4, std::nullopt, {25ms, 287500us}},
      // 0.4 s to the resize, then 0.75 s cut to 0.5 s: 0.9 s, played at twice the speed.
      {2, 0.5, {50ms, 450ms}},
  };
  for (const auto& c : cases) {
    vizuzado::testing::ManualEnv env;
    env.AdvanceOnWait();
    std::ostringstream out;
    ASSERT_TRUE(Replay({.dir = Dir(),
                        .name = "20261217T100000Z-10-aaaaaa.cast",
                        .speed = c.speed,
                        .idle_limit = c.idle_limit},
                       out, env, {}));
    EXPECT_EQ(out.str(), "$ \x1b[1mbold\x1b[0m\r\n");
    // Compares the whole list of waits, so an extra wait fails as well as a wrong length.
    EXPECT_EQ(env.AdvancedOnWait(), c.pauses) << c.speed;
  }
}

// The stop is requested before the replay begins, so not even the first event is printed, and
// Replay still reports success: being stopped is no error.
TEST_F(RecordingsTest, AStoppedReplayEndsCleanly) {
  vizuzado::testing::ManualEnv env;
  std::stop_source stop;
  stop.request_stop();
  std::ostringstream out;
  ASSERT_TRUE(Replay({.dir = Dir(), .name = "20261217T100000Z-10-aaaaaa.cast"}, out, env,
                     stop.get_token()));
  EXPECT_EQ(out.str(), "");
}

TEST_F(RecordingsTest, ReplayRefusesBadNamesAndFiles) {
  // Opening a FIFO for reading blocks until a writer comes, and none does here: a replay that
  // opened it that way would hang the test.
  ASSERT_EQ(mkfifo((dir_.path() / "fifo.cast").c_str(), 0600), 0);
  fs::resize_file(dir_.path() / "notes.txt", 0);
  {
    // The inner block closes the stream, so the header is on disk before the file is stretched to
    // one byte over the limit.
    std::ofstream big(dir_.path() / "big.cast");
    big << kShellHeader << "\n";
  }
  fs::resize_file(dir_.path() / "big.cast", kMaxRecordingBytes + 1);
  Write("v1.cast", R"({"version":1,"width":80,"height":24})"
                   "\n");
  Write("array.cast", "[1,2,3]\n");
  Write("empty.cast", "");
  const struct {
    std::string name;
    std::string err;
  } cases[] = {
      {"../etc/passwd", "is not the name of a recording"},
      {"a/b.cast", "is not the name of a recording"},
      {"..", "is not the name of a recording"},
      {".", "is not the name of a recording"},
      {"x..cast", "is not the name of a recording"},
      {"missing.cast", "No such file or directory"},
      {"link.cast", "Too many levels of symbolic links"},
      {"dir.cast", "is not a regular file"},
      {"fifo.cast", "is not a regular file"},
      {"big.cast", "holds 9437185 bytes, more than a recording's 9437184"},
      {"v1.cast", "line 1: the header is not of asciicast version 2"},
      {"array.cast", "line 1: the header is not a JSON object"},
      {"empty.cast", "no header"},
      {"bad\x1b[2J.cast", "bad\\u001b[2J.cast: No such file or directory"},
  };
  // Status 1 is a failure at run time, unlike the 2 of a usage error. Standard output stays empty,
  // and an escape character in a name must not reach the terminal through the error message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = RunCtl({"replay", c.name, "--raw", "--recordings", Dir()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  }
  // The big file is only listed, with why it cannot be read.
  Ran listed = RunCtl({"recordings", "--recordings", Dir()});
  EXPECT_THAT(listed.out, HasSubstr("broken: "));
  EXPECT_THAT(listed.out, HasSubstr("more than a recording's 9437184"));
}

TEST_F(RecordingsTest, ABrokenLineEndsTheReplayAfterWhatCameBefore) {
  Ran r = RunCtl({"replay", "20261217T120000Z-12-cccccc.cast", "--raw", "--recordings", Dir()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "a");
  EXPECT_THAT(r.err, HasSubstr("20261217T120000Z-12-cccccc.cast: line 3: not JSON"));
}

// No fixture: these commands are turned down on their arguments alone, with status 2, before a
// recording matters. "1e3" is refused for its form, and "nan" needs a case because it compares
// false with any bound.
TEST(RecordingsCommandLineTest, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"replay"}, "usage: vizuzadoctl replay NAME"},
      {{"replay", "a.cast", "b.cast"}, "usage: vizuzadoctl replay NAME"},
      {{"recordings", "x"}, "usage: vizuzadoctl recordings"},
      {{"replay", "a.cast", "--speed", "0"}, "bad --speed \"0\""},
      {{"replay", "a.cast", "--speed", "1001"}, "bad --speed \"1001\""},
      {{"replay", "a.cast", "--speed", "fast"}, "bad --speed \"fast\""},
      {{"replay", "a.cast", "--speed", "nan"}, "bad --speed \"nan\""},
      {{"replay", "a.cast", "--speed", "1e3"}, "bad --speed \"1e3\""},
      {{"replay", "a.cast", "--idle-limit", "-1"}, "bad --idle-limit \"-1\""},
      {{"replay", "a.cast", "--idle-limit", "0"}, "bad --idle-limit \"0\""},
      {{"replay", "a.cast", "--json"}, "--json does not apply to replay"},
      {{"replay", "a.cast", "--session", "s"}, "--session applies to recordings only"},
      {{"sessions", "--raw"}, "--raw, --speed and --idle-limit apply to replay only"},
      {{"recordings", "--speed", "2"}, "--raw, --speed and --idle-limit apply to replay only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = RunCtl(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  Ran help = RunCtl({"--help"});
  EXPECT_THAT(help.out, HasSubstr("  recordings [--session ID] [--json] [--recordings DIR]\n"));
  EXPECT_THAT(help.out,
              HasSubstr("  replay NAME [--speed N] [--idle-limit S] [--raw] [--recordings DIR]\n"));
  EXPECT_THAT(RunCtl({"replay", "--help"}).out, HasSubstr("asciinema play FILE"));
  // Covers both spellings of an option's value, after "=" and as the next argument, and the
  // directory used when --recordings is not given.
  auto o = ParseCommandLine(
      std::vector<std::string>{"replay", "x.cast", "--speed=2.5", "--idle-limit", "0.75", "--raw"});
  ASSERT_TRUE(o.has_value()) << o.error().text;
  EXPECT_EQ(o->speed, 2.5);
  EXPECT_EQ(o->idle_limit, 0.75);
  EXPECT_TRUE(o->raw);
  EXPECT_EQ(o->recordings_dir, "/var/log/vizuzado/recordings");
}

// The real program: a replay waiting for its next event ends on SIGINT with status 0.
TEST_F(RecordingsTest, TheProgramsReplayEndsCleanlyOnSigint) {
  // The first event is due at once and the second an hour later, so the program is sure to be
  // waiting when the signal comes.
  Write("long.cast", std::string(kShellHeader) + "\n[0, \"o\", \"first\\n\"]\n" +
                         "[3600, \"o\", \"never\\n\"]\n");
  auto ctl = vizuzado::testing::Process::Start(
      {.argv = {testing::paths::kCtl, "replay", "long.cast", "--recordings", Dir()}});
  ASSERT_TRUE(ctl) << ctl.error().message();
  // Seeing the first event proves the replay is under way; a signal sent right after the start
  // could arrive before the program is ready for it.
  ASSERT_TRUE((*ctl)->WaitForOutput("first\n", 10s)) << (*ctl)->Output();
  (*ctl)->Signal(SIGINT);
  EXPECT_EQ((*ctl)->Wait(10s), 0) << (*ctl)->Output();
  EXPECT_THAT((*ctl)->Output(), ::testing::Not(HasSubstr("never")));
}

}  // namespace
}  // namespace vizuzado::ctl
