// What the relay observes, on its way to the login's recording. The recording's work (escaping,
// the digest, the disk) is put off: each piece of output is only kept in memory, with the time
// it was seen, and written while the relay has nothing to move (Observer::DoPending), so that a
// busy login's bytes are never held up by it; past `held_limit` bytes kept (each piece counting
// its own bookkeeping too, so that a flood of one-byte reads or of window changes is bounded as
// well), pieces are written at once. Once the recording has been cut at its bound or has failed,
// nothing more is kept. Not safe to share between threads: the relay's thread uses it.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/env/env.h"
#include "recording/recording.h"
#include "shell/relay.h"

namespace vizuzado::shell {

inline constexpr size_t kHeldOutput = 256 * 1024;

class Recorder final : public Observer {
 public:
  Recorder(recording::Writer& writer, env::Env& env, size_t held_limit = kHeldOutput)
      : writer_(writer), env_(env), held_limit_(held_limit) {}

  // Writes the recording's header.
  void Start(const recording::Header& header);

  void Output(std::string_view bytes) override;
  void Resize(int columns, int rows) override;
  bool Pending() const override { return !held_.empty(); }
  void DoPending() override;

  // Writes what is still kept; the recording's first error, if it had one.
  const std::optional<Error>& Flush();

 private:
  struct Seen {
    std::string output;
    int columns;  // a resize when not 0
    int rows;
    env::SteadyTime at;
    size_t written;  // of the output, in the recording already
  };

  bool Done() const { return error_.has_value() || writer_.truncated(); }
  void Keep(Status status);

  recording::Writer& writer_;
  env::Env& env_;
  size_t held_limit_;
  std::deque<Seen> held_;
  size_t held_bytes_ = 0;
  std::optional<Error> error_;
};

}  // namespace vizuzado::shell
