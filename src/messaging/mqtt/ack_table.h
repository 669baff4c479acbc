// The transport's requests that wait for the broker's acknowledgement (SUBACK, UNSUBACK), one
// slot each, matched by the client's message id. A slot is opened before its request is sent,
// so an answer that arrives before the sender learns the id is kept for it; an answer that no
// open slot can own is dropped, so no request ever sees another's. Waits are taken on the
// environment, so that tests move their time limits. Safe to share between threads; its lock is
// a leaf.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/env/env.h"

namespace vizuzado::mqtt {

// How a request that waited for the broker's acknowledgement ended.
struct AckOutcome {
  enum class End {
    kAcknowledged,    // the broker answered
    kTimedOut,        // no answer within the time limit
    kConnectionLost,  // the connection went first, and the request with it
    kStopped,         // the transport stopped, or the waiter was asked to stop
  };
  End end = End::kTimedOut;
  // SUBACK: the QoS granted per topic, in the request's order, 0x80 for a refused topic.
  // UNSUBACK and every unanswered end: empty.
  std::vector<int> granted_qos;

  bool acknowledged() const { return end == End::kAcknowledged; }
};

class AckTable {
 public:
  class Slot {
   private:
    friend class AckTable;
    std::optional<int> mid_;  // set once the client has sent the request
    std::optional<AckOutcome> outcome_;
    // Requested once the slot has its outcome: ends the environment's wait of its waiter.
    std::stop_source completed_;
  };

  explicit AckTable(std::shared_ptr<env::Env> env) : env_(std::move(env)) {}

  // A slot for a request about to be sent.
  std::shared_ptr<Slot> Open();
  // The client sent the request as message `mid`.
  void Number(Slot& slot, int mid);
  // The client did not send the request: the slot is closed without an outcome.
  void Withdraw(Slot& slot);
  // Waits until the slot has an outcome, `deadline` passes (none: no limit) or `stop` is
  // requested, and closes the slot.
  AckOutcome Wait(Slot& slot, std::optional<env::SteadyTime> deadline, std::stop_token stop);

  // The broker answered message `mid`.
  void Answer(int mid, std::vector<int> granted_qos);
  // Every open slot ends with `end`: the connection went, or the transport stops.
  void FailAll(AckOutcome::End end);

  // Slots without an outcome yet, and answers kept for slots not numbered yet.
  size_t Pending();
  size_t KeptAnswers();

 private:
  // With mu_ held: gives the slot its outcome (the first one stays) and closes it.
  void Complete(Slot& slot, AckOutcome outcome);
  // With mu_ held: no longer matched against answers.
  void Close(Slot& slot);
  // With mu_ held: once every open slot is numbered, no kept answer can be anyone's.
  void ForgetUnowned();

  const std::shared_ptr<env::Env> env_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> open_;
  // Answers for ids that no numbered slot has, kept only while some open slot is not numbered
  // yet (it may be theirs).
  std::map<int, std::vector<int>> early_;
};

}  // namespace vizuzado::mqtt
