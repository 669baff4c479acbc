// The entry point's first steps: the -c option with the configuration directory, the working
// directory, and the set-up of the process-wide logger. Meant for the main thread at start,
// before other threads exist; none of it exits the process.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/env.h"
#include "framework/bootstrap/flag_set.h"

namespace vizuzado::bootstrap {

// A string option of the program's own, besides -c.
struct Option {
  std::string name;  // without dashes
  std::string default_value;
  std::string usage;
};

// The command line as parsed: -c's directory ("./" when absent or empty) and the value of each
// option of the program's own, by name.
struct CommandLine {
  std::string config_dir;
  std::map<std::string, std::string, std::less<>> options;
};

// Keeps the process's command line (program name first) and the program's own options for
// GetCommandLine; main calls it once, before anything asks for the configuration directory.
void SetArguments(int argc, const char* const argv[], std::vector<Option> options = {});

// The command line SetArguments kept, parsed on the first call only; every call returns that
// first result. On a help request or a bad command line it returns the request to end the
// program instead.
std::expected<CommandLine, ExitRequest> GetCommandLine();

// The value of -c ("Configuration directory."), or "./" when absent or empty: GetCommandLine's.
std::expected<std::string, ExitRequest> GetConfigurationDirectory();

// GetCommandLine's parsing of `args` (program name first), with a flag set of its own each time:
// -c, then `options` in their order.
std::expected<CommandLine, ExitRequest> ParseCommandLine(std::span<const std::string> args,
                                                         std::span<const Option> options);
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
