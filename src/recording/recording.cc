/*
 * Turns terminal output and size changes into the lines of a recording file, and manages the
 * directory that holds such files. Output passes through OutputEvent, which holds back a split
 * character, to Event, which formats the line and cuts at the limit, then to Append, the one place
 * that writes, counts and hashes. Start comes first, as it sets the time origin and writes the
 * header; Finish comes last, as it gives up the descriptor. Directory::Create locks the file it
 * makes, and that lock keeps Prune off it until the descriptor is closed.
 */
#include "recording/recording.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/hash/sha256.h"
#include "base/json/json_text.h"
#include "base/os/directories.h"
#include "base/os/errno_error.h"
#include "base/os/io.h"
#include "base/os/scope_guard.h"

namespace vizuzado::recording {
namespace {

// Room kept below the bound for the cut marker, whatever its time stamp.
constexpr uint64_t kMarkerRoom = 96;

// Six padded digits keep the fraction right: 1234567 us gives "1.234567" and 5 us gives
// "0.000005". `elapsed` must not be negative; Event clamps it.
std::string Seconds(env::Duration elapsed) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return fmt::format("{}.{:06}", us / 1000000, us % 1000000);
}

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t IncompleteTail(std::string_view bytes) {
  // A lead byte among the last three, followed by fewer continuation bytes than it needs, each
  // in the range a valid sequence allows.
  const size_t n = bytes.size();
  // Looks back three bytes at most, since a longest sequence of four bytes that lacks one has
  // three. For E2 82, back = 1 skips 82 and back = 2 finds E2, which needs 3 bytes, so the result
  // is 2.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<unsigned char>(bytes[n - back]);
    if (Continuation(lead)) continue;
    // `need` counts the whole sequence, lead byte included, so it compares directly with `back`.
    size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 3;
      // The narrowed second byte shuts out overlong forms (after E0 and F0), surrogates (after ED)
      // and code points past U+10FFFF (after F4). No later byte can make those valid, so they are
      // not held back.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return 0;
    }
    if (back >= need) return 0;
    // A third byte needs no check here: the loop only steps over continuation bytes.
    if (back >= 2) {
      const auto second = static_cast<unsigned char>(bytes[n - back + 1]);
      if (second < low || second > high) return 0;
    }
    return back;
  }
  return 0;
}

struct Writer::Hash {
  hash::Sha256 sha;
};

Writer::Writer(os::UniqueFd fd, std::shared_ptr<env::Env> env, uint64_t limit)
    : fd_(std::move(fd)), env_(std::move(env)), limit_(limit), hash_(std::make_unique<Hash>()) {}

// Defaulted here and not in the header, because unique_ptr can delete a Hash only where that type
// is complete.
Writer::~Writer() = default;

Status Writer::Start(const Header& header) {
  start_ = env_->SteadyNow();
  std::string line = fmt::format(R"({{"version":2,"width":{},"height":{},"timestamp":{},"title":)",
                                 header.width, header.height, header.timestamp);
  json::AppendString(line, header.title);
  if (header.command) {
    line += ",\"command\":";
    json::AppendString(line, *header.command);
  }
  line += ",\"env\":{\"TERM\":";
  json::AppendString(line, header.term);
  line += ",\"SHELL\":";
  json::AppendString(line, header.shell);
  line += "}}\n";
  return Append(line);
}

Status Writer::Output(std::string_view bytes) { return Output(bytes, env_->SteadyNow()); }

Status Writer::Output(std::string_view bytes, env::SteadyTime at) {
  // Escaped, output can take six times its size: long output goes in several events, so that
  // the line being written stays small whatever the relay reads at once.
  while (bytes.size() > kMaxEventOutput) {
    // A cut may fall inside a character: OutputEvent carries its start over to the next piece.
    // 40000 bytes become pieces of 16384, 16384 and 7232, all stamped with the same `at`.
    if (auto status = OutputEvent(bytes.substr(0, kMaxEventOutput), at); !status) return status;
    bytes.remove_prefix(kMaxEventOutput);
  }
  return OutputEvent(bytes, at);
}

