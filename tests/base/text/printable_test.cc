#include "base/text/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace vizuzado::text {
namespace {

TEST(PrintableTest, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"µs ok", "\"µs ok\""},
      {"bad\xff", R"("bad\xff")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\a\b\f\v\x1b[31m", R"("\a\b\f\v\x1b[31m")"},
      // Printable non-ASCII stays as it is, U+FFFD written out included.
      {"é 日本 😀 \uFFFD", "\"é 日本 😀 \uFFFD\""},
      // C1 controls (NEL, CSI), spaces other than U+0020 and format characters.
      {"a\u0085b\u009Bc", R"("a\u0085b\u009bc")"},
      {"\u00A0\u1680\u2000\u202F\u3000", R"("\u00a0\u1680\u2000\u202f\u3000")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\uFEFF\u00AD\u200B\u200E\u202E\u2066", R"("\ufeff\u00ad\u200b\u200e\u202e\u2066")"},
      // Private use, noncharacters, unassigned, and tags past the BMP.
      {"\uE000\uF8FF\uFFFF\u0378", R"("\ue000\uf8ff\uffff\u0378")"},
      {"\U000E0001\U000F0000\U0010FFFD", R"("\U000e0001\U000f0000\U0010fffd")"},
      // Each byte of a truncated, overlong, surrogate or too-large sequence on its own.
      {"\xc3", R"("\xc3")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe6\x97", R"("\xe6\x97")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(PrintableTest, HasUnprintableMatchesWhatQuoteEscapes) {
  const struct {
    std::string in;
    bool want;
  } cases[] = {
      {"", false},          {"plain text", false}, {"a\"b\\c", false}, {"é 日本", false},
      {"two\nlines", true}, {"\x7f", true},        {"\u0085", true},   {"\u009B[2J", true},
      {"\u2028", true},     {"\u00A0", true},      {"\xff", true},     {"ok\xc3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HasUnprintable(c.in), c.want) << c.in;
}

TEST(PrintableTest, IsBlankOnlyForAsciiWhiteSpace) {
  const struct {
    std::string in;
    bool want;
  } cases[] = {
      {"", true},     {" ", true},      {" \t\r\n\v\f", true}, {"x", false},
      {" x ", false}, {"\n-\n", false}, {"\u00A0", false},     {std::string(1, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBlank(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace vizuzado::text
