#include "internal/ssh/scan_pipes.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/log/log.h"

namespace vizuzado::ssh {
namespace {

struct Stream {
  UniqueFd fd;
  size_t index = 0;     // of the reader it came from
  std::string pending;  // the start of a line whose line feed has not arrived yet
};

class Scanner {
 public:
  Scanner(std::string_view src, const LineFunc& on_line) : src_(src), on_line_(on_line) {}

  void Start() { log::Info("starting multi pipe reader", {{"src", src_}}); }

  void Finish() {
    if (logging_) log::Info("finishing multi pipe reader", {{"src", src_}});
    logging_ = false;
  }

  // Splits the new data of one stream into lines.
  void Feed(Stream& s, std::string_view data) {
    if (!logging_) return;
    s.pending.append(data);
    size_t start = 0;
    for (size_t nl; (nl = s.pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!Emit(s, std::string_view(s.pending).substr(start, nl - start))) return;
    }
    s.pending.erase(0, start);
    // A full-length line may be waiting only for the line feed behind its carriage return.
    const size_t limit = kMaxLogLine + (s.pending.ends_with('\r') ? 1 : 0);
    if (s.pending.size() > limit) Finish();
  }

  void End(Stream& s) {
    if (logging_ && !s.pending.empty()) Emit(s, s.pending);
    s.pending.clear();
  }

 private:
  bool Emit(const Stream& s, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLogLine) {
      Finish();
      return false;
    }
    log::Info(line, {{"src", src_}});
    if (on_line_) on_line_(s.index, line);
    return true;
  }

  std::string src_;
  const LineFunc& on_line_;
  bool logging_ = true;
};

}  // namespace

void scanPipes(std::string_view src, std::vector<UniqueFd> readers, int cancel_fd,
               const LineFunc& on_line) {
  Scanner scanner(src, on_line);
  scanner.Start();
  std::vector<Stream> streams;
  for (size_t i = 0; i < readers.size(); ++i) {
    if (readers[i].valid()) streams.push_back(Stream{std::move(readers[i]), i, {}});
  }
  std::string buf(16 * 1024, '\0');
  while (true) {
    std::vector<pollfd> fds;
    std::vector<Stream*> open;
    for (auto& s : streams) {
      if (!s.fd.valid()) continue;
      fds.push_back({s.fd.get(), POLLIN, 0});
      open.push_back(&s);
    }
    if (open.empty()) break;
    if (cancel_fd >= 0) fds.push_back({cancel_fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (cancel_fd >= 0 && fds.back().revents != 0) break;
    for (size_t i = 0; i < open.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Stream& s = *open[i];
      ssize_t got = read(s.fd.get(), buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got > 0) {
        scanner.Feed(s, std::string_view(buf.data(), static_cast<size_t>(got)));
        continue;
      }
      if (got < 0) scanner.Finish();  // a read error ends the logging
      scanner.End(s);
      s.fd.Reset();
    }
  }
  scanner.Finish();
}

}  // namespace vizuzado::ssh