Status Writer::OutputEvent(std::string_view bytes, env::SteadyTime at) {
  if (failed_) return Fail(*failed_);
  if (truncated_ || bytes.empty()) return {};
  // Called for every read of the relay: joined with what was held back only when something
  // was, in a buffer kept from one call to the next.
  std::string_view text = bytes;
  if (!pending_.empty()) {
    joined_.assign(pending_);
    joined_.append(bytes);
    text = joined_;
  }
  const size_t tail = IncompleteTail(text);
  // `text` views `bytes` or joined_, not pending_ itself, so overwriting pending_ leaves the view
  // intact. The held bytes later take the time of the output that completes them.
  pending_.assign(text.substr(text.size() - tail));
  text.remove_suffix(tail);
  if (text.empty()) return {};
  return Event("o", text, at);
}

Status Writer::Resize(int columns, int rows) { return Resize(columns, rows, env_->SteadyNow()); }

// Held-back output is not flushed first, so a character split around a resize is recorded after
// it.
Status Writer::Resize(int columns, int rows, env::SteadyTime at) {
  return Event("r", fmt::format("{}x{}", columns, rows), at);
}

// `code` goes into the line unescaped and must stay a plain literal such as "o" or "r"; only
// `text` is escaped. A time before Start is written as 0.000000.
Status Writer::Event(std::string_view code, std::string_view text, env::SteadyTime at) {
  if (failed_) return Fail(*failed_);
  if (truncated_) return {};
  // The time stamp is short enough to need no allocation of its own.
  const std::string time = Seconds(std::max(at, start_) - start_);
  line_.assign("[");
  line_ += time;
  line_ += ", \"";
  line_ += code;
  line_ += "\", ";
  json::AppendString(line_, text);
  line_ += "]\n";
  // An event written below leaves at least 96 bytes under limit_. The marker line takes 34 bytes
  // plus its time stamp, so it fits in that room. Setting truncated_ before writing makes it the
  // last line, even if later events are small enough to fit.
  if (size_ + line_.size() + kMarkerRoom > limit_) {
    truncated_ = true;
    return Append(fmt::format("[{}, \"m\", \"{}\"]\n", time, kCutMarker));
  }
  return Append(line_);
}

Status Writer::Append(std::string_view line) {
  if (failed_) return Fail(*failed_);
  if (int err = os::WriteFully(fd_.get(), line); err != 0) {
    failed_ = Wrap(os::Errno(err), "recording: cannot write");
    return Fail(*failed_);
  }
  // Size and digest advance only after the whole line is written; after a partial write failed_ is
  // set, so Finish gives no summary that disagrees with the file.
  size_ += line.size();
  hash_->sha.Update(line);
  return {};
}

Result<Summary> Writer::Finish() {
  if (!failed_ && !truncated_ && !pending_.empty()) {
    const std::string rest = std::move(pending_);
    pending_.clear();
    // Goes straight to Event, since OutputEvent would hold the same incomplete bytes back again.
    // The result can be dropped because a failure stays in failed_, checked next; the event may
    // also still set truncated_.
    static_cast<void>(Event("o", rest, env_->SteadyNow()));
  }
  if (failed_) return Fail(*failed_);
  // The digest published at logout must describe bytes that are on the disk.
  if (fsync(fd_.get()) != 0) {
    failed_ = Wrap(os::Errno(errno), "recording: cannot sync");
    return Fail(*failed_);
  }
  // Release keeps fd_ from closing the same number a second time. On Linux the descriptor is gone
  // even when close reports EINTR, so that is no failure and must not be retried.
  if (close(fd_.Release()) != 0 && errno != EINTR) {
    failed_ = Wrap(os::Errno(errno), "recording: cannot close");
    return Fail(*failed_);
  }
  Summary summary;
  summary.size = size_;
  summary.truncated = truncated_;
  summary.sha256 = hash::Hex(hash_->sha.Finish());
  return summary;
}

// ---- Directory ----

Directory::Directory(std::string path, uint64_t max_size, uint64_t max_recording)
    : path_(os::WithoutTrailingSlashes(std::move(path))),
      max_size_(max_size),
      max_recording_(max_recording) {}

