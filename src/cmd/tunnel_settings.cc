#include "cmd/tunnel_settings.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/bounds/bounds.h"
#include "base/json/object_reader.h"
#include "base/span/span.h"

namespace vizuzado::cmd {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr char kOutOfBounds[] =
    "tunnel.json: a value is out of bounds, the tunnels use the nearest bound";

// Below these the file would turn the service against the hub: a back-off of a millisecond
// relaunches a tunnel that cannot open tens of times a second (a fork storm with many
// sessions, and the audit trail flushed by its entries). Above them a value either makes ssh
// refuse its options and exit at once (an interval beyond what it parses), or disables the
// dead-link check in effect (a count in the billions), or leaves an open session without its
// tunnel for a day.
constexpr bounds::Bounds<span::Duration> kAliveInterval{"alive_interval", seconds(1), minutes(10)};
constexpr bounds::Bounds<int64_t> kAliveCountMax{"alive_count_max", 1, 10};
constexpr bounds::Bounds<span::Duration> kRelaunchBackoff{"relaunch_backoff", milliseconds(100),
                                                          minutes(10)};
constexpr span::Duration kRelaunchBackoffMaxLeast = seconds(1);
constexpr span::Duration kRelaunchBackoffMaxMost = hours(1);
constexpr bounds::Bounds<span::Duration> kRelaunchStableAfter{"relaunch_stable_after", seconds(1),
                                                              hours(1)};

// Reads the span member `bounds.setting` into `out` when present, held within `bounds`; the
// value used must be a whole number of D's unit (seconds for the alive interval).
template <typename D>
Status ReadSpan(const json::ObjectReader& reader, const bounds::Bounds<span::Duration>& bounds,
                D& out) {
  std::string text;
  if (auto ok = reader.String(bounds.setting, text); !ok) return ok;
  if (text.empty()) return {};
  auto span = span::Parse(text);
  if (!span) return Fail(Wrap(span.error(), "{}: {}", kTunnelSettingsFile, bounds.setting));
  const span::Duration used = bounds::Held(kOutOfBounds, *span, bounds);
  if (std::chrono::duration_cast<D>(used) != used) {
    return Fail(Errorf("{}: {} {} is not a whole number of seconds", kTunnelSettingsFile,
                       bounds.setting, text));
  }
  out = std::chrono::duration_cast<D>(used);
  return {};
}

}  // namespace

Result<TunnelSettings> LoadTunnelSettings(const std::string& path) {
  TunnelSettings settings;
  std::ifstream file(path);
  if (!file) {
    if (errno == ENOENT) return settings;
    return Fail(Errorf("open {}: {}", path, std::generic_category().message(errno)));
  }
  std::ostringstream content;
  content << file.rdbuf();
  auto reader = json::ObjectReader::Parse(content.str(), kTunnelSettingsFile);
  if (!reader) return Fail(Wrap(reader.error(), "{}", path));
  auto& s = settings.supervision;
  int32_t count = settings.alive_count_max;
  for (Status ok : {
           ReadSpan(*reader, kAliveInterval, settings.alive_interval),
           reader->Int32(kAliveCountMax.setting, count),
           ReadSpan(*reader, kRelaunchBackoff, s.first_backoff),
       }) {
    if (!ok) return Fail(ok.error());
  }
  // The first back-off is known by now: the maximum is never below it.
  const bounds::Bounds<span::Duration> max_backoff{
      "relaunch_backoff_max", std::max(kRelaunchBackoffMaxLeast, span::Duration(s.first_backoff)),
      kRelaunchBackoffMaxMost};
  for (Status ok : {
           ReadSpan(*reader, max_backoff, s.max_backoff),
           ReadSpan(*reader, kRelaunchStableAfter, s.stable_after),
       }) {
    if (!ok) return Fail(ok.error());
  }
  // Also when the file leaves the maximum out and its first back-off is above the product's.
  s.max_backoff = bounds::Held(kOutOfBounds, s.max_backoff, max_backoff);
  settings.alive_count_max = static_cast<int>(bounds::Held(kOutOfBounds, count, kAliveCountMax));
  return settings;
}

}  // namespace vizuzado::cmd
