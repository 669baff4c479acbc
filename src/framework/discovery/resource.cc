/*
 * Answers discovery requests with a description of one resource. NewDiscoveryRouting turns the
 * resource into JSON text through ToJson when the routing is made, and its handler sends that text
 * as the report for each matching request. WriteMap handles the maps that may be unset.
 */
#include "framework/discovery/resource.h"

#include "base/json/writer.h"

namespace vizuzado::discovery {
namespace {

void WriteMap(json::Writer& w, const StringMap& map) {
  // An unset map becomes null, while one that is set but empty still becomes an object.
  if (map) {
    w.Map(*map);  // std::map: keys already in ascending order
  } else {
    w.Null();
  }
}

}  // namespace

std::string ToJson(const Resource& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("resource_name").String(r.resource_name);
  w.Key("resource_type").String(r.resource_type);
  w.Key("resource_full_name").String(r.resource_full_name);
  w.Key("description").String(r.description);
  w.Key("author").String(r.author);
  w.Key("version").String(r.version);
  w.Key("package_name").String(r.package_name);
  w.Key("state").String(r.state);
  // Written as an empty object for every resource, as nothing in Resource feeds it here.
  w.Key("app_info").BeginObject().EndObject();
  w.Key("adapter_info").BeginObject();
  w.Key("fw_version").String(r.adapter_info.fw_version);
  w.Key("technology").String(r.adapter_info.technology);
  // Key runs first, as WriteMap's argument, so the map or null lands right after its name.
  WriteMap(w.Key("hw_dependency"), r.adapter_info.hw_dependency);
  w.Key("network_management_type").String(r.adapter_info.network_management_type);
  w.EndObject();
  w.Key("config_required").Bool(r.config_required);
  WriteMap(w.Key("configs"), r.configs);
  WriteMap(w.Key("props"), r.props);
  w.Key("doc_url").String(r.doc_url);
  w.Key("is_instance_configurable").Bool(r.is_instance_configurable);
  w.Key("instance_id").String(r.instance_id);
  w.EndObject();
  return out;
}

router::Routing NewDiscoveryRouting(Resource resource) {
  // Rendered once and copied into the handler, so requests cost no new rendering and a later
  // change to the caller's resource does not show in the reports.
  std::string json = ToJson(resource);
  auto processor = [json](const message::Message& msg) -> router::ProcessResult {
    return message::NewObjectMessage("evt.discovery.report", "system", json, std::nullopt,
                                     std::nullopt, msg.payload.get());
  };
  // Only a fixed text is copied into the reply.
  return router::Quick(router::NewRouting(
      router::NewMessageHandler(processor),
      {router::ForTopic(kDiscoveryTopic), router::ForType("cmd.discovery.request")}));
}

}  // namespace vizuzado::discovery
