/*
 * Builds the table that ties the service's commands to the objects that carry them out, and
 * describes the service for discovery. Each configuration command becomes a small function that
 * calls the settings service, while the session commands are built by the session code around the
 * shared manager. The two groups are made separately and joined at the end. One service name runs
 * through all of it, so the routings and the discovery resource agree.
 */
#include "internal/routing/routing.h"

#include "framework/config/routes.h"
#include "internal/config/settings.h"
#include "internal/session/commands.h"
#include "internal/session/list.h"

namespace vizuzado::routing {

// Seven settings with a setter and a getter each give 14 routings; three session commands and the
// list bring the table to 18. Both halves of a pair take their key from the same config constant,
// so a renamed key changes for both at once.
std::vector<router::Routing> New(std::shared_ptr<config::Service> config,
                                 std::shared_ptr<session::Manager> manager) {
  using namespace vizuzado::framework::config;
  const std::string s = kServiceName;
  // The functions copy this pointer, so the settings service lives at least as long as any of
  // them.
  auto c = config;  // shared by every getter and setter below
  // Getters only read the settings under the service's read lock, which a setter holds just
  // across its file's replacement: quick. Setters write that file and stay with the workers.
  std::vector<router::Routing> settings = {
      RouteCmdLogSetLevel(s, [c](std::string_view v) { return c->SetLogLevel(v); }),
      router::Quick(RouteCmdLogGetLevel(s, [c] { return c->GetLogLevel(); })),
      RouteCmdConfigSetString(s, std::string(config::kAuthorizedKeysPath.name),
                              [c](std::string_view v) { return c->SetAuthorizedKeysPath(v); }),
      router::Quick(RouteCmdConfigGetString(s, std::string(config::kAuthorizedKeysPath.name),
                                            [c] { return c->GetAuthorizedKeysPath(); })),
      RouteCmdConfigSetDuration(s, std::string(config::kSessionCleanupInterval.name),
                                [c](span::Duration d) { return c->SetSessionCleanupInterval(d); }),
      router::Quick(RouteCmdConfigGetDuration(s, std::string(config::kSessionCleanupInterval.name),
                                              [c] { return c->GetSessionCleanupInterval(); })),
      RouteCmdConfigSetDuration(s, std::string(config::kTunnelPollingInterval.name),
                                [c](span::Duration d) { return c->SetTunnelPollingInterval(d); }),
      router::Quick(RouteCmdConfigGetDuration(s, std::string(config::kTunnelPollingInterval.name),
                                              [c] { return c->GetTunnelPollingInterval(); })),
      RouteCmdConfigSetString(s, std::string(config::kTunnelURLProd.name),
                              [c](std::string_view v) { return c->SetTunnelURLProd(v); }),
      router::Quick(RouteCmdConfigGetString(s, std::string(config::kTunnelURLProd.name),
                                            [c] { return c->GetTunnelURLProd(); })),
      RouteCmdConfigSetString(s, std::string(config::kTunnelURLBeta.name),
                              [c](std::string_view v) { return c->SetTunnelURLBeta(v); }),
      router::Quick(RouteCmdConfigGetString(s, std::string(config::kTunnelURLBeta.name),
                                            [c] { return c->GetTunnelURLBeta(); })),
      RouteCmdConfigSetBool(s, std::string(config::kVerboseSSH.name),
                            [c](bool v) { return c->SetVerboseSSH(v); }),
      router::Quick(RouteCmdConfigGetBool(s, std::string(config::kVerboseSSH.name),
                                          [c] { return c->GetVerboseSSH(); })),
  };
  // The manager is copied here and moved on the next line. In the opposite order this call would
  // receive a null pointer.
  auto sessions = session::Route(s, manager);
  sessions.push_back(session::RouteList(s, std::move(manager)));
  return router::Combine({std::move(settings), std::move(sessions)});
}

discovery::Resource GetDiscoveryResource() {
  discovery::Resource r;
  // The same constant the routings are built with, so the announced name cannot drift from the one
  // they use.
  r.resource_name = kServiceName;
  r.resource_type = "app";
  r.resource_full_name = "VI Zuzado";
  r.author = "support@kelvane.example";
  r.version = "1";
  r.is_instance_configurable = false;
  r.instance_id = "1";
  return r;
}

}  // namespace vizuzado::routing
