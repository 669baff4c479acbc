/*
 * Formats log entries and hands each to the current sink and to every live Capture. Write checks
 * the atomic level without a lock, then holds the output's mutex while it formats, writes and
 * records, so lines never interleave. Where both mutexes are needed, the output's is taken before
 * a capture's; keep that order. A sink runs with the output's mutex held, so it must not log
 * itself, which would lock the same mutex again.
 */
#include "base/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/json/utf8.h"
#include "base/json/writer.h"
#include "base/text/printable.h"

namespace vizuzado::log {
namespace {

// mu guards all the other members. The captures are weak pointers, so the list keeps no Capture's
// state alive; each points to a Capture::State, which Write casts back to.
struct Output {
  std::mutex mu;
  Format format = Format::kText;
  std::unique_ptr<Sink> sink;
  std::vector<std::weak_ptr<void>> captures;  // see Capture
};

// Starts at info, the level in force before the configuration is applied.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

Output& TheOutput() {
  static Output* out = [] {
    auto* o = new Output();  // never destroyed: threads may log during static destruction
    o->sink = NewStderrSink();
    return o;
  }();
  return *out;
}

class StderrSink : public Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Flushed line by line, so that a line already logged is not lost in a buffer if the process
    // dies.
    std::fflush(stderr);
  }
};

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// Milliseconds as 1-3 digits with trailing zeros dropped, preceded by '.', or "" when zero.
std::string MillisFraction(std::chrono::system_clock::time_point t) {
  // floor, not truncation, keeps the remainder within 0 to 999 for times before the epoch as well,
  // and matches the second LocalTime shows.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  if (ms == 0) return "";
  // 120 ms gives "120", then ".12"; 5 ms gives ".005". The loop ends because a value other than
  // zero has a digit other than '0'.
  std::string digits = fmt::format("{:03d}", ms);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string Timestamp(std::chrono::system_clock::time_point t, char separator) {
  std::tm tm = LocalTime(t);
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, separator, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     MillisFraction(t));
}

// Terminal colour codes: 31 red, 33 yellow, 36 cyan, 37 white.
int LevelColour(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarning:
      return 33;
    case Level::kInfo:
      return 36;
    default:
      return 37;
  }
}

// A text line holds one entry: a message or value with a line break, another control character
// (an escape sequence from a child's output, say, C1 ones such as U+009B included), a line
// separator or an invalid byte is written quoted, so that no outside text can forge or garble
// lines.
std::string LineSafe(std::string_view s) {
  return text::HasUnprintable(s) ? text::Quote(s) : std::string(s);
}

// Fields in key order; a key given twice keeps its last value, as in a map.
Fields SortedFields(const Fields& fields) {
  Fields sorted;
  sorted.reserve(fields.size());
  // Walking backwards meets the last value of a key first, and earlier ones are then skipped: a=1,
  // b=2, a=3 gives a=3, b=2. The search is quadratic, which suits short field lists only.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (std::ranges::none_of(sorted, [&](const Field& f) { return f.key == it->key; })) {
      sorted.push_back(*it);
    }
  }
  std::ranges::stable_sort(sorted, {}, &Field::key);
  return sorted;
}

