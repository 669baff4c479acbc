// Processes as /proc shows them, for tests and benchmarks that check what a program left
// running.
#pragma once

#include <sys/types.h>

#include <vector>

namespace vizuzado::testing {

// The processes whose parent is `parent`, running or exited but not yet reaped, in no
// particular order.
std::vector<pid_t> ChildrenOf(pid_t parent);

}  // namespace vizuzado::testing
