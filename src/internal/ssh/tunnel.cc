// Reverse tunnels through the jump host and the client's known_hosts file.
#include <algorithm>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/base64/base64.h"
#include "base/file/replace.h"
#include "base/log/log.h"
#include "base/text/printable.h"
#include "internal/ssh/ssh_proxy.h"
#include "internal/ssh/tunnel_options.h"

namespace vizuzado::ssh {
namespace {

bool HasControl(std::string_view text, bool tab_is_blank = false) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && !(tab_is_blank && c == '\t')) || u == 0x7F) return true;
  }
  return false;
}

// The words of `text` between spaces and tabs.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  while (true) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return words;
    text.remove_prefix(begin);
    const size_t end = std::min(text.find_first_of(" \t"), text.size());
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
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

// Kills a tunnel's client when the caller's stop token is triggered.
struct KillOnStop {
  std::shared_ptr<Child> child;
  void operator()() const { static_cast<void>(child->Kill()); }
};

bool IsHostNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == ':';
}

}  // namespace

// A line break would let a peer add trust lines of its own (an "@cert-authority" line for every
// host, say), a leading "-" reads as an option, and pattern characters ("*", "?", "!", ",") in
// a known_hosts host field would make the key trusted for other hosts too. The key may carry
// what tools print after it (a comment, a final line break); only "type base64" is kept.
Result<std::string> CheckTunnelInput(const StartReverseTunnelInput& in) {
  if (HasControl(in.Host)) {
    return Fail(Errorf("ssh: jump host {} holds a control character", text::Quote(in.Host)));
  }
  if (in.Host.starts_with('-')) {
    return Fail(Errorf("ssh: jump host {} begins with \"-\"", text::Quote(in.Host)));
  }
  if (in.Host.empty() || !std::ranges::all_of(in.Host, IsHostNameByte)) {
    return Fail(Errorf("ssh: jump host {} is not a host name or IP address", text::Quote(in.Host)));
  }
  if (!IsTunnelPort(in.Port)) {
    return Fail(
        Errorf("ssh: port {} to open on the jump host is not between 1 and 65535", in.Port));
  }
  std::string_view key = in.HostKey;
  if (key.ends_with("\r\n")) {
    key.remove_suffix(2);
  } else if (key.ends_with('\n')) {
    key.remove_suffix(1);
  }
  if (HasControl(key, /*tab_is_blank=*/true)) {
    return Fail(Errorf("ssh: jump host key {} holds a control character", text::Quote(in.HostKey)));
  }
  const size_t space = key.find(' ');
  const std::string_view type = key.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? "" : key.substr(space + 1);
  const std::string_view base64 = rest.substr(0, rest.find_first_of(" \t"));
  auto blob = base64::Decode(base64);
  if (!IsKeyTypeName(type) || base64.empty() || !blob) {
    return Fail(Errorf("ssh: jump host key {} is not a key type, one space and a base64 key",
                       text::Quote(in.HostKey)));
  }
  for (std::string_view word : Words(rest.substr(base64.size()))) {
    if (IsKeyTypeName(word)) {
      return Fail(Errorf("ssh: jump host key {} holds a second key", text::Quote(in.HostKey)));
    }
  }
  if (auto ok = CheckKeyBlob(type, *blob); !ok) {
    return Fail(
        Wrap(ok.error(), "ssh: jump host key {} is no {} key", text::Quote(in.HostKey), type));
  }
  return fmt::format("{} {}", type, base64);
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

std::optional<ProcExit> cmdWrapper::AwaitExit(std::stop_token stop) {
  if (!child_ || !watch_) return std::nullopt;
  return watch_->Await(std::move(stop));
}

std::string ProcExit::Summary() const {
  std::string out = status ? "exit status 0" : status.error().message();
  for (size_t i = 0; i < stderr_tail.size(); ++i) {
    out += i == 0 ? "; stderr: " : " | ";
    out += stderr_tail[i];
  }
  return out;
}

void ExitWatch::AddLine(std::string_view line) {
  std::lock_guard lock(mu_);
  tail_.emplace_back(line.substr(0, kExitTailBytes));
  tail_bytes_ += tail_.back().size();
  while (tail_.size() > kExitTailLines || tail_bytes_ > kExitTailBytes) {
    tail_bytes_ -= tail_.front().size();
    tail_.pop_front();
  }
}

void ExitWatch::OutputEnded() {
  {
    std::lock_guard lock(mu_);
    output_ended_ = true;
  }
  cv_.notify_all();
}

void ExitWatch::Reaped(Status status) {
  {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
  }
  cv_.notify_all();
}

void ExitWatch::Abandoned() {
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }
  cv_.notify_all();
}

std::optional<ProcExit> ExitWatch::Await(std::stop_token stop) {
  std::unique_lock lock(mu_);
  const bool ended =
      cv_.wait(lock, stop, [&] { return abandoned_ || (status_.has_value() && output_ended_); });
  if (!ended || abandoned_ || stop.stop_requested()) return std::nullopt;
  return ProcExit{*status_, {tail_.begin(), tail_.end()}};
}