std::string FormatText(const Entry& e) {
  const int colour = LevelColour(e.level);
  // The first four letters of the name: "warning" shows as WARN, "debug" as DEBU.
  std::string level_text(LevelName(e.level).substr(0, 4));
  for (auto& c : level_text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string message = LineSafe(e.message);
  std::string line =
      fmt::format("\x1b[{}m{}\x1b[0m[{}] {}", colour, level_text, Timestamp(e.time, 'T'), message);
  // Pads by characters, not bytes: a message of 10 gets 34 spaces. The min keeps the unsigned
  // subtraction from wrapping for messages longer than 44.
  line.append(44 - std::min<size_t>(44, json::RuneCount(message)), ' ');
  for (const auto& f : SortedFields(e.fields)) {
    line += fmt::format(" \x1b[{}m{}\x1b[0m={}", colour, f.key, LineSafe(f.value));
  }
  line += '\n';
  return line;
}

std::string FormatJson(const Entry& e) {
  Fields all = e.fields;
  // An entry's own "time", "level" or "msg" field would give the object a key twice.
  for (auto& f : all) {
    if (f.key == "time" || f.key == "level" || f.key == "msg") f.key.insert(0, "fields.");
  }
  // Added after the loop above, which would otherwise rename these three as well.
  all.push_back(Field("level", LevelName(e.level)));
  all.push_back(Field("msg", e.message));
  all.push_back(Field("time", Timestamp(e.time, ' ')));
  std::string line;
  json::Writer w(line);
  w.BeginObject();
  for (const auto& f : SortedFields(all)) {
    w.Key(f.key);
    if (f.kind == Field::Kind::kText) {
      w.String(f.value);
    } else {
      // Field's constructors make these values with to_string or as true and false, which are JSON
      // already.
      w.Raw(f.value);
    }
  }
  w.EndObject();
  line += '\n';
  return line;
}

}  // namespace

struct Capture::State {
  mutable std::mutex mu;
  std::vector<Entry> entries;
};

void Write(Level level, std::string_view message, Fields fields) {
  if (!Enabled(level)) return;
  // The time is taken before the lock, so lines from different threads may appear slightly out of
  // time order.
  Entry entry{level, std::chrono::system_clock::now(), std::string(message), std::move(fields)};
  Output& out = TheOutput();
  std::lock_guard lock(out.mu);
  std::string line = FormatEntry(out.format, entry);
  // Without a sink no line is written, but captures still record the entry.
  if (out.sink) out.sink->WriteLine(line);
  for (auto it = out.captures.begin(); it != out.captures.end();) {
    if (auto sp = it->lock()) {
      auto* state = static_cast<Capture::State*>(sp.get());
      // The capture's own mutex is needed too, since Entries, Find and Clear take only that one.
      std::lock_guard cl(state->mu);
      state->entries.push_back(entry);
      ++it;
    } else {
      it = out.captures.erase(it);
    }
  }
}

// Relaxed order is enough: the level stands alone and publishes no other data.
void SetLevel(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }
bool Enabled(Level level) {
  // Lower numbers are more severe: at kInfo (4), kWarning (3) passes and kDebug (5) does not.
  return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarning;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return Fail(Errorf("not a valid log level: {}", text::Quote(text)));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an int.
  return "unknown";
}

std::unique_ptr<Sink> NewStderrSink() { return std::make_unique<StderrSink>(); }

void SetOutput(Format format, std::unique_ptr<Sink> sink) {
  Output& out = TheOutput();
  std::lock_guard lock(out.mu);
  out.format = format;
  // The previous sink is destroyed here with the mutex held, so its destructor must not log.
  out.sink = std::move(sink);
}

std::string FormatEntry(Format format, const Entry& entry) {
  return format == Format::kJson ? FormatJson(entry) : FormatText(entry);
}

Capture::Capture() : state_(std::make_shared<State>()) {
  Output& out = TheOutput();
  std::lock_guard lock(out.mu);
  out.captures.push_back(std::static_pointer_cast<void>(state_));
}

Capture::~Capture() {
  Output& out = TheOutput();
  std::lock_guard lock(out.mu);
  // Write holds the same mutex while it appends, so once this returns no thread can still be
  // adding to this state. Expired pointers are dropped along the way.
  std::erase_if(out.captures, [this](const std::weak_ptr<void>& w) {
    auto sp = w.lock();
    return !sp || sp.get() == state_.get();
  });
}

std::vector<Entry> Capture::Entries() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy made under the lock, because a later Write may reallocate the vector.
  return state_->entries;
}

std::optional<Entry> Capture::Find(Level level, std::string_view message) const {
  std::lock_guard lock(state_->mu);
  for (const auto& e : state_->entries) {
    if (e.level == level && e.message == message) return e;
  }
  return std::nullopt;
}

void Capture::Clear() {
  std::lock_guard lock(state_->mu);
  // Only the entries go; the capture stays registered and records what follows.
  state_->entries.clear();
}

}  // namespace vizuzado::log
