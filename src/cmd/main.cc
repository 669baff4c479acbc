#include <malloc.h>

#include "cmd/execute.h"

// glibc gives each thread that allocates an arena of its own, up to eight per core; the
// service's threads are many and mostly asleep, and each arena keeps its freed memory. Two
// arenas hold the idle footprint down; the threads seldom allocate at the same moment. Set
// before any thread starts.
constexpr int kMallocArenas = 2;

int main(int argc, char* argv[]) {
  mallopt(M_ARENA_MAX, kMallocArenas);
  return vizuzado::cmd::Execute(argc, argv);
}
