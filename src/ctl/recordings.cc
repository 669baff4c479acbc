/*
 * Reads login recordings, asciicast version 2 files with a JSON header line followed by one JSON
 * event per line, to list them or play them back. Listing and replay share the same path: a
 * bounded read into memory, a split into complete lines, then the header and event parsers. They
 * differ on bad input: listing records the problem in the entry and carries on with the next file,
 * while replay stops with an error. The split lines are views into the bytes read, so those bytes
 * must outlive them.
 */
#include "ctl/recordings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/json/json_text.h"
#include "base/json/writer.h"
#include "base/os/errno_error.h"
#include "base/os/io.h"
#include "base/os/unique_fd.h"
#include "base/span/span.h"
#include "ctl/table.h"

namespace vizuzado::ctl {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ParseHeader takes the rest of the title after this prefix as the session id, so the trailing
// space belongs to it.
constexpr std::string_view kTitlePrefix = "vizuzado session ";
// Marks a recording as cut when its last event read is a marker (code "m") whose text starts this
// way.
constexpr std::string_view kCutPrefix = "recording cut";
// Event times past this (about 317 years) are no times a recording can hold.
constexpr double kMaxEventTime = 1e10;
// Header timestamps from 1970 to the end of year 9999.
constexpr int64_t kMaxTimestamp = 253402300799;

// The file's bytes, at most kMaxRecordingBytes. Never follows a link, never blocks on a FIFO,
// never reads what is not a regular file.
Result<std::string> ReadBounded(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging. O_NOFOLLOW guards the last
  // part of the path only; links in the directories before it are still followed.
  os::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return Fail(os::ErrnoError("open", path, errno));
  struct stat st {};
  // The type and size are asked of the open descriptor, not of the path, so they describe the very
  // file that is read below even if the name is replaced meanwhile.
  if (fstat(fd.get(), &st) != 0) return Fail(os::ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} is not a regular file", path));
  if (st.st_size > kMaxRecordingBytes) {
    return Fail(Errorf("{} holds {} bytes, more than a recording's {}", path,
                       static_cast<int64_t>(st.st_size), kMaxRecordingBytes));
  }
  // A file still being written may grow while it is read: never more than one byte past the
  // bound is read, and that byte refuses the file.
  const size_t limit = static_cast<size_t>(kMaxRecordingBytes) + 1;
  std::string data;
  // The extra 4096 bytes leave room for a file that grows a little during the read, without a
  // reallocation.
  data.reserve(std::min(limit, static_cast<size_t>(st.st_size) + 4096));
  char chunk[64 * 1024];
  while (data.size() < limit) {
    const size_t want = std::min(sizeof(chunk), limit - data.size());
    const ssize_t n = os::RetryOnInterrupt([&] { return read(fd.get(), chunk, want); });
    if (n < 0) return Fail(os::ErrnoError("read", path, errno));
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  if (data.size() > static_cast<size_t>(kMaxRecordingBytes)) {
    return Fail(Errorf("{} holds more than a recording's {} bytes", path, kMaxRecordingBytes));
  }
  return data;
}

// The complete lines of `data`; a last line without its line feed is still being written and
// is left out.
std::vector<std::string_view> CompleteLines(std::string_view data) {
  std::vector<std::string_view> lines;
  for (size_t start = 0, end; (end = data.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    lines.push_back(data.substr(start, end - start));
  }
  return lines;
}

struct Header {
  std::optional<int64_t> timestamp;
  std::string session;
  bool command = false;
};

// Only a header that is no JSON object, or not version 2, is an error. A missing or unusable
// timestamp or title just leaves its field empty, and the recording can still be listed and
// played.
Result<Header> ParseHeader(std::string_view line) {
  const Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("the header is not a JSON object"));
  auto version = j.find("version");
  if (version == j.end() || !version->is_number_integer() || version->get<int64_t>() != 2) {
    return Fail(Error("the header is not of asciicast version 2"));
  }
  Header h;
  if (auto ts = j.find("timestamp"); ts != j.end() && ts->is_number()) {
    const double t = ts->get<double>();
    // The bound keeps the conversion to an integer in range and the year that FormatStart prints
    // within four digits. A fraction of a second is dropped.
    if (t >= 0 && t <= static_cast<double>(kMaxTimestamp)) h.timestamp = static_cast<int64_t>(t);
  }
  if (auto title = j.find("title"); title != j.end() && title->is_string()) {
    const std::string& text = title->get_ref<const std::string&>();
    if (text.starts_with(kTitlePrefix)) h.session = text.substr(kTitlePrefix.size());
  }
  // The contains test has to come first: on a const JSON object, operator[] must not be used with
  // a key that is absent.
  h.command = j.contains("command") && j["command"].is_string();
  return h;
}

struct Event {
  double time = 0;
  std::string code;
  std::string data;
};

Result<Event> ParseEvent(std::string_view line) {
  const Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Error("not JSON"));
  // The array and size tests run before any indexing, which they make valid.
  if (!j.is_array() || j.size() != 3 || !j[0].is_number() || !j[1].is_string() ||
      !j[2].is_string()) {
    return Fail(Error("not an event [time, code, text]"));
  }
  Event e;
  e.time = j[0].get<double>();
  // The upper bound also protects FormatDuration: 1e10 seconds is 1e13 milliseconds, well within
  // 64 bits.
  if (!(e.time >= 0 && e.time <= kMaxEventTime)) return Fail(Error("an event time out of range"));
  e.code = j[1].get<std::string>();
  e.data = j[2].get<std::string>();
  return e;
}

std::string FormatStart(std::optional<int64_t> start) {
  if (!start) return "-";
  // Calendar arithmetic on 64 bits: no time_t, which is 32 bits on the hub.
  using namespace std::chrono;
  const sys_seconds t{seconds(*start)};
  // Splits the time into whole days and the remainder: 86461 becomes day 1 and 61 seconds, printed
  // as 1970-01-02T00:01:01Z.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string FormatDuration(double seconds) {
  const auto ms = std::chrono::milliseconds(std::llround(seconds * 1000));
  return span::Format(ms);
}

std::string Dash(std::string text) { return text.empty() ? "-" : text; }

// The length test excludes a file called just ".cast".
bool IsCast(const std::string& name) { return name.size() > 5 && name.ends_with(".cast"); }

}  // namespace

