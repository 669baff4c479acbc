// The one thread that watches every child of the SSH side: an epoll loop over the children's
// pidfds and output pipes that reaps each child once it exits and logs its output line by line.
// A thread (or two) per child would cost a hub with dozens of tunnels dozens of stacks and
// wake-ups; this costs one, started with the first child and joined with its owner. Children
// themselves are left running when the owner goes.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/os/thread.h"
#include "internal/ssh/process.h"
#include "internal/ssh/scan_pipes.h"

namespace vizuzado::ssh {

// The stack of the loop's thread and of the SSH side's other small threads. The loop keeps its
// read buffer on the heap; the sanitizers' instrumentation grows stack frames, so their builds
// get four times the room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kChildThreadStack = 256 * 1024;
#else
inline constexpr size_t kChildThreadStack = 64 * 1024;
#endif

// Runs before each thread of the SSH side is created, with the thread's name; an error fails
// that start as a failed thread creation would. Tests use it to make a chosen start fail.
using BeforeThreadStart = std::function<Status(std::string_view name)>;

// One child and its output, handed to the loop. Every callback runs on the loop's thread and
// must not block.
struct ChildWatch {
  std::string src;                      // names the child in its output's log lines
  std::vector<UniqueFd> readers;        // read ends of its output pipes (invalid ones are skipped)
  std::shared_ptr<Child> child;         // reaped once it exits; null: only the output is watched
  LineFunc on_line;                     // each logged line
  std::function<void()> on_output_end;  // every reader at its end, or the loop ending
  std::function<void(Status)> on_exit;  // reaped: Child::Wait's result
  std::function<void()> on_abandoned;   // the loop ended before the child did
};

class ChildLoop {
 public:
  explicit ChildLoop(BeforeThreadStart before_start = {});
  // Ends the loop and joins its thread: the output of children still watched is finished,
  // children not yet reaped are abandoned (on_abandoned) and left running.
  ~ChildLoop();
  ChildLoop(const ChildLoop&) = delete;
  ChildLoop& operator=(const ChildLoop&) = delete;

  // Starts the loop's thread, named "ssh children", unless it runs. Fails with "starting the
  // ssh children thread: <reason>". Callers start it before they launch a child, so that no
  // child is ever launched that nothing would reap.
  Status Start();

  // Hands `watch` to the loop, which logs "starting multi pipe reader" for it and watches it
  // from then on. Fails as Start does when the loop is not running and cannot be started.
  Status Add(ChildWatch watch);

 private:
  struct Entry;
  struct Target;
  void Run();
  void Register(Entry& entry);
  void OnReadable(Entry& entry, const Target& target);
  void Reap(Entry& entry);
  void EndOutput(Entry& entry);
  bool Done(const Entry& entry) const;

  const BeforeThreadStart before_start_;
  UniqueFd epoll_;
  UniqueFd wake_;  // an eventfd: new watches or the end of the loop
  Status setup_;   // why epoll_ or wake_ could not be made
  std::mutex mu_;  // guards pending_, ending_ and thread_'s start
  std::vector<ChildWatch> pending_;
  bool ending_ = false;
  std::list<std::unique_ptr<Entry>> entries_;  // the loop thread's alone
  std::string buffer_;                         // the loop thread's alone
  os::Thread thread_;                          // last: joined before the members above go
};

}  // namespace vizuzado::ssh
