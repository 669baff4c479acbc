/*
 * Parses the process's command line and sets up its logger. SetArguments stores the arguments and
 * options in two function-local statics, GetCommandLine parses them through a FlagSet, and
 * GetConfigurationDirectory takes its answer from GetCommandLine. SetArguments therefore has to
 * run before the first call of either getter. InitializeLogger stands apart and reads none of that
 * state.
 */
#include "framework/bootstrap/bootstrap.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/log/log.h"

namespace vizuzado::bootstrap {
namespace {

constexpr int64_t kLogFileMaxBytes = 5 * 1024 * 1024;
constexpr int kLogFileBackups = 2;

std::vector<std::string>& Arguments() {
  static std::vector<std::string> args;
  return args;
}

std::vector<Option>& Options() {
  static std::vector<Option> options;
  return options;
}

}  // namespace

void SetArguments(int argc, const char* const argv[], std::vector<Option> options) {
  Arguments().assign(argv, argv + argc);
  Options() = std::move(options);
}

std::expected<CommandLine, ExitRequest> ParseCommandLine(std::span<const std::string> args,
                                                         std::span<const Option> options) {
  // An empty span has no program name to take or to skip, hence the fallback name here and the
  // uncut `args` given to Parse below.
  FlagSet flags(args.empty() ? "vizuzado" : args.front());
  // Defined first, so an option named "c" in `options` would take its place, default included.
  flags.String("c", "", "Configuration directory.");
  for (const Option& option : options) {
    flags.String(option.name, option.default_value, option.usage);
  }
  if (auto parsed = flags.Parse(args.empty() ? args : args.subspan(1)); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  CommandLine line;
  const std::string& dir = flags.Value("c");
  line.config_dir = dir.empty() ? "./" : dir;
  for (const Option& option : options) line.options[option.name] = flags.Value(option.name);
  return line;
}

std::expected<std::string, ExitRequest> ParseConfigurationDirectory(
    std::span<const std::string> args) {
  auto line = ParseCommandLine(args, {});
  if (!line) return std::unexpected(std::move(line.error()));
  return std::move(line->config_dir);
}

std::expected<CommandLine, ExitRequest> GetCommandLine() {
  // Initialised once: a SetArguments call after this point changes nothing, and a failed parse is
  // returned again on every call.
  static const auto result = ParseCommandLine(Arguments(), Options());
  return result;
}

std::expected<std::string, ExitRequest> GetConfigurationDirectory() {
  auto line = GetCommandLine();
  if (!line) return std::unexpected(std::move(line.error()));
  // `line` is this call's own copy of the kept result, so moving out of it leaves the kept one
  // whole.
  return std::move(line->config_dir);
}

std::string GetWorkingDirectory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec || cwd.empty() ? "./" : cwd.string();
}

void InitializeLogger(std::string_view log_file, std::string_view log_level,
                      std::string_view log_format, std::shared_ptr<env::Env> env) {
  const log::Format format = log_format == "json" ? log::Format::kJson : log::Format::kText;
  if (log_file.empty()) {
    log::SetOutput(format, log::NewStderrSink());
  } else {
    log::RotationSettings rotation;
    rotation.max_bytes = kLogFileMaxBytes;
    rotation.max_backups = kLogFileBackups;
    rotation.env = std::move(env);
    log::SetOutput(format, log::NewRotatingFileSink(std::string(log_file), std::move(rotation)));
  }
  log::SetLevel(log::ParseLevel(log_level).value_or(log::Level::kDebug));
}

}  // namespace vizuzado::bootstrap
