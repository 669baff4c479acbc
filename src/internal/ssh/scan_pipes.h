// Copies a child's output streams into the log, line by line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ssh/process.h"

namespace vizuzado::ssh {

// The longest line that is logged; a longer one ends the logging of that child's output.
inline constexpr size_t kMaxLogLine = 64 * 1024;

// Every logged line, with the index of the reader it came from.
using LineFunc = std::function<void(size_t reader, std::string_view line)>;

// The logging of one child's output streams, fed with what is read from them in any order. A
// line ends at a line feed (a carriage return before it is dropped); a last line without one
// counts too. Each line is logged at Info with the field "src" and handed to `on_line`. After a
// line over kMaxLogLine, or a read error, logging stops; what comes later is dropped.
class OutputLog {
 public:
  OutputLog(std::string_view src, size_t readers, LineFunc on_line = nullptr);

  // Info "starting multi pipe reader".
  void Start();
  // New data of reader `reader`.
  void Feed(size_t reader, std::string_view data);
  // Reader `reader` is at its end: its unfinished last line is logged.
  void End(size_t reader);
  // Info "finishing multi pipe reader", once; nothing is logged after it.
  void Finish();

 private:
  bool Emit(size_t reader, std::string_view line);

  std::string src_;
  LineFunc on_line_;
  std::vector<std::string> pending_;  // per reader: a line whose line feed has not arrived yet
  bool logging_ = true;
};

// Logs the output of `readers` with an OutputLog until every reader is at its end or
// `cancel_fd` becomes readable, then finishes it. The readers are read at the same time, so
// neither pipe ever fills up; once logging has stopped they are still drained until every
// writer has closed.
void scanPipes(std::string_view src, std::vector<UniqueFd> readers, int cancel_fd = -1,
               const LineFunc& on_line = nullptr);

}  // namespace vizuzado::ssh
