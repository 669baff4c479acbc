// Session recordings: asciicast v2 files (one JSON value a line: a header, then timed events) in
// a directory of their own, each within a size bound, the directory within another. The login
// wrapper writes one per shell or command login; the operator's tool and asciinema's player read
// them. What the user's terminal was sent is recorded, never what the user typed.
//
// A failing disk is reported as an error value and only ends the recording: the login it belongs
// to goes on. Nothing here is safe to share between threads; the wrapper uses it from one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/env.h"
#include "base/error/error.h"
#include "base/os/unique_fd.h"
#include "internal/config/paths.h"

namespace vizuzado::recording {

inline constexpr uint64_t kMaxRecordingSize = 8 * 1024 * 1024;
inline constexpr uint64_t kMaxDirectorySize = 64 * 1024 * 1024;
inline constexpr const char* kDefaultDirectory = config::kRecordingsDir;
inline constexpr char kCutMarker[] = "recording cut at 8 MiB";
// The most output one event holds.
inline constexpr size_t kMaxEventOutput = 16 * 1024;

// The header's fields. `command` only for command logins.
struct Header {
  int width = 80;
  int height = 24;
  int64_t timestamp = 0;  // Unix seconds
  std::string title;
  std::optional<std::string> command;
  std::string term;
  std::string shell;
};

// What the finished file holds: its size, the SHA-256 of its bytes (lower-case hex) and whether
// its events were cut at the bound.
struct Summary {
  uint64_t size = 0;
  std::string sha256;
  bool truncated = false;
};

// Writes one recording to a descriptor it owns. Event times are seconds on the env's monotonic
// clock since Start. Output bytes that are not valid UTF-8 are written as U+FFFD, and a sequence
// split across two calls of Output is kept whole; output over 16 KiB goes in several events. The
// event that would take the file past `limit` is not written; one "m" event marking the cut is, and
// every later event is dropped. After the first failed write every call returns that error and
// writes nothing.
class Writer {
 public:
  Writer(os::UniqueFd fd, std::shared_ptr<env::Env> env, uint64_t limit = kMaxRecordingSize);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Status Start(const Header& header);
  Status Output(std::string_view bytes);
  Status Resize(int columns, int rows);
  // The same for what was seen at `at` (on the env's monotonic clock) and is written later.
  Status Output(std::string_view bytes, env::SteadyTime at);
  Status Resize(int columns, int rows, env::SteadyTime at);
  // Writes what is left of a split sequence, syncs the file to the disk and closes it.
  Result<Summary> Finish();

  uint64_t size() const { return size_; }
  bool truncated() const { return truncated_; }

 private:
  Status OutputEvent(std::string_view bytes, env::SteadyTime at);
  Status Event(std::string_view code, std::string_view text, env::SteadyTime at);
  Status Append(std::string_view line);

  os::UniqueFd fd_;
  std::shared_ptr<env::Env> env_;
  uint64_t limit_;
  env::SteadyTime start_{};
  uint64_t size_ = 0;
  bool truncated_ = false;
  std::optional<Error> failed_;
  std::string pending_;  // the start of a UTF-8 sequence that the next output completes
  std::string joined_;   // pending_ and the output that follows it
  std::string line_;     // the event being written, its room kept from one event to the next
  struct Hash;
  std::unique_ptr<Hash> hash_;
};

// The unfinished start of a valid UTF-8 sequence at the end of `bytes` (0 to 3 bytes) that more
// bytes may complete; its length.
size_t IncompleteTail(std::string_view bytes);

// A recording removed to keep the directory within its bound.
struct Removed {
  std::string name;
  uint64_t size = 0;
};

// A new recording file: its name in the directory and its descriptor (open for writing,
// close-on-exec, holding an exclusive flock until it is closed).
struct NewFile {
  std::string name;
  os::UniqueFd fd;
};

// The directory of recordings.
class Directory {
 public:
  explicit Directory(std::string path, uint64_t max_size = kMaxDirectorySize,
                     uint64_t max_recording = kMaxRecordingSize);

  // Makes the directory (0700) when it is missing and takes group and other access from one
  // that has it.
  Status Prepare() const;

  // Removes the oldest finished recordings (files named *.cast that no writer holds locked)
  // until the directory plus one whole recording fits its bound. Returns what it removed, also
  // when it could not remove enough.
  std::vector<Removed> Prune() const;

  // Creates `YYYYMMDDTHHMMSSZ-<sshd_pid>-<6 random hex>.cast` (UTC `now`), exclusively, 0600,
  // never following a link, and locks it.
  Result<NewFile> Create(env::SystemTime now, int64_t sshd_pid) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  uint64_t max_size_;
  uint64_t max_recording_;
};

// The name Create gives, with `random` as its last part.
std::string FileName(env::SystemTime now, int64_t sshd_pid, std::string_view random);

}  // namespace vizuzado::recording
