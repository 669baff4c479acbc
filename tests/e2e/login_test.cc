// Logins through a support session's tunnel into the private daemon, with the shipped
// configuration: each runs through the login wrapper, works as it would without it (a shell on
// a terminal, commands with their exit status and binary data, sftp), leaves a recording within
// its bounds and its login and logout in the audit trail and on the event topic; a hang-up
// leaves no process of the login behind; neither a stopped service nor a full disk keeps a
// login from working.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"
#include "support/openssh/openssh.h"
#include "support/sandbox/process.h"
#include "support/sandbox/sandbox.h"
#include "support/test_paths.h"

namespace vizuzado::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const fs::path kRecordings = "/var/log/vizuzado/recordings";

// The trail's entries about logins, in order.
std::vector<nlohmann::json> LoginEntries() {
  // The filter keeps the trail's own order, so the tests can index the result: for a single login,
  // entry 0 is the login and the last one the logout.
  return AuditEntries([](std::string_view event) {
    return event == "session.login" || event == "session.logout" ||
           event == "session.recording_removed";
  });
}

// Waits until the trail holds `count` login entries; they.
std::vector<nlohmann::json> AwaitLoginEntries(size_t count) {
  // The outcome of the wait is dropped on purpose of the callers' checks: after 30 s the list
  // comes back however short, and one with surplus entries comes back whole. Callers therefore
  // compare the exact size before they index into it.
  Eventually([&] { return LoginEntries().size() >= count; }, seconds(30));
  return LoginEntries();
}

// Two lowercase digits for each byte, leading zero kept (0x0a gives "0a"), so the result is 64
// characters long and can be compared as text with the digest in the trail.
std::string Sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// vizuzadoctl's reading of the recordings directory.
Login Ctl(const std::vector<std::string>& args) {
  // A tool that can't be started leaves its error text in the output, and one still running after
  // 60 s gives status -1, so a failed expectation on either field has something to show.
  std::vector<std::string> argv = {paths::kCtl};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ctl = Process::Start({.argv = argv});
  if (!ctl) return {.output = ctl.error().message()};
  const auto status = (*ctl)->Wait(seconds(60));
  return {.status = status.value_or(-1), .output = (*ctl)->Output()};
}

std::vector<nlohmann::json> Listed() {
  std::vector<nlohmann::json> listed;
  std::istringstream in(Ctl({"recordings", "--json"}).output);
  for (std::string line; std::getline(in, line);) {
    // Parsing with exceptions off turns a malformed line into a discarded value. It still takes a
    // place in the list, so the callers' size checks count it.
    listed.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return listed;
}

// The logout entry of a login that made `recording`: its size, digest and cut as the file has
// them.
void ExpectRecordingReported(const nlohmann::json& logout, const fs::path& recording,
                             bool truncated) {
  // The digest covers the file as it is now, so call this after the logout entry has been awaited,
  // when the login has finished writing.
  const std::string content = ReadFile(recording);
  EXPECT_EQ(logout["recording_size"], content.size()) << logout.dump();
  EXPECT_EQ(TextOf(logout, "recording_sha256"), Sha256Hex(content)) << logout.dump();
  EXPECT_EQ(logout["truncated"], truncated) << logout.dump();
  EXPECT_EQ(TextOf(logout, "recording"), recording.filename().string()) << logout.dump();
}

std::vector<fs::path> Recordings() {
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing directory sets `ec` and ends the loop before it begins, so the result is an empty
  // list rather than an exception. The sftp test depends on that, as nothing there need have
  // created the directory.
  for (auto it = fs::directory_iterator(kRecordings, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".cast") files.push_back(it->path());
  }
  // Names begin with a UTC time stamp of fixed width, so sorting by name puts older recordings
  // first. The order in which the directory yields them is unspecified.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<nlohmann::json> CastLines(const fs::path& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return lines;
}

// Every "o" event's text, joined.
std::string RecordedOutput(const std::vector<nlohmann::json>& lines) {
  std::string out;
  // Starts at 1 to pass over the header. Resizes ("r") and markers ("m") are left out, so the
  // result is what the login printed and nothing else.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].is_array() && lines[i].size() == 3 && lines[i][1] == "o") {
      out += lines[i][2].get<std::string>();
    }
  }
  return out;
}

