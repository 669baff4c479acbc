/*
 * Turns the login socket's messages into JSON lines and back. Encoding writes the members into one
 * string, with texts first cut to the bounds the decoder enforces, and ends it with a newline.
 * Decoding starts in ParseLine, which checks the line's length and JSON form; a Members reader
 * then pulls out typed, bounded values and remembers the first fault. The decoders read their
 * members first and ask status() afterwards, so until then a value may be a mere placeholder.
 * DecodeRequest picks the decoder by "type"; answers and oks carry none.
 */
#include "internal/login/protocol.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json/kind.h"
#include "base/json/utf8.h"
#include "base/json/writer.h"
#include "base/text/printable.h"

namespace vizuzado::login {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kFingerprintPrefix = "SHA256:";
constexpr int64_t kMaxPid = std::numeric_limits<int32_t>::max();

// --- encoding

// `text` as valid UTF-8 (each invalid byte as U+FFFD), cut on a character boundary to at most
// `max` bytes.
std::string Fitted(std::string_view text, size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max));
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    const size_t n = json::DecodeRune(text, i, cp);
    const std::string_view piece = n == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(i, n);
    // The bound is held against the output, since an invalid byte grows from one byte to three: 64
    // of them with a max of 64 give 21 replacements, 63 bytes. Pieces are added whole or not at
    // all, so no character is split.
    if (out.size() + piece.size() > max) break;
    out += piece;
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string Finish(std::string out) {
  out += '\n';
  return out;
}

// --- decoding

Error Bad(std::string text) { return Error::WithCause("login: " + std::move(text), ErrBadMessage); }

// The line's one JSON object.
Result<Json> ParseLine(std::string_view line) {
  // The newline goes before the length test, so the bound counts the text alone: 8192 bytes and a
  // '\n' pass, 8193 and a '\n' do not.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.size() > kMaxLineBytes) {
    return Fail(Error::WithCause(fmt::format("login: a line of more than {} bytes", kMaxLineBytes),
                                 ErrLineTooLong));
  }
  // To JSON a newline between tokens is white space, so the parser alone would accept an object
  // spread over several lines.
  if (line.find('\n') != std::string_view::npos) return Fail(Bad("more than one line"));
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested
  // before the document is used.
  Json doc = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail(Bad("invalid JSON"));
  if (!doc.is_object())
    return Fail(Bad(fmt::format("a {} instead of an object", json::KindName(doc))));
  return doc;
}

// Reads the members of one message; the first fault is kept and later reads do nothing.
class Members {
 public:
  // Keeps a reference and a view, so the document and the text behind `message` must outlive the
  // reader.
  Members(const Json& doc, std::string_view message) : doc_(doc), message_(message) {}

  std::optional<std::string> OptionalText(std::string_view key, size_t max) {
    const Json* v = Find(key, "string", [](const Json& j) { return j.is_string(); });
    if (v == nullptr) return std::nullopt;
    std::string text = v->get<std::string>();
    if (text.size() > max) {
      Refuse(fmt::format("{}.{} longer than {} bytes", message_, key, max));
      return std::nullopt;
    }
    return text;
  }
  // A missing key sets the fault, the read then finds nothing and "" comes back; check status()
  // before trusting the value.
  std::string Text(std::string_view key, size_t max) {
    Require(key);
    return OptionalText(key, max).value_or("");
  }

  // An unsigned value is held against `max` before it is converted to signed: 18446744073709551615
  // would become -1 and pass as an exit status, but as unsigned it is over 255 and refused. `max`
  // must not be negative, since it is cast to unsigned. A number written 1.0 is a float to
  // nlohmann and so of the wrong kind.
  std::optional<int64_t> OptionalInt(std::string_view key, int64_t min, int64_t max) {
    const Json* v = Find(key, "whole number", [](const Json& j) { return j.is_number_integer(); });
    if (v == nullptr) return std::nullopt;
    // nlohmann holds every number from 0 up as unsigned, also those past int64's range.
    const bool in_range =
        v->is_number_unsigned()
            ? v->get<uint64_t>() <= static_cast<uint64_t>(max) && v->get<int64_t>() >= min
            : v->get<int64_t>() >= min && v->get<int64_t>() <= max;
    if (!in_range) {
      Refuse(fmt::format("{}.{} outside {}..{}", message_, key, min, max));
      return std::nullopt;
    }
    return v->get<int64_t>();
  }
  int64_t Int(std::string_view key, int64_t min, int64_t max) {
    Require(key);
    return OptionalInt(key, min, max).value_or(0);
  }

