/*
 * Checks the conversion between duration text and a signed 64-bit count of nanoseconds, in both
 * directions and up to both ends of the range. Three parameterized suites each take their rows
 * from a table: text that parses, text that is refused with an exact message, and spans with their
 * canonical text. The refusals and the accepted limits belong together, since the largest accepted
 * values in one table sit one nanosecond from refused ones in the other. The canonical table runs
 * through Format and then Parse, so a change to either function can break it.
 */
#include "base/span/span.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace vizuzado::span {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2^63 - 1 and -2^63. The negative side reaches one nanosecond further, so 9223372036854775808ns
// is accepted with a minus sign and refused without one.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Coarser chrono values such as hours(16) convert to Duration implicitly, which chrono allows only
// where no precision is lost, so the expected values are exact.
struct ParseCase {
  std::string text;
  Duration want;
};

// The fixture is empty and only ties a table to its test. The tables can share the prefix "Spans"
// because each belongs to a different suite.
class ParseOk : public ::testing::TestWithParam<ParseCase> {};

// The ASSERT has to come first, because got holds no value to dereference after a failed parse.
// Comparing count() makes a mismatch print as plain nanoseconds.
TEST_P(ParseOk, Parses) {
  auto got = Parse(GetParam().text);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->count(), GetParam().want.count());
}

