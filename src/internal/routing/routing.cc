#include "internal/routing/routing.h"

#include "framework/config/routes.h"
#include "internal/session/commands.h"
#include "internal/session/list.h"

namespace vizuzado::routing {

std::vector<router::Routing> New(std::shared_ptr<config::Service> config,
                                 std::shared_ptr<session::Manager> manager) {
  using namespace vizuzado::framework::config;
  const std::string s = kServiceName;
  auto c = config;  // shared by every getter and setter below
  std::vector<router::Routing> settings = {
      RouteCmdLogSetLevel(s, [c](std::string_view v) { return c->SetLogLevel(v); }),
      RouteCmdLogGetLevel(s, [c] { return c->GetLogLevel(); }),
      RouteCmdConfigSetString(s, "authorized_keys_path",
                              [c](std::string_view v) { return c->SetAuthorizedKeysPath(v); }),
      RouteCmdConfigGetString(s, "authorized_keys_path",
                              [c] { return c->GetAuthorizedKeysPath(); }),
      RouteCmdConfigSetDuration(s, "session_cleanup_interval",
                                [c](span::Duration d) { return c->SetSessionCleanupInterval(d); }),
      RouteCmdConfigGetDuration(s, "session_cleanup_interval",
                                [c] { return c->GetSessionCleanupInterval(); }),
      RouteCmdConfigSetDuration(s, "tunnel_polling_interval",
                                [c](span::Duration d) { return c->SetTunnelPollingInterval(d); }),
      RouteCmdConfigGetDuration(s, "tunnel_polling_interval",
                                [c] { return c->GetTunnelPollingInterval(); }),
      RouteCmdConfigSetString(s, "tunnel_url_prod",
                              [c](std::string_view v) { return c->SetTunnelURLProd(v); }),
      RouteCmdConfigGetString(s, "tunnel_url_prod", [c] { return c->GetTunnelURLProd(); }),
      RouteCmdConfigSetString(s, "tunnel_url_beta",
                              [c](std::string_view v) { return c->SetTunnelURLBeta(v); }),
      RouteCmdConfigGetString(s, "tunnel_url_beta", [c] { return c->GetTunnelURLBeta(); }),
      RouteCmdConfigSetBool(s, "verbose_ssh", [c](bool v) { return c->SetVerboseSSH(v); }),
      RouteCmdConfigGetBool(s, "verbose_ssh", [c] { return c->GetVerboseSSH(); }),
  };
  auto sessions = session::Route(s, manager);
  sessions.push_back(session::RouteList(s, std::move(manager)));
  return router::Combine({std::move(settings), std::move(sessions)});
}

discovery::Resource GetDiscoveryResource() {
  discovery::Resource r;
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