  double Seconds(std::string_view key, double max) {
    Require(key);
    const Json* v = Find(key, "number", [](const Json& j) { return j.is_number(); });
    if (v == nullptr) return 0;
    const double seconds = v->get<double>();
    // Negated so that a NaN, for which both comparisons are false, would be refused too; both ends
    // of the range are allowed.
    if (!(seconds >= 0 && seconds <= max)) {
      Refuse(fmt::format("{}.{} outside 0..{}", message_, key, max));
      return 0;
    }
    return seconds;
  }

  // Absent stays nullopt, so a logout that says nothing of truncation differs from one that says
  // false.
  std::optional<bool> OptionalBool(std::string_view key) {
    const Json* v = Find(key, "bool", [](const Json& j) { return j.is_boolean(); });
    if (v == nullptr) return std::nullopt;
    return v->get<bool>();
  }
  bool Bool(std::string_view key) {
    Require(key);
    return OptionalBool(key).value_or(false);
  }

  // A fault of the form of a member's value.
  void Refuse(std::string text) {
    // A later fault does not replace the first, so callers may go on refusing without asking
    // status() in between.
    if (!error_) error_ = Bad(std::move(text));
  }

  Status status() const {
    if (error_) return Fail(*error_);
    return {};
  }

 private:
  void Require(std::string_view key) {
    if (!doc_.contains(key)) Refuse(fmt::format("{} without {}", message_, key));
  }

  // The member, or nullptr when it is absent, null, or of another kind (a fault) or a fault was
  // met before.
  template <typename Test>
  const Json* Find(std::string_view key, std::string_view kind, Test is_kind) {
    if (error_) return nullptr;
    auto it = doc_.find(key);
    // An optional member sent as null reads as if it were left out.
    if (it == doc_.end() || it->is_null()) return nullptr;
    if (!is_kind(*it)) {
      Refuse(fmt::format("{}.{} is a {}, not a {}", message_, key, json::KindName(*it), kind));
      return nullptr;
    }
    // Points into doc_, so it holds only while the document lives unchanged.
    return &*it;
  }

  const Json& doc_;
  const std::string_view message_;
  std::optional<Error> error_;
};

// Wants the prefix, then one or more characters of the base64 alphabet. Nothing is decoded, so
// neither the place of '=' nor the digest's length is checked.
bool IsFingerprint(std::string_view text) {
  if (!text.starts_with(kFingerprintPrefix) || text.size() == kFingerprintPrefix.size()) {
    return false;
  }
  for (char c : text.substr(kFingerprintPrefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') {
      return false;
    }
  }
  return true;
}

