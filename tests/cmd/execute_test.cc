// The real vizuzado program from its command line to the first fatal failure, run in a
// temporary working directory: exit status and exact standard error (timestamps masked), and
// the log file when the configuration names one. Also the build-version line on its own.
#include "cmd/execute.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"
#include "support/sandbox/process.h"
#include "support/test_paths.h"

namespace vizuzado::cmd {
namespace {

namespace fs = std::filesystem;
using vizuzado::testing::ReadFile;
using vizuzado::testing::TempDir;
using vizuzado::testing::WriteFile;

// A status of -1 means that the program was not started, since a real exit status lies between 0
// and 255.
struct Outcome {
  int status = -1;  // 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs the program with `args` in `workdir`, standard output and error kept apart.
Outcome RunProgram(const std::vector<std::string>& args, const fs::path& workdir) {
  // The captured streams get a directory of their own, so they do not show up in workdir, which
  // CommandLine expects to find empty.
  TempDir streams;
  const std::string out = streams.Path("out"), err = streams.Path("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they were added. The files are opened before
  // the change of directory, so their paths do not depend on workdir. Standard input reads as
  // empty.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  // The program's path is also argv[0], and Usage() expects that same path in the usage text.
  std::vector<std::string> argv = {testing::paths::kVizuzado};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = -1;
  const int rc = vizuzado::testing::SpawnProgram(&pid, argv, {}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return {};
  int wstatus = 0;
  // WNOHANG lets the wait be polled with a limit of 60 seconds. A successful waitpid also reaps
  // the child, so it must not be waited for again, and pid is valid for kill only when this loop
  // did not succeed.
  const bool ended = vizuzado::testing::Eventually(
      [&] { return waitpid(pid, &wstatus, WNOHANG) == pid; }, std::chrono::seconds(60));
  if (!ended) {
    ADD_FAILURE() << "the program did not end";
    kill(pid, SIGKILL);
    // A blocking wait after SIGKILL reaps the child and fills wstatus, so the code below reports
    // 128 + 9 = 137.
    waitpid(pid, &wstatus, 0);
  }
  Outcome outcome;
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  // The files are read only after the child has ended, so its output is complete.
  outcome.out = ReadFile(out);
  outcome.err = ReadFile(err);
  return outcome;
}

// The two log forms write time differently: the text form in brackets with a T between date and
// time, the JSON form as a "time" member with a space. The fraction is optional and has one to
// three digits. A timestamp in another shape stays unmasked and makes the comparison fail.
std::string MaskTimes(const std::string& text) {
  static const std::regex text_time(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?\])");
  static const std::regex json_time(R"("time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,3})?")");
  return std::regex_replace(std::regex_replace(text, text_time, "[TIME]"), json_time,
                            R"("time":"TIME")");
}

// One text-form log line with a masked timestamp.
std::string TextLine(const char* level, int colour, const std::string& message,
                     const std::map<std::string, std::string>& fields = {}) {
  // The message is padded to 44 columns but not cut: the 23 characters of "failed to load hub
  // info" get 21 spaces. The padding stays even when no field follows. Fields come out sorted by
  // key because they are held in a std::map.
  std::string line = fmt::format("\x1b[{}m{}\x1b[0m[TIME] {:<44}", colour, level, message);
  for (const auto& [key, value] : fields) {
    line += fmt::format(" \x1b[{}m{}\x1b[0m={}", colour, key, value);
  }
  return line + "\n";
}

// The tabs, spaces and line breaks are part of the expected text, because CommandLine compares
// standard error byte for byte.
std::string Usage() {
  return fmt::format(
      "Usage of {}:\n  -c string\n    \tConfiguration directory.\n"
      "  -login-socket string\n    \tSocket the login wrapper reports logins on; empty: none. "
      "(default \"/run/vizuzado/login.sock\")\n",
      testing::paths::kVizuzado);
}

// Help ends with status 0 and a bad command line with 2, and both write to standard error, leaving
// standard output empty. One or two dashes are accepted, but the message names the flag with one:
// --c is reported as -c.
TEST(ExecuteTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, Usage()},
      {{"-help"}, 0, Usage()},
      {{"--help", "-c", "x"}, 0, Usage()},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + Usage()},
      {{"-c"}, 2, "flag needs an argument: -c\n" + Usage()},
      {{"--c"}, 2, "flag needs an argument: -c\n" + Usage()},
      {{"--login-socket"}, 2, "flag needs an argument: -login-socket\n" + Usage()},
  };
  TempDir workdir;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Outcome outcome = RunProgram(c.args, workdir.path());
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
  // Holds for all the runs together, since they share one directory: none of these command lines
  // may leave a file behind.
  EXPECT_TRUE(fs::is_empty(workdir.path()));
}

// A configuration whose MQTT transport is never connected and whose hub info file is missing:
// the start gets as far as the hub info and no further, touching none of the product's paths.
std::string Config(const fs::path& dir, const std::string& extra = "") {
  // Doubled braces are literal ones for fmt. extra goes in right after the last member, so it must
  // be empty or begin with a comma to keep the JSON valid.
  return fmt::format(R"({{"mqtt_server_uri":"tcp://127.0.0.1:1","log_level":"info",)"
                     R"("info_file":"{0}/no-hub.json",)"
                     R"("authorized_keys_path":"{0}/authorized_keys"{1}}})",
                     dir.string(), extra);
}

// The path appears twice, once from the loader's message and once from the failed open inside it.
std::string MissingHubInfo(const fs::path& dir) {
  return fmt::format(
      "info loader: failed to load info file at path {0}/no-hub.json: open {0}/no-hub.json: "
      "No such file or directory",
      dir.string());
}

