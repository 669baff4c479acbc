#include "messaging/mqtt/ack_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "support/common/sync.h"
#include "support/env/manual_env.h"

namespace vizuzado::mqtt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using End = AckOutcome::End;

using namespace std::chrono_literals;

class AckTableTest : public ::testing::Test {
 protected:
  // A deadline already passed: Wait gives what the slot has now.
  std::optional<env::SteadyTime> Now() { return env_->SteadyNow(); }

  std::shared_ptr<testing::ManualEnv> env_ = std::make_shared<testing::ManualEnv>();
  AckTable acks{env_};
};

TEST_F(AckTableTest, AnAnswerBeforeTheIdIsKnownIsKeptForItsSlot) {
  auto slot = acks.Open();
  acks.Answer(7, {1, 0x80});  // the network thread was quicker than the sender
  EXPECT_EQ(acks.KeptAnswers(), 1u);
  acks.Number(*slot, 7);
  AckOutcome got = acks.Wait(*slot, Now(), {});
  EXPECT_EQ(got.end, End::kAcknowledged);
  EXPECT_THAT(got.granted_qos, ElementsAre(1, 0x80));
  EXPECT_EQ(acks.Pending(), 0u);
  EXPECT_EQ(acks.KeptAnswers(), 0u);
}

TEST_F(AckTableTest, EachRequestGetsItsOwnAnswerWhateverTheOrder) {
  auto a = acks.Open();
  auto b = acks.Open();
  acks.Number(*a, 1);
  acks.Number(*b, 2);
  acks.Answer(2, {0});
  acks.Answer(1, {1});
  acks.Answer(1, {2});  // a repeat changes nothing
  EXPECT_THAT(acks.Wait(*a, Now(), {}).granted_qos, ElementsAre(1));
  EXPECT_THAT(acks.Wait(*b, Now(), {}).granted_qos, ElementsAre(0));
}

TEST_F(AckTableTest, AnAnswerToAnAbandonedRequestReachesNoOtherRequest) {
  acks.Answer(3, {1});  // nobody waits: dropped at once
  EXPECT_EQ(acks.KeptAnswers(), 0u);

  auto sending = acks.Open();
  acks.Answer(5, {0x80});  // late, for a request that gave up; may be the sender's
  EXPECT_EQ(acks.KeptAnswers(), 1u);
  acks.Number(*sending, 6);  // it was not: forgotten
  EXPECT_EQ(acks.KeptAnswers(), 0u);

  // Even a later request that the client numbers 5 (ids wrap) does not see it.
  auto next = acks.Open();
  acks.Number(*next, 5);
  AckOutcome got = acks.Wait(*next, Now(), {});
  EXPECT_EQ(got.end, End::kTimedOut);
  EXPECT_THAT(got.granted_qos, IsEmpty());

  acks.Answer(6, {1});
  EXPECT_EQ(acks.Wait(*sending, Now(), {}).end, End::kAcknowledged);
}

TEST_F(AckTableTest, FailAllEndsEveryOpenRequestAndLaterAnswersAreDropped) {
  for (End end : {End::kConnectionLost, End::kStopped}) {
    AckTable acks(env_);
    auto numbered = acks.Open();
    auto unnumbered = acks.Open();
    acks.Number(*numbered, 1);
    // Waits without a limit, as the re-subscription does: only FailAll ends it.
    auto waiting = std::async(std::launch::async, [&] { return acks.Wait(*numbered, {}, {}); });
    acks.FailAll(end);
    ASSERT_EQ(waiting.wait_for(testing::kSyncWait), std::future_status::ready);
    EXPECT_EQ(waiting.get().end, end);

    acks.Number(*unnumbered, 2);  // sent just as the connection went
    acks.Answer(2, {1});
    EXPECT_EQ(acks.Wait(*unnumbered, Now(), {}).end, end);
    EXPECT_EQ(acks.Pending(), 0u);
    EXPECT_EQ(acks.KeptAnswers(), 0u);
  }
}

// The time limit is the environment's: the wait ends when the test moves the clock to it, and
// an answer or a stop request ends it before.
TEST_F(AckTableTest, AWaitEndsAtItsDeadlineOnTheEnvironmentsClockOrBefore) {
  const env::SteadyTime deadline = env_->SteadyNow() + 5s;
  auto slow = acks.Open();
  acks.Number(*slow, 1);
  auto timing_out = std::async(std::launch::async, [&] { return acks.Wait(*slow, deadline, {}); });
  ASSERT_TRUE(env_->AwaitWaitingUntil(deadline));
  env_->Advance(4s);
  EXPECT_EQ(timing_out.wait_for(50ms), std::future_status::timeout) << "ended before its time";
  env_->Advance(1s);
  ASSERT_EQ(timing_out.wait_for(testing::kSyncWait), std::future_status::ready);
  EXPECT_EQ(timing_out.get().end, End::kTimedOut);

  auto answered = acks.Open();
  acks.Number(*answered, 2);
  auto waiting = std::async(std::launch::async,
                            [&] { return acks.Wait(*answered, env_->SteadyNow() + 5s, {}); });
  ASSERT_TRUE(env_->AwaitAnyWait());
  acks.Answer(2, {1});
  ASSERT_EQ(waiting.wait_for(testing::kSyncWait), std::future_status::ready);
  EXPECT_EQ(waiting.get().end, End::kAcknowledged);

  auto stopped = acks.Open();
  acks.Number(*stopped, 3);
  std::stop_source stop;
  auto asked = std::async(std::launch::async,
                          [&] { return acks.Wait(*stopped, std::nullopt, stop.get_token()); });
  ASSERT_TRUE(env_->AwaitAnyWait());
  stop.request_stop();
  ASSERT_EQ(asked.wait_for(testing::kSyncWait), std::future_status::ready);
  EXPECT_EQ(asked.get().end, End::kStopped);
}

TEST_F(AckTableTest, AStopRequestOrAWithdrawalClosesTheSlot) {
  auto slot = acks.Open();
  acks.Number(*slot, 1);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(acks.Wait(*slot, {}, stop.get_token()).end, End::kStopped);

  auto unsent = acks.Open();
  acks.Answer(4, {1});
  acks.Withdraw(*unsent);
  EXPECT_EQ(acks.Pending(), 0u);
  EXPECT_EQ(acks.KeptAnswers(), 0u);
}

}  // namespace
}  // namespace vizuzado::mqtt
