/*
 * Checks login handling at two levels: library functions called in process (sorting a request into
 * a kind of login, cutting text, fingerprinting a key, reporting to the trail) and the login
 * wrapper run as a child process. The trail tests talk to a fake service on a Unix socket in a
 * temporary directory and compare the bytes it read with the encoded messages. The wrapper tests
 * name a socket nobody listens on, start the program on files, pipes or a terminal, and collect
 * what it writes. They then wait for its end with a bound, so that a wrapper that hangs is killed
 * and fails the test.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <random>
#include <thread>

#include "base/env/env.h"
#include "base/os/errno_error.h"
#include "base/os/unique_fd.h"
#include "shell/login_kind.h"
#include "shell/trail.h"
#include "support/common/net.h"
#include "support/common/temp_dir.h"
#include "support/sandbox/process.h"
#include "support/test_paths.h"

namespace vizuzado::shell {
namespace {

using login::LoginKind;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// `original` and `tty` are what goes into the request; `kind`, `command` and `terminal` are what
// the plan must say about it.
struct ClassifyCase {
  std::string name;
  const char* original;  // SSH_ORIGINAL_COMMAND; null when unset
  bool tty;
  LoginKind kind;
  std::string command;
  bool terminal;
};

class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, TellsTheKindOfLogin) {
  Request request;
  // An unset command and an empty one are different requests: null leaves `command` untouched and
  // must give a shell, while "" is assigned and must give a command login whose command is empty.
  if (GetParam().original != nullptr) request.command = GetParam().original;
  request.terminal = GetParam().tty;
  const Plan plan = Classify(request);
  EXPECT_EQ(plan.kind, GetParam().kind);
  EXPECT_EQ(plan.command, GetParam().command);
  EXPECT_EQ(plan.terminal, GetParam().terminal);
}

// The sftp cases pin down where the name has to stand. "internal-sftp -l INFO" is sftp, flags and
// all, but "internal-sftpx; rm x" merely begins with the same letters and "echo sftp-server" has
// the name as an argument, so both stay commands and keep their text whole. An sftp login leaves
// the plan's command empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyTest,
    ::testing::Values(
        ClassifyCase{"ShellOnATerminal", nullptr, true, LoginKind::kShell, "", true},
        ClassifyCase{"ShellWithoutATerminal", nullptr, false, LoginKind::kShell, "", false},
        ClassifyCase{"Command", "ls -l /", false, LoginKind::kCommand, "ls -l /", false},
        ClassifyCase{"CommandOnATerminal", "top", true, LoginKind::kCommand, "top", true},
        ClassifyCase{"EmptyCommand", "", false, LoginKind::kCommand, "", false},
        ClassifyCase{"SftpSubsystem", "internal-sftp", false, LoginKind::kSftp, "", false},
        ClassifyCase{"SftpWithFlags", "internal-sftp -l INFO", false, LoginKind::kSftp, "", false},
        ClassifyCase{"SftpServerPath", "/usr/lib/openssh/sftp-server", false, LoginKind::kSftp, "",
                     false},
        ClassifyCase{"SftpLookalikeIsACommand", "internal-sftpx; rm x", false, LoginKind::kCommand,
                     "internal-sftpx; rm x", false},
        ClassifyCase{"SftpServerLaterIsACommand", "echo sftp-server", false, LoginKind::kCommand,
                     "echo sftp-server", false}),
    [](const auto& info) { return info.param.name; });

TEST(CutTextTest, CutsOnCharacterBoundaries) {
  EXPECT_EQ(CutText("abc", 5), "abc");
  EXPECT_EQ(CutText("abcdef", 3), "abc");
  // The last character takes three bytes, so the text is five bytes long. A limit of 4 would keep
  // two of those three, so the whole character goes and "ab" is left; with a limit of 5 it fits.
  EXPECT_EQ(CutText("ab\xE2\x82\xAC", 4), "ab");
  EXPECT_EQ(CutText("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(CutText(std::string(5000, 'x'), 1024).size(), 1024u);
}

struct FingerprintCase {
  std::string name;
  std::string auth_info;
  std::string fingerprint;  // empty: an error
};

class FingerprintTest : public ::testing::TestWithParam<FingerprintCase> {};

// The fingerprints as `ssh-keygen -l` printed them for these keys.
TEST_P(FingerprintTest, ReadsTheLoginsKeyAsSshKeygenShowsIt) {
  TempDir dir;
  WriteFile(dir.path() / "auth", GetParam().auth_info);
  auto got = KeyFingerprint(dir.Path("auth"));
  if (GetParam().fingerprint.empty()) {
    EXPECT_FALSE(got);
  } else {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, GetParam().fingerprint);
  }
}

constexpr char kEd25519[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILmoUDOgAc/8IzRlNM0Q/snHSVQu2EmnvgB/h2tWGWd9";
constexpr char kRsa[] =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDEnLjonUxf6adE2EuPjP1RkpUAbEHrXPpUywyF6IzsH5Q3UMeN9GJee3WHWdW0"
    "Tce124z6mTltLWBQDdp+p7icz57dF/mSiqZu8q3A/cAwVUPfXi/"
    "V+OCJK75CvsmArQXQinCbSY3rE9fICwDCVXLWXu5quW9a"
    "aGECDCeJBECPAw==";

// The wanted line may follow lines for other methods, and a comment after the key leaves the
// fingerprint as it was. TypeOtherThanTheBlobs steps over the 12 bytes of "ssh-ed25519 " to get
// the bare base64 and puts "ssh-rsa" before it, so the named type and the key disagree, which must
// be an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, FingerprintTest,
    ::testing::Values(FingerprintCase{"Ed25519", std::string("publickey ") + kEd25519 + "\n",
                                      "SHA256:nmDBZ/2Mw76gEb4nnpFRYJCQTJM0ch/vjjqtfDTttgY"},
                      FingerprintCase{"RsaAfterOtherMethods",
                                      std::string("keyboard-interactive\npublickey ") + kRsa + "\n",
                                      "SHA256:VYWAQlFE5GXf3gXy0GxOWc5A1oYVqX+/T8bw4OnLEJ8"},
                      FingerprintCase{"WithAComment",
                                      std::string("publickey ") + kEd25519 + " me@there\n",
                                      "SHA256:nmDBZ/2Mw76gEb4nnpFRYJCQTJM0ch/vjjqtfDTttgY"},
                      FingerprintCase{"TypeOtherThanTheBlobs",
                                      std::string("publickey ssh-rsa ") +
                                          (kEd25519 + std::string_view("ssh-ed25519 ").size()) +
                                          "\n",
                                      ""},
                      FingerprintCase{"NotBase64", "publickey ssh-ed25519 AAAA$$$$\n", ""},
                      FingerprintCase{"Certificate",
                                      "publickey ssh-ed25519-cert-v01@openssh.com "
                                      "AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29t\n",
                                      ""},
                      FingerprintCase{"NoKey", "password\n", ""}, FingerprintCase{"Empty", "", ""},
                      FingerprintCase{"BrokenKey", "publickey ssh-ed25519 AAAA\n", ""}),
    [](const auto& info) { return info.param.name; });

// Kept apart from the cases above because their shared body writes the file before it asks for the
// fingerprint; here the error must carry the errno of the failed open.
TEST(FingerprintTest, MissingFileIsAnError) {
  auto got = KeyFingerprint("/nonexistent/auth");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), os::Errno(ENOENT)));
}

// A service on a socket of its own that answers each line it reads with the next of `answers`
// (or closes the connection when they run out), and keeps what it read.
class FakeService {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns, even if the thread has not reached accept4 yet. The thread waits
  // there without a timeout, so a test has to connect once for it to end.
  FakeService(const std::string& path, std::vector<std::string> answers)
      : answers_(std::move(answers)) {
    listener_ = os::UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listener_.get(), 1), 0);
    thread_ = std::jthread([this] { Serve(); });
  }
  std::string Received() {
    // The join makes `received_` readable without a lock. It returns once Serve has, which takes
    // the client closing its end or a line that finds no answer left, so close the client first.
    // Call this once: a second join would throw.
    thread_.join();
    return received_;
  }

 private:
  void Serve() {
    // The connection belongs to this function, so every return below closes it; that is how the
    // client gets to see an end of file in place of an answer.
    os::UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string pending;
    char chunk[4096];
    size_t next = 0;
    while (true) {
      const ssize_t n = read(conn.get(), chunk, sizeof(chunk));
      if (n <= 0) return;
      received_.append(chunk, static_cast<size_t>(n));
      pending.append(chunk, static_cast<size_t>(n));
      // One read may bring several lines or a part of one. Whole lines are taken off the front of
      // `pending`, and an unfinished tail waits there for the next read.
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        // Skipped before `next` moves on, so this message uses up no answer: in the test from
        // start to end the login gets the first answer and the logout the second.
        if (line.find("\"recording_removed\"") != std::string::npos) continue;  // not answered
        if (next >= answers_.size()) return;
        const std::string& answer = answers_[next++];
        if (write(conn.get(), answer.data(), answer.size()) < 0) return;
      }
    }
  }

  std::vector<std::string> answers_;
  os::UniqueFd listener_;
  std::string received_;
  // Declared last so that it is destroyed first: the destructor of a jthread joins, and Serve uses
  // the other members until it returns.
  std::jthread thread_;
};

// Gives equal values at each call, so a test can send one and compare what arrived with the
// encoding of another.
login::Login ALogin() {
  login::Login message;
  message.key_fingerprint = "SHA256:nmDBZ/2Mw76gEb4nnpFRYJCQTJM0ch/vjjqtfDTttgY";
  message.login = LoginKind::kCommand;
  message.command = "uptime";
  message.recording = "20260101T000000Z-1-abcdef.cast";
  message.sshd_pid = 1234;
  return message;
}

TEST(TrailTest, ReportsALoginFromStartToEnd) {
  TempDir dir;
  FakeService service(dir.Path("login.sock"), {"{\"session_id\":\"s-9\"}\n", "{\"ok\":true}\n"});
  auto trail = Trail::Connect(dir.Path("login.sock"), env::Real());
  ASSERT_TRUE(trail) << trail.error().message();
  auto id = (*trail)->Login(ALogin());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "s-9");
  ASSERT_TRUE((*trail)->RecordingRemoved({.recording = "old.cast", .size = 77}));
  login::Logout logout;
  logout.exit_status = 3;
  ASSERT_TRUE((*trail)->Logout(logout));
  // Closing the connection gives the service its end of file; without it the join in Received
  // would wait for ever.
  trail->reset();
  const std::string received = service.Received();
  EXPECT_EQ(received,
            login::Encode(ALogin()) +
                login::Encode(login::RecordingRemoved{.recording = "old.cast", .size = 77}) +
                login::Encode(logout));
}

struct TrailFailure {
  std::string name;
  std::vector<std::string> answers;
};

class TrailFailureTest : public ::testing::TestWithParam<TrailFailure> {};

TEST_P(TrailFailureTest, AnAnswerThatIsNoneIsAnError) {
  TempDir dir;
  FakeService service(dir.Path("login.sock"), GetParam().answers);
  auto trail = Trail::Connect(dir.Path("login.sock"), env::Real());
  ASSERT_TRUE(trail) << trail.error().message();
  EXPECT_FALSE((*trail)->Login(ALogin()));
}

// With no answers the service closes the connection after reading the login. The other three do
// answer with a line, but one that is no JSON, is 20,000 characters long, or is JSON without the
// `session_id` that a good answer has.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrailFailureTest,
    ::testing::Values(TrailFailure{"Closed", {}}, TrailFailure{"NotJson", {"hello\n"}},
                      TrailFailure{"TooLong", {std::string(20000, 'x') + "\n"}},
                      TrailFailure{"WrongShape", {"{\"session\":1}\n"}}),
    [](const auto& info) { return info.param.name; });

TEST(TrailTest, NoServiceIsAnError) {
  TempDir dir;
  auto trail = Trail::Connect(dir.Path("missing.sock"), env::Real());
  ASSERT_FALSE(trail);
  EXPECT_TRUE(Is(trail.error(), os::Errno(ENOENT))) << trail.error().message();
  // A path of 200 bytes does not fit in the address of a Unix socket, which has room for 108 on
  // Linux, so this must fail too and not connect to a shortened path.
  EXPECT_FALSE(Trail::Connect(std::string(200, 'x'), env::Real()));
}

// Whether `pid` ends within `timeout` (its wait status in `status`); killed if it does not.
bool EndsWithin(pid_t pid, int& status, std::chrono::seconds timeout) {
  // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended. That call
  // also reaps the child, so `pid` must not be waited for again afterwards.
  const bool ended =
      testing::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    kill(pid, SIGKILL);
    // This wait may block, as SIGKILL cannot be ignored; it leaves no zombie behind and puts the
    // death by signal in `status`.
    waitpid(pid, &status, 0);
  }
  return ended;
}

// The wrapper run the way no sshd runs it, with files for its standard input and output, which
// no poll-set can wait for (they are always ready): the command still gets its input and gives
// back its output byte for byte.
struct FileCase {
  std::string name;
  std::string input;  // empty: /dev/null
  std::string command;
  std::string output;
  int exit_status;
};

class WrapperOnFilesTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(WrapperOnFilesTest, RelaysFilesWhole) {
  TempDir dir;
  const std::string in = GetParam().input.empty() ? "/dev/null" : dir.Path("in");
  if (!GetParam().input.empty()) WriteFile(in, GetParam().input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, dir.Path("out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, dir.Path("err").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  // Nothing creates none.sock, so the login cannot be reported. The command must run all the same,
  // and the wrapper must say on standard error that the login is missing from the trail.
  const int rc = testing::SpawnProgram(
      &pid,
      {testing::paths::kLoginWrapper, "--socket", dir.Path("none.sock"), "--recordings",
       dir.Path("recordings")},
      {"SSH_ORIGINAL_COMMAND=" + GetParam().command, "SHELL=/bin/sh"}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_TRUE(EndsWithin(pid, status, std::chrono::seconds(30))) << "the wrapper did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), GetParam().exit_status);
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data twice.
  EXPECT_TRUE(ReadFile(dir.Path("out")) == GetParam().output) << "output differs";
  EXPECT_THAT(ReadFile(dir.Path("err")), HasSubstr("not in the audit trail"));
}

std::string RandomBytes(size_t size) {
  // The seed is fixed, so two calls with the same size give the same bytes. The cat case relies on
  // it: it makes its input and its expected output in separate calls.
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(Cases, WrapperOnFilesTest,
                         ::testing::Values(FileCase{"BinaryThroughCat", RandomBytes(1 << 20), "cat",
                                                    RandomBytes(1 << 20), 0},
                                           FileCase{"NothingIn", "", "cat; echo done; exit 3",
                                                    "done\n", 3}),
                         [](const auto& info) { return info.param.name; });

// Reads what the wrapper writes until `done` says it is all there, the output ends, or 10 s pass.
std::string ReadUntil(int fd, std::string& output, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (char buffer[4096]; !done() && std::chrono::steady_clock::now() < deadline;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // Covers a timeout and an interrupted poll alike: both go back to the loop's condition, so the
    // deadline is looked at about every 100 ms even when nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    // Appends to the caller's string, so a second call carries on from the first: after "hi" the
    // next one returns "hi there".
    output.append(buffer, static_cast<size_t>(n));
  }
  return output;
}

// The wrapper when epoll will not take its standard input, as when the limit of watches is
// spent: a seccomp filter fails that one EPOLL_CTL_ADD with ENOSPC. The relay looks at that
// descriptor every few ms and still waits for the others: the command's output and its end are
// seen while the user's side stays open and quiet, and what the user sends later goes through.
TEST(WrapperWithoutAWatchTest, LooksAtTheDescriptorAndStillWaitsForTheOthers) {
  TempDir dir;
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  os::UniqueFd to_wrapper(in[1]), from_wrapper(out[0]);
  os::UniqueFd err(open(dir.Path("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(err.valid());
  std::vector<std::string> args = {testing::paths::kLoginWrapper, "--socket", dir.Path("none.sock"),
                                   "--recordings", dir.Path("recordings")};
  std::vector<std::string> env = {
      R"(SSH_ORIGINAL_COMMAND=printf hi; read line; printf " %s" "$line"; exit 5)",
      "SHELL=/bin/sh"};
  // The inherited environment goes behind the two settings, as getenv in glibc returns the first
  // match.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // These point into the strings of `args` and `env`, which must not change from here on. All of
  // it is built before the fork, so the child allocates nothing before execve.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  // The arguments' low halves: the hub and the build machine are little-endian.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_epoll_ctl, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, EPOLL_CTL_ADD, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, STDIN_FILENO, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSPC),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The filter checks the call's number, then the operation, then the descriptor. A jump counts
  // the instructions to skip: 5, 3 and 1 from the three tests all land on the final ALLOW, so
  // adding or removing an instruction means counting them anew.
  sock_fprog program{.len = std::size(filter), .filter = filter};
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The copies made by dup2 lack the close-on-exec flag and live through execve, while the
    // originals close. PR_SET_NO_NEW_PRIVS has to come before the filter, or an unprivileged
    // process may not install one. The filter stays in force across execve. A failed setup exits
    // with 126 or 127, which cannot pass for the 5 expected below.
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err.get(), 2) < 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  // While the parent holds this writing end the pipe never reports its end, and the second
  // ReadUntil would run to its deadline.
  close(out[1]);
  std::string output;
  EXPECT_EQ(ReadUntil(from_wrapper.get(), output, [&] { return output == "hi"; }), "hi");
  ASSERT_EQ(write(to_wrapper.get(), "there\n", 6), 6);
  // `done` never holds here, so this reads to the end of the output. `to_wrapper` is still open,
  // so the wrapper has to end because its command did, not because its input closed.
  EXPECT_EQ(ReadUntil(from_wrapper.get(), output, [] { return false; }), "hi there");
  int status = 0;
  ASSERT_TRUE(EndsWithin(pid, status, std::chrono::seconds(10))) << "the wrapper did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

// A terminal login whose user takes its output slowly: the shell has long ended while most of
// its output still waits for the user's side, and the user still gets all of it.
TEST(WrapperOnATerminalTest, AUserWhoReadsSlowlyGetsTheWholeOutput) {
  TempDir dir;
  os::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  // The slave side cannot be opened until the terminal has been granted and unlocked, so both come
  // before the spawn. The name is copied at once because ptsname returns a static buffer.
  ASSERT_EQ(grantpt(master.get()), 0);
  ASSERT_EQ(unlockpt(master.get()), 0);
  const std::string slave = ptsname(master.get());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, slave.c_str(), O_RDWR | O_NOCTTY, 0);
  }
  pid_t pid = -1;
  const int rc = testing::SpawnProgram(
      &pid,
      {testing::paths::kLoginWrapper, "--socket", dir.Path("none.sock"), "--recordings",
       dir.Path("recordings")},
      {"SSH_ORIGINAL_COMMAND=seq 1 30000", "SSH_TTY=" + slave, "SHELL=/bin/sh"}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);
  // About 100 KB/s: the 170 KB take nearly two seconds, the shell ends in the first few ms.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (char buffer[1024]; std::chrono::steady_clock::now() < deadline;) {
    pollfd p{.fd = master.get(), .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(master.get(), buffer, sizeof buffer);
    if (n <= 0) break;  // EIO: the wrapper has let go of the terminal
    output.append(buffer, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int status = 0;
  ASSERT_TRUE(EndsWithin(pid, status, std::chrono::seconds(30))) << "the wrapper did not end";
  std::string expected;
  // The terminal turns each "\n" into "\r\n". The digits make 138,894 bytes and the line ends
  // 60,000, so 198,894 are expected; at 1,024 or fewer per read that takes at least 195 reads with
  // a 10 ms pause after each.
  for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\r\n";
  // Searched for, not compared, because standard error goes to the same terminal and the wrapper's
  // own messages may stand around the output.
  EXPECT_NE(output.find(expected), std::string::npos)
      << output.size() << " bytes, ending in " << output.substr(output.size() - 40);
}

}  // namespace
}  // namespace vizuzado::shell