// Units may come in any order: "10.5s4m" is 10.5 s + 240 s = 250500 ms. A fraction finer than a
// nanosecond is dropped: 0.8301034832854775807h is 2988.3725398277 s, which gives 49m48s and
// 372539827 ns. The row of nineteen 3s is different: its exact product is about 0.0000001 ns short
// of 20 minutes, yet 20 minutes is expected, so plain integer truncation would fail it.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole numbers must not pass through
// floating point.
INSTANTIATE_TEST_SUITE_P(
    Spans, ParseOk,
    ::testing::Values(
        ParseCase{"0", Duration::zero()}, ParseCase{"-0", Duration::zero()},
        ParseCase{"+0", Duration::zero()}, ParseCase{"0s", Duration::zero()},
        ParseCase{"5s", seconds(5)}, ParseCase{"1478s", seconds(1478)},
        ParseCase{"-5s", seconds(-5)}, ParseCase{"+5s", seconds(5)}, ParseCase{"5.0s", seconds(5)},
        ParseCase{"5.6s", milliseconds(5600)}, ParseCase{"5.s", seconds(5)},
        ParseCase{".5s", milliseconds(500)}, ParseCase{"1.004s", milliseconds(1004)},
        ParseCase{"100.00100s", milliseconds(100001)}, ParseCase{"10ns", nanoseconds(10)},
        ParseCase{"11us", microseconds(11)},
        ParseCase{"12\u00b5s", microseconds(12)},  // micro sign
        ParseCase{"12\u03bcs", microseconds(12)},  // Greek mu
        ParseCase{"13ms", milliseconds(13)}, ParseCase{"15m", minutes(15)},
        ParseCase{"16h", hours(16)}, ParseCase{"90s", seconds(90)}, ParseCase{"1m30s", seconds(90)},
        ParseCase{"1.5h", minutes(90)}, ParseCase{"2h45m", minutes(165)},
        ParseCase{"-2h45m", minutes(-165)}, ParseCase{"10.5s4m", milliseconds(250500)},
        ParseCase{"-2m3.4s", -milliseconds(123400)},
        ParseCase{"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) +
                                         microseconds(5) + nanoseconds(6)},
        ParseCase{"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
        ParseCase{"0.3333333333333333333h", minutes(20)},
        ParseCase{"0.100000000000000000000h", minutes(6)},
        ParseCase{"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
        ParseCase{"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
        ParseCase{"9223372036854775807ns", nanoseconds(kMax)},
        ParseCase{"9223372036854775.807us", nanoseconds(kMax)},
        ParseCase{"9223372036s854ms775us807ns", nanoseconds(kMax)},
        ParseCase{"-9223372036854775808ns", nanoseconds(kMin)},
        ParseCase{"-9223372036854775.808us", nanoseconds(kMin)},
        ParseCase{"-9223372036s854ms775us808ns", nanoseconds(kMin)},
        ParseCase{"-2562047h47m16.854775808s", nanoseconds(kMin)}));

// message is the complete error text, with the input quoted inside it, so a change of wording
// breaks these rows.
struct ErrorCase {
  std::string text;
  std::string message;
};

class ParseError : public ::testing::TestWithParam<ErrorCase> {};

// The streamed got->count() is evaluated only when the assertion fails, which is when a value
// exists.
TEST_P(ParseError, NamesTheText) {
  auto got = Parse(GetParam().text);
  ASSERT_FALSE(got.has_value()) << got->count();
  EXPECT_EQ(got.error().message(), GetParam().message);
}

// The message depends on how far the text can be read. Without a digit it is invalid, with a
// number and nothing after it the unit is missing, and otherwise the unknown unit is quoted,
// leading space included, as in " minutes". The quoting escapes control characters, so a tab shows
// as a backslash and a t. For the range, 2^63 ns is about 2562047.79 hours, so 2562048h is just
// too large. The last row carries a minus sign because a sum wrapped round to 2^63 would then pass
// for the valid minimum.
INSTANTIATE_TEST_SUITE_P(
    Spans, ParseError,
    ::testing::Values(
        ErrorCase{"", R"(time: invalid duration "")"},
        ErrorCase{"-", R"(time: invalid duration "-")"},
        ErrorCase{"s", R"(time: invalid duration "s")"},
        ErrorCase{".", R"(time: invalid duration ".")"},
        ErrorCase{"-.", R"(time: invalid duration "-.")"},
        ErrorCase{".s", R"(time: invalid duration ".s")"},
        ErrorCase{"+.s", R"(time: invalid duration "+.s")"},
        ErrorCase{" 5s", R"(time: invalid duration " 5s")"},
        ErrorCase{"3", R"(time: missing unit in duration "3")"},
        ErrorCase{"1h30", R"(time: missing unit in duration "1h30")"},
        ErrorCase{"1d", R"(time: unknown unit "d" in duration "1d")"},
        ErrorCase{"5 minutes", R"(time: unknown unit " minutes" in duration "5 minutes")"},
        ErrorCase{"1S", R"(time: unknown unit "S" in duration "1S")"},
        ErrorCase{"1\t", R"(time: unknown unit "\t" in duration "1\t")"},
        ErrorCase{"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
        ErrorCase{"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
        ErrorCase{"9223372036s854ms775us808ns",
                  R"(time: invalid duration "9223372036s854ms775us808ns")"},
        ErrorCase{"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
        ErrorCase{"2562048h", R"(time: invalid duration "2562048h")"},
        ErrorCase{"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
        // Two or three parts of 2^63 each would wrap a 64-bit sum round to 0 or to 2^63.
        ErrorCase{"9223372036854775808ns9223372036854775808ns",
                  R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
        ErrorCase{
            "-9223372036854775808ns9223372036854775808ns9223372036854775808ns",
            R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns9223372036854775808ns")"}));

// Here the span is the input and want the text, the reverse of ParseCase.
struct FormatCase {
  Duration span;
  std::string want;
};

class FormatCanonical : public ::testing::TestWithParam<FormatCase> {};

// Every canonical text parses back to the same span.
TEST_P(FormatCanonical, WritesAndReadsBack) {
  // Both halves start from the table and not from each other: Parse reads want, not what Format
  // returned, so a wrong Format result does not hide whether the expected text can be read back.
  EXPECT_EQ(Format(GetParam().span), GetParam().want);
  auto back = Parse(GetParam().want);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->count(), GetParam().span.count());
}

// Below one second a single unit carries the fraction, so 1100 ns is 1.1µs. From one minute up the
// smaller units are written even when zero, as in 1h0m0s, and trailing zeros of a fraction are
// dropped. The micro sign is written as U+00B5, though Parse also takes "us" and the Greek letter.
// The kMin row matters because its magnitude does not fit in int64_t, so negating it before
// formatting would overflow.
INSTANTIATE_TEST_SUITE_P(
    Spans, FormatCanonical,
    ::testing::Values(
        FormatCase{Duration::zero(), "0s"}, FormatCase{nanoseconds(1), "1ns"},
        FormatCase{nanoseconds(999), "999ns"}, FormatCase{nanoseconds(1100), "1.1\u00b5s"},
        FormatCase{microseconds(100), "100\u00b5s"}, FormatCase{microseconds(1500), "1.5ms"},
        FormatCase{microseconds(2200), "2.2ms"}, FormatCase{nanoseconds(999999999), "999.999999ms"},
        FormatCase{seconds(1), "1s"}, FormatCase{milliseconds(2500), "2.5s"},
        FormatCase{seconds(10), "10s"}, FormatCase{seconds(90), "1m30s"},
        FormatCase{minutes(15), "15m0s"}, FormatCase{hours(1), "1h0m0s"},
        FormatCase{minutes(165), "2h45m0s"}, FormatCase{minutes(4) + seconds(5), "4m5s"},
        FormatCase{minutes(4) + milliseconds(5001), "4m5.001s"},
        FormatCase{hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
        FormatCase{minutes(8) + nanoseconds(1), "8m0.000000001s"},
        FormatCase{hours(1) + seconds(1), "1h0m1s"}, FormatCase{nanoseconds(-1), "-1ns"},
        FormatCase{seconds(-90), "-1m30s"}, FormatCase{-microseconds(1500), "-1.5ms"},
        FormatCase{nanoseconds(kMax), "2562047h47m16.854775807s"},
        FormatCase{nanoseconds(kMin), "-2562047h47m16.854775808s"}));

}  // namespace
}  // namespace vizuzado::span