// Upper and lower case digits both pass, and the text is kept as it was sent.
bool IsSha256Hex(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

// Compares with LoginKindName, so encoder and decoder share one spelling. A new kind must be added
// to this list as well as to that switch, or its logins are refused.
std::optional<LoginKind> ParseKind(std::string_view name) {
  for (LoginKind kind : {LoginKind::kShell, LoginKind::kCommand, LoginKind::kSftp}) {
    if (name == LoginKindName(kind)) return kind;
  }
  return std::nullopt;
}

Result<Login> DecodeLogin(const Json& doc) {
  Members m(doc, "login");
  Login out;
  out.key_fingerprint = m.Text("key_fingerprint", kMaxFingerprintBytes);
  const std::string kind = m.Text("login", 16);
  out.command = m.OptionalText("command", kMaxCommandBytes);
  out.recording = m.OptionalText("recording", kMaxRecordingNameBytes);
  out.recording_error = m.OptionalText("recording_error", kMaxErrorBytes);
  out.sshd_pid = m.Int("sshd_pid", 1, kMaxPid);
  // Stops here so that the form checks below see values that were read, not the placeholders left
  // by a fault.
  if (!m.status()) return Fail(m.status().error());
  if (!IsFingerprint(out.key_fingerprint)) m.Refuse("login.key_fingerprint not SHA256:<base64>");
  if (auto parsed = ParseKind(kind)) {
    out.login = *parsed;
  } else {
    m.Refuse("login.login not shell, command or sftp");
  }
  // Only this kind demands a command. An empty one counts as given, and one sent with a shell or
  // sftp login is kept.
  if (out.login == LoginKind::kCommand && !out.command) m.Refuse("a command login without command");
  if (out.recording && !IsRecordingName(*out.recording))
    m.Refuse("login.recording not a file name");
  if (!m.status()) return Fail(m.status().error());
  return out;
}

Result<RecordingRemoved> DecodeRemoved(const Json& doc) {
  Members m(doc, "recording_removed");
  RecordingRemoved out;
  out.recording = m.Text("recording", kMaxRecordingNameBytes);
  out.size = m.Int("size", 0, kMaxSize);
  // After a fault the name may be the placeholder "", so its form is tested only when both reads
  // went well.
  if (m.status() && !IsRecordingName(out.recording)) {
    m.Refuse("recording_removed.recording not a file name");
  }
  if (!m.status()) return Fail(m.status().error());
  return out;
}

Result<Logout> DecodeLogout(const Json& doc) {
  Members m(doc, "logout");
  Logout out;
  out.duration = m.Seconds("duration", kMaxDuration);
  // The range check leaves -1..255, or 0 after a fault, so the narrowing to int loses nothing.
  out.exit_status = static_cast<int>(m.Int("exit_status", kMinExitStatus, kMaxExitStatus));
  out.bytes_in = m.Int("bytes_in", 0, kMaxSize);
  out.bytes_out = m.Int("bytes_out", 0, kMaxSize);
  out.recording_size = m.OptionalInt("recording_size", 0, kMaxSize);
  // A longer text is refused by this bound, a shorter one, say 63 digits, by the form check below.
  out.recording_sha256 = m.OptionalText("recording_sha256", 64);
  out.truncated = m.OptionalBool("truncated");
  out.recording_error = m.OptionalText("recording_error", kMaxErrorBytes);
  if (m.status() && out.recording_sha256 && !IsSha256Hex(*out.recording_sha256)) {
    m.Refuse("logout.recording_sha256 not 64 hex digits");
  }
  if (!m.status()) return Fail(m.status().error());
  return out;
}

}  // namespace

std::string_view LoginKindName(LoginKind kind) {
  switch (kind) {
    case LoginKind::kShell:
      return "shell";
    case LoginKind::kCommand:
      return "command";
    case LoginKind::kSftp:
      return "sftp";
  }
  // Reached only by a value that is none of the enumerators.
  return "shell";
}

bool IsRecordingName(std::string_view name) {
  // Refusing a leading '.' rules out "." and "..", and '/' is not among the allowed characters, so
  // a name cannot lead to another directory. Dots further in, as in "a..b", are fine.
  if (name.empty() || name.size() > kMaxRecordingNameBytes || name.front() == '.') return false;
  return std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

std::string Encode(const Login& message) {
  std::string out;
  json::Writer w(out);
  // Optional members that are not set are left out, not written as null, and decode to nullopt.
  w.BeginObject().Key("type").String("login");
  w.Key("key_fingerprint").String(Fitted(message.key_fingerprint, kMaxFingerprintBytes));
  w.Key("login").String(LoginKindName(message.login));
  if (message.command) w.Key("command").String(Fitted(*message.command, kMaxCommandBytes));
  if (message.recording) {
    w.Key("recording").String(Fitted(*message.recording, kMaxRecordingNameBytes));
  }
  if (message.recording_error) {
    w.Key("recording_error").String(Fitted(*message.recording_error, kMaxErrorBytes));
  }
  w.Key("sshd_pid").Int(message.sshd_pid);
  w.EndObject();
  return Finish(std::move(out));
}

std::string Encode(const Answer& message) {
  std::string out;
  json::Writer w(out);
  // The id is written even when it is "", because DecodeAnswer refuses an answer without the key.
  w.BeginObject().Key("session_id").String(Fitted(message.session_id, kMaxSessionIdBytes));
  w.EndObject();
  return Finish(std::move(out));
}

std::string Encode(const RecordingRemoved& message) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("type").String("recording_removed");
  w.Key("recording").String(Fitted(message.recording, kMaxRecordingNameBytes));
  w.Key("size").Int(message.size);
  w.EndObject();
  return Finish(std::move(out));
}