// The pids of processes whose command line holds `text`.
std::vector<int> ProcessesWith(const std::string& text) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmdline = ReadFile(entry.path() / "cmdline");
    // The kernel separates the arguments in cmdline with NUL bytes. With spaces in their place, a
    // text such as "sleep 2345" matches across two arguments.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // Any command line holding the text counts, not just the program meant. The tests type their
    // sleep commands into the terminal instead of passing them to ssh, so the ssh client itself
    // does not match.
    if (cmdline.find(text) != std::string::npos && Alive(std::stoi(name))) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// A program with its standard streams on files or a terminal, reaped by Wait alone.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
          const std::string& err) {
    // The actions run in the child in the order they were added, before the program starts, so the
    // test's own descriptors stay as they are. Input is opened for writing too, since it may be a
    // terminal.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // Appending makes error text land at the end of the file even when `out` and `err` name the
    // same one, as in the sftp test. The action before this one has then already emptied it.
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    rc_ = SpawnProgram(&pid_, argv, {"TERM=xterm"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Signals the program only while it hasn't been reaped: after that its pid may belong to another
  // process. The hang-up test uses this SIGKILL to drop a connection, and the blocking waitpid
  // leaves no zombie.
  ~Spawned() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return rc_ == 0; }
  pid_t pid() const { return pid_; }
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    // waitpid can report an exit once, so the status is kept and later calls return it.
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        // Death by a signal is reported as a shell does it, as 128 plus the number: SIGKILL (9)
        // gives 137. An exit code is passed on unchanged.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    // Running out of time does not stop the program; a later Wait can go on, or the destructor
    // ends it.
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int rc_ = -1;
  std::optional<int> status_;
};

// The support person's terminal: the master of a pty whose other side is ssh's.
class Terminal {
 public:
  Terminal() {
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal. O_CLOEXEC keeps the
    // master out of ssh, where an inherited copy would hold the terminal open after this object is
    // gone.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The other side can't be opened before unlockpt. If a step fails, slave_ stays empty, which a
    // test can check before it starts ssh.
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      char name[128];
      if (ptsname_r(master_, name, sizeof(name)) == 0) slave_ = name;
    }
    // The size is set before ssh opens the terminal, so the login starts with 80 by 24, the
    // numbers the shell test expects in the recording's header.
    Resize(80, 24);
  }
  ~Terminal() {
    if (master_ >= 0) close(master_);
  }
  const std::string& slave() const { return slave_; }
  void Resize(int columns, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &ws);
  }
  // Lines end in "\r" in the callers because that is what the Enter key sends; the terminal's line
  // discipline turns it into a newline.
  void Type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // True once what the terminal showed holds `text`; reads on until then, at most `timeout`.
  bool Shows(const std::string& text, milliseconds timeout = seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search covers everything shown since the start, so a text that appeared earlier succeeds
    // at once without a read. Wait for something new each time, and for something the echo of the
    // typed line doesn't contain.
    while (shown_.find(text) == std::string::npos) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= milliseconds(0)) return false;
      pollfd pfd{master_, POLLIN, 0};
      // duration_cast drops fractions of a millisecond, so one is added: with 0.4 ms left, poll
      // waits 1 ms instead of returning at once and spinning until the deadline.
      if (poll(&pfd, 1,
               static_cast<int>(std::chrono::duration_cast<milliseconds>(left).count()) + 1) <= 0)
        continue;
      char chunk[4096];
      const ssize_t n = read(master_, chunk, sizeof(chunk));
      // On Linux, reading the master fails with EIO once the other side is closed everywhere, and
      // what was buffered before that is read first. So an ssh that has ended gives false here
      // without waiting out the timeout.
      if (n <= 0) return false;
      shown_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& shown() const { return shown_; }

 private:
  int master_ = -1;
  std::string slave_;
  std::string shown_;
};

