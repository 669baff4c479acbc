// The two periodic session jobs: polling the cloud for pending sessions and cleaning up
// sessions. Their periods are read from the configuration once, when the tasks are built, and
// held within bounds there (polling 1 s to 24 h, clean-up 1 s to 1 h; a warning names a stored
// period out of them and the one used instead).
#pragma once

#include <memory>
#include <vector>

#include "framework/task/task.h"
#include "internal/config/service.h"
#include "internal/session/manager.h"

namespace vizuzado::session {

// Polling first, then clean-up; neither has voters. A failed run logs its error and waits for
// the next tick.
std::vector<task::Task> Task(config::Service& config, std::shared_ptr<Manager> manager);

}  // namespace vizuzado::session
