#include "shell/login_kind.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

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

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with its padding; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
      bits <<= 6;
    } else {
      if (padding > 0) return std::nullopt;
      const size_t value = kBase64.find(c);
      if (value == std::string_view::npos) return std::nullopt;
      bits = (bits << 6) | static_cast<uint32_t>(value);
    }
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  out.resize(out.size() - padding);
  return out;
}

std::string EncodeBase64Unpadded(const std::array<uint8_t, 32>& data) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kBase64[(v >> shift) & 63];
  }
  // 32 bytes: two left, three characters.
  const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
  for (int shift : {18, 12, 6}) out += kBase64[(v >> shift) & 63];
  return out;
}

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
    const auto blob = DecodeBase64(encoded);
    if (!blob || BlobType(*blob) != type) {
      return Fail(Errorf("shell: the login's public key in {} is not a key", auth_info_path));
    }
    // A certificate would be named by the key it certifies; this daemon admits plain keys only.
    if (type.find("-cert-") != std::string_view::npos) {
      return Fail(Errorf("shell: the login's key in {} is a certificate", auth_info_path));
    }
    hash::Sha256 sha;
    sha.Update(*blob);
    return "SHA256:" + EncodeBase64Unpadded(sha.Finish());
  }
  return Fail(Errorf("shell: no public key in {}", auth_info_path));
}

}  // namespace vizuzado::shell