// The cases stop at two points of the start. Without a usable configuration the run ends before
// the version line; with one, that line is logged and the missing hub info is the fatal step.
TEST(ExecuteTest, ConfigurationAndHubInfoFailures) {
  TempDir workdir;
  const fs::path wd = workdir.path();
  // The version is spelled out here and in the log file test, so both must match the one built
  // into the program.
  const std::string version = TextLine("INFO", 36, "vizuzado build version: 2.0.2");
  const std::string hub_info_fatal =
      TextLine("FATA", 31, "failed to load hub info", {{"error", MissingHubInfo(wd)}});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> files;  // relative to the working directory
    std::string err;
  };
  // The same kind of broken config.json in the working directory is fatal on its own, but with
  // valid defaults under conf it is only an error: the run reports it, falls back and goes on to
  // the hub info. The last two rows also cover both spellings of the option, "-c conf" and
  // "-c=conf".
  const std::vector<Case> cases = {
      {"no configuration file at all",
       {},
       {},
       TextLine("FATA", 31, "failed to load configuration",
                {{"error", fmt::format("storage: no configuration files were found at paths: "
                                       "{}/config.json, config.json",
                                       wd.string())}})},
      {"a broken configuration file, no defaults of its own",
       {},
       {{"config.json", "{\"log_level\": "}},
       TextLine("FATA", 31, "failed to load configuration",
                {{"error",
                  "storage: cannot decode a configuration file at path config.json: "
                  "unexpected end of JSON input"}})},
      {"a valid configuration, no hub info",
       {"-c", "conf"},
       {{"conf/config.json", Config(wd)}},
       version + hub_info_fatal},
      {"a broken data file over valid defaults, no hub info",
       {"-c=conf"},
       {{"conf/config.json", Config(wd)}, {"config.json", "[1,"}},
       TextLine("ERRO", 31,
                fmt::format("storage: failed to read the configuration file at path "
                            "{}/config.json, falling back to defaults",
                            wd.string()),
                {{"error", fmt::format("storage: cannot decode a configuration file at path "
                                       "{}/config.json: unexpected end of JSON input",
                                       wd.string())}}) +
           version + hub_info_fatal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so files of the previous case are removed first; otherwise
    // the next run could find a configuration it should not have. Removing a path that does not
    // exist is not an error here.
    fs::remove_all(wd / "conf");
    fs::remove(wd / "config.json");
    for (const auto& [path, content] : c.files) {
      fs::create_directories((wd / path).parent_path());
      WriteFile(wd / path, content);
    }
    Outcome outcome = RunProgram(c.args, wd);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(MaskTimes(outcome.err), c.err);
    EXPECT_EQ(outcome.out, "");
  }
}

// The complaint about the broken data file comes before the configured logger is in use, so it
// goes to standard error in text form. The later lines go to the log file as JSON.
TEST(ExecuteTest, LogFileTakesEverythingAfterTheLoggerIsSetUp) {
  TempDir workdir;
  const fs::path wd = workdir.path();
  fs::create_directories(wd / "conf");
  WriteFile(
      wd / "conf/config.json",
      Config(wd, fmt::format(R"(,"log_file":"{}/vizuzado.log","log_format":"json")", wd.string())));
  // Fails at column 2: the n could begin null, but the o cannot continue it.
  WriteFile(wd / "config.json", "not json");

  Outcome outcome = RunProgram({"-c", "conf"}, wd);
  EXPECT_EQ(outcome.status, 1);
  // Compares the whole of standard error, so a later line that also reached it would fail the
  // test.
  EXPECT_EQ(MaskTimes(outcome.err),
            TextLine("ERRO", 31,
                     fmt::format("storage: failed to read the configuration file at path "
                                 "{}/config.json, falling back to defaults",
                                 wd.string()),
                     {{"error", fmt::format("storage: cannot decode a configuration file at "
                                            "path {}/config.json: invalid JSON at line 1, column 2",
                                            wd.string())}}));
  // The members stand in alphabetical order, with error first when there is one. The level is
  // written out as "fatal" here, where the text form has FATA.
  EXPECT_EQ(MaskTimes(ReadFile(wd / "vizuzado.log")),
            R"({"level":"info","msg":"vizuzado build version: 2.0.2","time":"TIME"})"
            "\n" +
                fmt::format(R"({{"error":"{}","level":"fatal","msg":"failed to load hub info",)"
                            R"("time":"TIME"}})"
                            "\n",
                            MissingHubInfo(wd)));
}

// A version that is empty or only white space logs nothing. Otherwise it is logged untrimmed, so "
// 2.0.2 " leaves two spaces after the colon and one at the end.
TEST(ExecuteTest, BuildVersionLine) {
  struct Case {
    std::string version;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n", {}},
      {"2.0.2", {"vizuzado build version: 2.0.2"}},
      {" 2.0.2 ", {"vizuzado build version:  2.0.2 "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.version + "\"");
    // The capture has to exist before LogBuildVersion runs, and each case makes its own so that
    // its entries are counted separately.
    log::Capture capture;
    LogBuildVersion(c.version);
    std::vector<std::string> messages;
    for (const auto& entry : capture.Entries()) {
      EXPECT_EQ(entry.level, log::Level::kInfo);
      EXPECT_TRUE(entry.fields.empty());
      messages.push_back(entry.message);
    }
    EXPECT_EQ(messages, c.messages);
  }
}

}  // namespace
}  // namespace vizuzado::cmd
