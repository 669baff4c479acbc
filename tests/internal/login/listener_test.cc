/*
 * Runs real listeners on Unix sockets in a temporary directory and talks to them as a login's
 * client would. A connection sends a login line, gets a session id back, may report removed
 * recordings, and ends with a logout line that is answered before the listener closes.
 * RecordingSink keeps what the listener reports as lines of text. The sink is filled while the
 * test goes on, so a test either waits for a number of calls or relies on an answer that comes
 * after them. The remaining tests cover bad input, limits, socket files and the check of the
 * peer's user.
 */
#include "internal/login/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/os/unique_fd.h"
#include "internal/login/wrapper_client.h"
#include "support/common/sync.h"
#include "support/common/temp_dir.h"
#include "support/env/manual_env.h"

namespace vizuzado::login {
namespace {

using testing::Client;

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kFingerprint[] = "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s";

// What the listener told the sink, in order, as text a test compares whole.
class RecordingSink final : public Sink {
 public:
  // The id is made from the pid, so a test knows which session_id the listener must send back: pid
  // 42 gives s-42.
  std::string LoggedIn(const Login& login) override {
    Add("login " + login.key_fingerprint + " pid " + std::to_string(login.sshd_pid));
    return "s-" + std::to_string(login.sshd_pid);
  }
  // The parameter's type needs its namespace because inside this class the plain name means the
  // method.
  void RecordingRemoved(const Login& login, const std::string& session_id,
                        const login::RecordingRemoved& removed) override {
    Add("removed " + removed.recording + " " + std::to_string(removed.size) + " by " +
        std::to_string(login.sshd_pid) + " in " + session_id);
  }
  // The line shows which kind of end it was: exit appears only when the client sent a report,
  // error only when there is an error text. to_string prints a double with six decimals, so 12.5
  // reads 12.500000.
  void LoggedOut(const Login& login, const std::string& session_id, const Ended& end) override {
    std::string line = "logout " + std::to_string(login.sshd_pid) + " in " + session_id +
                       " after " + std::to_string(end.duration);
    if (end.report) line += " exit " + std::to_string(end.report->exit_status);
    if (!end.error.empty()) line += " error " + end.error;
    Add(line);
  }

  // Returns a copy taken under the lock, so a test can look through it while more calls arrive.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool AwaitCalls(int n) { return count_.AwaitAtLeast(n); }

 private:
  // The counter goes up only after the line is stored. In the other order AwaitCalls could return
  // before Calls has the entry.
  void Add(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    count_.Increment();
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  testing::Counter count_;
};

std::string LoginLine(int pid) {
  return Encode(
      Login{.key_fingerprint = kFingerprint, .login = LoginKind::kShell, .sshd_pid = pid});
}

class ListenerTest : public ::testing::Test {
 protected:
  // The default deadline of 30 seconds is long enough not to interfere with tests that are not
  // about it. A test that checks a measured duration passes a ManualEnv and moves the time itself.
  void StartListener(std::chrono::milliseconds first_line_wait = std::chrono::seconds(30),
                     std::shared_ptr<env::Env> env = env::Real()) {
    listener_ = NewListener(
        {.path = path_, .first_line_wait = first_line_wait, .env = std::move(env)}, sink_);
    ASSERT_TRUE(listener_->Start());
  }

