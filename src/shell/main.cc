// vizuzado-shell: the login wrapper the private sshd runs for every login (ForceCommand). It
// runs what the login asked for as sshd would have (the user's login shell on a terminal, a
// command through the user's shell, the system's sftp-server), relays its bytes, records what
// the user was shown, and reports the login to the service's audit trail. Neither a missing
// service nor a failing disk keeps a login from working: a hub has no other way in.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/env/env.h"
#include "base/text/printable.h"
#include "internal/login/protocol.h"
#include "recording/recording.h"
#include "shell/login_kind.h"
#include "shell/recorder.h"
#include "shell/relay.h"
#include "shell/trail.h"

extern char** environ;

namespace vizuzado::shell {
namespace {

constexpr char kDefaultSftpServer[] = "/usr/lib/openssh/sftp-server";
constexpr size_t kMaxTermBytes = 256;

struct Options {
  std::string socket = login::kDefaultSocketPath;
  std::string recordings = recording::kDefaultDirectory;
  std::string sftp_server = kDefaultSftpServer;
};

Result<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    std::string_view name = arg;
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Fail(Errorf("flag {} needs a value", arg));
    }
    if (name == "--socket") {
      options.socket = value;
    } else if (name == "--recordings") {
      options.recordings = value;
    } else if (name == "--sftp-server") {
      options.sftp_server = value;
    } else {
      return Fail(Errorf("unknown flag {}", text::Quote(name)));
    }
  }
  return options;
}

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Written while the connection may already be gone: a failure is of no use to anyone.
void Say(const std::string& text) {
  const std::string line = "vizuzado-shell: " + text + "\n";
  static_cast<void>(write(STDERR_FILENO, line.data(), line.size()));
}

// The program the login asked for, as sshd would run it: a login shell's name starts with '-'.
Program ProgramOf(const Plan& plan, const std::string& shell, const Options& options) {
  Program program;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var = *e;
    if (var.starts_with("SSH_ORIGINAL_COMMAND=") || var.starts_with("SSH_USER_AUTH=")) continue;
    program.env.emplace_back(var);
  }
  switch (plan.kind) {
    case login::LoginKind::kShell:
      program.path = shell;
      program.argv = {"-" + Basename(shell)};
      break;
    case login::LoginKind::kCommand:
      program.path = shell;
      program.argv = {Basename(shell), "-c", plan.command};
      break;
    case login::LoginKind::kSftp:
      program.path = options.sftp_server;
      program.argv = {Basename(options.sftp_server)};
      break;
  }
  return program;
}

