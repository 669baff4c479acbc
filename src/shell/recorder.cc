#include "shell/recorder.h"

namespace vizuzado::shell {

void Recorder::Start(const recording::Header& header) { Keep(writer_.Start(header)); }

void Recorder::Output(std::string_view bytes) {
  if (Done()) return;
  held_.push_back({std::string(bytes), 0, 0, env_.SteadyNow()});
  held_bytes_ += bytes.size();
  while (held_bytes_ > held_limit_) DoPending();
}

void Recorder::Resize(int columns, int rows) {
  if (!Done()) held_.push_back({{}, columns, rows, env_.SteadyNow()});
}

void Recorder::DoPending() {
  if (held_.empty()) return;
  const Seen& seen = held_.front();
  Keep(seen.columns != 0 ? writer_.Resize(seen.columns, seen.rows, seen.at)
                         : writer_.Output(seen.output, seen.at));
  held_bytes_ -= seen.output.size();
  held_.pop_front();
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
