/*
 * Checks the text of a captured call stack and the description of the exception being handled. The
 * stack test needs a function with a predictable name and its own frames, which a recursive helper
 * outside the unnamed namespace supplies. The exception tests throw values of different types and
 * ask for the description inside the handler, then ask once more with no exception active.
 */
#include "base/stack/stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vizuzado::stack {

// Outside any namespace-private scope so the symbol is exported and named in the stack.
[[gnu::noinline]] std::string StackFromNamedFunction(int depth) {
  // Each level of recursion adds one frame, so depth 1 captures the stack beneath two frames of
  // this function. The result is kept in s so that work remains after the call returns.
  std::string s = depth > 0 ? StackFromNamedFunction(depth - 1) : CurrentStack();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return s;
}

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Frame #0 has to be the function that called CurrentStack, not CurrentStack itself, and the
// recursion makes #1 the same function again. The text ends with a newline after the last frame.
TEST(CurrentStackTest, NamesTheCallersInnermostFirst) {
  std::string s = StackFromNamedFunction(1);
  EXPECT_THAT(s, StartsWith("#0 vizuzado::stack::StackFromNamedFunction"));
  EXPECT_THAT(s, HasSubstr("\n#1 vizuzado::stack::StackFromNamedFunction"));
  EXPECT_THAT(s, Not(HasSubstr("CurrentStack")));
  EXPECT_EQ(s.back(), '\n');
}

// Derives from a standard exception so that the test can tell the thrown type from its base: the
// description must name CustomError, not std::logic_error. Being in an unnamed namespace, it also
// covers how such a name is spelled out.
struct CustomError : std::logic_error {
  using std::logic_error::logic_error;
};

struct Case {
  std::string name;
  std::function<void()> thrower;
  std::string want;
};

// Standard exceptions give type and message, strings give just their text, and an int, which has
// no text to show, gives a fixed phrase.
TEST(DescribeCurrentExceptionTest, DescribesTheCaughtValue) {
  const std::vector<Case> cases = {
      {"std exception", [] { throw std::runtime_error("boom"); }, "std::runtime_error: boom"},
      {"derived type", [] { throw CustomError("bad"); },
       "vizuzado::stack::(anonymous namespace)::CustomError: bad"},
      {"C string", [] { throw "plain text"; }, "plain text"},
      {"std::string", [] { throw std::string("owned text"); }, "owned text"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      c.thrower();
    } catch (...) {
      // The call takes no argument and works on the exception being handled, so it must stay
      // inside the catch block. If thrower did not throw, got would stay empty and match no row.
      got = DescribeCurrentException();
    }
    EXPECT_EQ(got, c.want);
  }
}

// With no exception active the function still returns a text.
TEST(DescribeCurrentExceptionTest, OutsideACatchBlock) {
  EXPECT_EQ(DescribeCurrentException(), "no exception");
}

}  // namespace
}  // namespace vizuzado::stack