// Brings up cloud, service and one support session, "login-1", whose tunnel ends at port_ on this
// machine. The tests log in through that port with Ssh or Command, then compare three views of the
// login: the recordings directory, the audit trail and the messages gathered in events_.
class Login : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // A failed ASSERT in the base class returns from its own SetUp alone, so it has to be checked
    // here before anything is built on it.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartCloud({}));
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_NO_FATAL_FAILURE(peer_.Connect());
    // Subscribed before the session is opened and before the first login, so that Published misses
    // no entry.
    ASSERT_TRUE(events_.Connect(broker_->port()));
    ASSERT_TRUE(events_.Subscribe(kEventTopic));
    auto support = MakeKeyPair(keys_.path(), "support");
    ASSERT_TRUE(support) << support.error().message();
    support_ = *support;
    // Taken from the public key with the key tool, independently of the service, so ExpectIdentity
    // compares the trail with a value the service didn't supply.
    fingerprint_ = openssh::KeygenFingerprint(keys_.path(), support_.public_key);
    port_ = FreePort();
    ASSERT_NO_FATAL_FAILURE(
        peer_.Open("login-1", port_, support_.public_key, jump_->HostPublicKey(), hub_key_line_));
    // The session is opened first and its port becomes reachable some time later; an ssh started
    // before that would be refused.
    ASSERT_TRUE(WaitForPort(port_, seconds(30))) << jump_->process().Output();
    known_hosts_ = SupportKnownHosts({port_});
  }

  std::vector<std::string> Ssh(std::vector<std::string> extra) const {
    // Shuts out the settings of the machine running the test: no configuration file, no other
    // known hosts, no keys from an agent. BatchMode makes ssh fail where it would ask a question,
    // since nobody is there to answer. The program name stays at index 0, where the sftp test
    // replaces it.
    std::vector<std::string> argv = {"ssh",
                                     "-F",
                                     "/dev/null",
                                     "-i",
                                     support_.private_key.string(),
                                     "-p",
                                     std::to_string(port_),
                                     "-oUserKnownHostsFile=" + known_hosts_.string(),
                                     "-oGlobalKnownHostsFile=/dev/null",
                                     "-oStrictHostKeyChecking=yes",
                                     "-oBatchMode=yes",
                                     "-oIdentitiesOnly=yes",
                                     "-oConnectTimeout=20"};
    // `extra` comes last because ssh takes what follows the destination as the remote command.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // A command without a terminal, its input from `in`, its output and error kept apart.
  struct Run {
    int status = -1;
    std::string out;
    std::string err;
  };
  Run Command(const std::string& command, const std::string& in = "/dev/null") {
    const fs::path out = scratch_.path() / "out", err = scratch_.path() / "err";
    // `command` travels as one argument with no local shell in between, so its quotes, variables
    // and redirections are worked out at the far end.
    Spawned ssh(Ssh({"root@127.0.0.1", command}), in, out.string(), err.string());
    EXPECT_TRUE(ssh.started());
    Run run;
    // -1 stands for a program that didn't end in 120 s; no exit code can be mistaken for it.
    run.status = ssh.Wait(seconds(120)).value_or(-1);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }

  // How many entries about logins the event topic has carried.
  size_t Published() {
    // Counts anew over all messages received so far, so it can be polled. The tests wait for the
    // exact number they expect, using the same three events that LoginEntries keeps from the
    // trail.
    size_t published = 0;
    for (const auto& m : events_.Messages()) {
      auto msg = nlohmann::json::parse(m.payload, nullptr, false);
      if (TextOf(msg, "type") != "evt.session.audit_report") continue;
      const std::string event = TextOf(msg["val"], "event");
      if (event == "session.login" || event == "session.logout" ||
          event == "session.recording_removed") {
        ++published;
      }
    }
    return published;
  }

  // The identity every entry of the login repeats.
  void ExpectIdentity(const nlohmann::json& entry, const std::string& kind) {
    EXPECT_EQ(TextOf(entry, "session_id"), "login-1") << entry.dump();
    EXPECT_EQ(TextOf(entry, "key_fingerprint"), fingerprint_) << entry.dump();
    EXPECT_EQ(TextOf(entry, "login"), kind) << entry.dump();
    // A missing pid reads as 0 and fails here, as does 1, the pid of init.
    EXPECT_GT(entry.value("sshd_pid", 0), 1) << entry.dump();
  }

  Peer peer_;
  TestMqttClient events_{"e2e-login-events"};
  std::string fingerprint_;
  KeyPair support_;
  int port_ = 0;
  fs::path known_hosts_;
  TempDir scratch_;
};

