// The service's routing table and its discovery resource.
#pragma once

#include <memory>
#include <vector>

#include "framework/discovery/resource.h"
#include "framework/router/router.h"
#include "internal/config/service.h"
#include "internal/session/manager.h"

namespace vizuzado::routing {

inline constexpr char kServiceName[] = "vizuzado";

// The fourteen configuration and log-level routings, then the three session routings and the
// session list.
std::vector<router::Routing> New(std::shared_ptr<config::Service> config,
                                 std::shared_ptr<session::Manager> manager);

discovery::Resource GetDiscoveryResource();

}  // namespace vizuzado::routing
