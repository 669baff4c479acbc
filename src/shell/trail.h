// The wrapper's side of the login socket: one connection for the whole login, each exchange
// within a deadline. A failure of any step is returned as an error value; the caller tells the
// user once and goes on with the login.
#pragma once

#include <memory>
#include <string>

#include "base/env/env.h"
#include "base/error/error.h"
#include "base/os/unique_fd.h"
#include "internal/login/protocol.h"

namespace vizuzado::shell {

// How long the service may take to take a message or to answer one.
inline constexpr auto kTrailDeadline = std::chrono::seconds(2);

class Trail {
 public:
  // Connects to the service's socket at `path`.
  static Result<std::unique_ptr<Trail>> Connect(const std::string& path,
                                                std::shared_ptr<env::Env> env);

  // Sends the login; the id of the session it belongs to ("" when the service knows none).
  Result<std::string> Login(const login::Login& message);
  Status RecordingRemoved(const login::RecordingRemoved& message);
  // Sends the logout and waits for the service to confirm it.
  Status Logout(const login::Logout& message);

 private:
  Trail(os::UniqueFd fd, std::shared_ptr<env::Env> env)
      : fd_(std::move(fd)), env_(std::move(env)) {}
  Status Send(const std::string& line);
  Result<std::string> ReadLine();

  os::UniqueFd fd_;
  std::shared_ptr<env::Env> env_;
  std::string received_;
};

}  // namespace vizuzado::shell
