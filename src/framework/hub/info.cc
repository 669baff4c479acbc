#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/json/object_reader.h"
#include "base/log/log.h"
#include "framework/hub/hub.h"

namespace vizuzado::hub {
namespace {

Error OsError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// The whole file; a directory or an unreadable file fails here rather than reading as empty.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path, errno));
  std::string data;
  std::optional<Error> failure;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = OsError("read", path, errno);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    log::Error("info loader: failed to close info file",
               {{"filename", path}, {"error", OsError("close", path, errno)}});
  }
  if (failure) return Fail(*failure);
  return data;
}

}  // namespace

Result<Info> LoadInfo(std::string_view given) {
  const std::string path = given.empty() ? kDefaultInfoPath : std::string(given);
  auto content = ReadFile(path);
  if (!content) {
    return Fail(Wrap(content.error(), "info loader: failed to load info file at path {}", path));
  }
  Info info;
  Status s;
  if (auto reader = json::ObjectReader::Parse(*content, "hub.Info"); !reader) {
    s = Fail(reader.error());
  } else {
    for (auto [key, field] :
         {std::pair{"hub_id", &info.HubID}, {"site_id", &info.SiteID},
          {"site_name", &info.SiteName}, {"site_type", &info.SiteType},
          {"environment", &info.Environment}, {"cloud_api_root_url", &info.CloudAPIRootURL}}) {
      if (s = reader->String(key, *field); !s) break;
    }
  }
  if (!s) {
    return Fail(Wrap(s.error(), "info loader: failed to unmarshal info file at path {}", path));
  }
  return info;
}

}  // namespace vizuzado::hub
