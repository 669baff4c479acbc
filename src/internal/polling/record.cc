/*
 * Wraps a poller so that each finished poll leaves its time and outcome in a record that other
 * threads can read. A poll goes through to the wrapped poller, its result is noted, and the same
 * result goes back to the caller.
 */
#include "internal/polling/record.h"

namespace vizuzado::polling {
namespace {

class recordedPoller final : public session::Poller {
 public:
  recordedPoller(std::shared_ptr<session::Poller> inner, std::shared_ptr<PollRecord> record,
                 std::shared_ptr<env::Env> env)
      : inner_(std::move(inner)), record_(std::move(record)), env_(std::move(env)) {}

  Status PollSSHTunnel() override {
    Status outcome = inner_->PollSSHTunnel();
    // The clock is read after the inner poll returns, so the time marks its end; a failed poll is
    // noted like a successful one.
    record_->Note({.at = env_->SystemNow(), .outcome = outcome});
    return outcome;
  }

  void SetPendingSessionHandlerFunc(session::PendingSessionHandlerFunc fn) override {
    inner_->SetPendingSessionHandlerFunc(std::move(fn));
  }

 private:
  const std::shared_ptr<session::Poller> inner_;
  const std::shared_ptr<PollRecord> record_;
  const std::shared_ptr<env::Env> env_;
};

}  // namespace

void PollRecord::Note(Entry entry) {
  std::lock_guard lock(mu_);
  last_ = std::move(entry);
}

std::optional<PollRecord::Entry> PollRecord::Last() const {
  std::lock_guard lock(mu_);
  // The caller gets a copy made under the lock, so a later Note cannot change it.
  return last_;
}

std::unique_ptr<session::Poller> Recorded(std::shared_ptr<session::Poller> inner,
                                          std::shared_ptr<PollRecord> record,
                                          std::shared_ptr<env::Env> env) {
  return std::make_unique<recordedPoller>(std::move(inner), std::move(record), std::move(env));
}

}  // namespace vizuzado::polling
