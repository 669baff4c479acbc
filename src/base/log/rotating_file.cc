#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <tuple>

#include "base/log/log.h"
#include "base/os/errno_error.h"
#include "base/os/io.h"
#include "base/os/unique_fd.h"
#include "base/text/printable.h"

namespace vizuzado::log {
namespace {

namespace fs = std::filesystem;

// Owner-only: the log may carry session ids, user names and hosts.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// Backups are numbered in rotation order, and only that number orders them: a hub without a
// real-time clock starts in the past and steps later, so the time of a rotation may go back, or
// stand still for several. The number leads the name, zero-padded, so that a listing shows the
// files in order; the UTC time of the rotation follows it for the reader.
constexpr int kSequenceWidth = 6;
// Longer numbers are no backup of ours: 19 digits keep the next number within 64 bits.
constexpr size_t kMaxSequenceDigits = 19;
constexpr uint64_t kMaxSequence = 9'999'999'999'999'999'999ULL;

// "2024-05-01T13-04-05.123": fixed width whatever the clock says.
constexpr std::string_view kStampShape = "dddd-dd-ddTdd-dd-dd.ddd";

std::string Stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day date(day);
  const hh_mm_ss time(floor<milliseconds>(t - day));
  // A clock beyond four-digit years still gives a name of the one shape.
  const int year = std::clamp(static_cast<int>(date.year()), 0, 9999);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", year,
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

bool IsStamp(std::string_view s) {
  if (s.size() != kStampShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (kStampShape[i] == 'd' ? !digit : s[i] != kStampShape[i]) return false;
  }
  return true;
}

// How the backups of one log file are named: <base>-<number>-<stamp><ext> beside it, where the
// extension is what follows the last dot of the file name, the dot included.
class Naming {
 public:
  explicit Naming(const std::string& path) {
    const fs::path p(path);
    dir_ = p.parent_path();
    const std::string name = p.filename().string();
    const size_t dot = name.rfind('.');
    prefix_ = name.substr(0, dot == std::string::npos ? name.size() : dot) + "-";
    ext_ = dot == std::string::npos ? "" : name.substr(dot);
  }

  const fs::path& dir() const { return dir_; }

  std::string BackupPath(uint64_t sequence, std::chrono::system_clock::time_point t) const {
    return (dir_ / fmt::format("{}{:0{}d}-{}{}", prefix_, sequence, kSequenceWidth, Stamp(t), ext_))
        .string();
  }

  // The backups found, oldest first. A directory that cannot be read has none.
  std::vector<Backup> List() const {
    std::vector<Backup> backups;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_.empty() ? fs::path(".") : dir_, ec)) {
      const std::string name = entry.path().filename().string();
      if (const auto sequence = SequenceOf(name)) {
        backups.push_back({.path = (dir_ / name).string(), .sequence = *sequence});
      }
    }
    // Backups named from the clock alone by an earlier version (number 0) sort by their time.
    std::ranges::sort(backups, [](const Backup& a, const Backup& b) {
      return std::tie(a.sequence, a.path) < std::tie(b.sequence, b.path);
    });
    return backups;
  }

 private:
  std::optional<uint64_t> SequenceOf(std::string_view name) const {
    if (name.size() <= prefix_.size() + ext_.size() || !name.starts_with(prefix_) ||
        !name.ends_with(ext_)) {
      return std::nullopt;
    }
    const std::string_view middle =
        name.substr(prefix_.size(), name.size() - prefix_.size() - ext_.size());
    if (IsStamp(middle)) return 0;
    const size_t dash = middle.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > kMaxSequenceDigits ||
        !IsStamp(middle.substr(dash + 1))) {
      return std::nullopt;
    }
    uint64_t sequence = 0;
    const auto [end, ec] = std::from_chars(middle.data(), middle.data() + dash, sequence);
    if (ec != std::errc() || end != middle.data() + dash || sequence == 0) return std::nullopt;
    return sequence;
  }

  fs::path dir_;
  std::string prefix_;  // "app-" for app.log
  std::string ext_;     // ".log" for app.log
};

// Renames without replacing what `to` names; where the file system cannot promise that, a look
// first does nearly as well for the one writer a log has.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// Not thread-safe on its own: the logger serialises calls.
class RotatingFileSink : public Sink {
 public:
  RotatingFileSink(std::string path, RotationSettings settings)
      : path_(std::move(path)),
        naming_(path_),
        settings_(std::move(settings)),
        fallback_(NewStderrSink()) {
    Open();
  }

  void WriteLine(std::string_view line) override {
    // A file removed or moved away (by hand, or by a tool of its own) is made again at the path
    // rather than filled where nobody looks.
    if (fd_.valid() && !StillAtPath()) fd_.Reset();
    if (!fd_.valid() && !Open()) {
      fallback_->WriteLine(line);
      return;
    }
    // A line longer than the limit on its own still goes into a fresh file, whole.
    if (size_ > 0 && size_ + Needed(line) > settings_.max_bytes) {
      Rotate();
      if (!fd_.valid()) {
        fallback_->WriteLine(line);
        return;
      }
    }
    Append(line);
  }

