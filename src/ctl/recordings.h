// Reading the login recordings: asciicast v2 files, a JSON header line and then one event a
// line ([seconds, "o" | "r" | "m", text]). The files hold what a root shell on the hub printed,
// so nothing read from them reaches the terminal unescaped, except the recorded output that a
// replay plays (which is what the support person's terminal was sent at the time).
//
// Every read is bounded: a file larger than kMaxRecordingBytes is refused, and a line that is
// not a valid event ends what is read of a file with a mark instead of failing the listing.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/env.h"
#include "base/error/error.h"

namespace vizuzado::ctl {

// A recording holds at most 8 MiB of events; the rest is room for its header and last marker.
inline constexpr int64_t kMaxRecordingBytes = 9 * 1024 * 1024;
// A replay's --speed and --idle-limit.
inline constexpr double kMinSpeed = 0.001;
inline constexpr double kMaxSpeed = 1000;
inline constexpr double kMaxIdleLimit = 24 * 3600;

// What the listing shows of one recording.
struct RecordingInfo {
  std::string name;
  std::string session;           // from the title "vizuzado session ID"; "" when unknown
  std::string login;             // "command" when the header has a command, else "shell"
  std::optional<int64_t> start;  // the header's timestamp, Unix seconds
  double duration = 0;           // the time of the last event read, in seconds
  int64_t size = 0;              // the file's bytes
  bool cut = false;              // the last event is the writer's cut marker
  std::string broken;            // why reading stopped early; "" for a whole file
};

// The recordings ("*.cast" regular files) in `dir`, by name. A file that cannot be read at all
// is listed with `broken` set. Fails when the directory cannot be read.
Result<std::vector<RecordingInfo>> ListRecordings(const std::string& dir);

// One recording's information as ListRecordings makes it.
RecordingInfo ReadRecordingInfo(const std::string& dir, const std::string& name);

// The listing as a table with a header line, or as one JSON object a line; every text escaped.
void PrintRecordings(const std::vector<RecordingInfo>& list, bool json, std::ostream& out);

struct ReplayOptions {
  std::string dir;
  std::string name;
  double speed = 1;                                 // the pauses divided by it
  std::optional<double> idle_limit = std::nullopt;  // seconds; every pause capped at it
  bool raw = false;                                 // every output text at once, no pauses
};

// Fails for a NAME that is not a plain file name: empty, ".", or with a '/' or "..".
Status CheckRecordingName(std::string_view name);

// Writes the recording's output texts to `out` with their recorded timing, the pauses waited on
// `env`, until the end or until `stop` is requested (then returns with no error). Fails, before
// writing anything, for a bad name, a file that is not a regular file or is bigger than
// kMaxRecordingBytes, or a header that is not asciicast v2; a later line that is not a valid
// event ends the replay with an error naming it, after what came before it.
Status Replay(const ReplayOptions& options, std::ostream& out, env::Env& env, std::stop_token stop);

}  // namespace vizuzado::ctl
