// Runs the program of a login and relays its bytes between it and the connection that sshd gave
// the wrapper (standard input, output and error): on a new pty for a terminal login, or through
// pipes, byte for byte, for the others. Single-threaded: one poll loop that blocks while
// nothing moves, with buffers of a fixed size in each direction.
//
// The signals of SignalSet() must be blocked in the calling process and read from the signalfd
// given: SIGCHLD (the program ended), SIGWINCH (the user's window changed size) and SIGHUP,
// SIGTERM, SIGINT, SIGQUIT (the connection is gone). A hang-up of the connection ends every
// process of the login's session: SIGHUP first, SIGKILL after a short deadline.
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/env.h"
#include "base/error/error.h"

namespace vizuzado::shell {

// A pipe's whole capacity: a program's output read in one call where it comes through pipes.
inline constexpr size_t kRelayBuffer = 64 * 1024;

struct Program {
  std::string path;
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value", the whole environment
};

// Told what the user's terminal (or a command's output and error) was sent, and each new size
// of the user's window. Never told what the user typed.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Output(std::string_view bytes) = 0;
  virtual void Resize(int columns, int rows) = 0;
  // Work put off until the relay has nothing to move: whether some is left, and a short piece
  // of it done.
  virtual bool Pending() const { return false; }
  virtual void DoPending() {}
};

struct Outcome {
  int exit_status = -1;    // the program's, 128 + signal when a signal ended it
  uint64_t bytes_in = 0;   // from the user
  uint64_t bytes_out = 0;  // to the user
  bool hung_up = false;
};

sigset_t SignalSet();

// The size of the terminal on `fd`; 80x24 when it has none.
void WindowSize(int fd, int& columns, int& rows);

// On a new pty: standard input is the user's terminal, put in raw mode while the program runs and
// restored after; the pty starts with its modes and size. `observer` may be null.
Result<Outcome> RunOnPty(const Program& program, int signal_fd, env::Env& env, Observer* observer);

// Through pipes: standard input to the program, its output and error back, each as it comes.
Result<Outcome> RunWithPipes(const Program& program, int signal_fd, env::Env& env,
                             Observer* observer);

}  // namespace vizuzado::shell
