#include "shell/login_kind.h"

#include <unistd.h>

#include <cerrno>

#include "base/os/errno_error.h"
#include "base/os/io.h"
#include "internal/ssh/public_key.h"
#include "recording/recording.h"

namespace vizuzado::shell {
namespace {

constexpr size_t kMaxAuthInfo = 64 * 1024;

std::string_view FirstWord(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  return text.substr(0, text.find_first_of(" \t"));
}

}  // namespace

Plan Classify(const Request& request) {
  if (!request.command)
    return {.kind = login::LoginKind::kShell, .command = "", .terminal = request.terminal};
  const std::string_view program = FirstWord(*request.command);
  const std::string_view base = program.substr(program.rfind('/') + 1);
  if (program == "internal-sftp" || base == "sftp-server") {
    return {.kind = login::LoginKind::kSftp, .command = "", .terminal = false};
  }
  return {.kind = login::LoginKind::kCommand,
          .command = *request.command,
          .terminal = request.terminal};
}

std::string CutText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  text = text.substr(0, max);
  return std::string(text.substr(0, text.size() - recording::IncompleteTail(text)));
}

Result<std::string> KeyFingerprint(const std::string& auth_info_path) {
  auto fd = os::OpenForReading(auth_info_path);
  if (!fd) return Fail(fd.error());
  std::string text(kMaxAuthInfo, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n =
        os::RetryOnInterrupt([&] { return read(fd->get(), &text[got], text.size() - got); });
    if (n < 0) return Fail(os::ErrnoError("read", auth_info_path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("publickey ")) continue;
    auto key = ssh::ParseAuthorizedKey(line.substr(10));
    if (!key) return Fail(Wrap(key.error(), "shell: the login's public key in {}", auth_info_path));
    auto fingerprint = ssh::FingerprintKey(*key);
    if (!fingerprint) return Fail(fingerprint.error());
    return fingerprint->sha256;
  }
  return Fail(Errorf("shell: no public key in {}", auth_info_path));
}

}  // namespace vizuzado::shell
