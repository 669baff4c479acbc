#include "base/json/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

// Every character a terminal would act on, each in its shortest UTF-8 form.
std::vector<std::string> TerminalControls() {
  std::vector<std::string> all;
  for (int c = 0; c < 0x20; ++c) all.emplace_back(1, static_cast<char>(c));
  all.emplace_back("\x7f");
  for (int c = 0x80; c <= 0x9f; ++c) {
    all.push_back({static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))});
  }
  return all;
}

TEST(JsonTextTest, ShownEscapesEveryControlAndInvalidByte) {
  const Case cases[] = {
      {"", ""},
      {"plain text, \"quoted\" \\ path é € 😀 \u00a0 \u2028",  //
       "plain text, \"quoted\" \\ path é € 😀 \u00a0 \u2028"},
      {"\x1b]0;title\x07\x1b[2J", R"(\u001b]0;title\u0007\u001b[2J)"},
      {"tab\there\nline\r", R"(tab\u0009here\u000aline\u000d)"},
      {std::string("nul\x00", 4), R"(nul\u0000)"},
      {"del\x7f", R"(del\u007f)"},
      {"csi\xc2\x9b"
       "2J nel\xc2\x85 last\xc2\x9f",
       R"(csi\u009b2J nel\u0085 last\u009f)"},
      {"\xc2\xa0", "\xc2\xa0"},  // U+00A0, the first character past the C1 block
      {"bare\x9b"
       "2J",
       R"(bare\x9b2J)"},  // a C1 byte on its own is not UTF-8
      {"\xff\xfe", R"(\xff\xfe)"},
      {"a\xc3", R"(a\xc3)"},
      {"\xe2\x82z", R"(\xe2\x82z)"},
      {"\xc0\x9b", R"(\xc0\x9b)"},  // overlong ESC-like
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shown(c.in), c.want) << "input: " << ::testing::PrintToString(c.in);
  }
  std::string out = "> ";
  AppendShown(out, "\x1b");
  EXPECT_EQ(out, R"(> \u001b)");
  for (const std::string& control : TerminalControls()) {
    const std::string shown = Shown("<" + control + ">");
    EXPECT_EQ(shown.size(), 8u) << ::testing::PrintToString(control);
    for (char c : shown) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << ::testing::PrintToString(shown);
  }
}

TEST(JsonTextTest, ShownJsonKeepsTheValue) {
  const Case cases[] = {
      {R"({"a":"b","n":[1,2.5,null,true]})", R"({"a":"b","n":[1,2.5,null,true]})"},
      {"{\"id\":\"\x1b[2J\\u001b\\\"\x7f\"}", R"({"id":"\u001b[2J\u001b\"\u007f"})"},
      {"[\"\xc2\x9b\xc2\x85\", \"\xc2\xa0\"]", "[\"\\u009b\\u0085\", \"\xc2\xa0\"]"},
      {"[\"\xff\"]", R"(["\ufffd"])"},
      {"{\t\"k\" :\r\n 1}\n", R"({ "k" :   1} )"},
      // Escaped quotes and backslashes do not end the string early.
      {"[\"\\\\\",\"\\\"\x1b\"]", R"(["\\","\"\u001b"])"},
      // Not JSON: shown as AppendShown shows it.
      {"\x1b\xff not json", R"(\u001b\xff not json)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShownJson(c.in), c.want) << "input: " << ::testing::PrintToString(c.in);
  }
  // Every control inside a string: still valid JSON, same value, nothing raw left.
  for (const std::string& control : TerminalControls()) {
    const std::string text = "x" + control + "y";
    const std::string json = ShownJson("[\"" + text + "\"]");
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << json;
    EXPECT_EQ(parsed[0], text) << json;
    for (char c : json) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << json;
  }
}

}  // namespace
}  // namespace vizuzado::json
