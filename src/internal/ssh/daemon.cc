// The private SSH daemon, its host key and key-pair generation.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/log/log.h"
#include "base/os/errno_error.h"
#include "base/queue/bounded_queue.h"
#include "internal/ssh/ssh_proxy.h"

namespace vizuzado::ssh {

sshProxy::sshProxy(std::string authorized_keys_path, Settings settings)
    : authorizedKeysPath_(std::move(authorized_keys_path)),
      settings_(std::move(settings)),
      children_(settings_.before_thread_start),
      workers_(settings_.before_thread_start) {}

std::unique_ptr<Proxy> NewSSHProxy(std::string authorized_keys_path, Settings settings) {
  return std::make_unique<sshProxy>(std::move(authorized_keys_path), std::move(settings));
}

Status sshProxy::startDaemon() {
  if (isSSHDRunning()) {
    log::Debug("the SSH daemon is already running");
    return {};
  }
  log::Debug("the SSH daemon is not running");
  if (auto ok = checkForSSHHostKey(); !ok) return ok;

  Command cmd{settings_.sshd_program, {"-D", "-e", "-f", settings_.sshd_config}};
  auto pipes = MakeOutputPipes("ssh daemon");
  if (!pipes) return Fail(pipes.error());
  // The loop and the launch thread start before the launch, so that a failure to start either
  // launches nothing, and every daemon launched is reaped.
  if (auto ok = children_.Start(); !ok) {
    log::Error("could not start the ssh daemon threads", {{"error", ok.error()}});
    return Fail(ok.error());
  }
  // Capacity one: the launch thread never waits to hand over, also after we stopped waiting.
  // The outcome travels as an error or nothing (a launch that succeeded).
  auto launched = std::make_shared<queue::BoundedQueue<std::shared_ptr<const Error>>>(1);
  // The pipes travel with the launch thread's work: if that thread cannot start, they are
  // closed with it.
  auto started =
      workers_.Start("sshd launch", [this, cmd = std::move(cmd), launched,
                                     pipes = std::make_shared<OutputPipes>(std::move(*pipes))] {
        // Logged here, once the thread runs, so that every launch begun is one that happens.
        log::Debug(fmt::format("starting the SSH daemon with command: {}", cmd.String()));
        if (settings_.before_daemon_launch) settings_.before_daemon_launch();
        auto child = Child::Start(cmd, pipes->out.write.get(), pipes->err.write.get());
        // Only the child may hold the write ends now, so its output ends when it does.
        pipes->err.write.Reset();
        pipes->out.write.Reset();
        launched->TryOffer(child ? nullptr : std::make_shared<const Error>(child.error()));
        if (child) {
          const int pid = (*child)->pid();
          {
            std::lock_guard lock(mu_);
            sshdPID_ = pid;
          }
          log::Debug(fmt::format("SSH daemon pid: [{}]", pid));
        }
        ChildWatch watch;
        watch.src = "ssh daemon";
        if (child) watch.child = *child;
        watch.readers.push_back(std::move(pipes->err.read));
        watch.readers.push_back(std::move(pipes->out.read));
        watch.on_exit = [](Status exit) {
          if (!exit) log::Error("running the SSH daemon", {{"error", exit.error()}});
        };
        // The loop runs (started above, never stopped before the proxy goes), so this holds.
        if (auto ok = children_.Add(std::move(watch)); !ok) {
          log::Error("could not watch the ssh daemon", {{"error", ok.error()}});
        }
      });
  if (!started) {
    log::Error("could not start the ssh daemon threads", {{"error", started.error()}});
    return Fail(started.error());
  }

  auto outcome = launched->ReceiveFor(settings_.launch_window);
  if (!outcome) return Fail(Error("failed to start SSH daemon after 2 seconds"));
  if (*outcome) return Fail(**outcome);
  return {};
}

bool sshProxy::isSSHDRunning() {
  int pid;
  {
    std::lock_guard lock(mu_);
    pid = sshdPID_;
  }
  if (pid == -1) return false;
  // A pid of 0 or below would signal process groups rather than one process.
  if (pid <= 0) {
    log::Error(fmt::format("finding process for pid: {}", pid),
               {{"error", Errorf("no process with pid {}", pid)}});
    return false;
  }
  if (kill(pid, 0) != 0) {
    log::Error(fmt::format("signalling recorded SSHd pid: {}", pid),
               {{"error", os::ErrnoError("signal", std::to_string(pid), errno)}});
    return false;
  }
  return true;
}

Status sshProxy::checkForSSHHostKey() {
  log::Debug("checking for SSH host key");
  if (shouldRecreateSSHHostKey()) return generateSSHHostKeyPair();
  return {};
}

bool sshProxy::shouldRecreateSSHHostKey() {
  const std::string& path = settings_.host_key;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    log::Error(fmt::format("checking for file: {}", path),
               {{"error", os::ErrnoError("stat", path, errno)}});
    return true;
  }
  const unsigned perm = st.st_mode & 0777;
  if (perm == 0600) {
    log::Debug("SSH host key exists and has the appropriate permissions");
    return false;
  }
  log::Warn(fmt::format("host key permissions are not correct. expected 600, got: {}", perm));
  for (const std::string& file : {path, path + ".pub"}) {
    if (unlink(file.c_str()) != 0) {
      log::Error("deleting file...",
                 {{"error", os::ErrnoError("remove", file, errno)}, {"filename", file}});
    }
  }
  return true;
}

Status sshProxy::generateSSHHostKeyPair() {
  log::Debug("generating SSH host key pair");
  return keyPair(settings_.host_key);
}

Status sshProxy::keyPair(const std::string& path) {
  Command cmd{settings_.keygen_program, {"-N", "", "-t", "rsa", "-f", path}};
  log::Debug(fmt::format("generating key pair using: {}", cmd.String()));
  if (auto ok = Run(cmd); !ok) return ok;
  if (chmod(path.c_str(), 0600) != 0) return Fail(os::ErrnoError("chmod", path, errno));
  return {};
}

}  // namespace vizuzado::ssh
