// vizuzadoctl's command line: the commands, their operands and options, the settings it knows
// and its exit statuses. Parsing prints nothing and exits nothing: help and usage errors come
// back as an Exit for main to act on.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/paths.h"
#include "internal/config/settings.h"

namespace vizuzado::ctl {

// Exit statuses a script can act on.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,             // the service refused or failed the command, or another failure
  kExitUsage = 2,              // a bad command line
  kExitBrokerUnreachable = 3,  // no connection to the broker within the time limit
  kExitNoAnswer = 4,           // connected, but the service did not answer within the time limit
};

inline constexpr const char* kDefaultConfigDir = config::kConfigDir;
inline constexpr const char* kDefaultStateDir = config::kStateDir;
inline constexpr const char* kDefaultAuditFile = config::kAuditFile;
inline constexpr const char* kDefaultRecordingsDir = config::kRecordingsDir;

// The settings of the configuration commands: the service's own table.
using config::FindSetting;
using config::kSettings;
using config::Setting;
using config::SettingKind;

struct Options {
  // "sessions", "stop", "get", "set", "log-level", "audit", "recordings" or "replay"
  std::string command;
  std::vector<std::string> args;  // the command's operands, checked against its form
  std::string config_dir = kDefaultConfigDir;
  std::string state_dir = kDefaultStateDir;
  std::optional<std::string> broker;  // given: the configuration is not read
  std::optional<std::string> user;
  std::optional<std::string> password_file;
  std::chrono::milliseconds timeout{5000};
  bool json = false;
  bool follow = false;
  std::string audit_file = kDefaultAuditFile;
  std::string recordings_dir = kDefaultRecordingsDir;
  std::optional<std::string> session;  // recordings: only this session's
  double speed = 1;                    // replay
  std::optional<double> idle_limit;    // replay, seconds
  bool raw = false;                    // replay
  bool debug = false;                  // the libraries' own log lines on standard error
};

// The program must end: `text` goes to standard output with status 0 (help), else to standard
// error.
struct Exit {
  int status = kExitOk;
  std::string text;
};

// Parses the arguments after the program name. Options may come before or after the command;
// "--" ends them.
std::expected<Options, Exit> ParseCommandLine(std::span<const std::string> args);

// The whole program's help, and one command's.
std::string Usage();
std::string CommandUsage(std::string_view command);

}  // namespace vizuzado::ctl
