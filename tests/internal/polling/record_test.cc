// The poller that notes each poll's end: the inner poller's outcome passes through unchanged and
// is kept with the time, the handler reaches the inner poller.
#include "internal/polling/record.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/env/manual_env.h"

namespace vizuzado::polling {
namespace {

using namespace std::chrono_literals;

// Plays back a fixed list of poll outcomes beneath the recording wrapper, so that the test can
// compare what the wrapper returns with what the shared record holds after each poll, on a clock
// moved by hand.
class ScriptedPoller final : public session::Poller {
 public:
  explicit ScriptedPoller(std::vector<Status> outcomes) : outcomes_(std::move(outcomes)) {}
  // Each call uses up one outcome; past the end of the list, at() throws std::out_of_range.
  Status PollSSHTunnel() override { return outcomes_.at(polls_++); }
  void SetPendingSessionHandlerFunc(session::PendingSessionHandlerFunc fn) override {
    handler_ = std::move(fn);
  }
  session::PendingSessionHandlerFunc handler_;

 private:
  std::vector<Status> outcomes_;
  size_t polls_ = 0;
};

TEST(PollRecordTest, EveryPollsEndIsNotedWithItsOutcome) {
  auto inner = std::make_shared<ScriptedPoller>(
      std::vector<Status>{Fail(Error("dial: deadline exceeded")), Status{}});
  auto record = std::make_shared<PollRecord>();
  auto manual = std::make_shared<testing::ManualEnv>(1000s);
  auto poller = Recorded(inner, record, manual);
  // Last() tests false until a poll has ended, so check it before dereferencing.
  EXPECT_FALSE(record->Last());

  auto first = poller->PollSSHTunnel();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "dial: deadline exceeded");
  ASSERT_TRUE(record->Last());
  EXPECT_EQ(record->Last()->at, env::SystemTime{} + 1000s);
  ASSERT_FALSE(record->Last()->outcome);
  EXPECT_EQ(record->Last()->outcome.error().message(), "dial: deadline exceeded");

  manual->Advance(5s);
  EXPECT_TRUE(poller->PollSSHTunnel());
  // The clock went from 1000s to 1005s, and the success has replaced the earlier failure as the
  // last outcome.
  EXPECT_EQ(record->Last()->at, env::SystemTime{} + 1005s);
  EXPECT_TRUE(record->Last()->outcome);

  poller->SetPendingSessionHandlerFunc([](sshtunnel::Session s) { return s; });
  // Only the handler's arrival is checked; ScriptedPoller never calls it.
  EXPECT_TRUE(inner->handler_);
}

}  // namespace
}  // namespace vizuzado::polling
