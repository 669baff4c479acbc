// What kind of login sshd handed the wrapper, read from what sshd puts in its environment, and
// who logged in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "internal/login/protocol.h"

namespace vizuzado::shell {

// The command a client asked for (SSH_ORIGINAL_COMMAND, absent for a plain login) and whether
// sshd gave the login a terminal (SSH_TTY).
struct Request {
  std::optional<std::string> command;
  bool terminal = false;
};

struct Plan {
  login::LoginKind kind = login::LoginKind::kShell;
  std::string command;    // for kCommand
  bool terminal = false;  // run on a new pty
};

// A plain login is a shell (on a pty when sshd made one); a command naming sftp ("internal-sftp",
// or a program called sftp-server, as sshd passes the sftp subsystem on to a forced command) is
// sftp; anything else a command, on a pty when the client asked for one (ssh -t).
Plan Classify(const Request& request);

// The first `max` bytes of `text` or fewer, never ending inside a UTF-8 sequence.
std::string CutText(std::string_view text, size_t max);

// The SHA256 fingerprint ("SHA256:...") of the public key that authenticated the login, from the
// file sshd names in SSH_USER_AUTH (ExposeAuthInfo): its first "publickey TYPE BASE64" line.
// The file is read up to 64 KiB.
Result<std::string> KeyFingerprint(const std::string& auth_info_path);

}  // namespace vizuzado::shell
