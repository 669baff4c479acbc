/*
 * Turns an argument list into either a checked Options value or the text and status the program
 * must end with. One table of command forms drives command lookup, the operand counts and the
 * help, so the three cannot disagree. ParseCommandLine first walks the arguments, storing flags
 * and string values as they come, then answers help, then checks the command name, the numeric and
 * broker values, and last, through CheckOperands, what the command accepts. Problems become an
 * Exit by way of UsageError, and the first one found ends the parse.
 */
#include "ctl/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/json/json_text.h"
#include "base/span/span.h"
#include "ctl/recordings.h"
#include "messaging/mqtt/transport.h"

namespace vizuzado::ctl {
namespace {

// min_args and max_args count the operands after the command name, both inclusive: stop has 1 and
// 1, log-level has 0 and 1. The help text ends in a line feed, which CommandUsage relies on for
// the blank line after it.
struct CommandForm {
  std::string_view name;
  size_t min_args;
  size_t max_args;
  std::string_view synopsis;
  std::string_view help;
};

// A row here is enough for a command to be accepted by the parser and listed in the help.
// CheckOperands still names commands one by one for the options that belong to only some of them,
// so a new command that takes such an option has to be added there too.
constexpr std::array kCommands = {
    CommandForm{"sessions", 0, 0, "sessions [--json]",
                "Lists the service's sessions, one line each: id, status, where it came from\n"
                "(cloud or mqtt), jump host and port, start time, time left, tunnel pid and the\n"
                "user key's type and fingerprint. --json prints the service's report as it is.\n"},
    CommandForm{"stop", 1, 1, "stop ID",
                "Stops the open session ID: its tunnel ends at once and its key is withdrawn by\n"
                "the next clean-up. Fails (status 1) when the session is not open.\n"},
    CommandForm{"get", 1, 1, "get SETTING", "Prints the value of SETTING.\n"},
    CommandForm{
        "set", 2, 2, "set SETTING VALUE",
        "Changes SETTING to VALUE and prints the value the service reports. The service\n"
        "keeps it at once; the addresses, paths and periods take effect at its next start.\n"},
    CommandForm{"log-level", 0, 1, "log-level [LEVEL]",
                "Prints the service's log level, or sets it to LEVEL (panic, fatal, error, warn,\n"
                "info, debug or trace; any letter case) and prints the level now in force.\n"},
    CommandForm{"audit", 0, 0, "audit [--json] [--follow] [--file PATH]",
                "Prints the audit log, one readable line per entry: time, event, session and\n"
                "the entry's other fields. --json prints the lines as they are; --follow keeps\n"
                "printing new entries, also across a rotation of the log, until interrupted\n"
                "(Ctrl-C); --file reads PATH instead of /var/log/vizuzado/audit.log.\n"},
    CommandForm{"recordings", 0, 0, "recordings [--session ID] [--json] [--recordings DIR]",
                "Lists the login recordings, one line each: file name, session, kind of login\n"
                "(shell or command), start (UTC), duration, size in bytes, whether the recording\n"
                "was cut at its bound, and a note when a file cannot be read whole. --session\n"
                "lists only session ID's; --json prints one JSON object a line; --recordings\n"
                "reads DIR instead of /var/log/vizuzado/recordings.\n"},
    CommandForm{"replay", 1, 1,
                "replay NAME [--speed N] [--idle-limit S] [--raw] [--recordings DIR]",
                "Plays the recording NAME (a file name as recordings lists it) in the terminal\n"
                "with its timing, until its end or Ctrl-C. --speed N plays N times as fast\n"
                "(0.001 to 1000); --idle-limit S shortens every pause to at most S seconds;\n"
                "--raw prints the whole output at once. The output is written as it was\n"
                "recorded, terminal control sequences included. Elsewhere, asciinema's player\n"
                "plays the same file: asciinema play FILE.\n"},
};

// The pointer refers into the constant table, so it stays valid for the whole run; an unknown name
// gives null. Names match exactly, letter case included.
const CommandForm* FindCommand(std::string_view name) {
  auto it = std::find_if(kCommands.begin(), kCommands.end(),
                         [&](const CommandForm& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

std::string_view KindText(SettingKind kind) {
  switch (kind) {
    case SettingKind::kText:
      return "text";
    case SettingKind::kSpan:
      return "span of time, e.g. 90s, 1m30s, 2h";
    case SettingKind::kBool:
      return "true or false";
  }
  // Reached only by a value outside the enumerators; it gives the function a result on every path.
  return "";
}

std::string SettingsHelp() {
  std::string out = "Settings:\n";
  // Names are padded to 26 columns and nothing separates the two fields, so a name of 26
  // characters or more would run straight into the kind's text.
  for (const Setting& s : kSettings) out += fmt::format("  {:<26}{}\n", s.name, KindText(s.kind));
  return out;
}

// The column layout is written by hand, and the defaults named here are plain text: they have to
// be kept in step with the initial values in Options.
constexpr std::string_view kOptionsHelp =
    "Options:\n"
    "  -c DIR                the service's configuration directory, as the service takes it\n"
    "                        (default /etc/kelvane/vizuzado)\n"
    "  --state-dir DIR       the service's working directory, which holds its data file\n"
    "                        (default /var/lib/kelvane/vizuzado)\n"
    "  --broker URI          the broker, e.g. tcp://127.0.0.1:1883; given, the service's\n"
    "                        configuration is not read\n"
    "  --user NAME           the broker user (default: the service's)\n"
    "  --password-file PATH  a file whose first line is the broker password (default: the\n"
    "                        service's)\n"
    "  --timeout SPAN        how long to wait for the broker and for the service's answer,\n"
    "                        e.g. 5s, 500ms or 10 (seconds); default 5s\n"
    "  --debug               the libraries' own log lines on standard error\n"
    "  -h, --help            this help; vizuzadoctl COMMAND --help for a command's own\n";

// These numbers repeat the ExitStatus enumerators; a change to either has to be made in both.
constexpr std::string_view kExitHelp =
    "Exit status:\n"
    "  0  done\n"
    "  1  the service refused or failed the command (the reason is printed), or another\n"
    "     failure: the configuration or the audit log cannot be read\n"
    "  2  usage error\n"
    "  3  the broker cannot be reached, or refuses the connection\n"
    "  4  the broker was reached, but the service did not answer in time\n";

// With a command the hint points at that command's own help, otherwise at the general one. Callers
// pass a command only once it is known to exist, so the hint names a help page that can be found.
Exit UsageError(std::string_view what, std::string_view command = "") {
  const std::string hint =
      command.empty() ? "vizuzadoctl --help" : fmt::format("vizuzadoctl {} --help", command);
  // `what` may quote an operand, which may hold anything.
  return Exit{kExitUsage,
              fmt::format("vizuzadoctl: {}\nRun '{}' for usage.\n", json::Shown(what), hint)};
}

// "5s", "1m30s", "500ms" or whole seconds.
std::optional<std::chrono::milliseconds> ParseTimeout(std::string_view text) {
  int seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Only text that is a number to its last character counts as seconds: "10" gives 10 s, while
  // "500ms" stops the number at the "m" and falls through to the span parser. "0" and "-3" are
  // refused here and never reach it.
  if (ec == std::errc() && end == text.data() + text.size()) {
    if (seconds <= 0) return std::nullopt;
    return std::chrono::seconds(seconds);
  }
  auto span = span::Parse(text);
  // Zero and negative spans are refused like zero and negative seconds, so both spellings follow
  // one rule.
  if (!span || *span <= span::Duration::zero()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*span);
}

// Options that take a value, and where it goes.
// A number of the replay's options: a plain decimal within [min, max].
std::optional<double> ParseNumber(std::string_view text, double min, double max) {
  double value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // The end check refuses trailing text, and with the fixed format "1e3" stops at the "e" and is
  // refused too. The range test is negated as a whole because from_chars accepts "nan", for which
  // every comparison is false: written as value < min || value > max it would let NaN through.
  if (ec != std::errc() || end != text.data() + text.size() || !(value >= min && value <= max)) {
    return std::nullopt;
  }
  return value;
}

// Returns where the caller must store the option's value, or null for an unknown name. For an
// optional target, emplace makes it present and empty at once, so an option given twice starts
// afresh and the last value wins. The timeout, speed and idle limit go to separate strings because
// they are converted only after the whole line is read.
std::string* ValueTarget(std::string_view name, Options& o, std::optional<std::string>& scratch,
                         std::optional<std::string>& speed, std::optional<std::string>& idle) {
  if (name == "--speed") return &speed.emplace();
  if (name == "--idle-limit") return &idle.emplace();
  if (name == "-c") return &o.config_dir;
  if (name == "--state-dir") return &o.state_dir;
  if (name == "--file") return &o.audit_file;
  if (name == "--recordings") return &o.recordings_dir;
  if (name == "--session") return &o.session.emplace();
  if (name == "--broker") return &o.broker.emplace();
  if (name == "--user") return &o.user.emplace();
  if (name == "--password-file") return &o.password_file.emplace();
  if (name == "--timeout") return &scratch.emplace();
  return nullptr;
}

// The command must already be known, since the form is used without a null check; ParseCommandLine
// makes sure of that before it calls.
std::expected<void, Exit> CheckOperands(const Options& o) {
  const CommandForm* form = FindCommand(o.command);
  // This comes first because the checks below index args: stop, get and set each require at least
  // one operand, and set requires two.
  if (o.args.size() < form->min_args || o.args.size() > form->max_args) {
    return std::unexpected(
        UsageError(fmt::format("usage: vizuzadoctl {}", form->synopsis), o.command));
  }
  // When --follow is set and this test succeeds, the command is not audit, so --follow is rightly
  // the one named; without it, only --json can be the cause.
  if ((o.json && o.command != "sessions" && o.command != "audit" && o.command != "recordings") ||
      (o.follow && o.command != "audit")) {
    return std::unexpected(UsageError(
        fmt::format("{} does not apply to {}", o.follow ? "--follow" : "--json", o.command),
        o.command));
  }
  if (o.session && o.command != "recordings") {
    return std::unexpected(UsageError("--session applies to recordings only", o.command));
  }
  if ((o.raw || o.speed != 1 || o.idle_limit) && o.command != "replay") {
    return std::unexpected(
        UsageError("--raw, --speed and --idle-limit apply to replay only", o.command));
  }
  // An empty string still counts as an operand, so stop "" passes the count above and has to be
  // caught here.
  if (o.command == "stop" && o.args[0].empty()) {
    return std::unexpected(UsageError("stop needs a session id", o.command));
  }
  if (o.command == "get" || o.command == "set") {
    const Setting* setting = FindSetting(o.args[0]);
    if (setting == nullptr) {
      return std::unexpected(
          UsageError(fmt::format("unknown setting \"{}\"", o.args[0]), o.command));
    }
    // Only yes-or-no settings have their value checked here; values of the other kinds pass
    // through unexamined by the parser.
    if (o.command == "set" && setting->kind == SettingKind::kBool && o.args[1] != "true" &&
        o.args[1] != "false") {
      return std::unexpected(
          UsageError(fmt::format("{} takes true or false", setting->name), o.command));
    }
  }
  return {};
}

}  // namespace

std::string Usage() {
  std::string out =
      "Usage: vizuzadoctl [options] COMMAND [ARGS]\n"
      "\n"
      "Talks to the vizuzado service over the hub's MQTT broker with the service's own\n"
      "commands, and reads its audit log and the login recordings.\n"
      "\n"
      "Commands:\n";
  for (const CommandForm& c : kCommands) out += fmt::format("  {}\n", c.synopsis);
  out += "\n";
  out += kOptionsHelp;
  out += "\n" + SettingsHelp() + "\n";
  out += kExitHelp;
  return out;
}

// An unknown name falls back to the whole program's help. That also serves a bare "help", which is
// not a row of the table.
std::string CommandUsage(std::string_view command) {
  const CommandForm* form = FindCommand(command);
  if (form == nullptr) return Usage();
  std::string out =
      fmt::format("Usage: vizuzadoctl [options] {}\n\n{}\n", form->synopsis, form->help);
  if (command == "get" || command == "set") out += SettingsHelp() + "\n";
  // These three commands work from local files, so the broker and configuration options are left
  // out of their help.
  if (command != "audit" && command != "recordings" && command != "replay") {
    out += std::string(kOptionsHelp) + "\n";
  }
  out += kExitHelp;
  return out;
}

std::expected<Options, Exit> ParseCommandLine(std::span<const std::string> args) {
  Options o;
  std::optional<std::string> timeout;
  std::optional<std::string> speed;
  std::optional<std::string> idle;
  bool help = false;
  bool operands_only = false;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty string are operands, not options. Any other word with a leading dash
    // is an option until "--" is seen, so a value such as -5 for set has to follow it: set SETTING
    // -- -5.
    if (operands_only || arg.size() < 2 || arg[0] != '-') {
      words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      operands_only = true;
      continue;
    }
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      help = true;
      continue;
    }
    // Flags match the whole word, so --json=1 is not a flag; it goes on to the lookup below and is
    // refused as an unknown option.
    if (arg == "--json" || arg == "--follow" || arg == "--debug" || arg == "--raw") {
      (arg == "--json"     ? o.json
       : arg == "--follow" ? o.follow
       : arg == "--raw"    ? o.raw
                           : o.debug) = true;
      continue;
    }
    // The first "=" splits name from value, so --file=a=b yields the value "a=b". Without one, eq
    // is npos and substr takes the whole word as the name.
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    std::string* target = ValueTarget(name, o, timeout, speed, idle);
    if (target == nullptr)
      return std::unexpected(UsageError(fmt::format("unknown option {}", name)));
    // An attached value may be empty, as in --user=. A separate value is taken whatever it looks
    // like, even with a leading dash, and the increment keeps the loop from reading it again.
    if (eq != std::string::npos) {
      *target = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      *target = args[++i];
    } else {
      return std::unexpected(UsageError(fmt::format("option {} needs a value", name)));
    }
  }

  if (!words.empty()) {
    o.command = words.front();
    o.args.assign(words.begin() + 1, words.end());
  }
  // Help is answered before the command and its operands are checked, so "stop --help" works
  // without an ID. For "help stop" the topic is the first operand; for "stop --help" it is the
  // command. An unknown option has already failed in the loop, even beside --help.
  if (help || o.command == "help") {
    const std::string topic = o.command == "help" && !o.args.empty() ? o.args[0] : o.command;
    return std::unexpected(Exit{kExitOk, topic.empty() ? Usage() : CommandUsage(topic)});
  }
  if (o.command.empty()) return std::unexpected(UsageError("no command given"));
  if (FindCommand(o.command) == nullptr) {
    return std::unexpected(UsageError(fmt::format("unknown command \"{}\"", o.command)));
  }
  if (timeout) {
    auto parsed = ParseTimeout(*timeout);
    if (!parsed) {
      return std::unexpected(UsageError(fmt::format("bad --timeout \"{}\"", *timeout)));
    }
    o.timeout = *parsed;
  }
  if (speed) {
    // Replay divides each pause by the speed, so the lower bound also keeps zero and negative
    // speeds out of that division.
    auto parsed = ParseNumber(*speed, kMinSpeed, kMaxSpeed);
    if (!parsed) {
      return std::unexpected(UsageError(
          fmt::format("bad --speed \"{}\" (a number from {} to {})", *speed, kMinSpeed, kMaxSpeed),
          o.command));
    }
    o.speed = *parsed;
  }
  if (idle) {
    auto parsed = ParseNumber(*idle, 0.001, kMaxIdleLimit);
    if (!parsed) {
      return std::unexpected(UsageError(
          fmt::format("bad --idle-limit \"{}\" (seconds, from 0.001 to {})", *idle, kMaxIdleLimit),
          o.command));
    }
    o.idle_limit = *parsed;
  }
  if (o.broker) {
    // The parsed address is used only to reject a bad URI early, as a usage error; Options keeps
    // the original string.
    if (auto ep = mqtt::ParseServerUri(*o.broker); !ep) {
      return std::unexpected(
          UsageError(fmt::format("bad --broker \"{}\": {}", *o.broker, ep.error().message())));
    }
  }
  if (auto ok = CheckOperands(o); !ok) return std::unexpected(ok.error());
  return o;
}

}  // namespace vizuzado::ctl
