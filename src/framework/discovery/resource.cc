#include "framework/discovery/resource.h"

#include "base/json/json_text.h"

namespace vizuzado::discovery {
namespace {

void Key(std::string& out, const char* key) {
  if (out.size() > 1) out += ',';
  json::AppendString(out, key);
  out += ':';
}

void Text(std::string& out, const char* key, const std::string& value) {
  Key(out, key);
  json::AppendString(out, value);
}

void Bool(std::string& out, const char* key, bool value) {
  Key(out, key);
  out += value ? "true" : "false";
}

void Map(std::string& out, const char* key, const StringMap& map) {
  Key(out, key);
  if (!map) {
    out += "null";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [k, v] : *map) {  // std::map: keys already in ascending order
    if (!first) out += ',';
    first = false;
    json::AppendString(out, k);
    out += ':';
    json::AppendString(out, v);
  }
  out += '}';
}

}  // namespace

std::string ToJson(const Resource& r) {
  std::string out = "{";
  Text(out, "resource_name", r.resource_name);
  Text(out, "resource_type", r.resource_type);
  Text(out, "resource_full_name", r.resource_full_name);
  Text(out, "description", r.description);
  Text(out, "author", r.author);
  Text(out, "version", r.version);
  Text(out, "package_name", r.package_name);
  Text(out, "state", r.state);
  Key(out, "app_info");
  out += "{}";
  Key(out, "adapter_info");
  std::string adapter = "{";
  Text(adapter, "fw_version", r.adapter_info.fw_version);
  Text(adapter, "technology", r.adapter_info.technology);
  Map(adapter, "hw_dependency", r.adapter_info.hw_dependency);
  Text(adapter, "network_management_type", r.adapter_info.network_management_type);
  out += adapter + "}";
  Bool(out, "config_required", r.config_required);
  Map(out, "configs", r.configs);
  Map(out, "props", r.props);
  Text(out, "doc_url", r.doc_url);
  Bool(out, "is_instance_configurable", r.is_instance_configurable);
  Text(out, "instance_id", r.instance_id);
  out += '}';
  return out;
}

router::Routing NewDiscoveryRouting(Resource resource) {
  std::string json = ToJson(resource);
  auto processor = [json](const messaging::Message& msg) -> router::ProcessResult {
    return messaging::NewObjectMessage("evt.discovery.report", "system", json, std::nullopt,
                                       std::nullopt, msg.payload.get());
  };
  return router::NewRouting(router::NewMessageHandler(processor),
                            {router::ForTopic(kDiscoveryTopic), router::ForType("cmd.discovery.request")});
}

}  // namespace vizuzado::discovery
