/*
 * Checks that an error is recognised through its chain of causes by identity, whatever text was
 * put around it.
 */
#include "base/error/error.h"

#include <gtest/gtest.h>

#include "base/text/printable.h"

namespace vizuzado::error {
namespace {

const Error kFixed = Error::Fixed("invalid thing");
const Error kOther = Error::Fixed("invalid thing");  // same text, another identity

TEST(ErrorTest, WrapKeepsTheCauseRecognisable) {
  Error inner = Error::WithCause(fmt::format("{}: {}", kFixed.message(), text::Quote("x")), kFixed);
  Error outer = Wrap(inner, "outer {}", 1);
  EXPECT_EQ(outer.message(), "outer 1: invalid thing: \"x\"");
  // Is has to follow two links here, from outer to inner and from inner to kFixed; the equal text
  // of kOther does not count.
  EXPECT_TRUE(Is(outer, kFixed));
  EXPECT_FALSE(Is(outer, kOther));
  EXPECT_FALSE(Is(Error("invalid thing"), kFixed));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
}

}  // namespace
}  // namespace vizuzado::error
