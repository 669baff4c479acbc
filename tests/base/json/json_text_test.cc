#include "base/json/json_text.h"

#include <gtest/gtest.h>

#include "base/json/utf8.h"

namespace vizuzado::json {
namespace {

struct Case {
  std::string in;
  std::string want;
};

// Expected bytes are what Go's encoding/json writes for a string with HTML escaping on.
TEST(JsonTextTest, AppendStringEscapesLikeGo) {
  const Case cases[] = {
      {"", R"("")"},
      {"plain text, 42 ~!", R"("plain text, 42 ~!")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x0b\x1b\x1f", 5), R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"é € 😀 \u2027 \u202a \ufffd", "\"é € 😀 \u2027 \u202a \ufffd\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xe0\x80\x41", R"("\ufffd\ufffdA")"},                 // overlong, cut short
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80ok\xbf", R"("\ufffdok\ufffd")"},
      // Plain runs between escapes of every sort keep their bytes and order.
      {"ab<cd\xffé\u2028gh\"\x01ij", R"("ab\u003ccd\ufffdé\u2028gh\"\u0001ij")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteString(c.in), c.want) << "input: " << ::testing::PrintToString(c.in);
  }
}

TEST(JsonTextTest, AppendStringAppends) {
  std::string out = "{";
  AppendString(out, "k");
  out += ':';
  AppendString(out, "<v>");
  EXPECT_EQ(out, R"({"k":"\u003cv\u003e")");
}

TEST(JsonTextTest, RuneCountCountsEachInvalidByte) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("héllo 😀"), 7u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  EXPECT_EQ(RuneCount("\xe2\x82"), 2u);
  EXPECT_EQ(RuneCount("a\xed\xa0\x80"), 4u);
}

}  // namespace
}  // namespace vizuzado::json