  // The order matters: path_ is built from dir_, and listener_ comes last so that it is destroyed
  // first, while the sink it reports to and the directory of its socket still exist.
  testing::TempDir dir_;
  const std::string path_ = dir_.Path("run/login.sock");
  RecordingSink sink_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(ListenerTest, OneLoginFromStartToEnd) {
  auto env = std::make_shared<testing::ManualEnv>();
  StartListener(std::chrono::seconds(30), env);
  Client client(path_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(LoginLine(42)));
  EXPECT_EQ(client.ReadLine(), R"({"session_id":"s-42"})");
  // Two reports in a single send: the listener has to split them by line and pass them on in
  // order.
  ASSERT_TRUE(client.Send(Encode(RecordingRemoved{.recording = "old.cast", .size = 77}) +
                          Encode(RecordingRemoved{.recording = "older.cast", .size = 5})));
  // Waits for the login and both removals, so the clock moves only after they have been handled.
  ASSERT_TRUE(sink_.AwaitCalls(3));
  env->Advance(std::chrono::seconds(90));
  // The client's own duration wins: the sink gets 12.5 although the listener's clock has moved on
  // by 90 seconds.
  ASSERT_TRUE(client.Send(
      Encode(Logout{.duration = 12.5, .exit_status = 3, .bytes_in = 1, .bytes_out = 2})));
  EXPECT_EQ(client.ReadLine(), R"({"ok":true})");
  EXPECT_EQ(client.ReadLine(), "EOF");
  EXPECT_EQ(sink_.Calls(), (std::vector<std::string>{
                               std::string("login ") + kFingerprint + " pid 42",
                               "removed old.cast 77 by 42 in s-42",
                               "removed older.cast 5 by 42 in s-42",
                               "logout 42 in s-42 after 12.500000 exit 3",
                           }));
}

TEST_F(ListenerTest, RemovedRecordingsPerLoginAreBounded) {
  StartListener();
  Client client(path_);
  ASSERT_TRUE(client.Send(LoginLine(4)));
  EXPECT_EQ(client.ReadLine(), R"({"session_id":"s-4"})");
  std::string lines;
  // Ten reports more than the limit. The surplus is dropped without an error, and the connection
  // stays usable for the logout.
  for (size_t i = 0; i < kMaxRemovalsPerLogin + 10; ++i) {
    lines += Encode(RecordingRemoved{.recording = "r.cast", .size = static_cast<int64_t>(i)});
  }
  ASSERT_TRUE(client.Send(lines));
  ASSERT_TRUE(
      client.Send(Encode(Logout{.duration = 1, .exit_status = 0, .bytes_in = 0, .bytes_out = 0})));
  EXPECT_EQ(client.ReadLine(), R"({"ok":true})");
  // No wait is needed here, because the logout is answered only after the sink has been told of
  // it.
  const auto calls = sink_.Calls();
  ASSERT_EQ(calls.size(), kMaxRemovalsPerLogin + 2);
  // Entry 0 is the login, so entry n holds the removal of size n - 1. Size 255 at this index means
  // a limit of 256, and with login and logout there are 258 calls in all.
  EXPECT_EQ(calls[kMaxRemovalsPerLogin], "removed r.cast 255 by 4 in s-4");
  EXPECT_THAT(calls.back(), StartsWith("logout 4"));
}

TEST_F(ListenerTest, ADroppedLoginEndsWithTheMeasuredDurationAndAnError) {
  auto env = std::make_shared<testing::ManualEnv>();
  StartListener(std::chrono::seconds(30), env);
  Client client(path_);
  ASSERT_TRUE(client.Send(LoginLine(7)));
  EXPECT_EQ(client.ReadLine(), R"({"session_id":"s-7"})");
  // The session id has already been read, so the login's start was taken before the clock moves,
  // and the measured duration is exactly 90 seconds.
  env->Advance(std::chrono::seconds(90));
  client.Close();
  ASSERT_TRUE(sink_.AwaitCalls(2));
  EXPECT_EQ(sink_.Calls().back(),
            "logout 7 in s-7 after 90.000000 error the login ended without a report");
}

TEST_F(ListenerTest, ALoginStillGoingWhenTheServiceStopsEndsWithAnError) {
  StartListener();
  Client client(path_);
  ASSERT_TRUE(client.Send(LoginLine(8)));
  EXPECT_EQ(client.ReadLine(), R"({"session_id":"s-8"})");
  // Stop returns only after the open login has been reported as ended, which is why the calls are
  // counted below without waiting. It also removes the socket file.
  listener_->Stop();
  EXPECT_EQ(client.ReadLine(), "EOF");
  ASSERT_EQ(sink_.Calls().size(), 2u);
  EXPECT_THAT(sink_.Calls().back(), HasSubstr("error the service stopped before the login ended"));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ListenerTest, BadLinesCloseTheConnection) {
  struct Case {
    bool login_first;
    std::string line;
    std::string logout_error;  // the start of the logout's error, when there was a login
  };
  // An error on a connection that has logged in ends that login with this prefix and the reason.
  // Without a login the connection is just closed and the sink hears nothing. The overlong lines
  // made of x have no newline, so the listener must refuse them by length without waiting for the
  // line to end.
  const std::string refused = "the login's report was refused: ";
  const Case cases[] = {
      {false, std::string(kMaxLineBytes + 1, 'x'), ""},
      {false, std::string(1 << 20, '{') + "\n", ""},
      {false, "{\"type\":\"login\",\"command\":\"\x1b[2J\"}\n", ""},
      {false, Encode(Logout{}), ""},
      {false, "{\"type\":\"reboot\"}\n", ""},
      {true, std::string(kMaxLineBytes + 1, 'x'), refused + "login: a line of more than 8192"},
      {true, "not json\n", refused + "login: invalid JSON"},
      {true, LoginLine(9), refused + "login: a second login on one connection"},
      {true,
       "{\"type\":\"logout\",\"duration\":1,\"exit_status\":999,\"bytes_in\":0,"
       "\"bytes_out\":0}\n",
       refused + "login: logout.exit_status outside -1..255"},
  };
  // One listener serves all the cases, so a bad line must cost only its own connection.
  StartListener();
  int calls = 0;
  for (const Case& c : cases) {
    Client client(path_);
    ASSERT_TRUE(client.connected());
    if (c.login_first) {
      ASSERT_TRUE(client.Send(LoginLine(9)));
      EXPECT_EQ(client.ReadLine(), R"({"session_id":"s-9"})");
      ++calls;
    }
    client.Send(c.line);  // the service may close before it has read it all
    EXPECT_EQ(client.ReadLine(), "EOF") << c.line.substr(0, 100);
    if (c.login_first) {
      // A case with a login adds two calls, the login and its logout. Four of the nine cases have
      // one, so the total at the end is eight.
      ASSERT_TRUE(sink_.AwaitCalls(++calls));
      EXPECT_THAT(sink_.Calls().back(), HasSubstr(" error " + c.logout_error)) << c.line;
    }
  }
  EXPECT_EQ(sink_.Calls().size(), static_cast<size_t>(calls));
}

TEST_F(ListenerTest, AConnectionWithoutALoginIsClosedAtItsDeadline) {
  StartListener(std::chrono::milliseconds(100));
  Client silent(path_);
  // An unfinished line does not count as a login and does not extend the deadline.
  Client partial(path_);
  ASSERT_TRUE(partial.Send("{\"type\":\"login\""));
  EXPECT_EQ(silent.ReadLine(), "EOF");
  EXPECT_EQ(partial.ReadLine(), "EOF");
  EXPECT_TRUE(sink_.Calls().empty());
}

TEST_F(ListenerTest, AtMostMaxConnectionsAtOnce) {
  StartListener();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 1; i <= static_cast<int>(kMaxConnections); ++i) {
    clients.push_back(std::make_unique<Client>(path_));
    ASSERT_TRUE(clients.back()->Send(LoginLine(i)));
    // Reading the answer before the next client connects makes sure each connection is already
    // counted when the extra one arrives.
    ASSERT_EQ(clients.back()->ReadLine(), "{\"session_id\":\"s-" + std::to_string(i) + "\"}");
  }
  Client extra(path_);
  ASSERT_TRUE(extra.connected());  // the backlog takes it; the listener closes it
  EXPECT_EQ(extra.ReadLine(), "EOF");