std::string Encode(const Logout& message) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("type").String("logout");
  // A duration that is not finite would make no JSON number; it is no duration either.
  w.Key("duration").Float(std::isfinite(message.duration) ? message.duration : 0.0);
  // Numbers are not clamped here: an exit status of 256 is written as 256, and DecodeLogout
  // refuses the line.
  w.Key("exit_status").Int(message.exit_status);
  w.Key("bytes_in").Int(message.bytes_in);
  w.Key("bytes_out").Int(message.bytes_out);
  if (message.recording_size) w.Key("recording_size").Int(*message.recording_size);
  if (message.recording_sha256) {
    w.Key("recording_sha256").String(Fitted(*message.recording_sha256, 64));
  }
  if (message.truncated) w.Key("truncated").Bool(*message.truncated);
  if (message.recording_error) {
    w.Key("recording_error").String(Fitted(*message.recording_error, kMaxErrorBytes));
  }
  // The object must be closed before Finish, which puts the newline after whatever the string
  // holds.
  w.EndObject();
  return Finish(std::move(out));
}

std::string Encode(const Ok&) { return "{\"ok\":true}\n"; }

Result<Request> DecodeRequest(std::string_view line) {
  Result<Json> doc = ParseLine(line);
  if (!doc) return Fail(doc.error());
  auto type = doc->find("type");
  if (type == doc->end()) return Fail(Bad("a message without type"));
  if (!type->is_string()) return Fail(Bad("type is not a string"));
  // Refers to the string inside `doc`, so the document must stay in place until the last use of
  // the name.
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "login") {
    Result<Login> login = DecodeLogin(*doc);
    if (!login) return Fail(login.error());
    return Request(std::move(*login));
  }
  if (name == "recording_removed") {
    Result<RecordingRemoved> removed = DecodeRemoved(*doc);
    if (!removed) return Fail(removed.error());
    return Request(std::move(*removed));
  }
  if (name == "logout") {
    Result<Logout> logout = DecodeLogout(*doc);
    if (!logout) return Fail(logout.error());
    return Request(std::move(*logout));
  }
  // The sender chooses this name, which may fill almost a whole line, so the error repeats 64
  // bytes of it at most.
  return Fail(Bad("unknown type " + text::Quote(Fitted(name, 64))));
}

Result<Answer> DecodeAnswer(std::string_view line) {
  Result<Json> doc = ParseLine(line);
  if (!doc) return Fail(doc.error());
  Members m(*doc, "answer");
  Answer out{.session_id = m.Text("session_id", kMaxSessionIdBytes)};
  if (!m.status()) return Fail(m.status().error());
  return out;
}

Result<Ok> DecodeOk(std::string_view line) {
  Result<Json> doc = ParseLine(line);
  if (!doc) return Fail(doc.error());
  Members m(*doc, "ok");
  // For {"ok":false} the read itself succeeds and the fault is set here; for {} or {"ok":1} the
  // reader's own, more exact fault stands.
  if (!m.Bool("ok") && m.status()) m.Refuse("ok is not true");
  if (!m.status()) return Fail(m.status().error());
  return Ok{};
}

}  // namespace vizuzado::login