Status Directory::Prepare() const {
  if (auto made = os::MakeDirectories(path_, 0700); !made) {
    return Fail(Wrap(made.error(), "recording: cannot create {}", path_));
  }
  // lstat makes a symbolic link at path_ fail the directory test. The constructor strips trailing
  // slashes because with one the link would be followed.
  struct stat st {};
  if (lstat(path_.c_str(), &st) != 0) {
    return Fail(os::ErrnoError("recording: stat", path_, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("recording: {} is not a directory", path_));
  if ((st.st_mode & 07777) != 0700 && chmod(path_.c_str(), 0700) != 0) {
    return Fail(os::ErrnoError("recording: chmod", path_, errno));
  }
  return {};
}

std::vector<Removed> Directory::Prune() const {
  struct Entry {
    std::string name;
    uint64_t size;
    timespec mtime;
  };
  std::vector<Entry> candidates;
  uint64_t total = 0;
  std::vector<Removed> removed;
  // Every name is looked up relative to the directory opened once, never through a link.
  const int dir_fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return removed;
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    // Only a successful fdopendir takes over dir_fd; from then on closedir closes it.
    close(dir_fd);
    return removed;
  }
  os::ScopeGuard close_dir([&] { closedir(dir); });
  while (const dirent* entry = readdir(dir)) {
    struct stat st {};
    if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // Other regular files count towards the total too, though only *.cast files can be removed.
    total += static_cast<uint64_t>(st.st_size);
    std::string name = entry->d_name;
    if (name.ends_with(".cast")) {
      candidates.push_back({std::move(name), static_cast<uint64_t>(st.st_size), st.st_mtim});
    }
  }
  // Oldest first; the name settles equal times, so the order does not depend on readdir.
  std::sort(candidates.begin(), candidates.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  for (const Entry& entry : candidates) {
    // Leaves room for one more full recording: with the default sizes it stops once the total is
    // at most 56 MiB. From 60 MiB, removing files of 3 and 2 MiB gives 57, then 55, and ends
    // there. Skipped files stay in the total, so newer ones may go in their place.
    if (total + max_recording_ <= max_size_) break;
    os::UniqueFd fd(
        openat(dir_fd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // A recording that a login still writes holds its lock.
    if (!fd.valid() || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // `fd` keeps the lock until the end of this pass, so the unlink happens under it.
    if (unlinkat(dir_fd, entry.name.c_str(), 0) != 0) continue;
    total -= std::min(total, entry.size);
    removed.push_back({entry.name, entry.size});
  }
  return removed;
}

std::string FileName(env::SystemTime now, int64_t sshd_pid, std::string_view random) {
  using namespace std::chrono;
  // The fixed-width, zero-padded parts make names sort by time. 07:08:09 with pid 4242 and random
  // "a1b2c3" ends in "T070809Z-4242-a1b2c3.cast".
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(now - day)};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z-{}-{}.cast", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(), sshd_pid,
                     random);
}

Result<NewFile> Directory::Create(env::SystemTime now, int64_t sshd_pid) const {
  // Starting at EEXIST lets the first attempt run. After that only a name already taken is tried
  // again, with new random bytes, up to eight attempts in all; another open error ends the loop
  // and is reported.
  int last = EEXIST;
  for (int attempt = 0; attempt < 8 && last == EEXIST; ++attempt) {
    unsigned char bytes[3];
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
      return Fail(os::ErrnoError("recording: getrandom", "", errno));
    }
    const std::string name =
        FileName(now, sshd_pid, fmt::format("{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2]));
    const std::string file = path_ + "/" + name;
    os::UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      last = errno;
      continue;
    }
    // The umask can clear bits from the mode given to open, so the mode is set again on the
    // descriptor.
    if (fchmod(fd.get(), 0600) != 0 || flock(fd.get(), LOCK_EX) != 0) {
      // Saved first, since unlink may overwrite errno.
      const int err = errno;
      unlink(file.c_str());
      return Fail(os::ErrnoError("recording: lock", file, err));
    }
    return NewFile{name, std::move(fd)};
  }
  return Fail(os::ErrnoError("recording: create a file in", path_, last));
}

}  // namespace vizuzado::recording
