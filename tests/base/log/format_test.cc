/*
 * Pins the exact bytes of log lines in the text and JSON formats, and the parsing and naming of
 * levels. The format tests build an Entry at a fixed time and pass it to FormatEntry, which
 * returns the whole line with its newline. Both formats sort fields by key and keep the last value
 * of a repeated one. Text output adds colours, pads the message to 44 characters and quotes what
 * would not print; JSON puts the entry's own keys and the fields into one sorted object.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "base/log/log.h"

namespace vizuzado::log {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// 2024-05-01 13:04:05 plus `frac` in UTC; the tests run with TZ=UTC, so local time is the same.
std::chrono::system_clock::time_point At(microseconds frac = {}) {
  using namespace std::chrono;
  // sys_days is midnight UTC of that day; the hours, minutes, seconds and fraction are added to
  // it.
  return sys_days{year{2024} / May / 1} + hours{13} + minutes{4} + seconds{5} + frac;
}

// Fills the message column: a message of n characters is followed by Pad(44 - n), such as Pad(43)
// for "m".
std::string Pad(size_t n) { return std::string(n, ' '); }

class FormatTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. tzset makes the C library take up the changed TZ before
  // local time is worked out.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(FormatTest, TextLineIsByteExact) {
  Entry e{Level::kInfo,
          At(milliseconds(120)),
          "session started",
          {{"session_id", "abc"}, {"pid", 12}, {"error", vizuzado::Error("boom: no such file")}}};
  // The message has 15 characters, so 29 spaces fill the column. The fields were given as
  // session_id, pid, error and come out sorted, and the 120 ms lose their trailing zero.
  EXPECT_EQ(FormatEntry(Format::kText, e),
            "\x1b[36mINFO\x1b[0m[2024-05-01T13:04:05.12] session started" + Pad(29) +
                " \x1b[36merror\x1b[0m=boom: no such file \x1b[36mpid\x1b[0m=12"
                " \x1b[36msession_id\x1b[0m=abc\n");
}

// Level names are cut to four letters. Panic, fatal and error share red (31), warning is yellow
// (33), info cyan (36), and debug and trace white (37).
TEST_F(FormatTest, TextLevelNamesAndColours) {
  const struct {
    Level level;
    std::string prefix;
  } cases[] = {
      {Level::kPanic, "\x1b[31mPANI\x1b[0m"}, {Level::kFatal, "\x1b[31mFATA\x1b[0m"},
      {Level::kError, "\x1b[31mERRO\x1b[0m"}, {Level::kWarning, "\x1b[33mWARN\x1b[0m"},
      {Level::kInfo, "\x1b[36mINFO\x1b[0m"},  {Level::kDebug, "\x1b[37mDEBU\x1b[0m"},
      {Level::kTrace, "\x1b[37mTRAC\x1b[0m"},
  };
  for (const auto& c : cases) {
    Entry e{c.level, At(), "m", {{"k", true}}};
    // The colour sequence, such as ESC [ 3 1 m, is five bytes long; field keys take the same
    // colour as the level.
    const std::string colour = c.prefix.substr(0, 5);
    EXPECT_EQ(FormatEntry(Format::kText, e),
              c.prefix + "[2024-05-01T13:04:05] m" + Pad(43) + " " + colour + "k\x1b[0m=true\n");
  }
}

// The fraction is cut to milliseconds, not rounded: 123'999 microseconds give .123, and 999 give
// no fraction at all. Zeros are dropped from the end alone, so 10 ms stays .01.
TEST_F(FormatTest, TimestampsDropTrailingZerosAndKeepMilliseconds) {
  const struct {
    microseconds frac;
    std::string text_time, json_time;
  } cases[] = {
      {microseconds(0), "2024-05-01T13:04:05", "2024-05-01 13:04:05"},
      {microseconds(100'000), "2024-05-01T13:04:05.1", "2024-05-01 13:04:05.1"},
      {microseconds(10'000), "2024-05-01T13:04:05.01", "2024-05-01 13:04:05.01"},
      {microseconds(1'000), "2024-05-01T13:04:05.001", "2024-05-01 13:04:05.001"},
      {microseconds(123'999), "2024-05-01T13:04:05.123", "2024-05-01 13:04:05.123"},
      {microseconds(999), "2024-05-01T13:04:05", "2024-05-01 13:04:05"},
  };
  for (const auto& c : cases) {
    Entry e{Level::kDebug, At(c.frac), "x", {}};
    EXPECT_EQ(FormatEntry(Format::kText, e),
              "\x1b[37mDEBU\x1b[0m[" + c.text_time + "] x" + Pad(43) + "\n");
    // JSON separates date and time with a space where the text format has a T.
    EXPECT_EQ(FormatEntry(Format::kJson, e),
              R"({"level":"debug","msg":"x","time":")" + c.json_time + "\"}\n");
  }
}

TEST_F(FormatTest, TextPadsByCharactersNotBytes) {
  const std::string grusse = "Grüße 😀";  // 7 characters, 12 bytes
  // Exactly the column width, so no padding is added, and the one space before the field is the
  // separator each field brings. The longer message below is neither cut nor padded.
  const std::string exact(44, 'x');
  const std::string longer(50, 'y');
  EXPECT_EQ(FormatEntry(Format::kText, {Level::kInfo, At(), grusse, {}}),
            "\x1b[36mINFO\x1b[0m[2024-05-01T13:04:05] " + grusse + Pad(37) + "\n");
  EXPECT_EQ(FormatEntry(Format::kText, {Level::kInfo, At(), exact, {{"a", "1"}}}),
            "\x1b[36mINFO\x1b[0m[2024-05-01T13:04:05] " + exact + " \x1b[36ma\x1b[0m=1\n");
  EXPECT_EQ(FormatEntry(Format::kText, {Level::kInfo, At(), longer, {}}),
            "\x1b[36mINFO\x1b[0m[2024-05-01T13:04:05] " + longer + "\n");
}

TEST_F(FormatTest, TextQuotesControlCharactersSoEachEntryStaysOneLine) {
  Entry e{Level::kError, At(), "two\nlines", {{"stack", "f()\n\tg()"}, {"host", "a b"}}};
  // Padding counts the quoted form: two quotes, eight letters and the two characters of \n make
  // 12, leaving 32. A plain space, as in "a b", does not call for quotes.
  EXPECT_EQ(FormatEntry(Format::kText, e),
            "\x1b[31mERRO\x1b[0m[2024-05-01T13:04:05] \"two\\nlines\"" + Pad(32) +
                " \x1b[31mhost\x1b[0m=a b \x1b[31mstack\x1b[0m=\"f()\\n\\tg()\"\n");
}

TEST_F(FormatTest, TextQuotesWhateverQuoteWouldEscape) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"next\u0085line", R"("next\u0085line")"},
      {"\u009B2Jcleared", R"("\u009b2Jcleared")"},
      {"para\u2028graph", R"("para\u2028graph")"},
      {"\uFEFFbom", R"("\ufeffbom")"},
      {"no\u00A0break", R"("no\u00a0break")"},
      {"raw\x9b", R"("raw\x9b")"},
      // Printable text, quotes and backslashes included, stays as it is.
      {R"(say "hi" C:\x é)", R"(say "hi" C:\x é)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatEntry(Format::kText, {Level::kInfo, At(), "m", {{"v", c.in}}}),
              "\x1b[36mINFO\x1b[0m[2024-05-01T13:04:05] m" + Pad(43) +
                  " \x1b[36mv\x1b[0m=" + c.want + "\n")
        << c.in;
  }
  EXPECT_EQ(FormatEntry(Format::kText, {Level::kInfo, At(), "a\u0085b", {}}),
            "\x1b[36mINFO\x1b[0m[2024-05-01T13:04:05] \"a\\u0085b\"" + Pad(34) + "\n");
}

TEST_F(FormatTest, JsonLineIsByteExactWithKeysSorted) {
  Entry e{Level::kWarning,
          At(milliseconds(123)),
          "<MqttAd> lost \"link\"",
          {{"topic", "pt:j1/mt:cmd"},
           {"pid", -3},
           {"error", vizuzado::Error("a & b")},
           {"verbose", false},
           {"filename", "/tmp/\xffé"}}};
  EXPECT_EQ(FormatEntry(Format::kJson, e),
            R"({"error":"a \u0026 b","filename":"/tmp/\ufffdé","level":"warning",)"
            R"("msg":"\u003cMqttAd\u003e lost \"link\"","pid":-3,"time":"2024-05-01 13:04:05.123",)"
            R"("topic":"pt:j1/mt:cmd","verbose":false})"
            "\n");
}

// The prefix "fields." keeps both values; without it the object would hold the same key twice.
// Sorting uses the new name, so the renamed fields come before level.
TEST_F(FormatTest, FieldsNamedLikeTheEntrysOwnKeysAreRenamedInJson) {
  Entry e{Level::kInfo, At(), "m", {{"msg", "x"}, {"time", 1}, {"level", "y"}}};
  EXPECT_EQ(FormatEntry(Format::kJson, e),
            R"({"fields.level":"y","fields.msg":"x","fields.time":1,"level":"info","msg":"m",)"
            R"("time":"2024-05-01 13:04:05"})"
            "\n");
}

// The repeated key appears once, with "3", and takes its sorted place after a.
TEST_F(FormatTest, AKeyGivenTwiceKeepsItsLastValue) {
  Entry e{Level::kInfo, At(), "m", {{"b", "1"}, {"a", "2"}, {"b", "3"}}};
  EXPECT_EQ(FormatEntry(Format::kText, e), "\x1b[36mINFO\x1b[0m[2024-05-01T13:04:05] m" + Pad(43) +
                                               " \x1b[36ma\x1b[0m=2 \x1b[36mb\x1b[0m=3\n");
  EXPECT_EQ(FormatEntry(Format::kJson, e),
            R"({"a":"2","b":"3","level":"info","msg":"m","time":"2024-05-01 13:04:05"})"
            "\n");
}

TEST(LevelTest, ParseLevelIgnoresCase) {
  const struct {
    std::string text;
    Level want;
  } cases[] = {
      {"panic", Level::kPanic},  {"FATAL", Level::kFatal},     {"Error", Level::kError},
      {"warn", Level::kWarning}, {"WARNING", Level::kWarning}, {"wArNiNg", Level::kWarning},
      {"info", Level::kInfo},    {"Debug", Level::kDebug},     {"TRACE", Level::kTrace},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Apart from case the match is exact: no trimming of spaces, no prefixes such as "inf", and no
  // short forms besides "warn".
  for (std::string bad : {"", "verbose", "warnings", " info", "inf", "err"}) {
    EXPECT_FALSE(ParseLevel(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseLevel("verbose").error().message(), "not a valid log level: \"verbose\"");
}

// LevelName must give a spelling that ParseLevel accepts, and for warning that is the full word
// rather than "warn".
TEST(LevelTest, NamesRoundTrip) {
  for (Level l : {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning, Level::kInfo,
                  Level::kDebug, Level::kTrace}) {
    EXPECT_EQ(ParseLevel(LevelName(l)), l);
  }
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
}

}  // namespace
}  // namespace vizuzado::log
