// A support person's ssh client for the benchmark scene, with its standard input and output on
// pipes that the scene holds (standard error appended to a log file), so that every figure is
// taken where the person sits: at the client's own ends of the connection. One thread drives a
// client; it is not safe to share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/os/unique_fd.h"

namespace vizuzado::bench {

class LoginClient {
 public:
  static Result<std::unique_ptr<LoginClient>> Start(const std::vector<std::string>& argv,
                                                    const std::string& log);
  // Closes the client's input, and kills it if it has not ended within a moment.
  ~LoginClient();
  LoginClient(const LoginClient&) = delete;
  LoginClient& operator=(const LoginClient&) = delete;

  pid_t pid() const { return pid_; }

  // Reads until `marker` has arrived: false at the end of output or after `timeout`.
  bool WaitFor(std::string_view marker, std::chrono::milliseconds timeout);
  // Reads until nothing has arrived for `quiet`; false at the end of output or after `timeout`.
  bool Settle(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout);
  // Microseconds from sending `byte` to its coming back; none after `timeout`.
  std::optional<double> Echo(char byte, std::chrono::milliseconds timeout);

  struct Transfer {
    uint64_t bytes = 0;
    double seconds = 0;  // from the first byte (sent, or received) to the last byte received
    bool intact = true;
  };
  // Reads output until `marker` (not counted in the bytes) or its end.
  std::optional<Transfer> Receive(std::string_view marker, std::chrono::milliseconds timeout);
  // Sends `data` while reading what comes back, which must be `data` again.
  std::optional<Transfer> Mirror(std::string_view data, std::chrono::milliseconds timeout);

  void Send(std::string_view bytes);
  void CloseInput();
  // The client's exit status once it has ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  LoginClient(pid_t pid, os::UniqueFd in, os::UniqueFd out);
  // Appends what has arrived within `timeout` to `seen_`; its count, 0 at a timeout, -1 at the
  // end of output.
  ssize_t ReadSome(std::chrono::milliseconds timeout);

  pid_t pid_;
  os::UniqueFd in_;
  os::UniqueFd out_;
  std::string seen_;  // output read but not yet taken
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace vizuzado::bench
