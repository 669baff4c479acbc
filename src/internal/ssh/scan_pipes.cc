/*
 * Polls several output pipes at once, cuts what arrives into lines and logs them. scanPipes owns
 * the descriptors and runs the loop; OutputLog keeps one unfinished line per reader, so
 * interleaved streams do not mix. Once an overlong line or a read error has finished the logging,
 * the loop goes on reading the pipes still open and Feed drops the data.
 */
#include "internal/ssh/scan_pipes.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/log/log.h"

namespace vizuzado::ssh {

OutputLog::OutputLog(std::string_view src, size_t readers, LineFunc on_line)
    : src_(src), on_line_(std::move(on_line)), pending_(readers) {}

void OutputLog::Start() { log::Info("starting multi pipe reader", {{"src", src_}}); }

void OutputLog::Finish() {
  if (logging_) log::Info("finishing multi pipe reader", {{"src", src_}});
  logging_ = false;
  // The vector has no elements from here on, so Feed and End must test logging_ before indexing
  // it.
  pending_.clear();
}

void OutputLog::Feed(size_t reader, std::string_view data) {
  if (!logging_) return;
  std::string& pending = pending_[reader];
  pending.append(data);
  size_t start = 0;
  for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    // On false, Finish has already destroyed the string `pending` refers to, so it must not be
    // touched again.
    if (!Emit(reader, std::string_view(pending).substr(start, nl - start))) return;
  }
  pending.erase(0, start);
  // A full-length line may be waiting only for the line feed behind its carriage return.
  const size_t limit = kMaxLogLine + (pending.ends_with('\r') ? 1 : 0);
  if (pending.size() > limit) Finish();
}

void OutputLog::End(size_t reader) {
  if (!logging_) return;
  // Moved into a local because Emit may call Finish, which clears pending_ while the line is still
  // in use.
  std::string last = std::move(pending_[reader]);
  pending_[reader].clear();
  if (!last.empty()) Emit(reader, last);
}

bool OutputLog::Emit(size_t reader, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxLogLine) {
    Finish();
    return false;
  }
  log::Info(line, {{"src", src_}});
  if (on_line_) on_line_(reader, line);
  return true;
}

void scanPipes(std::string_view src, std::vector<UniqueFd> readers, int cancel_fd,
               const LineFunc& on_line) {
  OutputLog output(src, readers.size(), on_line);
  output.Start();
  std::string buf(16 * 1024, '\0');
  while (true) {
    std::vector<pollfd> fds;
    std::vector<size_t> open;
    for (size_t i = 0; i < readers.size(); ++i) {
      if (!readers[i].valid()) continue;
      fds.push_back({readers[i].get(), POLLIN, 0});
      // Maps poll slots back to readers: with reader 0 closed, fds[0] belongs to reader 1.
      open.push_back(i);
    }
    if (open.empty()) break;
    if (cancel_fd >= 0) fds.push_back({cancel_fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The cancel entry was pushed last; it is checked before the readers, so output still waiting
    // in the pipes is left unread.
    if (cancel_fd >= 0 && fds.back().revents != 0) break;
    for (size_t i = 0; i < open.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const size_t reader = open[i];
      ssize_t got = read(readers[reader].get(), buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got > 0) {
        output.Feed(reader, std::string_view(buf.data(), static_cast<size_t>(got)));
        continue;
      }
      if (got < 0) output.Finish();  // a read error ends the logging
      output.End(reader);
      // Closing the descriptor also keeps this reader out of the next poll set.
      readers[reader].Reset();
    }
  }
  output.Finish();
}

}  // namespace vizuzado::ssh
