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
#include <vector>

#include "base/json/json_text.h"
#include "base/log/log.h"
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

  bool SameFile(const Identity& other) const { return dev == other.dev && ino == other.ino; }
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

// The backups made after the one numbered `passed`, oldest first.
std::vector<log::Backup> BackupsAfter(const std::string& path, uint64_t passed) {
  std::vector<log::Backup> backups = log::ListBackups(path);
  std::erase_if(backups, [&](const log::Backup& b) { return b.sequence <= passed; });
  return backups;
}

// Where a follower stands in the log's rotation order: reading `file`, which is newer than every
// backup numbered up to `passed`. The files are followed in that order, the current file last, so
// that however many rotations happen between two looks none is skipped or read twice.
class Follower {
 public:
  Follower(const std::string& path, const LineSink& sink) : path_(path), sink_(sink) {
    // What was rotated away before the follower came is not followed.
    const std::vector<log::Backup> backups = log::ListBackups(path_);
    if (!backups.empty()) passed_ = backups.back().sequence;
  }

  // Reads what has come since the last look; false when nothing more can come before the next.
  Result<bool> Look() {
    if (!file_.valid()) {
      if (auto opened = OpenNext(); !opened) return Fail(opened.error());
      if (!file_.valid()) return false;  // no file at the path yet
    }
    if (auto ok = Drain(file_, reading_, partial_, sink_); !ok) return Fail(ok.error());
    if (backup_) {
      Leave();
      return true;
    }
    const auto mine = StatFile(file_);
    const auto named = StatPath(path_);
    // While the name is missing the old file may still be written: keep reading it.
    if (named && mine && !named->SameFile(*mine)) {
      // Rotated away (or removed): the rest of it, then the next file in order.
      if (auto ok = Drain(file_, reading_, partial_, sink_); !ok) return Fail(ok.error());
      for (const log::Backup& backup : BackupsAfter(path_, passed_)) {
        const auto at = StatPath(backup.path);
        if (at && at->SameFile(*mine)) passed_ = backup.sequence;
      }
      Leave();
      return true;
    }
    if (named && named->size < lseek(file_.get(), 0, SEEK_CUR)) {
      // Cut shorter in place: read it again from its start.
      if (lseek(file_.get(), 0, SEEK_SET) != 0) return Fail(ReadError(reading_, errno));
      partial_.clear();
      return true;
    }
    return false;
  }

 private:
  // Opens the oldest backup not yet read or else the current file; none while neither exists.
  Status OpenNext() {
    while (true) {
      const std::vector<log::Backup> later = BackupsAfter(path_, passed_);
      if (!later.empty()) {
        // Once rotated, a backup is complete: it is read to its end and left.
        passed_ = later.front().sequence;
        reading_ = later.front().path;
        file_ = UniqueFd(open(reading_.c_str(), O_RDONLY | O_CLOEXEC));
        backup_ = true;
        if (file_.valid()) return {};
        if (errno != ENOENT) return Fail(OpenError(reading_, errno));
        continue;  // deleted by the rotation since the listing: lost to everyone
      }
      reading_ = path_;
      file_ = UniqueFd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      backup_ = false;
      if (!file_.valid()) {
        if (errno != ENOENT) return Fail(OpenError(path_, errno));
        return {};
      }
      // A rotation between the listing and the open made a backup that comes before this file.
      const std::vector<log::Backup> now = BackupsAfter(path_, passed_);
      if (now.empty()) return {};
      const auto mine = StatFile(file_);
      const auto first = StatPath(now.front().path);
      if (mine && first && first->SameFile(*mine)) {
        passed_ = now.front().sequence;  // this very file, rotated already
        backup_ = true;
        return {};
      }
      file_.Reset();
    }
  }

  // Done with the file: a last line without its line feed is handed over as it is.
  void Leave() {
    if (!partial_.empty()) sink_(partial_);
    partial_.clear();
    file_.Reset();
  }

  const std::string& path_;
  const LineSink& sink_;
  uint64_t passed_ = 0;
  UniqueFd file_;
  std::string reading_;  // the name `file_` was opened by
  bool backup_ = false;  // `file_` is a backup, no longer written
  std::string partial_;  // a line still being written
};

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
  Follower follower(path, sink);
  while (!stop.stop_requested()) {
    auto more = follower.Look();
    if (!more) return Fail(more.error());
    if (*more) continue;
    if (Pause(stop, options.poll)) break;
  }
  return {};
}

}  // namespace vizuzado::ctl
