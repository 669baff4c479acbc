#include "shell/login_kind.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/base64/base64.h"
#include "base/hash/sha256.h"
#include "base/os/errno_error.h"
#include "base/os/io.h"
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

namespace {

// The key type a wire-format key blob names in its first string.
std::string_view BlobType(std::string_view blob) {
  if (blob.size() < 4) return {};
  const uint32_t length = (uint32_t{static_cast<uint8_t>(blob[0])} << 24) |
                          (uint32_t{static_cast<uint8_t>(blob[1])} << 16) |
                          (uint32_t{static_cast<uint8_t>(blob[2])} << 8) |
                          uint32_t{static_cast<uint8_t>(blob[3])};
  if (length > blob.size() - 4) return {};
  return blob.substr(4, length);
}

}  // namespace

// sshd has verified the key before it runs the wrapper: what is left is naming it as
// `ssh-keygen -l` does, the unpadded base64 of the SHA-256 of its blob, without loading a
// cryptographic library into a process that lives as long as the login.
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
    line.remove_prefix(10);
    const size_t space = line.find(' ');
    const std::string_view type = line.substr(0, space);
    std::string_view encoded = space == std::string_view::npos ? "" : line.substr(space + 1);
    encoded = encoded.substr(0, encoded.find(' '));
    const auto blob = base64::Decode(encoded);
    if (!blob || BlobType(*blob) != type) {
      return Fail(Errorf("shell: the login's public key in {} is not a key", auth_info_path));
    }
    // A certificate would be named by the key it certifies; this daemon admits plain keys only.
    if (type.find("-cert-") != std::string_view::npos) {
      return Fail(Errorf("shell: the login's key in {} is a certificate", auth_info_path));
    }
    hash::Sha256 sha;
    sha.Update(*blob);
    const std::array<uint8_t, 32> digest = sha.Finish();
    return "SHA256:" + base64::EncodeUnpadded(std::string_view(
                           reinterpret_cast<const char*>(digest.data()), digest.size()));
  }
  return Fail(Errorf("shell: no public key in {}", auth_info_path));
}

}  // namespace vizuzado::shell
