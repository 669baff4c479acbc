// vizuzadoctl, the command-line client for a person on the hub's shell: lists and stops
// sessions, reads and changes the service's settings and log level, reads the audit log, and
// lists and replays the login recordings.
// It speaks only the service's public MQTT commands, so it is also their reference client.
#pragma once

#include <ostream>
#include <span>
#include <stop_token>
#include <string>

#include "ctl/options.h"

namespace vizuzado::ctl {

// Runs one parsed command line: results to `out`, errors to `err`; returns the exit status.
// `stop` ends audit --follow and a replay (main requests it on SIGINT or SIGTERM).
int Run(const Options& options, std::ostream& out, std::ostream& err, std::stop_token stop = {});

// True for the commands that run until a signal ends them: audit --follow, replay.
bool WaitsForSignals(const Options& options);

// The whole program after the program name: parses, then runs; help goes to `out`.
int Main(std::span<const std::string> args, std::ostream& out, std::ostream& err,
         std::stop_token stop = {});

}  // namespace vizuzado::ctl
