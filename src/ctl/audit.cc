#include "ctl/audit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/json/json_text.h"
#include "base/os/errno_error.h"
#include "base/os/io.h"
#include "base/os/unique_fd.h"

namespace vizuzado::ctl {
namespace {

using Json = nlohmann::ordered_json;

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A member for the readable line. A text with a control character in it is quoted too, so that
// its escapes cannot be taken for the text's own backslashes.
std::string Shown(const Json& value) {
  if (!value.is_string()) return json::ShownJson(Dump(value));
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.find_first_of(" =\"") != std::string::npos ||
      json::Shown(text) != text) {
    return json::ShownJson(Dump(value));
  }
  return text;
}

std::string Member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "-";
  return Shown(*it);
}

using os::UniqueFd;

Error OpenError(const std::string& path, int err) {
  return Wrap(os::Errno(err), "cannot open the audit log {}", path);
}

Error ReadError(const std::string& path, int err) {
  return Wrap(os::Errno(err), "cannot read the audit log {}", path);
}

Result<UniqueFd> Open(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(OpenError(path, errno));
  return fd;
}

// Reads what `file` holds beyond what was read, handing complete lines to `sink` and keeping a
// line without its line feed in `partial`.
Status Drain(const UniqueFd& file, const std::string& path, std::string& partial,
             const LineSink& sink) {
  char buf[8192];
  while (true) {
    const ssize_t n = os::RetryOnInterrupt([&] { return read(file.get(), buf, sizeof buf); });
    if (n < 0) return Fail(ReadError(path, errno));
    if (n == 0) return {};
    partial.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      sink(std::string_view(partial).substr(start, nl - start));
    }
    partial.erase(0, start);
  }
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
};

std::optional<Identity> StatPath(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, st.st_size};
}

std::optional<Identity> StatFile(const UniqueFd& file) {
  struct stat st;
  if (fstat(file.get(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, st.st_size};
}

// Sleeps `d` or until a stop is requested; true when stopped.
bool Pause(std::stop_token& stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested();
}

}  // namespace

std::string FormatAuditLine(std::string_view line) {
  const Json entry = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (entry.is_discarded() || !entry.is_object()) return json::Shown(line);
  std::string out = fmt::format("{}  {}  {}", Member(entry, "time"), Member(entry, "event"),
                                Member(entry, "session_id"));
  for (const auto& [key, value] : entry.items()) {
    if (key == "time" || key == "event" || key == "session_id") continue;
    out += fmt::format("  {}={}", key, Shown(value));
  }
  return out;
}

Status ReadAuditLog(const std::string& path, const LineSink& sink) {
  auto file = Open(path);
  if (!file) return Fail(file.error());
  std::string partial;
  if (auto ok = Drain(*file, path, partial, sink); !ok) return ok;
  if (!partial.empty()) sink(partial);  // a last line without its line feed
  return {};
}

Status FollowAuditLog(const std::string& path, const LineSink& sink, std::stop_token stop,
                      FollowOptions options) {
  UniqueFd file;
  std::string partial;
  while (!stop.stop_requested()) {
    if (!file.valid()) {
      file = UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!file.valid() && errno != ENOENT) return Fail(OpenError(path, errno));
    }
    if (file.valid()) {
      if (auto ok = Drain(file, path, partial, sink); !ok) return ok;
      const auto mine = StatFile(file);
      const auto named = StatPath(path);
      // While the name is missing the old file may still be written: keep reading it.
      if (named && mine && (named->dev != mine->dev || named->ino != mine->ino)) {
        // A new file in its place: the old one's last lines first, then the new one's.
        if (auto ok = Drain(file, path, partial, sink); !ok) return ok;
        if (!partial.empty()) sink(partial);
        partial.clear();
        file.Reset();
        continue;
      }
      if (named && named->size < lseek(file.get(), 0, SEEK_CUR)) {
        // Cut shorter in place: read it again from its start.
        if (lseek(file.get(), 0, SEEK_SET) != 0) {
          return Fail(ReadError(path, errno));
        }
        partial.clear();
        continue;
      }
    }
    if (Pause(stop, options.poll)) break;
  }
  return {};
}

}  // namespace vizuzado::ctl