TEST_F(Login, ShellOnATerminalWithResizeAndExitStatus) {
  Terminal terminal;
  ASSERT_FALSE(terminal.slave().empty());
  const fs::path err = scratch_.path() / "ssh.err";
  // ssh's own messages go to a file, which keeps them out of the terminal's text and lets a failed
  // expectation print them.
  Spawned ssh(Ssh({"-tt", "root@127.0.0.1"}), terminal.slave(), terminal.slave(), err.string());
  ASSERT_TRUE(ssh.started());
  // The arithmetic tells output from echo: the typed line appears as MARK$((6*7)), so MARK42 can
  // come only from a shell that ran it.
  terminal.Type("echo MARK$((6*7))\r");
  ASSERT_TRUE(terminal.Shows("MARK42")) << terminal.shown() << ReadFile(err);
  terminal.Resize(101, 37);
  // Changing the size signals just the foreground group of a controlling terminal. Sending
  // SIGWINCH directly makes ssh look at the new size whether or not this pty is its controlling
  // terminal.
  kill(ssh.pid(), SIGWINCH);
  // The new size reaches the shell's terminal (asked until it has, since the change travels).
  ASSERT_TRUE(Eventually(
      [&] {
        terminal.Type("stty size\r");
        // stty prints rows first, "37 101", while the resize event in the recording puts columns
        // first, "101x37".
        return terminal.Shows("37 101", seconds(1));
      },
      seconds(30)))
      << terminal.shown();
  // Ctrl-C reaches the foreground job, and the shell goes on.
  terminal.Type("sleep 2345\r");
  // The sleep has to be seen running before Ctrl-C is typed; otherwise its later absence would
  // prove nothing.
  ASSERT_TRUE(Eventually([] { return !ProcessesWith("sleep 2345").empty(); }, seconds(30)))
      << terminal.shown();
  terminal.Type("\x03");
  EXPECT_TRUE(Eventually([] { return ProcessesWith("sleep 2345").empty(); }, seconds(30)));
  terminal.Type("echo AFTER$((1+1))\r");
  EXPECT_TRUE(terminal.Shows("AFTER2")) << terminal.shown();
  terminal.Type("exit 7\r");
  EXPECT_EQ(ssh.Wait(seconds(60)), 7) << terminal.shown();

  auto files = Recordings();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::status(kRecordings).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(files[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(files[0].filename().string(),
              ::testing::MatchesRegex(R"([0-9]{8}T[0-9]{6}Z-[0-9]+-[0-9a-f]{6}\.cast)"));
  const auto lines = CastLines(files[0]);
  ASSERT_GE(lines.size(), 3u);
  const auto& header = lines[0];
  EXPECT_EQ(header["version"], 2);
  // The header keeps the size at the start of the login; the later change to 101 by 37 shows up as
  // an "r" event.
  EXPECT_EQ(header["width"], 80);
  EXPECT_EQ(header["height"], 24);
  EXPECT_EQ(TextOf(header, "title"), "vizuzado session login-1");
  EXPECT_FALSE(header.contains("command"));
  EXPECT_EQ(header["env"]["TERM"], "xterm");
  EXPECT_EQ(header["env"]["SHELL"], "/bin/bash");
  EXPECT_THAT(RecordedOutput(lines), HasSubstr("MARK42"));
  bool resized = false;
  double last = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].is_array() && lines[i].size() == 3) << lines[i].dump();
    // Event times count from the start and must not go back, or a player could not keep the order.
    // Equal times are allowed.
    EXPECT_GE(lines[i][0].get<double>(), last);
    last = lines[i][0].get<double>();
    resized = resized || (lines[i][1] == "r" && lines[i][2] == "101x37");
  }
  EXPECT_TRUE(resized);

  const auto entries = AwaitLoginEntries(2);
  ASSERT_EQ(entries.size(), 2u) << ReadFile(kAuditLog);
  EXPECT_EQ(TextOf(entries[0], "event"), "session.login");
  ExpectIdentity(entries[0], "shell");
  EXPECT_FALSE(entries[0].contains("command"));
  EXPECT_EQ(TextOf(entries[0], "recording"), files[0].filename().string());
  EXPECT_EQ(TextOf(entries[1], "event"), "session.logout");
  ExpectIdentity(entries[1], "shell");
  EXPECT_EQ(entries[1]["exit_status"], 7);
  EXPECT_GT(entries[1]["bytes_in"].get<int64_t>(), 0);
  EXPECT_GT(entries[1]["bytes_out"].get<int64_t>(), 0);
  EXPECT_GT(entries[1]["duration"].get<double>(), 0);
  // Safe to compare now because the logout entry has arrived, so the file has its final content.
  ExpectRecordingReported(entries[1], files[0], false);
  EXPECT_TRUE(Eventually([&] { return Published() == 2; }, seconds(30)));
}

