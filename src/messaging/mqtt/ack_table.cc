/*
 * Pairs broker answers with waiting requests, whichever of the two sides is heard from first. A
 * request goes through Open, then Number or Withdraw, and a numbered one through Wait; Answer and
 * FailAll come in from the other side. Each of these takes the lock itself, and Complete, Close
 * and ForgetUnowned rely on it being held.
 */
#include "messaging/mqtt/ack_table.h"

#include <algorithm>
#include <utility>

namespace vizuzado::mqtt {

std::shared_ptr<AckTable::Slot> AckTable::Open() {
  auto slot = std::make_shared<Slot>();
  std::lock_guard lock(mu_);
  open_.push_back(slot);
  return slot;
}

void AckTable::Number(Slot& slot, int mid) {
  std::lock_guard lock(mu_);
  if (slot.outcome_) return;  // failed while it was being sent
  slot.mid_ = mid;
  if (auto it = early_.find(mid); it != early_.end()) {
    // Taken out of the map before Complete, which may clear early_. For example, Answer(7) found
    // no owner and kept its list; Number(slot, 7) now ends the slot with it.
    std::vector<int> granted = std::move(it->second);
    early_.erase(it);
    Complete(slot, {.end = AckOutcome::End::kAcknowledged, .granted_qos = std::move(granted)});
    return;
  }
  // This may have been the last open slot without an id, and then the kept answers have no
  // possible owner.
  ForgetUnowned();
}

void AckTable::Withdraw(Slot& slot) {
  std::lock_guard lock(mu_);
  Close(slot);
}

AckOutcome AckTable::Wait(Slot& slot, std::optional<env::SteadyTime> deadline,
                          std::stop_token stop) {
  {
    // The waiter's own stop request ends the wait as an outcome does.
    std::stop_callback forward(stop, [&slot] { slot.completed_.request_stop(); });
    env_->WaitUntil(slot.completed_.get_token(), deadline.value_or(env::SteadyTime::max()));
  }
  std::lock_guard lock(mu_);
  // Has no effect on an outcome that is already there. Otherwise it closes the slot, so a late
  // answer cannot match it; a stop requested by now is reported in preference to the time-out.
  Complete(slot,
           {.end = stop.stop_requested() ? AckOutcome::End::kStopped : AckOutcome::End::kTimedOut,
            .granted_qos = {}});
  return *slot.outcome_;
}

void AckTable::Answer(int mid, std::vector<int> granted_qos) {
  std::lock_guard lock(mu_);
  auto owner = std::ranges::find_if(open_, [&](const auto& slot) { return slot->mid_ == mid; });
  if (owner != open_.end()) {
    std::shared_ptr<Slot> slot = *owner;  // Complete drops it from open_
    Complete(*slot, {.end = AckOutcome::End::kAcknowledged, .granted_qos = std::move(granted_qos)});
    return;
  }
  if (std::ranges::any_of(open_, [](const auto& slot) { return !slot->mid_; })) {
    early_[mid] = std::move(granted_qos);
  }
}

void AckTable::FailAll(AckOutcome::End end) {
  std::lock_guard lock(mu_);
  while (!open_.empty()) {
    std::shared_ptr<Slot> slot = open_.front();  // Complete drops it from open_
    Complete(*slot, {.end = end, .granted_qos = {}});
  }
}

size_t AckTable::Pending() {
  std::lock_guard lock(mu_);
  return open_.size();
}

size_t AckTable::KeptAnswers() {
  std::lock_guard lock(mu_);
  return early_.size();
}

void AckTable::Complete(Slot& slot, AckOutcome outcome) {
  if (!slot.outcome_) slot.outcome_ = std::move(outcome);
  Close(slot);
  // Comes after the outcome is stored, so a waiter woken by it finds the outcome once it gets the
  // lock.
  slot.completed_.request_stop();
}

void AckTable::Close(Slot& slot) {
  // Compares by identity and does nothing for a slot already closed, so Wait may complete a slot
  // that Answer has finished.
  std::erase_if(open_, [&](const std::shared_ptr<Slot>& s) { return s.get() == &slot; });
  ForgetUnowned();
}

void AckTable::ForgetUnowned() {
  // Also true when no slot is open, so an idle table keeps no answers.
  if (std::ranges::all_of(open_, [](const auto& s) { return s->mid_.has_value(); })) early_.clear();
}

}  // namespace vizuzado::mqtt
