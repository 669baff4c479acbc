#include "cmd/tunnel_settings.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json/object_reader.h"
#include "base/span/span.h"

namespace vizuzado::cmd {
namespace {

// Reads the span member `key` into `out` when present; at least `least`.
template <typename D>
Status ReadSpan(const json::ObjectReader& reader, std::string_view key, D least, D& out) {
  std::string text;
  if (auto ok = reader.String(key, text); !ok) return ok;
  if (text.empty()) return {};
  auto span = span::Parse(text);
  if (!span) return Fail(Wrap(span.error(), "{}: {}", kTunnelSettingsFile, key));
  if (*span < least) {
    return Fail(
        Errorf("{}: {} {} is below {}", kTunnelSettingsFile, key, text, span::Format(least)));
  }
  if (std::chrono::duration_cast<D>(*span) != *span) {
    return Fail(
        Errorf("{}: {} {} is not a whole number of seconds", kTunnelSettingsFile, key, text));
  }
  out = std::chrono::duration_cast<D>(*span);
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
           ReadSpan(*reader, "alive_interval", std::chrono::seconds(1), settings.alive_interval),
           reader->Int32("alive_count_max", count),
           ReadSpan<env::Duration>(*reader, "relaunch_backoff", std::chrono::milliseconds(1),
                                   s.first_backoff),
           ReadSpan<env::Duration>(*reader, "relaunch_backoff_max", std::chrono::milliseconds(1),
                                   s.max_backoff),
           ReadSpan<env::Duration>(*reader, "relaunch_stable_after", std::chrono::milliseconds(1),
                                   s.stable_after),
       }) {
    if (!ok) return Fail(ok.error());
  }
  if (count < 1) {
    return Fail(Errorf("{}: alive_count_max {} is below 1", kTunnelSettingsFile, count));
  }
  settings.alive_count_max = count;
  return settings;
}

}  // namespace vizuzado::cmd