TEST_F(Login, CommandOnATerminalIsRecordedFromIt) {
  Terminal terminal;
  const fs::path err = scratch_.path() / "ssh.err";
  Spawned ssh(Ssh({"-tt", "root@127.0.0.1", "echo on $SSH_TTY; tty; exit 5"}), terminal.slave(),
              terminal.slave(), err.string());
  ASSERT_TRUE(ssh.started());
  EXPECT_EQ(ssh.Wait(seconds(60)), 5) << terminal.shown() << ReadFile(err);
  // ssh has already ended, and its few lines are still in the pty's buffer. This reads them out.
  ASSERT_TRUE(terminal.Shows("\r\n", seconds(5))) << terminal.shown();
  const auto files = Recordings();
  ASSERT_EQ(files.size(), 1u);
  const auto lines = CastLines(files[0]);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(TextOf(lines[0], "command"), "echo on $SSH_TTY; tty; exit 5");
  // The program's terminal is the wrapper's pty, and SSH_TTY names it.
  const std::string recorded = RecordedOutput(lines);
  const size_t on = recorded.find("on /dev/pts/");
  ASSERT_NE(on, std::string::npos) << recorded;
  // With "on /dev/pts/3\r\n", `on` is 0 and the carriage return is at 13, so 10 characters from
  // index 3 give "/dev/pts/3". The next expectation then looks for the same name alone on a line,
  // as printed by tty.
  const std::string tty = recorded.substr(on + 3, recorded.find('\r', on) - on - 3);
  EXPECT_THAT(recorded, HasSubstr("\r\n" + tty + "\r\n"));
}

TEST_F(Login, CommandsKeepTheirExitStatusOutputAndBytes) {
  const Run plain = Command("echo out; echo err >&2; exit 42");
  EXPECT_EQ(plain.status, 42) << plain.err;
  EXPECT_EQ(plain.out, "out\n");
  // A substring, because ssh may add lines of its own to the error stream.
  EXPECT_THAT(plain.err, HasSubstr("err\n"));

  // 5 MB of random bytes through cat, byte for byte.
  std::string data(5 * 1000 * 1000, '\0');
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>(random());
  const fs::path in = scratch_.path() / "random.bin";
  WriteFile(in, data);
  const Run cat = Command("cat", in.string());
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out.size(), data.size());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary data.
  EXPECT_TRUE(cat.out == data) << "the bytes differ";

  const auto files = Recordings();
  ASSERT_EQ(files.size(), 2u);
  bool seen_plain = false;
  // The two recordings are told apart by the command in their header, not by their place in the
  // list.
  for (const auto& file : files) {
    const auto lines = CastLines(file);
    ASSERT_FALSE(lines.empty());
    if (TextOf(lines[0], "command") == "echo out; echo err >&2; exit 42") {
      seen_plain = true;
      EXPECT_EQ(RecordedOutput(lines).find("out\n") != std::string::npos, true);
      EXPECT_THAT(RecordedOutput(lines), HasSubstr("err\n"));
    } else {
      EXPECT_EQ(TextOf(lines[0], "command"), "cat");
    }
  }
  EXPECT_TRUE(seen_plain);

  // Each login in the trail with its command and numbers: the 5 MB went in and came out whole.
  // The operator's tool reads them: listed with their session, played back as recorded.
  const auto listed = Listed();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& entry : listed) {
    EXPECT_EQ(TextOf(entry, "session"), "login-1") << entry.dump();
    EXPECT_EQ(TextOf(entry, "login"), "command") << entry.dump();
    // 5 MB of random bytes, most of them written as escapes, pass the bound.
    const bool cat = TextOf(CastLines(kRecordings / TextOf(entry, "name"))[0], "command") == "cat";
    EXPECT_EQ(entry["cut"], cat) << entry.dump();
  }
  for (const auto& file : files) {
    // Qualified because plain Login means the fixture inside its tests; this is the result type
    // that Ctl returns.
    const testing::Login replay = Ctl({"replay", file.filename().string(), "--raw"});
    EXPECT_EQ(replay.status, 0) << replay.output;
    const std::string recorded = RecordedOutput(CastLines(file));
    EXPECT_EQ(replay.output.size(), recorded.size());
    EXPECT_TRUE(replay.output == recorded);
  }

  const auto entries = AwaitLoginEntries(4);
  ASSERT_EQ(entries.size(), 4u) << ReadFile(kAuditLog);
  for (const auto& entry : entries) ExpectIdentity(entry, "command");
  EXPECT_EQ(TextOf(entries[0], "command"), "echo out; echo err >&2; exit 42");
  EXPECT_EQ(entries[1]["exit_status"], 42);
  // Output and error count together: "out\n" and "err\n" are 4 bytes each.
  EXPECT_EQ(entries[1]["bytes_out"], 8);
  EXPECT_EQ(TextOf(entries[2], "command"), "cat");
  EXPECT_EQ(entries[3]["exit_status"], 0);
  EXPECT_EQ(entries[3]["bytes_in"], data.size());
  EXPECT_EQ(entries[3]["bytes_out"], data.size());
  EXPECT_TRUE(Eventually([&] { return Published() == 4; }, seconds(30)));
}

