/*
 * Finds the installed dynamic-security plugin, writes its JSON data file and returns the two
 * configuration lines that name them. A missing plugin, a topic that would need escaping or a file
 * whose mode cannot be set ends in an error instead.
 */
#include "support/mosquitto/access.h"

#include <fmt/format.h>

#include <system_error>

#include "support/common/temp_dir.h"

namespace vizuzado::testing {
namespace {

namespace fs = std::filesystem;

// Where Debian installs the plugin: under the multiarch library directory.
Result<fs::path> PluginPath() {
  constexpr const char* kName = "mosquitto_dynamic_security.so";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
    // Looks one level down, in directories such as /usr/lib/x86_64-linux-gnu; /usr/lib itself is
    // tried after the loop.
    if (entry.is_directory(ec) && fs::exists(entry.path() / kName, ec)) return entry.path() / kName;
  }
  if (fs::exists(fs::path("/usr/lib") / kName, ec)) return fs::path("/usr/lib") / kName;
  return Fail(Error("mosquitto's dynamic-security plugin is not installed"));
}

}  // namespace

Result<std::string> RefuseSubscriptionsConfig(const fs::path& dir,
                                              const std::vector<std::string>& topics) {
  Result<fs::path> plugin = PluginPath();
  if (!plugin) return Fail(plugin.error());
  std::string acls;
  for (const std::string& topic : topics) {
    // Topics go into the JSON as they stand, so a quote or backslash would break it.
    if (topic.find_first_of("\"\\") != std::string::npos) {
      return Fail(Errorf("a topic to refuse must not need JSON escapes: {}", topic));
    }
    // Doubled braces are fmt's way to print one. Two topics give two objects joined by a comma; no
    // topics leave the list empty, so nothing is refused.
    acls += fmt::format(
        R"({}{{"acltype": "subscribeLiteral", "topic": "{}", "priority": 0, "allow": false}})",
        acls.empty() ? "" : ", ", topic);
  }
  const fs::path data = dir / "dynamic-security.json";
  WriteFile(data, fmt::format(R"({{
  "defaultACLAccess": {{"publishClientSend": true, "publishClientReceive": true,
                        "subscribe": true, "unsubscribe": true}},
  "clients": [],
  "groups": [{{"groupname": "anonymous", "roles": [{{"rolename": "refused"}}], "clients": []}}],
  "roles": [{{"rolename": "refused", "acls": [{}]}}],
  "anonymousGroup": "anonymous"
}}
)",
                              acls));
  std::error_code ec;
  // Replaces whatever mode the umask left with 0644. It also fails when the file does not exist,
  // which WriteFile does not report.
  fs::permissions(data,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  ec);
  if (ec) return Fail(Errorf("cannot make {} readable: {}", data.string(), ec.message()));
  return fmt::format("plugin {}\nplugin_opt_config_file {}\n", plugin->string(), data.string());
}

}  // namespace vizuzado::testing
