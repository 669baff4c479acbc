/*
 * Turns the hub's JSON info file into an Info: the whole file is read and parsed as one object,
 * and the known keys are copied into their fields. Errors come back wrapped with the path.
 */
#include <optional>
#include <string>

#include "base/json/object_reader.h"
#include "base/log/log.h"
#include "base/os/close_logged.h"
#include "framework/hub/hub.h"

namespace vizuzado::hub {

Result<Info> LoadInfo(std::string_view given) {
  const std::string path = given.empty() ? kDefaultInfoPath : std::string(given);
  auto content = os::ReadFile(path, "info loader: failed to close info file");
  if (!content) {
    return Fail(Wrap(content.error(), "info loader: failed to load info file at path {}", path));
  }
  Info info;
  Status s;
  // Parse and field errors both land in s, which outlives the reader, so a single place below adds
  // the path.
  if (auto reader = json::ObjectReader::Parse(*content, "hub.Info"); !reader) {
    s = Fail(reader.error());
  } else {
    for (auto [key, field] : {std::pair{"hub_id", &info.HubID},
                              {"site_id", &info.SiteID},
                              {"site_name", &info.SiteName},
                              {"site_type", &info.SiteType},
                              {"environment", &info.Environment},
                              {"cloud_api_root_url", &info.CloudAPIRootURL}}) {
      // The first bad field ends the loop, and the partly filled info is then not returned.
      if (s = reader->String(key, *field); !s) break;
    }
  }
  if (!s) {
    return Fail(Wrap(s.error(), "info loader: failed to unmarshal info file at path {}", path));
  }
  return info;
}

}  // namespace vizuzado::hub
