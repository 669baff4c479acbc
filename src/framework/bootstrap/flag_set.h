// A command-line parser for string options that behaves as Go's flag package does: -name value,
// -name=value and the same with two dashes; parsing stops at the first argument that is not an
// option ("-" counts as one) and after a lone "--"; -h, -help and --help ask for the usage.
// Nothing is printed and nothing exits: a help request or a bad option is returned as an
// ExitRequest for the entry point to act on. Not safe to share between threads.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vizuzado::bootstrap {

// The program must end: write `text` to standard error, then exit with `status` (0 after a
// help request, 2 after a bad command line).
struct ExitRequest {
  int status = 0;
  std::string text;

  bool operator==(const ExitRequest&) const = default;
};

class FlagSet {
 public:
  // `program` names the program in the usage text ("Usage of <program>:").
  explicit FlagSet(std::string program);

  // Defines the string option `name` (without dashes).
  void String(std::string name, std::string default_value, std::string usage);

  // Parses the arguments that follow the program name.
  std::expected<void, ExitRequest> Parse(std::span<const std::string> args);

  // The option's value: the last one given, else its default. `name` must be defined.
  const std::string& Value(std::string_view name) const;

  // The arguments left after parsing stopped.
  std::span<const std::string> Args() const { return rest_; }

  // "Usage of <program>:" and one entry per option, as Go's PrintDefaults writes them.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string default_value;
    std::string usage;
    std::string value;
  };

  Flag* Find(std::string_view name);
  ExitRequest Fail(std::string_view error) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace vizuzado::bootstrap
