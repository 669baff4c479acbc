#include "base/queue/bounded_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/common/net.h"

namespace vizuzado::queue {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Result = BoundedQueue<int>::SendResult;

// Long enough that only a bug makes a test wait for it.
constexpr auto kLong = 30s;

TEST(BoundedQueueTest, HoldsUpToCapacityInOrder) {
  BoundedQueue<int> q(3);
  EXPECT_EQ(q.capacity(), 3u);
  EXPECT_TRUE(q.TryOffer(1));
  EXPECT_TRUE(q.TryOffer(2));
  EXPECT_EQ(q.SendFor(3, 0ms), Result::kSent);
  EXPECT_FALSE(q.TryOffer(4));
  EXPECT_EQ(q.SendFor(4, 10ms), Result::kTimeout);
  EXPECT_EQ(q.size(), 3u);

  std::vector<int> got;
  for (int i = 0; i < 3; ++i) got.push_back(*q.ReceiveFor(0ms));
  EXPECT_THAT(got, ElementsAre(1, 2, 3));
  EXPECT_EQ(q.ReceiveFor(10ms), std::nullopt);
}

TEST(BoundedQueueTest, SendForSucceedsOnceAReceiverMakesRoom) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryOffer(1));
  auto sender = std::async(std::launch::async, [&] { return q.SendFor(2, kLong); });
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(sender.get(), Result::kSent);
  EXPECT_EQ(q.Receive(), 2);
}

TEST(BoundedQueueTest, SendForGivesUpWhenStopIsRequested) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryOffer(1));
  std::stop_source stop;
  auto sender =
      std::async(std::launch::async, [&] { return q.SendFor(2, kLong, stop.get_token()); });
  stop.request_stop();
  EXPECT_EQ(sender.get(), Result::kTimeout);
  EXPECT_EQ(q.size(), 1u);

  // Room wins over a stop that is already requested: nothing to give up on.
  ASSERT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.SendFor(3, kLong, stop.get_token()), Result::kSent);
}

TEST(BoundedQueueTest, CloseWakesEveryWaiterAndKeepsQueuedItems) {
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.TryOffer(7));
  BoundedQueue<int> empty(1);

  auto blocked_send = std::async(std::launch::async, [&] { return full.Send(8); });
  auto blocked_send_for = std::async(std::launch::async, [&] { return full.SendFor(9, kLong); });
  auto blocked_receive = std::async(std::launch::async, [&] { return empty.Receive(); });
  auto blocked_receive_for =
      std::async(std::launch::async, [&] { return empty.ReceiveFor(kLong); });

  full.Close();
  empty.Close();
  EXPECT_FALSE(blocked_send.get());
  EXPECT_EQ(blocked_send_for.get(), Result::kClosed);
  EXPECT_EQ(blocked_receive.get(), std::nullopt);
  EXPECT_EQ(blocked_receive_for.get(), std::nullopt);

  EXPECT_TRUE(full.closed());
  EXPECT_FALSE(full.TryOffer(10));
  EXPECT_EQ(full.SendFor(10, 0ms), Result::kClosed);
  // What was queued before the close is still delivered, then the queue reports its end.
  EXPECT_EQ(full.Receive(), 7);
  EXPECT_EQ(full.Receive(), std::nullopt);
}

TEST(BoundedQueueTest, ReceiveWithStopTokenEndsOnStop) {
  BoundedQueue<int> q(4);
  std::promise<std::optional<int>> result;
  std::jthread receiver([&](std::stop_token stop) { result.set_value(q.Receive(stop)); });
  receiver.request_stop();
  EXPECT_EQ(result.get_future().get(), std::nullopt);
  receiver.join();

  // An item that is already there is taken even when stop has been requested.
  ASSERT_TRUE(q.TryOffer(5));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(q.Receive(stopped.get_token()), 5);
}

TEST(BoundedQueueTest, HandOverTakesItemsOnlyForWaitingReceivers) {
  BoundedQueue<int> q(0);
  EXPECT_FALSE(q.TryOffer(1));
  EXPECT_EQ(q.SendFor(1, 10ms), Result::kTimeout);
  EXPECT_EQ(q.size(), 0u);

  // A receiver that gave up leaves no room behind it.
  EXPECT_EQ(q.ReceiveFor(10ms), std::nullopt);
  EXPECT_FALSE(q.TryOffer(1));

  // A waiting receiver makes room for exactly one item.
  auto receiver = std::async(std::launch::async, [&] { return q.ReceiveFor(kLong); });
  ASSERT_TRUE(testing::Eventually([&] { return q.TryOffer(2); }));
  EXPECT_FALSE(q.TryOffer(3));
  EXPECT_EQ(receiver.get(), 2);

  // A blocked sender hands over as soon as a receiver arrives.
  auto sender = std::async(std::launch::async, [&] { return q.SendFor(4, kLong); });
  EXPECT_EQ(q.Receive(), 4);
  EXPECT_EQ(sender.get(), Result::kSent);
  EXPECT_EQ(q.size(), 0u);
}

// Many producers and consumers, with every kind of send and receive mixed in and time limits
// short enough to expire often: every item reported sent arrives exactly once, none other does.
class BoundedQueueStressTest : public ::testing::TestWithParam<size_t> {};

TEST_P(BoundedQueueStressTest, NoItemIsLostOrDuplicated) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 2000;
  BoundedQueue<int> q(GetParam());

  std::mutex mu;
  std::vector<int> sent_count(kProducers * kPerProducer, 0);
  std::vector<int> received_count(kProducers * kPerProducer, 0);

  std::vector<std::jthread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c](std::stop_token stop) {
      while (true) {
        std::optional<int> item;
        switch (c % 3) {
          case 0:
            item = q.Receive();
            break;
          case 1:
            item = q.Receive(stop);
            break;
          default:
            item = q.ReceiveFor(1ms);
            break;
        }
        if (item) {
          std::lock_guard lock(mu);
          ++received_count[*item];
        } else if (q.closed() && q.size() == 0) {
          return;
        }
      }
    });
  }

  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const int item = p * kPerProducer + i;
        bool ok = false;
        switch (i % 3) {
          case 0:
            ok = q.Send(item);
            break;
          case 1:
            ok = q.SendFor(item, 1ms) == Result::kSent;
            break;
          default:
            ok = q.TryOffer(item);
            break;
        }
        if (ok) {
          std::lock_guard lock(mu);
          ++sent_count[item];
        }
      }
    });
  }
  for (auto& p : producers) p.join();
  q.Close();
  for (auto& c : consumers) c.join();

  int sent = 0;
  for (size_t i = 0; i < sent_count.size(); ++i) {
    ASSERT_EQ(received_count[i], sent_count[i]) << "item " << i;
    sent += sent_count[i];
  }
  // Every blocking Send succeeds, so a third of the items at least went through.
  EXPECT_GE(sent, kProducers * kPerProducer / 3);
}

INSTANTIATE_TEST_SUITE_P(Capacities, BoundedQueueStressTest, ::testing::Values(0, 1, 16));

}  // namespace
}  // namespace vizuzado::queue
