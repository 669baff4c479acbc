/*
 * Checks the thin helpers over POSIX calls: descriptor ownership, errors made from errno, whole
 * reads and writes, retry after a signal, scope guards, logged closes and timeout conversion. The
 * tests work on real pipes and files and ask the kernel what happened, for example whether a
 * descriptor is still open, instead of relying on the wrapper's own state alone. Two of them
 * change a signal's process-wide disposition and put the old one back before they end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/os/close_logged.h"
#include "base/os/errno_error.h"
#include "base/os/io.h"
#include "base/os/scope_guard.h"
#include "base/os/timeout.h"
#include "base/os/unique_fd.h"
#include "support/common/temp_dir.h"

namespace vizuzado::os {
namespace {

using namespace std::chrono_literals;

struct TestPipe {
  UniqueFd read;
  UniqueFd write;
};

// Index 0 is the read end and index 1 the write end, as pipe2 fills them in. Each end has its own
// owner, so a test can close or move one without the other.
TestPipe MakeTestPipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// True when the other end of the pipe has been closed: a read finds the end of the stream
// (the pipe is empty, so a read end whose writer is still open would report EAGAIN).
bool WriterClosed(const UniqueFd& read_end) {
  // Without O_NONBLOCK the read would hang while a writer is open. The old flags are put back so
  // that later reads block as before.
  const int flags = ::fcntl(read_end.get(), F_GETFL);
  ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK);
  char c;
  const ssize_t n = ::read(read_end.get(), &c, 1);
  ::fcntl(read_end.get(), F_SETFL, flags);
  return n == 0;
}

// Asks about the number only: if another open had reused it, it would count as open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhenItGoesOrIsReplacedButNotAfterRelease) {
  TestPipe first = MakeTestPipe();
  TestPipe second = MakeTestPipe();
  {
    // Release hands over the number without closing it, so the pipe still has its writer
    // afterwards.
    UniqueFd owner(first.write.Release());
    EXPECT_FALSE(first.write.valid());
    EXPECT_FALSE(WriterClosed(first.read));
    owner = std::move(second.write);  // closes the first writer, takes the second
    EXPECT_TRUE(WriterClosed(first.read));
    EXPECT_FALSE(WriterClosed(second.read));
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner.valid());
    EXPECT_FALSE(WriterClosed(second.read));
  }
  // The writer was closed by the destructor of the object it was last moved to.
  EXPECT_TRUE(WriterClosed(second.read));

  UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(kept.valid());
  const int raw = kept.Release();
  // After Release there is nothing left to close, so the raw number stays open and the test has to
  // close it itself.
  kept.Reset();
  EXPECT_TRUE(IsOpen(raw));
  ::close(raw);
}

struct ErrnoCase {
  std::string_view call;
  std::string_view path;
  int err;
  std::string_view text;
};

TEST(ErrnoError, NamesTheCallAndPathAndKeepsTheReasonRecognisable) {
  // The text is the call, the path and the reason; with an empty path, the space before it goes
  // too, as in "pipe: Too many open files".
  const std::vector<ErrnoCase> cases = {
      {"open", "/etc/x", ENOENT, "open /etc/x: No such file or directory"},
      {"pipe", "", EMFILE, "pipe: Too many open files"},
      {"wait", "42", ECHILD, "wait 42: No child processes"},
      {"fork/exec", "ssh", EACCES, "fork/exec ssh: Permission denied"},
  };
  for (const ErrnoCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Error err = ErrnoError(c.call, c.path, c.err);
    EXPECT_EQ(err.message(), c.text);
    EXPECT_TRUE(Is(err, Errno(c.err)));
    // Some other errno must not match; EIO steps in should a case itself use EINTR.
    EXPECT_FALSE(Is(err, Errno(c.err == EINTR ? EIO : EINTR)));
  }
  EXPECT_EQ(Errno(ENOENT).message(), "No such file or directory");
  EXPECT_EQ(ErrnoText(EPIPE), "Broken pipe");
  EXPECT_EQ(ErrnoText(4242), "Unknown error 4242");
  EXPECT_TRUE(Is(Errno(4242), Errno(4242)));
}

// The threads may ask for the same value at the same moment. Each writes only its own element, and
// the inner block joins them before the results are read.
TEST(ErrnoError, OneIdentityPerValueAcrossThreads) {
  std::vector<Error> seen(8, Error("unset"));
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] { seen[i] = Errno(ENOSPC); });
    }
  }
  for (const Error& err : seen) EXPECT_TRUE(Is(err, Errno(ENOSPC)));
}

TEST(Io, WholeContentsCrossAPipeLargerThanItsBuffer) {
  TestPipe pipe = MakeTestPipe();
  // 1 MiB is more than a pipe holds by default, so the writer blocks until the reader drains it
  // and needs a thread of its own.
  std::string data(1 << 20, '\0');
  // The pattern repeats after 251 bytes, which divides no power of two, so a lost or swapped block
  // of such a size shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  Status written;
  {
    std::jthread writer([&] {
      written = WriteAll(pipe.write.get(), "pipe", data);
      // Closing the write end is what gives ReadAll its end of stream; without it the read would
      // wait forever.
      pipe.write.Reset();
    });
    auto read = ReadAll(pipe.read.get(), "pipe");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->size(), data.size());
    // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of bytes.
    EXPECT_TRUE(*read == data);
  }
  EXPECT_TRUE(written) << written.error().message();
}

TEST(Io, FailuresNameTheCallAndPath) {
  testing::TempDir dir;
  const std::string missing = dir.Path("missing");
  auto opened = OpenForReading(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "open " + missing + ": No such file or directory");
  EXPECT_TRUE(Is(opened.error(), Errno(ENOENT)));

  TestPipe pipe = MakeTestPipe();
  auto read = ReadAll(pipe.write.get(), "the write end");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read the write end: Bad file descriptor");

  // The service ignores SIGPIPE; so does this test while it writes to a pipe nobody reads.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  // With the only read end closed, the next write fails with EPIPE.
  pipe.read.Reset();
  Status written = WriteAll(pipe.write.get(), "pipe", "data");
  ::sigaction(SIGPIPE, &old, nullptr);
  // Checked only after the old SIGPIPE action is back, because a failing ASSERT returns at once.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "write pipe: Broken pipe");
  EXPECT_TRUE(Is(written.error(), Errno(EPIPE)));
}

// Does nothing, but has to exist: an ignored signal would not interrupt the read, and the default
// action of SIGUSR1 would end the process.
void NoteSignal(int) {}

TEST(Io, RetryOnInterruptCallsAgainAfterASignal) {
  // A handler without SA_RESTART: a blocked read fails with EINTR when the signal comes.
  struct sigaction note {
  }, old{};
  note.sa_handler = NoteSignal;
  sigemptyset(&note.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &note, &old), 0);
  TestPipe pipe = MakeTestPipe();
  std::atomic<int> calls = 0;
  // Taken on the test's own thread, so that the helper signals the thread that is blocked in read.
  const pthread_t reader = ::pthread_self();
  std::jthread interrupter([&](std::stop_token stop) {
    // Bounded: signal the blocked reader until it has read twice, then give it its byte.
    for (int i = 0; i < 10000 && calls.load() < 2 && !stop.stop_requested(); ++i) {
      ::pthread_kill(reader, SIGUSR1);
      // A signal that lands before the read has blocked interrupts nothing, hence the repeats.
      // Usually the first read makes calls 1, a signal ends it with EINTR, the second makes it 2,
      // and the loop stops and writes the byte.
      std::this_thread::sleep_for(1ms);
    }
    (void)!::write(pipe.write.get(), "x", 1);
  });
  char c = 0;
  const ssize_t n = RetryOnInterrupt([&] {
    ++calls;
    return ::read(pipe.read.get(), &c, 1);
  });
  // Joined before the old action returns, so that no late SIGUSR1 meets the default one.
  interrupter.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(c, 'x');
  EXPECT_GE(calls.load(), 2);
}

TEST(ScopeGuard, RunsOnceOnEveryWayOut) {
  for (const bool early : {true, false}) {
    int runs = 0;
    // The guard lives in the lambda, so its action has run by the time the call returns and the
    // count can be read.
    auto body = [&] {
      ScopeGuard guard([&] { ++runs; });
      if (early) return;
      EXPECT_EQ(runs, 0);
    };
    body();
    EXPECT_EQ(runs, 1) << (early ? "early return" : "end of scope");
  }
}

TEST(CloseLogged, LogsOnlyAFailedClose) {
  testing::TempDir dir;
  const std::string path = dir.Path("f");
  testing::WriteFile(path, "x");
  log::Capture cap;

  auto good = OpenForReading(path);
  ASSERT_TRUE(good);
  // Saved first, since the owner gives up its number on closing.
  const int number = good->get();
  CloseLogged(*good, "closing the file", path);
  EXPECT_FALSE(good->valid());
  EXPECT_FALSE(IsOpen(number));
  EXPECT_TRUE(cap.Entries().empty());

  // A number that is no longer open: the close fails with EBADF.
  UniqueFd stale(number);
  CloseLogged(stale, "closing the file", path);
  // The number is dropped even though the close failed, so the destructor does not try it again.
  EXPECT_FALSE(stale.valid());
  auto entry = cap.Find(log::Level::kError, "closing the file");
  ASSERT_TRUE(entry);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : entry->fields) fields.emplace_back(f.key, f.value);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"filename", path}, {"error", "close " + path + ": Bad file descriptor"}}));
}

TEST(ReadFile, WholeFileOrTheFailureOfOpenOrRead) {
  testing::TempDir dir;
  const std::string path = dir.Path("f");
  const std::string content(20000, 'k');
  testing::WriteFile(path, content);
  log::Capture cap;

  auto read = ReadFile(path, "closing f");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, content);

  auto missing = ReadFile(dir.Path("missing"), "closing missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Path("missing") + ": No such file or directory");

  // A directory opens for reading but fails the read: no empty contents.
  auto directory = ReadFile(dir.path().string(), "closing the directory");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir.path().string() + ": Is a directory");
  EXPECT_TRUE(Is(directory.error(), Errno(EISDIR)));
  // Failures of open and read go back to the caller and are not logged as well.
  EXPECT_TRUE(cap.Entries().empty());
}

// A far deadline saturates on every width of time_t, long and int (32 bits on the hub): a wait is
// never negative and never shorter than asked.
TEST(Timeout, SaturatesInsteadOfWrapping) {
  using namespace std::chrono;
  constexpr auto kMaxTime = std::numeric_limits<time_t>::max();
  struct Case {
    nanoseconds wait;
    time_t secs;
    long nsecs;
    int poll_ms;
  };
  // 1 ns polls for 1 ms, because rounding down to 0 would not wait at all. Thirty days are
  // 2,592,000 seconds, which fit in 32 bits, but 2,592,000,000 ms exceed the int limit of
  // 2,147,483,647 and saturate. The longest wait is 9,223,372,036 s and 854,775,807 ns, cut to the
  // largest time_t where that is smaller.
  const Case cases[] = {
      {nanoseconds(-5), 0, 0, 0},
      {nanoseconds::min(), 0, 0, 0},
      {nanoseconds(0), 0, 0, 0},
      {nanoseconds(1), 0, 1, 1},
      {milliseconds(1500), 1, 500'000'000, 1500},
      {hours(24 * 30), 30 * 24 * 3600, 0, std::numeric_limits<int>::max()},
      {nanoseconds::max(), static_cast<time_t>(std::min<long long>(kMaxTime, 9'223'372'036LL)),
       854'775'807, std::numeric_limits<int>::max()},
  };
  for (const Case& c : cases) {
    const timespec ts = ToTimespec(c.wait);
    EXPECT_EQ(ts.tv_sec, c.secs) << c.wait.count();
    // Once the seconds are at their limit, the nanoseconds are left open.
    if (c.secs < kMaxTime) {
      EXPECT_EQ(ts.tv_nsec, c.nsecs) << c.wait.count();
    }
    EXPECT_EQ(ToPollTimeout(c.wait), c.poll_ms) << c.wait.count();
  }
  // A century is past a 32-bit time_t: it must stay the longest wait there is, not wrap.
  const auto century = hours(24 * 365 * 100);
  // 876,000 hours are 3,153,600,000 seconds, above the 32-bit limit of 2,147,483,647 but still
  // within the range of nanoseconds.
  const timespec far = ToTimespec(century);
  EXPECT_EQ(static_cast<long long>(far.tv_sec),
            sizeof(time_t) == 4 ? static_cast<long long>(kMaxTime) : 3'153'600'000LL);
}

}  // namespace
}  // namespace vizuzado::os
