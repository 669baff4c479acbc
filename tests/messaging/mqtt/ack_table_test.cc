#include "messaging/mqtt/ack_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "support/common/sync.h"

namespace vizuzado::messaging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using End = AckOutcome::End;

// A deadline already passed: Wait gives what the slot has now.
std::optional<std::chrono::steady_clock::time_point> Now() {
  return std::chrono::steady_clock::now();
}

TEST(AckTableTest, AnAnswerBeforeTheIdIsKnownIsKeptForItsSlot) {
  AckTable acks;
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

TEST(AckTableTest, EachRequestGetsItsOwnAnswerWhateverTheOrder) {
  AckTable acks;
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

TEST(AckTableTest, AnAnswerToAnAbandonedRequestReachesNoOtherRequest) {
  AckTable acks;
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

TEST(AckTableTest, FailAllEndsEveryOpenRequestAndLaterAnswersAreDropped) {
  for (End end : {End::kConnectionLost, End::kStopped}) {
    AckTable acks;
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

TEST(AckTableTest, AStopRequestOrAWithdrawalClosesTheSlot) {
  AckTable acks;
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
}  // namespace vizuzado::messaging
