#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/json/object_reader.h"
#include "framework/hub/hub.h"

namespace vizuzado::hub {

Result<Info> LoadInfo(std::string_view given) {
  const std::string path = given.empty() ? kDefaultInfoPath : std::string(given);
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  if (in) content << in.rdbuf();
  if (!in || in.bad()) {
    Error cause(std::string(std::strerror(errno ? errno : EIO)));
    return Fail(Wrap(cause, "info loader: failed to load info file at path {}", path));
  }
  auto reader = json::ObjectReader::Parse(content.str(), "Info");
  Info info;
  Status s = reader ? Status{} : Status(Fail(reader.error()));
  for (auto [key, field] : {std::pair{"hub_id", &info.hub_id}, {"site_id", &info.site_id},
                            {"site_name", &info.site_name}, {"site_type", &info.site_type},
                            {"environment", &info.environment},
                            {"cloud_api_root_url", &info.cloud_api_root_url}}) {
    if (s) s = reader->String(key, *field);
  }
  if (!s) return Fail(Wrap(s.error(), "info loader: failed to unmarshal info file at path {}", path));
  return info;
}

}  // namespace vizuzado::hub