TEST_F(Login, LargeOutputArrivesWholeWhileTheRecordingStopsAtItsBound) {
  constexpr size_t kSize = 20 * 1000 * 1000;
  // head ends the pipeline and gives it its exit status, so the login returns 0 although yes is
  // cut off when its reader goes away.
  const Run big = Command(fmt::format("yes 0123456789abcdef | head -c {}", kSize));
  EXPECT_EQ(big.status, 0) << big.err;
  // Must stop the test on failure: the substr calls below throw if the output is shorter than
  // their start position.
  ASSERT_EQ(big.out.size(), kSize);
  // Each line of output is 17 bytes. 20,000,000 leaves a remainder of 10, so the output ends 10
  // characters into a line and its last four are characters 6 to 9, "6789".
  EXPECT_EQ(big.out.substr(0, 17), "0123456789abcdef\n");
  EXPECT_EQ(big.out.substr(kSize - 4),
            std::string("0123456789abcdef\n").substr((kSize % 17) - 4, 4));

  const auto files = Recordings();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_LE(fs::file_size(files[0]), 8u * 1024 * 1024);
  // The lower limit shows that recording went on until close to the bound instead of giving up
  // early.
  EXPECT_GT(fs::file_size(files[0]), 7u * 1024 * 1024);
  const auto lines = CastLines(files[0]);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back()[1], "m");
  EXPECT_EQ(lines.back()[2], "recording cut at 8 MiB");

  const auto listed = Listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["cut"], true) << listed[0].dump();

  const auto entries = AwaitLoginEntries(2);
  ASSERT_EQ(entries.size(), 2u) << ReadFile(kAuditLog);
  // Counts what was relayed to the client, so it is the full 20,000,000 although the recording
  // holds less.
  EXPECT_EQ(entries[1]["bytes_out"], kSize);
  ExpectRecordingReported(entries[1], files[0], true);
}

