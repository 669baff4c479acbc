// A bounded multi-producer multi-consumer queue: the service's channels. Senders can wait with a
// time limit or offer without waiting; receivers wait for an item, for close, for a time limit
// or for a stop request. Capacity 0 is a hand-over: an item is taken only by a receiver that is
// already waiting. Safe to share between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vizuzado::queue {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  enum class SendResult { kSent, kTimeout, kClosed };

  // Waits at most `timeout` for room.
  template <typename Rep, typename Period>
  SendResult SendFor(T item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    SenderWait counted(senders_waiting_);
    const bool ok = not_full_.wait_for(lock, timeout, [&] { return closed_ || HasRoom(); });
    if (closed_) return SendResult::kClosed;
    if (!ok) return SendResult::kTimeout;
    Push(std::move(item));
    return SendResult::kSent;
  }

  // As SendFor, but also gives up early, as on a time-out, once `stop` is requested.
  template <typename Rep, typename Period>
  SendResult SendFor(T item, std::chrono::duration<Rep, Period> timeout, std::stop_token stop) {
    std::unique_lock lock(mu_);
    SenderWait counted(senders_waiting_);
    const bool ok = not_full_.wait_for(lock, stop, timeout, [&] { return closed_ || HasRoom(); });
    if (closed_) return SendResult::kClosed;
    if (!ok) return SendResult::kTimeout;
    Push(std::move(item));
    return SendResult::kSent;
  }

  // Waits as long as it takes for room; false when the queue is closed.
  bool Send(T item) {
    std::unique_lock lock(mu_);
    SenderWait counted(senders_waiting_);
    not_full_.wait(lock, [&] { return closed_ || HasRoom(); });
    if (closed_) return false;
    Push(std::move(item));
    return true;
  }

  // Never waits: true when the item was taken.
  bool TryOffer(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || !HasRoom()) return false;
    Push(std::move(item));
    return true;
  }

  // Waits for an item; nullopt once the queue is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    ++waiting_;
    OfferRoom();
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    --waiting_;
    return PopLocked();
  }

  // As Receive, but also gives up (nullopt) when `stop` is requested.
  std::optional<T> Receive(std::stop_token stop) {
    std::unique_lock lock(mu_);
    ++waiting_;
    OfferRoom();
    not_empty_.wait(lock, stop, [&] { return !items_.empty() || closed_; });
    --waiting_;
    return PopLocked();
  }

  // As Receive, but gives up (nullopt) after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++waiting_;
    OfferRoom();
    not_empty_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    --waiting_;
    return PopLocked();
  }

  // Wakes every waiter. Items already queued can still be received; sends fail from now on.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  bool HasRoom() const {
    if (capacity_ == 0) return items_.size() < waiting_;
    return items_.size() < capacity_;
  }
  // Counts a sender for the time it may block, with mu_ held, so that receivers notify only
  // when someone waits: a notification costs the condition variable's own lock.
  struct SenderWait {
    explicit SenderWait(size_t& n) : n_(n) { ++n_; }
    ~SenderWait() { --n_; }
    SenderWait(const SenderWait&) = delete;
    SenderWait& operator=(const SenderWait&) = delete;
    size_t& n_;
  };

  // A receiver has begun to wait: in a hand-over queue that is room for one sender. Each waiting
  // sender rechecks for room under mu_ and takes it when woken, so one wake-up per new place is
  // enough.
  void OfferRoom() {
    if (capacity_ == 0 && senders_waiting_ > 0) not_full_.notify_one();
  }
  void Push(T item) {
    items_.push_back(std::move(item));
    if (waiting_ > 0) not_empty_.notify_one();
  }
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    if (senders_waiting_ > 0) not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  size_t waiting_ = 0;          // receivers blocked right now; the room of a hand-over queue
  size_t senders_waiting_ = 0;  // senders that may be blocked for room right now
  bool closed_ = false;
};

}  // namespace vizuzado::queue