 private:
  bool Open() {
    // Missing directories are made one by one, each owner-only; open reports what failed.
    fs::path partial;
    for (const auto& part : naming_.dir()) {
      partial /= part;
      ::mkdir(partial.c_str(), kDirMode);
    }
    // Readable too, to see how the file ends.
    fd_ = os::UniqueFd(::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode));
    struct stat st {};
    if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) {
      const int err = errno;
      Note(unusable_noted_, fmt::format("cannot open log file {}: {}; logging to standard error",
                                        text::Quote(path_), os::ErrnoText(err)));
      fd_.Reset();
      return false;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = st.st_size;
    // A file that ends inside a line (cut short by a crash, or by a failed write that could not
    // be undone) gets a line feed before the next line, so that line stands alone.
    char last = '\n';
    ends_inside_line_ =
        size_ > 0 && ::pread(fd_.get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
    return true;
  }

  // True while the path still names the open file; then its size is what the file holds now.
  bool StillAtPath() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) return false;
    size_ = st.st_size;
    return true;
  }

  int64_t Needed(std::string_view line) const {
    return static_cast<int64_t>(line.size()) + (ends_inside_line_ ? 1 : 0);
  }

  void Append(std::string_view line) {
    std::string joined;
    std::string_view out = line;
    if (ends_inside_line_) {
      joined = "\n";
      joined += line;
      out = joined;
    }
    if (const int err = os::WriteFully(fd_.get(), out); err != 0) {
      // A full disk takes part of a line, or none of it: the file is cut back to its last whole
      // line, so that no fragment stays for the next line to be glued to, and the line goes to
      // standard error instead, once.
      // Should even the cut fail, opening the file again finds the fragment and ends it.
      if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) ends_inside_line_ = true;
      Note(unusable_noted_,
           fmt::format("cannot write to log file {}: {}; logging to standard error",
                       text::Quote(path_), os::ErrnoText(err)));
      fd_.Reset();
      fallback_->WriteLine(line);
      return;
    }
    size_ += static_cast<int64_t>(out.size());
    ends_inside_line_ = false;
    unusable_noted_ = false;
  }

  void Rotate() {
    fd_.Reset();
    std::vector<Backup> backups = naming_.List();
    if (!backups.empty()) next_ = std::max(next_, backups.back().sequence + 1);
    std::string backup;
    int renamed = -1;
    // A name taken since the listing (another writer) costs a number, never that file.
    for (int attempt = 0; attempt < 3 && next_ <= kMaxSequence; ++attempt, ++next_) {
      backup = naming_.BackupPath(next_, settings_.env->SystemNow());
      renamed = RenameNoReplace(path_, backup);
      if (renamed == 0 || errno != EEXIST) break;
    }
    if (renamed != 0) {
      const int err = next_ > kMaxSequence ? ERANGE : errno;
      // Go on appending to the full file rather than lose lines; the next write tries again.
      Note(rotate_noted_, fmt::format("cannot rotate log file {}: {}; appending to it",
                                      text::Quote(path_), os::ErrnoText(err)));
    } else {
      rotate_noted_ = false;
      backups.push_back({.path = backup, .sequence = next_++});
      RemoveOldBackups(backups);
    }
    Open();
  }

  // `backups` oldest first, the one just made last.
  void RemoveOldBackups(const std::vector<Backup>& backups) {
    const auto keep = static_cast<size_t>(std::max(settings_.max_backups, 0));
    std::error_code ec;
    for (size_t i = 0; i + keep < backups.size(); ++i) fs::remove(backups[i].path, ec);
  }

  // Tells standard error about a failure once, and again only after it had cleared.
  void Note(bool& noted, const std::string& text) {
    if (noted) return;
    noted = true;
    fallback_->WriteLine("log: " + text + "\n");
  }

  std::string path_;
  Naming naming_;
  RotationSettings settings_;
  std::unique_ptr<Sink> fallback_;
  os::UniqueFd fd_;
  dev_t dev_ = 0;  // the open file's identity, to see it removed or replaced at the path
  ino_t ino_ = 0;
  int64_t size_ = 0;  // what the file held after the last whole line
  bool ends_inside_line_ = false;
  uint64_t next_ = 1;  // the number the next backup gets, at least
  bool unusable_noted_ = false;
  bool rotate_noted_ = false;
};

}  // namespace

std::vector<Backup> ListBackups(const std::string& path) { return Naming(path).List(); }

std::unique_ptr<Sink> NewRotatingFileSink(std::string path, RotationSettings settings) {
  return std::make_unique<RotatingFileSink>(std::move(path), std::move(settings));
}

}  // namespace vizuzado::log