  clients.front()->Close();
  // The number is one call for each login plus the logout of the client just closed, so the wait
  // ends once its end has been reported.
  ASSERT_TRUE(sink_.AwaitCalls(static_cast<int>(kMaxConnections) + 1));
  Client next(path_);
  ASSERT_TRUE(next.Send(LoginLine(100)));
  EXPECT_EQ(next.ReadLine(), R"({"session_id":"s-100"})");
}

TEST_F(ListenerTest, SocketFilesAndModes) {
  // A stale socket of an earlier run is replaced.
  std::filesystem::create_directory(dir_.path() / "run");
  {
    // Binding creates the socket file, and closing the descriptor does not remove it. This leaves
    // what a killed process would: a file that makes a plain bind fail although nobody listens.
    os::UniqueFd stale(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most one byte less than the array is copied, and addr starts zeroed, so the path stays
    // terminated.
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  StartListener();
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second listener on the same path finds it in use and leaves it alone.
  RecordingSink other_sink;
  auto second = NewListener({.path = path_}, other_sink);
  auto started = second->Start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(), HasSubstr("another process listens on"));
  // The refused second start must not have removed or replaced the socket, so the first listener
  // still answers on the path.
  Client client(path_);
  ASSERT_TRUE(client.Send(LoginLine(3)));
  EXPECT_EQ(client.ReadLine(), R"({"session_id":"s-3"})");
  listener_->Stop();
  EXPECT_FALSE(std::filesystem::exists(path_));

  // The directory the listener makes is its own.
  const std::string made = dir_.Path("fresh/login.sock");
  auto fresh = NewListener({.path = made}, other_sink);
  ASSERT_TRUE(fresh->Start());
  ASSERT_EQ(lstat(dir_.Path("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ListenerTest, UnusablePathsAreRefused) {
  std::filesystem::create_directory(dir_.path() / "run");
  std::ofstream(dir_.Path("run/file")) << "not a socket";
  std::ofstream(dir_.Path("plain")) << "not a directory";
  std::filesystem::create_directory_symlink(dir_.path() / "run", dir_.path() / "link");
  // A link to a directory is refused like a plain file, so the last directory is not followed
  // through a symlink. Only one missing level is created, hence the mkdir error for
  // missing/deeper. The path of 201 characters does not fit in sun_path.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir_.Path("run/file"), "is not a socket"},
      {dir_.Path("plain/login.sock"), "is not a directory"},
      {dir_.Path("link/login.sock"), "is not a directory"},
      {dir_.Path("missing/deeper/login.sock"), "mkdir"},
      {"", "empty or longer than"},
      {"/" + std::string(200, 'a'), "empty or longer than"},
  };
  for (const auto& c : cases) {
    auto listener = NewListener({.path = c.path}, sink_);
    auto started = listener->Start();
    ASSERT_FALSE(started) << c.path;
    EXPECT_THAT(started.error().message(), HasSubstr(c.error)) << c.path;
  }
  // A file that is not a socket must survive the attempt, unlike a stale socket, which is
  // replaced.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.Path("run/file")));
}

// A real peer of another user, where the test may make one: the socket is opened to it
// (the product's modes would keep it from connecting at all) and the listener closes it.
TEST_F(ListenerTest, APeerOfAnotherUserIsClosed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  StartListener();
  // Connecting needs search permission on the directories and write permission on the socket, so
  // all three are opened. Otherwise connect would fail in the child and the listener's own check
  // would not be reached.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.Path("run").c_str(), 0755), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  // Built before the fork, because making a string allocates memory and the child may not do that.
  const std::string line = LoginLine(5);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The group is changed first, since after setuid the child no longer has the right to change it.
  // The exit codes tell the failures apart: 10 for the change of user, 11 for connect, 12 for an
  // answer or a timeout.
  if (child == 0) {
    // Only async-signal-safe calls: the test process has threads.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(11);
    // Limits the wait to ten seconds, so a listener that keeps the connection open fails the test
    // and does not hang it.
    timeval wait{.tv_sec = 10, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    // The result is ignored because the listener may already have closed the connection, and
    // MSG_NOSIGNAL keeps that from killing the child with SIGPIPE.
    static_cast<void>(send(fd, line.data(), line.size(), MSG_NOSIGNAL));
    char c;
    // Closing a Unix socket with unread data can reach the peer as ECONNRESET, so that counts as
    // closed just like an end of file.
    const ssize_t n = recv(fd, &c, 1, 0);
    _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);  // closed without an answer
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(sink_.Calls().empty());
}

TEST(CheckPeerTest, RootAndTheServiceUserOnly) {
  const struct {
    uid_t peer;
    uid_t own;
    bool allowed;
  } cases[] = {
      {0, 0, true},     {0, 1000, true},     {1000, 1000, true},
      {1000, 0, false}, {1001, 1000, false}, {65534, 0, false},
  };
  // Root may connect whatever user the service runs as, but a service run as root does not accept
  // other users: peer 1000 with own 0 is refused.
  for (const auto& c : cases) {
    auto checked = CheckPeer(c.peer, c.own);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.peer << " " << c.own;
    if (!checked) {
      EXPECT_TRUE(Is(checked.error(), ErrPeerRefused));
    }
  }
}

}  // namespace
}  // namespace vizuzado::login
