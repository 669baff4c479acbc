// The whole program: reads -c, loads the configuration, sets up logging, makes every
// long-lived component once (the start-up registry), builds the application and runs it until
// a termination signal. Returns the process's exit status.
#pragma once

namespace vizuzado::cmd {

int Execute(int argc, const char* const argv[]);

}  // namespace vizuzado::cmd