int Main(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  if (!options) {
    Say(options.error().message() + " (flags: --socket PATH --recordings DIR --sftp-server PATH)");
    return 2;
  }
  // Signals are read from a descriptor in the relay's poll loop; the child gets them back.
  const sigset_t signals = SignalSet();
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  os::UniqueFd signal_fd(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signal_fd.valid()) {
    Say(fmt::format("signalfd: {}", std::strerror(errno)));
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

  std::shared_ptr<env::Env> env = env::Real();
  const auto started = env->SteadyNow();
  const char* original = std::getenv("SSH_ORIGINAL_COMMAND");
  const Plan plan = Classify(
      {.command = original != nullptr ? std::optional<std::string>(original) : std::nullopt,
       .terminal = std::getenv("SSH_TTY") != nullptr && isatty(STDIN_FILENO) == 1});
  // sshd names the shell it runs the login with, the user's from the password database, in
  // SHELL, and no client can set it (no AcceptEnv, no user environment): the wrapper takes that
  // answer rather than asking the name service again, which would link the whole of it into the
  // static program.
  const char* login_shell = std::getenv("SHELL");
  const std::string shell =
      login_shell != nullptr && login_shell[0] == '/' ? login_shell : "/bin/sh";
  const std::string command = CutText(plan.command, login::kMaxCommandBytes);

  login::Login report;
  report.login = plan.kind;
  if (plan.kind == login::LoginKind::kCommand) report.command = command;
  report.sshd_pid = getppid();

  // The recording's file exists before the login is reported, so that the report names it.
  std::unique_ptr<recording::Writer> writer;
  std::vector<recording::Removed> removed;
  if (plan.kind != login::LoginKind::kSftp) {
    recording::Directory directory(options->recordings);
    Result<recording::NewFile> file = [&]() -> Result<recording::NewFile> {
      if (auto prepared = directory.Prepare(); !prepared) return Fail(prepared.error());
      removed = directory.Prune();
      return directory.Create(env->SystemNow(), report.sshd_pid);
    }();
    if (file) {
      report.recording = file->name;
      writer = std::make_unique<recording::Writer>(std::move(file->fd), env);
    } else {
      report.recording_error = file.error().message();
    }
  }

  std::unique_ptr<Trail> trail;
  std::optional<std::string> trail_error;
  std::string session_id;
  const char* auth_info = std::getenv("SSH_USER_AUTH");
  auto fingerprint = auth_info != nullptr ? KeyFingerprint(auth_info)
                                          : Result<std::string>(Fail(Error("no SSH_USER_AUTH")));
  if (!fingerprint) {
    trail_error = "the login's key is unknown: " + fingerprint.error().message();
  } else {
    report.key_fingerprint = *fingerprint;
    auto connected = Trail::Connect(options->socket, env);
    if (!connected) {
      trail_error = fmt::format("cannot reach the service: {}", connected.error().message());
    } else if (auto id = (*connected)->Login(report); !id) {
      trail_error = fmt::format("the service did not take the login: {}", id.error().message());
    } else {
      trail = std::move(*connected);
      session_id = *id;
    }
  }
  for (const auto& gone : removed) {
    if (!trail) break;
    auto sent =
        trail->RecordingRemoved({.recording = gone.name, .size = static_cast<int64_t>(gone.size)});
    if (!sent) {
      trail_error = fmt::format("the service did not take a report: {}", sent.error().message());
      trail.reset();
    }
  }
  if (trail_error) Say(fmt::format("this login is not in the audit trail ({})", *trail_error));

  std::optional<std::string> recording_error = report.recording_error;
  std::unique_ptr<Recorder> recorder;
  if (writer) {
    recording::Header header;
    if (plan.terminal) WindowSize(STDIN_FILENO, header.width, header.height);
    header.timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(env->SystemNow().time_since_epoch())
            .count();
    header.title = session_id.empty() ? "vizuzado login" : "vizuzado session " + session_id;
    if (plan.kind == login::LoginKind::kCommand) header.command = command;
    const char* term = std::getenv("TERM");
    // The client names its terminal type: bounded like every text from a peer.
    header.term = CutText(term != nullptr ? term : "", kMaxTermBytes);
    header.shell = shell;
    recorder = std::make_unique<Recorder>(*writer, *env);
    recorder->Start(header);
  }

  const Program program = ProgramOf(plan, shell, *options);
  auto outcome = plan.terminal ? RunOnPty(program, signal_fd.get(), *env, recorder.get())
                               : RunWithPipes(program, signal_fd.get(), *env, recorder.get());
  if (!outcome) Say(outcome.error().message());
  const int exit_status = outcome ? outcome->exit_status : 1;

  login::Logout logout;
  logout.duration = std::chrono::duration<double>(env->SteadyNow() - started).count();
  logout.exit_status = std::clamp(exit_status, login::kMinExitStatus, login::kMaxExitStatus);
  if (outcome) {
    logout.bytes_in = static_cast<int64_t>(outcome->bytes_in);
    logout.bytes_out = static_cast<int64_t>(outcome->bytes_out);
  }
  if (writer) {
    const std::optional<Error> failed = recorder->Flush();
    auto summary = writer->Finish();
    if (failed) {
      recording_error = failed->message();
    } else if (!summary) {
      recording_error = summary.error().message();
    } else {
      logout.recording_size = static_cast<int64_t>(summary->size);
      logout.recording_sha256 = summary->sha256;
      logout.truncated = summary->truncated;
    }
  }
  logout.recording_error = recording_error;
  if (trail) {
    if (auto done = trail->Logout(logout); !done) {
      Say(fmt::format("this login is not in the audit trail (its end: {})",
                      done.error().message()));
    }
  }
  return exit_status < 0 ? 1 : exit_status;
}

}  // namespace
}  // namespace vizuzado::shell

int main(int argc, char** argv) { return vizuzado::shell::Main(argc, argv); }
