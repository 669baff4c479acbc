#include "framework/bootstrap/flag_set.h"

#include <gtest/gtest.h>

#include "framework/bootstrap/bootstrap.h"

namespace vizuzado::bootstrap {
namespace {

const std::string kUsage = "Usage of vz:\n  -c string\n    \tConfiguration directory.\n";

struct Case {
  std::vector<std::string> args;  // after the program name
  std::string dir;                // when the command line is accepted
  int status = -1;                // when it ends the program
  std::string text = "";
};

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

TEST(FlagSetTest, UsageListsOptionsInOrderWithDefaults) {
  FlagSet flags("prog");
  flags.String("port", "3003", "Port to listen on.");
  flags.String("addr", "", "Address,\nor empty.");
  EXPECT_EQ(flags.Usage(),
            "Usage of prog:\n"
            "  -addr string\n    \tAddress,\n    \tor empty.\n"
            "  -port string\n    \tPort to listen on. (default \"3003\")\n");
  const std::vector<std::string> args{"-port", "22", "rest", "-addr", "x"};
  ASSERT_TRUE(flags.Parse(args).has_value());
  EXPECT_EQ(flags.Value("port"), "22");
  EXPECT_EQ(flags.Value("addr"), "");
  EXPECT_EQ(std::vector<std::string>(flags.Args().begin(), flags.Args().end()),
            (std::vector<std::string>{"rest", "-addr", "x"}));
}

}  // namespace
}  // namespace vizuzado::bootstrap