Result<std::shared_ptr<Proc>> sshProxy::StartReverseTunnel(std::stop_token stop,
                                                           const StartReverseTunnelInput& in) {
  auto host_key = CheckTunnelInput(in);
  if (!host_key) return Fail(host_key.error());
  if (stop.stop_requested()) return Fail(Error("context canceled"));
  if (auto ok = startDaemon(); !ok) return Fail(ok.error());
  if (auto ok = configureKnownHosts(in.Host, settings_.jump_port, *host_key); !ok) {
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
                               settings_.daemon_address, settings_.daemon_port)});
  std::ranges::move(LinkOptions(settings_), std::back_inserter(cmd.args));
  cmd.args.insert(cmd.args.end(), {fmt::format("{}@{}", settings_.jump_user, in.Host),
                                   fmt::format("-p {}", settings_.jump_port),
                                   fmt::format("-oUserKnownHostsFile={}", settings_.known_hosts)});

  auto pipes = MakeOutputPipes("ssh client");
  if (!pipes) return Fail(pipes.error());
  // Started before the launch, so that no client is launched that nothing would reap.
  if (auto ok = children_.Start(); !ok) {
    log::Error("could not start the ssh client threads", {{"error", ok.error()}});
    return Fail(ok.error());
  }
  log::Debug(fmt::format("starting SSH reverse connection: {}", cmd.String()));
  auto child = Child::Start(cmd, pipes->out.write.get(), pipes->err.write.get());
  pipes->err.write.Reset();
  pipes->out.write.Reset();
  if (!child) return Fail(child.error());

  auto watch = std::make_shared<ExitWatch>();
  // The tunnel is bound to the caller's stop token: a stop kills the client. The callback
  // lives as long as the loop watches the client.
  auto on_stop = std::make_shared<std::stop_callback<KillOnStop>>(stop, KillOnStop{*child});
  ChildWatch client;
  client.src = "ssh client";
  client.child = *child;
  client.readers.push_back(std::move(pipes->err.read));
  client.readers.push_back(std::move(pipes->out.read));
  client.on_line = [watch](size_t reader, std::string_view line) {
    if (reader == 0) watch->AddLine(line);
  };
  client.on_output_end = [watch] { watch->OutputEnded(); };
  client.on_exit = [watch, on_stop](Status exit) {
    if (!exit) log::Error("waiting for SSH reverse tunnel", {{"error", exit.error()}});
    watch->Reaped(std::move(exit));
  };
  client.on_abandoned = [watch] { watch->Abandoned(); };
  if (auto ok = children_.Add(std::move(client)); !ok) {
    // Nothing would ever reap or log this client: end it now rather than leave it unwatched.
    log::Error("could not start the ssh client threads", {{"error", ok.error()}});
    static_cast<void>((*child)->Kill());
    static_cast<void>((*child)->Wait());
    return Fail(ok.error());
  }
  return std::make_shared<cmdWrapper>(*child, std::move(watch));
}

// The file is written whole from the map, so it holds exactly one line per entry however many
// hosts came and went, and whatever an earlier run left in it is gone after the first write.
Status sshProxy::configureKnownHosts(const std::string& host, int port,
                                     const std::string& host_key) {
  std::lock_guard lock(mu_);
  log::Debug("configuring known hosts");
  const std::string entry = fmt::format("{}:{}", host, port);
  auto found = std::ranges::find(knownHosts_, entry, &KnownHost::entry);
  if (found != knownHosts_.end()) {
    if (found->key == host_key) return {};
    log::Debug("different host key found, truncating known_hosts file", {{"host", entry}});
  }
  log::Debug("adding new host key", {{"host", entry}});
  // An entry that cannot be split would make every later write fail too: it never enters.
  if (auto line = KnownHostsLine(entry, host_key); !line) return Fail(line.error());
  // The map changes only once the file holds it, so a failed write is tried again next time.
  std::vector<KnownHost> next;
  next.reserve(std::min(knownHosts_.size() + 1, kMaxKnownHosts));
  const size_t kept = kMaxKnownHosts - 1;
  size_t skip = knownHosts_.size() - (found == knownHosts_.end() ? 0 : 1);
  skip = skip > kept ? skip - kept : 0;  // the oldest, beyond the bound
  for (const auto& known : knownHosts_) {
    if (known.entry == entry) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    next.push_back(known);
  }
  next.push_back({entry, host_key});
  std::string content;
  for (const auto& known : next) {
    auto line = KnownHostsLine(known.entry, known.key);
    if (!line) return Fail(line.error());
    content += *line;
  }
  if (auto ok = ReplaceOrRewrite(settings_.known_hosts, content, "known_hosts"); !ok) return ok;
  knownHosts_ = std::move(next);
  return {};
}

}  // namespace vizuzado::ssh
