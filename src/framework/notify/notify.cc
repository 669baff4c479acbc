/*
 * Sends notifications to systemd and reads the watchdog interval it asks for, both through
 * libsystemd. Enabled gates the other two methods, so without a socket neither reaches the
 * library.
 */
#include "framework/notify/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

#include "base/log/log.h"
#include "base/os/errno_error.h"

namespace vizuzado::notify {
namespace {

class systemdNotifier final : public Notifier {
 public:
  bool Enabled() const override {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && socket[0] != '\0';
  }

  void Notify(std::string_view assignments) override {
    if (!Enabled()) return;
    const std::string text(assignments);
    // The copy in text supplies the terminating null that a string_view may lack. A negative
    // result is a negated errno.
    if (int rc = sd_notify(0, text.c_str()); rc < 0) {
      log::Debug("notify: cannot notify the service manager",
                 {{"error", os::Errno(-rc)}, {"message", text}});
    }
  }

  std::optional<std::chrono::microseconds> WatchdogInterval() const override {
    uint64_t usec = 0;
    // An error, a disabled watchdog and a zero interval all count as no watchdog.
    if (!Enabled() || sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::microseconds(usec);
  }
};

}  // namespace

std::string StatusLine(std::string_view text) {
  std::string line = "STATUS=";
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  return line;
}

std::shared_ptr<Notifier> NewSystemdNotifier() { return std::make_shared<systemdNotifier>(); }

}  // namespace vizuzado::notify
