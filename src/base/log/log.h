// The one process-wide levelled, structured logger: a message text plus named fields.
// Output is text lines (colour codes, 4-letter level, padded message, sorted fields) or JSON
// lines, to standard error or to a size-rotating file. The level is atomic and may change at
// any time while other threads log. Every function here is safe to call from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/env.h"
#include "base/error/error.h"

namespace vizuzado::log {

// Most severe first; a logger at level L writes entries of L and every more severe level.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// One named field. Text values are written as they are in text lines and as JSON strings in
// JSON lines; numbers and booleans are written bare in JSON.
struct Field {
  enum class Kind { kText, kNumber, kBool };

  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Field(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}
  Field(std::string k, bool b)
      : key(std::move(k)), value(b ? "true" : "false"), kind(Kind::kBool) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Field(std::string k, I n)
      : key(std::move(k)), value(std::to_string(n)), kind(Kind::kNumber) {}

  std::string key;
  std::string value;
  Kind kind = Kind::kText;
};

using Fields = std::vector<Field>;

struct Entry {
  Level level;
  std::chrono::system_clock::time_point time;
  std::string message;
  Fields fields;
};

// Writes one entry at `level` if the logger's level admits it.
void Write(Level level, std::string_view message, Fields fields = {});

inline void Panic(std::string_view m, Fields f = {}) { Write(Level::kPanic, m, std::move(f)); }
inline void Fatal(std::string_view m, Fields f = {}) { Write(Level::kFatal, m, std::move(f)); }
inline void Error(std::string_view m, Fields f = {}) { Write(Level::kError, m, std::move(f)); }
inline void Warn(std::string_view m, Fields f = {}) { Write(Level::kWarning, m, std::move(f)); }
inline void Info(std::string_view m, Fields f = {}) { Write(Level::kInfo, m, std::move(f)); }
inline void Debug(std::string_view m, Fields f = {}) { Write(Level::kDebug, m, std::move(f)); }
inline void Trace(std::string_view m, Fields f = {}) { Write(Level::kTrace, m, std::move(f)); }

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Case-insensitive "panic", "fatal", "error", "warn"/"warning", "info", "debug", "trace";
// anything else fails with an error naming the rejected text.
Result<Level> ParseLevel(std::string_view text);
// Canonical lower-case name: "panic" ... "warning" ... "trace".
std::string_view LevelName(Level level);

enum class Format { kText, kJson };

// Where formatted lines go. Implementations need not lock: the logger serialises writes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line) = 0;  // `line` ends with '\n'
};

std::unique_ptr<Sink> NewStderrSink();

// A file sink that rotates when a write would take the file past `max_bytes`: the file is
// renamed to <base>-<number>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext> and a new one begun. The number
// (zero-padded to six digits, one more than the highest backup's) gives the rotation order, which
// the clock does not: at most `max_backups` backups are kept, the lowest numbers deleted, and a
// rename never replaces a file. New files are made 0600 and missing directories 0700, also when
// the file was removed or moved away since: every line goes to the file the path names. A write
// that fails (a full disk) is undone, the file cut back to its last whole line. While the file
// cannot be opened or written, lines go to standard error, each once, with one note saying why
// until a line reaches the file again; opening is tried again on the next line.
struct RotationSettings {
  int64_t max_bytes = 5 * 1024 * 1024;
  int max_backups = 2;
  // Whose wall clock gives the time in backup names; tests replace it.
  std::shared_ptr<env::Env> env = env::Real();
};
std::unique_ptr<Sink> NewRotatingFileSink(std::string path, RotationSettings settings = {});

// One rotated file of a log: its path and its place in the rotation order. Backups named from the
// clock alone, by versions before the numbers, have number 0 and come first.
struct Backup {
  std::string path;
  uint64_t sequence = 0;
};
// The backups beside the log file `path`, oldest first; none when the directory cannot be read.
std::vector<Backup> ListBackups(const std::string& path);

// Sets the format and the output (defaults: text, standard error).
void SetOutput(Format format, std::unique_ptr<Sink> sink);

// Formats one entry exactly as the logger writes it (line feed included), times in local time.
// Text: "\x1b[36mINFO\x1b[0m[2024-05-01T13:04:05.12] <message padded to 44 characters>"
// then " \x1b[36mkey\x1b[0m=value" per field in key order; a message or value holding a
// character Quote would escape (a control, a non-printable or an invalid byte; quotes and
// backslashes alone don't count) is written Go-quoted so that each entry stays one line. JSON: one
// object, keys sorted, "time" as "2024-05-01 13:04:05.12"; a field named time, level or msg becomes
// "fields.<name>". A key given twice keeps its last value.
std::string FormatEntry(Format format, const Entry& entry);

// Records every entry that passes the level while it lives, for tests. Entries still go to
// the sink too. Nested captures each see every entry.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Entry> Entries() const;
  // First entry with this level and exact message, if any.
  std::optional<Entry> Find(Level level, std::string_view message) const;
  bool Contains(Level level, std::string_view message) const {
    return Find(level, message).has_value();
  }
  void Clear();

  struct State;  // shared with the logger, which appends to it

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vizuzado::log
