// The service manager's end of the notification protocol (NOTIFY_SOCKET) for tests: a datagram
// socket bound to a path that receives each notification with the sender's process id. One
// thread reads it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"

namespace vizuzado::testing {

class NotifySocket {
 public:
  struct Notification {
    pid_t pid = -1;  // the sender's, as the kernel tells it
    std::string text;
  };

  // Binds `path` (which must not exist; its directory must).
  static Result<std::unique_ptr<NotifySocket>> Open(std::filesystem::path path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // "NOTIFY_SOCKET=<path>", for a child's environment.
  std::string Env() const { return "NOTIFY_SOCKET=" + path_.string(); }
  // The next notification, or none after `timeout`.
  std::optional<Notification> Receive(std::chrono::milliseconds timeout);

 private:
  NotifySocket(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

}  // namespace vizuzado::testing
