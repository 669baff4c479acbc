// The app's description for the hub's service discovery, and the routing that answers
// "cmd.discovery.request" on "pt:j1/mt:cmd/rt:discovery" with it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "framework/router/router.h"

namespace vizuzado::discovery {

inline constexpr char kDiscoveryTopic[] = "pt:j1/mt:cmd/rt:discovery";

using StringMap = std::optional<std::map<std::string, std::string>>;  // none is written as null

struct AppInfo {};

struct AdapterInfo {
  std::string fw_version;
  std::string technology;
  StringMap hw_dependency;
  std::string network_management_type;
};

struct Resource {
  std::string resource_name;
  std::string resource_type;
  std::string resource_full_name;
  std::string description;
  std::string author;
  std::string version;
  std::string package_name;
  std::string state;
  AppInfo app_info;
  AdapterInfo adapter_info;
  bool config_required = false;
  StringMap configs;
  StringMap props;
  std::string doc_url;
  bool is_instance_configurable = false;
  std::string instance_id;
};

// Every key, in order, also when empty.
std::string ToJson(const Resource& r);

// ForTopic(kDiscoveryTopic) and ForType("cmd.discovery.request"); answers
// "evt.discovery.report", service "system", value type "object", value the resource.
router::Routing NewDiscoveryRouting(Resource resource);

}  // namespace vizuzado::discovery
