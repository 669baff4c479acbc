// The entry point's first steps: the -c option with the configuration directory, the working
// directory, and the set-up of the process-wide logger. Meant for the main thread at start,
// before other threads exist; none of it exits the process.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/env/env.h"
#include "framework/bootstrap/flag_set.h"

namespace vizuzado::bootstrap {

// Keeps the process's command line (program name first) for GetConfigurationDirectory; main
// calls it once, before anything asks for the configuration directory.
void SetArguments(int argc, const char* const argv[]);

// The value of -c ("Configuration directory."), or "./" when absent or empty. The command line
// is parsed on the first call only; every call returns that first result. On a help request or
// a bad command line it returns the request to end the program instead.
std::expected<std::string, ExitRequest> GetConfigurationDirectory();

// GetConfigurationDirectory's parsing of `args` (program name first), with a flag set of its
// own each time.
std::expected<std::string, ExitRequest> ParseConfigurationDirectory(
    std::span<const std::string> args);

// The process's current working directory, or "./" when it cannot be determined.
std::string GetWorkingDirectory();

// Sets up the process-wide logger from the log_file, log_level and log_format settings:
// exactly "json" selects JSON lines, anything else text; the level is matched without regard
// to case, and anything unknown (empty included) selects debug; an empty file means standard
// error, else only a file rotated at 5 MiB with 2 backups kept, stamped from `env`'s wall clock.
void InitializeLogger(std::string_view log_file, std::string_view log_level,
                      std::string_view log_format, std::shared_ptr<env::Env> env = env::Real());

}  // namespace vizuzado::bootstrap
