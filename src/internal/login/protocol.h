// The messages between the login wrapper and the service over the login socket: JSON objects,
// one a line, each line at most kMaxLineBytes. One connection carries one login:
//   wrapper -> service  Login
//   service -> wrapper  Answer (the session the login belongs to, "" when none)
//   wrapper -> service  RecordingRemoved, any number
//   wrapper -> service  Logout
//   service -> wrapper  Ok
//
// Encoding never fails and always gives a line the decoder accepts as far as texts go: each text
// is made valid UTF-8 (an invalid byte becomes U+FFFD) and cut on a character boundary to its
// bound. Numbers are written as given; one outside its range gets the line refused.
//
// Decoding is strict, since the line comes from another program: a line too long
// (ErrLineTooLong), invalid JSON, a missing member, a member of the wrong JSON kind, a text over
// its bound or not of its form, a number out of its range or an unknown "type" is refused
// (ErrBadMessage, with a text naming what). Members a message does not know are ignored.
//
// Plain functions of values; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error/error.h"

namespace vizuzado::login {

inline constexpr char kDefaultSocketPath[] = "/run/vizuzado/login.sock";

// The most bytes of one line, not counting its '\n'.
inline constexpr size_t kMaxLineBytes = 8 * 1024;
// The most bytes of each text once decoded. With every byte of the command and of the error
// escaped at six bytes, a login line still fits kMaxLineBytes.
inline constexpr size_t kMaxCommandBytes = 1024;
inline constexpr size_t kMaxErrorBytes = 256;
inline constexpr size_t kMaxFingerprintBytes = 128;    // "SHA256:" and base64
inline constexpr size_t kMaxRecordingNameBytes = 128;  // letters, digits, '.', '-', '_'
inline constexpr size_t kMaxSessionIdBytes = 256;
// Ranges of the numbers.
inline constexpr int64_t kMaxSize = int64_t{1} << 53;  // sizes and byte counts: 0..kMaxSize
inline constexpr int kMinExitStatus = -1;              // -1: no exit status (killed, unknown)
inline constexpr int kMaxExitStatus = 255;
inline constexpr double kMaxDuration = 1e9;  // seconds, about 31 years

inline const Error ErrLineTooLong = Error::Fixed("login: line too long");
inline const Error ErrBadMessage = Error::Fixed("login: bad message");

enum class LoginKind { kShell, kCommand, kSftp };

// "shell", "command", "sftp".
std::string_view LoginKindName(LoginKind kind);

struct Login {
  std::string key_fingerprint;  // "SHA256:..." as ssh-keygen -l prints it
  LoginKind login = LoginKind::kShell;
  std::optional<std::string> command = std::nullopt;  // required for kCommand
  std::optional<std::string> recording =
      std::nullopt;  // the recording's file name, when one was made
  std::optional<std::string> recording_error = std::nullopt;  // why no recording was made
  int64_t sshd_pid = 0;                                       // 1..2^31-1
};

struct Answer {
  std::string session_id;  // "" when no opened session has the login's key
};

struct RecordingRemoved {
  std::string recording;
  int64_t size = 0;
};

struct Logout {
  double duration = 0;  // seconds, 0..kMaxDuration
  int exit_status = 0;
  int64_t bytes_in = 0;
  int64_t bytes_out = 0;
  // With a recording:
  std::optional<int64_t> recording_size = std::nullopt;
  std::optional<std::string> recording_sha256 = std::nullopt;  // 64 hex digits
  std::optional<bool> truncated = std::nullopt;
  std::optional<std::string> recording_error = std::nullopt;
};

struct Ok {};

// What the wrapper sends.
using Request = std::variant<Login, RecordingRemoved, Logout>;

// Each a line with its '\n'.
std::string Encode(const Login& message);
std::string Encode(const Answer& message);
std::string Encode(const RecordingRemoved& message);
std::string Encode(const Logout& message);
std::string Encode(const Ok& message);

// `line` with or without its final '\n'.
Result<Request> DecodeRequest(std::string_view line);
Result<Answer> DecodeAnswer(std::string_view line);
Result<Ok> DecodeOk(std::string_view line);

// A recording's file name as the wrapper makes them: 1..kMaxRecordingNameBytes of ASCII
// letters, digits, '.', '-' and '_', not starting with '.'. Never a path.
bool IsRecordingName(std::string_view name);

}  // namespace vizuzado::login