TEST_F(Login, SftpPutAndGetAreRelayedAndNotRecorded) {
  std::string data(1000 * 1000, '\0');
  std::mt19937 random(11);
  for (char& c : data) c = static_cast<char>(random());
  const fs::path local = scratch_.path() / "local.bin";
  const fs::path remote = sandbox::Scratch() / "remote.bin";
  const fs::path back = scratch_.path() / "back.bin";
  WriteFile(local, data);
  const fs::path batch = scratch_.path() / "batch";
  WriteFile(batch, fmt::format("put {} {}\nget {} {}\n", local.string(), remote.string(),
                               remote.string(), back.string()));
  // Reuses ssh's options so that sftp logs in with the same key, port and host checks. Only the
  // program name and the spelling of the port option differ; to sftp, -p means preserving file
  // times.
  std::vector<std::string> argv = Ssh({});
  argv[0] = "sftp";
  // sftp names the port -P and takes the rest as ssh does.
  for (auto& arg : argv) {
    if (arg == "-p") arg = "-P";
  }
  argv.insert(argv.end(), {"-b", batch.string(), "root@127.0.0.1"});
  const fs::path out = scratch_.path() / "sftp.out";
  Spawned sftp(argv, "/dev/null", out.string(), out.string());
  ASSERT_TRUE(sftp.started());
  EXPECT_EQ(sftp.Wait(seconds(120)), 0) << ReadFile(out);
  // The daemon runs on this machine, so the uploaded file can be read directly. Checking it apart
  // from the copy fetched back shows which direction failed.
  EXPECT_TRUE(ReadFile(remote) == data);
  EXPECT_TRUE(ReadFile(back) == data);
  EXPECT_TRUE(Recordings().empty());

  // Counted, not recorded.
  const auto entries = AwaitLoginEntries(2);
  ASSERT_EQ(entries.size(), 2u) << ReadFile(kAuditLog);
  ExpectIdentity(entries[0], "sftp");
  EXPECT_FALSE(entries[0].contains("recording"));
  EXPECT_FALSE(entries[0].contains("command"));
  // Strictly more than the file, since the sftp protocol wraps the data in packets and sends
  // requests besides.
  EXPECT_GT(entries[1]["bytes_in"].get<int64_t>(), static_cast<int64_t>(data.size()));
  EXPECT_GT(entries[1]["bytes_out"].get<int64_t>(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(entries[1]["exit_status"], 0);
  EXPECT_FALSE(entries[1].contains("recording_size"));
}

// Finished recordings, oldest first, make room for the next; each removal is in the trail
// under the session of the login that made it.
TEST_F(Login, OldRecordingsMakeRoomAndEachRemovalIsReported) {
  ASSERT_TRUE(fs::create_directories(kRecordings));
  fs::permissions(kRecordings, fs::perms::owner_all);
  constexpr uintmax_t kSize = 7 * 1024 * 1024 + 512 * 1024;
  // Eight files of 7.5 MiB (sparse: the sizes count, not the blocks), the oldest first in time.
  for (int i = 0; i < 8; ++i) {
    // Name and modification time agree on the order: i = 0 gives "20260101T000000Z-1-000000.cast"
    // and the earliest time, and each further file is a day later by name and a minute later by
    // time.
    const fs::path file = kRecordings / fmt::format("2026010{}T000000Z-1-00000{}.cast", i + 1, i);
    WriteFile(file, "");
    fs::resize_file(file, kSize);
    const timespec times[2] = {{1700000000 + i * 60, 0}, {1700000000 + i * 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  const Run run = Command("echo new");
  EXPECT_EQ(run.status, 0) << run.err;
  // 60 MiB + 8 MiB does not fit 64 MiB, 52.5 MiB + 8 MiB does: the oldest is removed.
  EXPECT_FALSE(fs::exists(kRecordings / "20260101T000000Z-1-000000.cast"));
  EXPECT_TRUE(fs::exists(kRecordings / "20260102T000000Z-1-000001.cast"));
  // Eight were there, one was removed and the new login added one.
  EXPECT_EQ(Recordings().size(), 8u);

  const auto entries = AwaitLoginEntries(3);
  ASSERT_EQ(entries.size(), 3u) << ReadFile(kAuditLog);
  EXPECT_EQ(TextOf(entries[0], "event"), "session.login");
  // The removal stands between login and logout, as room is made while the login is under way.
  EXPECT_EQ(TextOf(entries[1], "event"), "session.recording_removed");
  EXPECT_EQ(TextOf(entries[1], "recording"), "20260101T000000Z-1-000000.cast");
  EXPECT_EQ(entries[1]["size"], kSize);
  EXPECT_EQ(TextOf(entries[1], "session_id"), "login-1");
  EXPECT_EQ(TextOf(entries[2], "event"), "session.logout");
  EXPECT_TRUE(Eventually([&] { return Published() == 3; }, seconds(30)));
}

TEST_F(Login, HangUpMidShellLeavesNoProcessBehind) {
  Terminal terminal;
  const fs::path err = scratch_.path() / "ssh.err";
  // Held by pointer so that the test can choose the moment the client is killed, ahead of the end
  // of the scope.
  auto ssh = std::make_unique<Spawned>(Ssh({"-tt", "root@127.0.0.1"}), terminal.slave(),
                                       terminal.slave(), err.string());
  ASSERT_TRUE(ssh->started());
  // One job in the background and one in the foreground: an interactive shell gives them separate
  // process groups, so ending just the foreground group would leave the first behind.
  terminal.Type("sleep 1231 & sleep 4321\r");
  ASSERT_TRUE(Eventually(
      [] { return !ProcessesWith("sleep 1231").empty() && !ProcessesWith("sleep 4321").empty(); },
      seconds(30)))
      << terminal.shown();
  // Shows that the wrapper can be found by this name; without it, finding none after the hang-up
  // would mean nothing.
  ASSERT_FALSE(ProcessesWith("vizuzado-shell").empty());
  ssh.reset();  // SIGKILL: the connection drops without a word
  EXPECT_TRUE(Eventually(
      [] {
        return ProcessesWith("sleep 1231").empty() && ProcessesWith("sleep 4321").empty() &&
               ProcessesWith("vizuzado-shell").empty();
      },
      seconds(30)))
      << "left: " << ProcessesWith("sleep 1231").size() << " " << ProcessesWith("sleep 4321").size()
      << " " << ProcessesWith("vizuzado-shell").size();
  const auto files = Recordings();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_GE(CastLines(files[0]).size(), 1u);
}

TEST_F(Login, AFullDiskOrAStoppedServiceDoesNotStopALogin) {
  // A recordings file system with room for little more than a header.
  ASSERT_TRUE(fs::create_directories(kRecordings));
  // The mount covers the directory just made, and its small size applies to recordings alone, so
  // the trail can still be written.
  ASSERT_EQ(mount("tmpfs", kRecordings.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8k,mode=0700"),
            0)
      << std::strerror(errno);
  const Run full = Command("head -c 300000 /dev/zero | tr '\\0' x; exit 3");
  EXPECT_EQ(full.status, 3) << full.err;
  // All 300,000 bytes must arrive although the recording ran out of room long before.
  EXPECT_EQ(full.out, std::string(300000, 'x'));
  EXPECT_THAT(full.err, Not(HasSubstr("vizuzado-shell")));
  auto files = Recordings();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_LE(fs::file_size(files[0]), 8u * 1024);
  const auto entries = AwaitLoginEntries(2);
  ASSERT_EQ(entries.size(), 2u) << ReadFile(kAuditLog);
  EXPECT_EQ(TextOf(entries[0], "recording"), files[0].filename().string());
  EXPECT_EQ(entries[1]["exit_status"], 3);
  EXPECT_THAT(TextOf(entries[1], "recording_error"), HasSubstr("No space left on device"));
  EXPECT_FALSE(entries[1].contains("recording_sha256"));
  // Uncovers the empty directory beneath, so the recording made on the small file system is gone
  // and the count at the end starts from zero.
  ASSERT_EQ(umount(kRecordings.c_str()), 0);

  // A service that takes the connection but never answers: the login waits for it 2 s at most.
  service_->Signal(SIGSTOP);
  const Run unanswered = Command("echo still here");
  // Resumed before the results are checked, so the service is running again whatever they turn out
  // to be.
  service_->Signal(SIGCONT);
  EXPECT_EQ(unanswered.status, 0) << unanswered.err;
  EXPECT_EQ(unanswered.out, "still here\n");
  EXPECT_THAT(unanswered.err, HasSubstr(kNotInTrail));
  EXPECT_EQ(Occurrences(unanswered.err, "vizuzado-shell"), 1u) << unanswered.err;

  // No service at all.
  ASSERT_NO_FATAL_FAILURE(KillService());
  const Run told = Command("echo still here");
  EXPECT_EQ(told.status, 0) << told.err;
  EXPECT_EQ(told.out, "still here\n");
  EXPECT_THAT(told.err, HasSubstr(kNotInTrail));
  // The recording is made all the same, and names no session.
  files = Recordings();
  // One from the login while the service was stopped and one from the login without it. The later
  // sorts last, hence files[1] below.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(TextOf(CastLines(files[1])[0], "title"), "vizuzado login");
}

}  // namespace
}  // namespace vizuzado::testing
