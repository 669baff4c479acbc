// main() for test binaries whose tests run inside the sandbox: enters it before anything else
// starts a thread, then runs the tests there. Where no sandbox can be made every test is
// skipped with the reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/sandbox/sandbox.h"

namespace {

// Skipping as each test starts (before its fixture is made) reports every test as skipped,
// which a skip in a global environment would not.
class SkipEveryTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    GTEST_SKIP() << vizuzado::testing::sandbox::WhyNot();
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool inside = vizuzado::testing::sandbox::Enter(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  if (!inside) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipEveryTest);
  }
  return RUN_ALL_TESTS();
}