// Keeps a name given by the user inside the recordings directory. ".." is refused anywhere, so
// "a..b" fails too, and a NUL is refused because open would end the path there.
Status CheckRecordingName(std::string_view name) {
  if (name.empty() || name == "." || name.find('/') != std::string_view::npos ||
      name.find("..") != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return Fail(
        Errorf("\"{}\" is not the name of a recording (a file name in the recordings "
               "directory, without '/' or '..')",
               name));
  }
  return {};
}

// Has no failure result: whatever goes wrong is put in `broken`, and the fields read up to then
// are kept. The name is joined to the directory unchecked, so it must be a plain file name, as the
// directory entries from ListRecordings are.
RecordingInfo ReadRecordingInfo(const std::string& dir, const std::string& name) {
  RecordingInfo info;
  info.name = name;
  info.login = "shell";
  auto data = ReadBounded((fs::path(dir) / name).string());
  if (!data) {
    info.broken = data.error().message();
    return info;
  }
  info.size = static_cast<int64_t>(data->size());
  const std::vector<std::string_view> lines = CompleteLines(*data);
  if (lines.empty()) {
    info.broken = "no header";
    return info;
  }
  auto header = ParseHeader(lines[0]);
  if (!header) {
    info.broken = "line 1: " + header.error().message();
    return info;
  }
  info.session = header->session;
  info.login = header->command ? "command" : "shell";
  info.start = header->timestamp;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto event = ParseEvent(lines[i]);
    if (!event) {
      // Events start at index 1 after the header, so i + 1 is the line number counted from one.
      // The duration and cut mark then cover the events before the bad line.
      info.broken = fmt::format("line {}: {}", i + 1, event.error().message());
      break;
    }
    info.duration = std::max(info.duration, event->time);
    // Assigned anew for each event, so only the last one decides: a marker followed by further
    // events does not count as a cut.
    info.cut = event->code == "m" && event->data.starts_with(kCutPrefix);
  }
  return info;
}

