// The time and outcome of the last poll of the cloud, for the status line the service shows its
// service manager: a poller that notes each poll in a record and is otherwise the poller it
// wraps.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/env/env.h"
#include "base/error/error.h"
#include "internal/session/poller.h"

namespace vizuzado::polling {

// Safe to share between threads; one lock guards the last entry.
class PollRecord {
 public:
  struct Entry {
    std::chrono::system_clock::time_point at;  // when the poll ended
    Status outcome;
  };

  void Note(Entry entry);
  // None before the first poll has ended.
  std::optional<Entry> Last() const;

 private:
  mutable std::mutex mu_;
  std::optional<Entry> last_;
};

// `inner` with every PollSSHTunnel's end noted in `record` (the time from `env`'s wall clock).
std::unique_ptr<session::Poller> Recorded(std::shared_ptr<session::Poller> inner,
                                          std::shared_ptr<PollRecord> record,
                                          std::shared_ptr<env::Env> env = env::Real());

}  // namespace vizuzado::polling
