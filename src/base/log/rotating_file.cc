#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/log/log.h"
#include "base/os/errno_error.h"
#include "base/os/io.h"
#include "base/os/unique_fd.h"

namespace vizuzado::log {
namespace {

namespace fs = std::filesystem;

// Owner-only: the log may carry session ids, user names and hosts.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// "2024-05-01T13-04-05.123": fixed width, so names sort in time order.
constexpr size_t kStampSize = 23;

std::string BackupStamp(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

bool IsStamp(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

// Not thread-safe on its own: the logger serialises calls.
class RotatingFileSink : public Sink {
 public:
  RotatingFileSink(std::string path, RotationSettings settings)
      : path_(std::move(path)), settings_(std::move(settings)), fallback_(NewStderrSink()) {
    // The extension is what follows the last dot of the file name, the dot included.
    const fs::path p(path_);
    dir_ = p.parent_path();
    const std::string name = p.filename().string();
    const size_t dot = name.rfind('.');
    prefix_ = name.substr(0, dot == std::string::npos ? name.size() : dot) + "-";
    ext_ = dot == std::string::npos ? "" : name.substr(dot);
    Open();
  }
  void WriteLine(std::string_view line) override {
    if (!fd_.valid() && !Open()) {
      fallback_->WriteLine(line);
      return;
    }
    // A line longer than the limit on its own still goes into a fresh file, whole.
    if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > settings_.max_bytes) {
      Rotate();
      if (!fd_.valid()) {
        fallback_->WriteLine(line);
        return;
      }
    }
    if (const int err = os::WriteFully(fd_.get(), line); err != 0) {
      Note(unusable_noted_,
           fmt::format("cannot write to log file {}: {}; logging to standard error", Quote(path_),
                       os::ErrnoText(err)));
      fd_.Reset();
      fallback_->WriteLine(line);
      return;
    }
    size_ += static_cast<int64_t>(line.size());
  }

 private:
  bool Open() {
    // Missing directories are made one by one, each owner-only; open reports what failed.
    fs::path partial;
    for (const auto& part : dir_) {
      partial /= part;
      ::mkdir(partial.c_str(), kDirMode);
    }
    fd_ = os::UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode));
    struct stat st {};
    if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) {
      const int err = errno;
      Note(unusable_noted_, fmt::format("cannot open log file {}: {}; logging to standard error",
                                        Quote(path_), os::ErrnoText(err)));
      fd_.Reset();
      return false;
    }
    size_ = st.st_size;
    unusable_noted_ = false;
    return true;
  }

  void Rotate() {
    fd_.Reset();
    const fs::path backup = dir_ / (prefix_ + BackupStamp(settings_.env->SystemNow()) + ext_);
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      const int err = errno;
      // Go on appending to the full file rather than lose lines; the next write tries again.
      Note(rotate_noted_, fmt::format("cannot rotate log file {}: {}; appending to it",
                                      Quote(path_), os::ErrnoText(err)));
    } else {
      rotate_noted_ = false;
      RemoveOldBackups();
    }
    Open();
  }

  void RemoveOldBackups() {
    std::vector<std::string> backups;
    std::error_code ec;
    const fs::path dir = dir_.empty() ? fs::path(".") : dir_;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() == prefix_.size() + kStampSize + ext_.size() && name.starts_with(prefix_) &&
          name.ends_with(ext_) &&
          IsStamp(std::string_view(name).substr(prefix_.size(), kStampSize))) {
        backups.push_back(name);
      }
    }
    const auto keep = static_cast<size_t>(std::max(settings_.max_backups, 0));
    if (backups.size() <= keep) return;
    std::ranges::sort(backups, std::greater{});  // newest first
    for (size_t i = keep; i < backups.size(); ++i) {
      fs::remove(dir / backups[i], ec);
    }
  }

  // Tells standard error about a failure once, and again only after it had cleared.
  void Note(bool& noted, const std::string& text) {
    if (noted) return;
    noted = true;
    fallback_->WriteLine("log: " + text + "\n");
  }

  std::string path_;
  RotationSettings settings_;
  std::unique_ptr<Sink> fallback_;
  fs::path dir_;
  std::string prefix_;  // "app-" for app.log
  std::string ext_;     // ".log" for app.log
  os::UniqueFd fd_;
  int64_t size_ = 0;
  bool unusable_noted_ = false;
  bool rotate_noted_ = false;
};

}  // namespace

std::unique_ptr<Sink> NewRotatingFileSink(std::string path, RotationSettings settings) {
  return std::make_unique<RotatingFileSink>(std::move(path), std::move(settings));
}

}  // namespace vizuzado::log
