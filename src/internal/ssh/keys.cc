// The hub's client key pair and the daemon's authorized_keys file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/file/replace.h"
#include "base/log/log.h"
#include "base/os/close_logged.h"
#include "base/os/errno_error.h"
#include "base/os/io.h"
#include "base/text/printable.h"
#include "internal/ssh/ssh_proxy.h"

namespace vizuzado::ssh {

Result<UniqueFd> sshProxy::OpenAppend(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(os::ErrnoError("open", path, errno));
  return UniqueFd(fd);
}

Status truncateFile(int fd, std::string_view path) {
  if (ftruncate(fd, 0) != 0) return Fail(os::ErrnoError("truncate", path, errno));
  if (lseek(fd, 0, SEEK_SET) < 0) return Fail(os::ErrnoError("seek", path, errno));
  return {};
}

Status sshProxy::generateSSHClientKeyPair() {
  log::Debug("generating SSH client key pair");
  return keyPair(settings_.client_key);
}

Result<std::string> sshProxy::PublicKey() {
  struct stat st;
  if (stat(settings_.client_key.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto ok = generateSSHClientKeyPair(); !ok) return Fail(ok.error());
  }
  const std::string pub = settings_.client_key + ".pub";
  auto content = os::ReadFile(pub, "closing client public key file");
  if (!content) return Fail(content.error());
  auto key = ParseAuthorizedKey(*content);
  if (!key) return Fail(key.error());
  return authorizedKey(*key);
}

Result<std::string> sshProxy::AuthorizePublicKey(std::string_view key) {
  auto parsed = ParseAuthorizedKey(key);
  if (!parsed) {
    return Fail(
        Error::WithCause(fmt::format("{}: {}", ErrInvalidPublicSSHKey.message(), text::Quote(key)),
                         ErrInvalidPublicSSHKey));
  }
  std::string line = authorizedKey(*parsed);

  std::lock_guard lock(mu_);
  auto fd = OpenAppend(authorizedKeysPath_);
  if (!fd) {
    log::Error("opening authorized_keys file", {{"error", fd.error()}});
    return Fail(ErrCouldNotAuthorizePublicSSHKey);
  }
  auto written = os::WriteAll(fd->get(), authorizedKeysPath_, line);
  if (!written) log::Error("writing key to authorized_keys file", {{"error", written.error()}});
  os::CloseLogged(*fd, "closing authorized_keys file", authorizedKeysPath_);
  if (!written) return Fail(ErrCouldNotAuthorizePublicSSHKey);
  return line;
}

Status sshProxy::SyncAuthorizedKeys(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  std::string content;
  for (const auto& key : keys) content += key;
  return ReplaceOrRewrite(authorizedKeysPath_, content, "authorized_keys");
}

Status sshProxy::ReplaceOrRewrite(const std::string& path, std::string_view content,
                                  std::string_view name) {
  // sshd reads authorized_keys at every login attempt and the client known_hosts at every
  // connection: replaced whole, neither finds its file cut short (an authorised user refused, a
  // jump host unknown) while it is rewritten.
  auto replaced = file::ReplaceFile(path, content, {.mode = 0644});
  if (replaced) return {};
  // No room or no right for a second file beside it: withdrawing keys must not depend on that,
  // so the file is rewritten where it is.
  log::Debug(fmt::format("replacing {} file, rewriting it in place", name),
             {{"error", replaced.error()}});
  auto fd = OpenAppend(path);
  if (!fd) {
    log::Error(fmt::format("opening {} file", name), {{"error", fd.error()}});
    return Fail(fd.error());
  }
  Status result = truncateFile(fd->get(), path);
  if (result) result = os::WriteAll(fd->get(), path, content);
  os::CloseLogged(*fd, fmt::format("closing {} file", name), path);
  return result;
}

}  // namespace vizuzado::ssh
