#include "base/error/error.h"

#include <gtest/gtest.h>

namespace vizuzado {
namespace {

const Error kFixed = Error::Fixed("invalid thing");
const Error kOther = Error::Fixed("invalid thing");  // same text, another identity

TEST(ErrorTest, WrapKeepsTheCauseRecognisable) {
  Error inner = Error::WithCause(fmt::format("{}: {}", kFixed.message(), Quote("x")), kFixed);
  Error outer = Wrap(inner, "outer {}", 1);
  EXPECT_EQ(outer.message(), "outer 1: invalid thing: \"x\"");
  EXPECT_TRUE(Is(outer, kFixed));
  EXPECT_FALSE(Is(outer, kOther));
  EXPECT_FALSE(Is(Error("invalid thing"), kFixed));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
}

TEST(ErrorTest, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"µs ok", "\"µs ok\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vizuzado