Result<std::vector<RecordingInfo>> ListRecordings(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Errorf("cannot read the recordings directory {}: {}", dir, ec.message()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Errorf("cannot read the recordings directory {}: {}", dir, ec.message()));
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // symlink_status looks at the entry itself, so links are left out here just as ReadBounded
    // refuses them. An entry whose status cannot be read does not have the regular type and is
    // skipped.
    if (IsCast(name) && it->symlink_status(type_ec).type() == fs::file_type::regular) {
      names.push_back(name);
    }
  }
  // Directory order is unspecified; sorting makes the listing repeatable.
  std::sort(names.begin(), names.end());
  std::vector<RecordingInfo> list;
  list.reserve(names.size());
  for (const std::string& name : names) list.push_back(ReadRecordingInfo(dir, name));
  return list;
}

// An empty list prints nothing as JSON, so a script reads zero lines, while the table form says so
// in words. JSON gives the duration as a number of seconds, and the "broken" key appears only when
// there is a problem.
void PrintRecordings(const std::vector<RecordingInfo>& list, bool json, std::ostream& out) {
  if (json) {
    for (const RecordingInfo& r : list) {
      std::string line;
      json::Writer w(line);
      w.BeginObject();
      w.Key("name").String(r.name);
      w.Key("session").String(r.session);
      w.Key("login").String(r.login);
      w.Key("start");
      if (r.start) {
        w.String(FormatStart(r.start));
      } else {
        w.Null();
      }
      w.Key("duration").Float(r.duration);
      w.Key("size").Int(r.size);
      w.Key("cut").Bool(r.cut);
      if (!r.broken.empty()) w.Key("broken").String(r.broken);
      w.EndObject();
      // The title's session id is the login's peer text: no control reaches the terminal.
      out << json::ShownJson(line) << "\n";
    }
    return;
  }
  if (list.empty()) {
    out << "no recordings\n";
    return;
  }
  std::vector<std::vector<std::string>> rows = {
      {"NAME", "SESSION", "LOGIN", "START", "DURATION", "SIZE", "CUT", "NOTE"}};
  for (const RecordingInfo& r : list) {
    rows.push_back({json::Shown(r.name), Dash(json::Shown(r.session)), r.login,
                    FormatStart(r.start), FormatDuration(r.duration), std::to_string(r.size),
                    r.cut ? "yes" : "no",
                    r.broken.empty() ? "-" : "broken: " + json::Shown(r.broken)});
  }
  PrintTable(rows, out);
}

// Checks only the first line before playing; events are parsed one at a time, so a bad line ends
// the replay with an error after the output before it has been written.
Status Replay(const ReplayOptions& options, std::ostream& out, env::Env& env,
              std::stop_token stop) {
  if (auto ok = CheckRecordingName(options.name); !ok) return ok;
  const std::string path = (fs::path(options.dir) / options.name).string();
  auto data = ReadBounded(path);
  if (!data) return Fail(data.error());
  const std::vector<std::string_view> lines = CompleteLines(*data);
  if (lines.empty()) return Fail(Errorf("{}: no header", path));
  if (auto header = ParseHeader(lines[0]); !header) {
    return Fail(Wrap(header.error(), "{}: line 1", path));
  }
  // Each deadline is added to the previous deadline, not to the current time, so time spent
  // parsing and writing does not pile up as delay.
  env::SteadyTime next = env.SteadyNow();
  double previous = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto event = ParseEvent(lines[i]);
    if (!event) {
      out.flush();
      return Fail(Wrap(event.error(), "{}: line {}", path, i + 1));
    }
    if (!options.raw) {
      // Pauses are capped before they are scaled, as players do, and never run backwards.
      double pause = std::max(0.0, event->time - previous);
      // With a limit of 2 s and speed 4, a 10 s gap becomes 2 s and then 0.5 s; scaling first
      // would give 2.5 s and then 2 s. Without --idle-limit the largest permitted limit still
      // applies.
      pause = std::min(pause, options.idle_limit.value_or(kMaxIdleLimit));
      next = env::SaturatingAdd(next, std::chrono::duration_cast<env::Duration>(
                                          std::chrono::duration<double>(pause / options.speed)));
    }
    // Keeps the latest time seen: events at 1, 5, 3 and 6 s give pauses of 1, 4, 0 and 1 s.
    previous = std::max(previous, event->time);
    // Skipped only after the clock has moved on, so the time before a marker or other event still
    // counts towards the next output.
    if (event->code != "o") continue;
    // A wait that reports false ends the replay early but still as a success.
    if (!options.raw && !env.WaitUntil(stop, next)) break;
    out << event->data;
    out.flush();
  }
  return {};
}

}  // namespace vizuzado::ctl
