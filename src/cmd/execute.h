// The whole program: reads -c, loads the configuration, sets up logging, makes every
// long-lived component once (the start-up registry), builds the application and runs it until
// a termination signal. Returns the process's exit status.
#pragma once

#include <string_view>

namespace vizuzado::cmd {

// Until the application catches SIGINT and SIGTERM, either of them ends the process as its
// default action does (killed by the signal); from then on the first one stops the application
// and the status is 0. Call from main, before any thread exists.
int Execute(int argc, const char* const argv[]);

// Logs "vizuzado build version: <version>" at info level, the version untrimmed, unless it is
// empty or white space only. Execute calls it with BuildVersion.
void LogBuildVersion(std::string_view version);

}  // namespace vizuzado::cmd
