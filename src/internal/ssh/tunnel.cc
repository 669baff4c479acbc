// Reverse tunnels through the jump host and the client's known_hosts file.
#include <algorithm>
#include <mutex>
#include <stop_token>

#include "base/file/replace.h"
#include "base/log/log.h"
#include "internal/ssh/scan_pipes.h"
#include "internal/ssh/ssh_proxy.h"

namespace vizuzado::ssh {
namespace {

bool HasControl(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port" at the last colon; a bare host holding a colon is refused.
Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", hostport, why)); };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hostport.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      return fail(hostport[close + 1] == ':' ? "too many colons in address"
                                             : "missing port in address");
    }
    host = hostport.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

bool IsHostNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == ':';
}

}  // namespace

// A line break would let a peer add trust lines of its own (an "@cert-authority" line for every
// host, say), a leading "-" reads as an option, and pattern characters ("*", "?", "!", ",") in
// a known_hosts host field would make the key trusted for other hosts too.
Status CheckTunnelInput(const StartReverseTunnelInput& in) {
  if (HasControl(in.Host)) {
    return Fail(Errorf("ssh: jump host {} holds a control character", Quote(in.Host)));
  }
  if (in.Host.starts_with('-')) {
    return Fail(Errorf("ssh: jump host {} begins with \"-\"", Quote(in.Host)));
  }
  if (in.Host.empty() || !std::ranges::all_of(in.Host, IsHostNameByte)) {
    return Fail(Errorf("ssh: jump host {} is not a host name or IP address", Quote(in.Host)));
  }
  if (HasControl(in.HostKey)) {
    return Fail(Errorf("ssh: jump host key {} holds a control character", Quote(in.HostKey)));
  }
  const std::string_view key = in.HostKey;
  const size_t space = key.find(' ');
  if (space == std::string_view::npos || !IsKeyTypeName(key.substr(0, space)) ||
      space + 1 == key.size() || !DecodeBase64(key.substr(space + 1))) {
    return Fail(Errorf("ssh: jump host key {} is not a key type, one space and a base64 key",
                       Quote(in.HostKey)));
  }
  return {};
}

Result<std::string> KnownHostsLine(std::string_view entry, std::string_view host_key) {
  auto hp = SplitHostPort(entry);
  if (!hp) return Fail(hp.error());
  return fmt::format("[{}]:{} {}\n", hp->host, hp->port, host_key);
}

Status cmdWrapper::Kill() {
  if (!child_) return Fail(Error("cannot kill nil process"));
  return child_->Kill();
}

int cmdWrapper::Pid() const { return child_ ? child_->pid() : -1; }

bool cmdWrapper::Valid() const { return child_ != nullptr; }

std::shared_ptr<Proc> fromCmd(std::shared_ptr<Child> child) {
  return std::make_shared<cmdWrapper>(std::move(child));
}

Result<std::shared_ptr<Proc>> sshProxy::StartReverseTunnel(Context ctx,
                                                           const StartReverseTunnelInput& in) {
  if (auto ok = CheckTunnelInput(in); !ok) return Fail(ok.error());
  if (ctx.stop_requested()) return Fail(Error("context canceled"));
  if (auto ok = startDaemon(); !ok) return Fail(ok.error());
  if (auto ok = configureKnownHosts(ctx, in.Host, settings_.jump_port, in.HostKey); !ok) {
    return Fail(ok.error());
  }

  Command cmd{settings_.ssh_program, {}};
  if (in.Verbose) {
    cmd.args.push_back("-vvv");
    log::Info("verbose mode is enabled; the ssh command will be executed with the -vvv parameter");
  }
  cmd.args.insert(cmd.args.end(),
                  {"-i", settings_.client_key, "-nNR",
                   fmt::format("{}:{}:{}:{}", settings_.forward_listen_address, in.Port,
                               settings_.daemon_address, settings_.daemon_port),
                   fmt::format("{}@{}", settings_.jump_user, in.Host),
                   fmt::format("-p {}", settings_.jump_port),
                   fmt::format("-oUserKnownHostsFile={}", settings_.known_hosts)});

  auto err_pipe = MakePipe();
  if (!err_pipe) {
    log::Error("could not get ssh client stderr pipe", {{"error", err_pipe.error()}});
    return Fail(err_pipe.error());
  }
  auto out_pipe = MakePipe();
  if (!out_pipe) {
    log::Error("could not get ssh client stdout pipe", {{"error", out_pipe.error()}});
    return Fail(out_pipe.error());
  }
  log::Debug(fmt::format("starting SSH reverse connection: {}", cmd.String()));
  auto child = Child::Start(cmd, out_pipe->write.get(), err_pipe->write.get());
  err_pipe->write.Reset();
  out_pipe->write.Reset();
  if (!child) return Fail(child.error());

  const int cancel_fd = workers_.cancel_fd();
  auto started = startReader("ssh output", "ssh client", std::move(err_pipe->read),
                             std::move(out_pipe->read));
  if (started) {
    started = workers_.Start("ssh waiter", [child = *child, cancel_fd, ctx] {
      // The tunnel is bound to the caller's context: its end kills the client.
      std::stop_callback on_stop(ctx, [&child] { static_cast<void>(child->Kill()); });
      auto exit = child->Wait(cancel_fd);
      if (exit && !*exit) log::Error("waiting for SSH reverse tunnel", {{"error", exit->error()}});
    });
  }
  if (!started) {
    // Nothing would ever reap or log this client: end it now rather than leave it unwatched.
    // Its reader, if it started, sees the end of the output and finishes.
    log::Error("could not start the ssh client threads", {{"error", started.error()}});
    static_cast<void>((*child)->Kill());
    static_cast<void>((*child)->Wait());
    return Fail(started.error());
  }
  return fromCmd(*child);
}

Status sshProxy::configureKnownHosts(Context, const std::string& host, int port,
                                     const std::string& host_key) {
  std::lock_guard lock(mu_);
  log::Debug("configuring known hosts");
  const std::string key = fmt::format("{}:{}", host, port);
  auto fd = OpenAppend(settings_.known_hosts);
  if (!fd) {
    log::Error("opening known_hosts file", {{"error", fd.error()}});
    return Fail(fd.error());
  }
  auto result = [&]() -> Status {
    if (auto it = knownHosts_.find(key); it != knownHosts_.end()) {
      if (it->second == host_key) return {};
      log::Debug("different host key found, truncating known_hosts file", {{"host", key}});
      if (auto ok = truncateFile(fd->get(), settings_.known_hosts); !ok) return ok;
    }
    log::Debug("adding new host key", {{"host", key}});
    // Every entry is written out on each change, so an entry that cannot be split would make
    // every later jump host fail too: refuse it before it enters the map.
    if (auto hp = SplitHostPort(key); !hp) return Fail(hp.error());
    knownHosts_[key] = host_key;
    for (const auto& [entry, entry_key] : knownHosts_) {
      auto line = KnownHostsLine(entry, entry_key);
      if (!line) return Fail(line.error());
      if (auto ok = file::WriteAll(fd->get(), settings_.known_hosts, *line); !ok) return ok;
    }
    return {};
  }();
  CloseLogged(*fd, "closing known_hosts file");
  return result;
}

}  // namespace vizuzado::ssh
