/*
 * Parses string options into a list of flags and writes their usage text. String fills the list,
 * Parse overwrites the values in it and keeps the leftover arguments, and Value reads a result
 * back. The options have to be defined before Parse, which takes a name it cannot find as an error
 * or a help request.
 */
#include "framework/bootstrap/flag_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/error/error.h"
#include "base/text/printable.h"

namespace vizuzado::bootstrap {

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::String(std::string name, std::string default_value, std::string usage) {
  std::string value = default_value;
  Flag flag{std::move(name), std::move(default_value), std::move(usage), std::move(value)};
  // A second definition of a name replaces the first in its place, so a name stays unique in the
  // list and in the usage.
  if (Flag* old = Find(flag.name)) {
    *old = std::move(flag);
  } else {
    flags_.push_back(std::move(flag));
  }
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  auto it = std::ranges::find(flags_, name, &Flag::name);
  return it == flags_.end() ? nullptr : &*it;
}

const std::string& FlagSet::Value(std::string_view name) const {
  return std::ranges::find(flags_, name, &Flag::name)->value;
}

ExitRequest FlagSet::Fail(std::string_view error) const {
  return ExitRequest{2, fmt::format("{}\n{}", error, Usage())};
}

// When an option is faulty, those before it keep their new values and `rest_` stays as it was.
std::expected<void, ExitRequest> FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(Fail(fmt::format("bad flag syntax: {}", arg)));
    }
    // Steps past the option itself, so that `i` is already at the argument that may hold its
    // value.
    ++i;
    std::optional<std::string> value;
    // Only the first '=' splits: "-c=a=b" gives "c" the value "a=b", and "-c=" gives an empty
    // value, which is not a missing one.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Asked only after the lookup, so a program can define "h" or "help" as an option of its
      // own.
      if (name == "h" || name == "help") return std::unexpected(ExitRequest{0, Usage()});
      return std::unexpected(Fail(fmt::format("flag provided but not defined: -{}", name)));
    }
    if (!value) {
      if (i == args.size()) {
        return std::unexpected(Fail(fmt::format("flag needs an argument: -{}", name)));
      }
      // Taken whatever it looks like: "-c -x" sets "c" to "-x".
      value = args[i++];
    }
    flag->value = std::move(*value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::ranges::sort(sorted, {}, [](const Flag* f) { return f->name; });
  std::string text = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    std::string usage = f->usage;
    // The step of 6 is the length of the replacement; a shorter one would find the newline just
    // written and never end.
    for (size_t at = 0; (at = usage.find('\n', at)) != std::string::npos; at += 6) {
      usage.replace(at, 1, "\n    \t");
    }
    text += fmt::format("  -{} string\n    \t{}", f->name, usage);
    if (!f->default_value.empty())
      text += fmt::format(" (default {})", text::Quote(f->default_value));
    text += '\n';
  }
  return text;
}

}  // namespace vizuzado::bootstrap
