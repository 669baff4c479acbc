/*
 * Checks command-line parsing at three levels: the configuration directory alone, the same with
 * options the program adds, and the flag set by itself. The parsers give back either the values or
 * an exit request, which pairs an exit status with the text to print, so no case has to end the
 * process. Asking for help gives status 0 and a faulty command line status 2, both with the usage
 * text.
 */
#include "framework/bootstrap/flag_set.h"

#include <gtest/gtest.h>

#include "framework/bootstrap/bootstrap.h"

namespace vizuzado::bootstrap {
namespace {

// Shows no default for -c, although leaving it out or giving it an empty value yields "./".
const std::string kUsage = "Usage of vz:\n  -c string\n    \tConfiguration directory.\n";

struct Case {
  std::vector<std::string> args;  // after the program name
  std::string dir;                // when the command line is accepted
  // The negative default marks an accepted command line; from 0 up, `status` and `text` are the
  // expected exit request and `dir` is not looked at.
  int status = -1;                // when it ends the program
  std::string text = "";
};

// Parsing goes left to right and the first fault or help request decides: "-h -x" prints help,
// while "-c a -x -h" reports -x and never reaches -h. A repeated -c keeps the last value. Messages
// name an option with one dash even when it was typed with two.
TEST(ConfigurationDirectoryTest, CommandLines) {
  const Case cases[] = {
      {{}, "./"},
      {{"-c", "/etc/vz"}, "/etc/vz"},
      {{"-c=/etc/vz"}, "/etc/vz"},
      {{"--c", "/etc/vz"}, "/etc/vz"},
      {{"--c=/etc/vz"}, "/etc/vz"},
      {{"-c", ""}, "./"},
      {{"-c="}, "./"},
      {{"-c=a=b"}, "a=b"},
      {{"-c", "-x"}, "-x"},  // a value may begin with a dash
      {{"-c", "a", "--c", "b"}, "b"},
      {{"run", "-c", "x"}, "./"},  // parsing stops at the first non-option
      {{"-", "-c", "x"}, "./"},
      {{"--", "-c", "x"}, "./"},
      {{"-c", "a", "--", "-x"}, "a"},
      {{"-h"}, "", 0, kUsage},
      {{"-help"}, "", 0, kUsage},
      {{"--help"}, "", 0, kUsage},
      {{"-h", "-x"}, "", 0, kUsage},
      {{"-c"}, "", 2, "flag needs an argument: -c\n" + kUsage},
      {{"--c"}, "", 2, "flag needs an argument: -c\n" + kUsage},
      {{"-x"}, "", 2, "flag provided but not defined: -x\n" + kUsage},
      {{"--verbose=1"}, "", 2, "flag provided but not defined: -verbose\n" + kUsage},
      {{"-c", "a", "-x", "-h"}, "", 2, "flag provided but not defined: -x\n" + kUsage},
      {{"---c"}, "", 2, "bad flag syntax: ---c\n" + kUsage},
      {{"-=c"}, "", 2, "bad flag syntax: -=c\n" + kUsage},
  };
  for (const auto& c : cases) {
    // The parser expects the program name in front, as in argv, and takes no option from it.
    std::vector<std::string> args{"vz"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto got = ParseConfigurationDirectory(args);
    const std::string line = ::testing::PrintToString(c.args);
    if (c.status < 0) {
      ASSERT_TRUE(got.has_value()) << line << ": " << got.error().text;
      EXPECT_EQ(*got, c.dir) << line;
    } else {
      ASSERT_FALSE(got.has_value()) << line << ": " << *got;
      EXPECT_EQ(got.error(), (ExitRequest{c.status, c.text})) << line << ": " << got.error().text;
    }
  }
}

// The program's own options beside -c: their defaults, the values given, and the usage text.
TEST(ConfigurationDirectoryTest, OptionsOfTheProgramsOwn) {
  // In order: the name without dashes, the default and the description. The usage text shows the
  // default in quotes.
  const Option options[] = {{"login-socket", "/run/vz/login.sock", "Login socket."}};
  const std::string usage =
      kUsage + "  -login-socket string\n    \tLogin socket. (default \"/run/vz/login.sock\")\n";
  // An empty value given for this option stays empty and does not bring back the default, unlike
  // -c, where empty becomes "./".
  const struct {
    std::vector<std::string> args;
    std::string dir;
    std::string socket;
  } cases[] = {
      {{"vz"}, "./", "/run/vz/login.sock"},
      {{"vz", "-c", "/etc/vz", "--login-socket", "/tmp/l.sock"}, "/etc/vz", "/tmp/l.sock"},
      {{"vz", "--login-socket="}, "./", ""},
      {{"vz", "-login-socket", "a", "-login-socket=b"}, "./", "b"},
  };
  for (const auto& c : cases) {
    const auto got = ParseCommandLine(c.args, options);
    ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got->config_dir, c.dir);
    EXPECT_EQ(got->options.at("login-socket"), c.socket);
  }
  const std::vector<std::string> help{"vz", "-h"};
  EXPECT_EQ(ParseCommandLine(help, options).error(), (ExitRequest{0, usage}));
  const std::vector<std::string> missing{"vz", "--login-socket"};
  EXPECT_EQ(ParseCommandLine(missing, options).error(),
            (ExitRequest{2, "flag needs an argument: -login-socket\n" + usage}));
}

TEST(FlagSetTest, UsageListsOptionsInOrderWithDefaults) {
  // Declared as port, then addr, but listed by name. An empty default is not shown, and a line
  // break inside a description is followed by the same indent as its first line.
  FlagSet flags("prog");
  flags.String("port", "3003", "Port to listen on.");
  flags.String("addr", "", "Address,\nor empty.");
  EXPECT_EQ(flags.Usage(),
            "Usage of prog:\n"
            "  -addr string\n    \tAddress,\n    \tor empty.\n"
            "  -port string\n    \tPort to listen on. (default \"3003\")\n");
  // No program name here: `Parse` takes the arguments alone. It stops at "rest", so the -addr
  // after it stays an argument and the option keeps its empty default.
  const std::vector<std::string> args{"-port", "22", "rest", "-addr", "x"};
  ASSERT_TRUE(flags.Parse(args).has_value());
  EXPECT_EQ(flags.Value("port"), "22");
  EXPECT_EQ(flags.Value("addr"), "");
  EXPECT_EQ(std::vector<std::string>(flags.Args().begin(), flags.Args().end()),
            (std::vector<std::string>{"rest", "-addr", "x"}));
}

}  // namespace
}  // namespace vizuzado::bootstrap
