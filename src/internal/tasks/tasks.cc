/*
 * Wraps the session task group, which receives this call's manager pointer, into one task list.
 */
#include "internal/tasks/tasks.h"

#include "internal/session/tasks.h"

namespace vizuzado::tasks {

std::vector<task::Task> New(config::Service& config, std::shared_ptr<session::Manager> manager) {
  return task::Combine({session::Task(config, std::move(manager))});
}

}  // namespace vizuzado::tasks
