/*
 * Queues output and window changes together and replays them oldest first into the writer, each
 * with the time it was seen, so a delay changes neither order nor timing.
 */
#include "shell/recorder.h"

#include <algorithm>

namespace vizuzado::shell {

void Recorder::Start(const recording::Header& header) { Keep(writer_.Start(header)); }

void Recorder::Output(std::string_view bytes) {
  if (Done()) return;
  held_.push_back({std::string(bytes), 0, 0, env_.SteadyNow(), 0});
  // This count must return to exactly 0 as the queue empties: DoPending does nothing on an empty
  // queue, so a leftover above the limit would loop forever.
  held_bytes_ += sizeof(Seen) + bytes.size();
  while (held_bytes_ > held_limit_) DoPending();
}

void Recorder::Resize(int columns, int rows) {
  if (Done()) return;
  held_.push_back({{}, columns, rows, env_.SteadyNow(), 0});
  held_bytes_ += sizeof(Seen);
  while (held_bytes_ > held_limit_) DoPending();
}

void Recorder::DoPending() {
  if (held_.empty()) return;
  Seen& seen = held_.front();
  // WindowSize never yields 0 columns, so 0 can mark output.
  if (seen.columns != 0) {
    Keep(writer_.Resize(seen.columns, seen.rows, seen.at));
    held_bytes_ -= sizeof(Seen);
    held_.pop_front();
  } else {
    // A recording event's worth at a time: the relay looks for work between them.
    const std::string_view rest = std::string_view(seen.output).substr(seen.written);
    const size_t piece = std::min(rest.size(), recording::kMaxEventOutput);
    Keep(writer_.Output(rest.substr(0, piece), seen.at));
    seen.written += piece;
    held_bytes_ -= piece;
    if (seen.written == seen.output.size()) {
      held_bytes_ -= sizeof(Seen);
      held_.pop_front();
    }
  }
  // Dropping the rest makes Pending false, which also ends Flush's loop.
  if (Done()) {
    held_.clear();
    held_bytes_ = 0;
  }
}

const std::optional<Error>& Recorder::Flush() {
  while (Pending()) DoPending();
  return error_;
}

void Recorder::Keep(Status status) {
  if (!status && !error_) error_ = status.error();
}

}  // namespace vizuzado::shell
