// The service's whole task list: every task group joined in order (today the session tasks).
#pragma once

#include <memory>
#include <vector>

#include "framework/task/task.h"
#include "internal/config/service.h"
#include "internal/session/manager.h"

namespace vizuzado::tasks {

std::vector<task::Task> New(config::Service& config, std::shared_ptr<session::Manager> manager);

}  // namespace vizuzado::tasks
