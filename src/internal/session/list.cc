/*
 * Answers the list command by taking a snapshot of the sessions from the manager and writing it as
 * JSON text by hand, straight into one output string. The manager releases its lock before the
 * text is built, so parsing keys and formatting times here does not hold up other session
 * operations. Keys appear in the order of the calls that write them.
 */
#include "internal/session/list.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/json/json_text.h"
#include "internal/ssh/public_key.h"
#include "messaging/message/message.h"

namespace vizuzado::session {

// A failed parse and a failed fingerprint both give nullopt; the manager's KeyFingerprint turns
// either into an empty string.
std::optional<ssh::KeyFingerprint> Fingerprint(std::string_view key_line) {
  auto key = ssh::ParseAuthorizedKey(key_line);
  if (!key) return std::nullopt;
  auto fingerprint = ssh::FingerprintKey(*key);
  if (!fingerprint) return std::nullopt;
  return std::move(*fingerprint);
}

namespace {

// Writes one object's members in the order they are added.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }
  // The closing brace is written when the object goes out of scope, so nothing else may be
  // appended to the same string while it lives.
  ~Members() { out_ += '}'; }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  void Text(std::string_view key, std::string_view value) {
    Key(key);
    json::AppendString(out_, value);
  }
  void Number(std::string_view key, int64_t value) {
    Key(key);
    out_ += std::to_string(value);
  }
  void Null(std::string_view key) {
    Key(key);
    out_ += "null";
  }

 private:
  void Key(std::string_view key) {
    // The comma goes before every key but the first, so two members give {"a":1,"b":2} with no
    // trailing comma.
    if (!first_) out_ += ',';
    first_ = false;
    json::AppendString(out_, key);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

void AppendSession(std::string& out, const SessionInfo& s) {
  Members m(out);
  m.Text("session_id", s.SessionID);
  m.Text("status", s.Status);
  m.Text("source", s.Source);
  m.Text("host", s.Host);
  m.Number("port", s.Port);
  m.Number("max_duration", s.MaxDuration);
  m.Text("initiated_at", message::FormatCreationTime(s.InitiatedAt));
  if (s.StartedAt) {
    m.Text("started_at", message::FormatCreationTime(*s.StartedAt));
  } else {
    m.Null("started_at");
  }
  m.Number("expires_in", s.ExpiresIn);
  if (s.Pid) {
    m.Number("pid", *s.Pid);
  } else {
    m.Null("pid");
  }
  m.Number("relaunches", s.Relaunches);
  // One lookup decides both members, so they are either both text or both null.
  if (auto fingerprint = Fingerprint(s.UserPublicKey)) {
    m.Text("key_type", fingerprint->type);
    m.Text("key_fingerprint", fingerprint->sha256);
  } else {
    m.Null("key_type");
    m.Null("key_fingerprint");
  }
}

}  // namespace

std::string ToJson(const SessionList& list) {
  std::string out = "{\"sessions\":[";
  for (size_t i = 0; i < list.Sessions.size(); ++i) {
    // AppendSession has closed its object by the time it returns, so this comma falls between
    // entries; an empty list gives {"sessions":[]}.
    if (i > 0) out += ',';
    AppendSession(out, list.Sessions[i]);
  }
  out += "]}";
  return out;
}

router::Routing RouteList(std::string service, std::shared_ptr<Manager> manager) {
  // The captures are copies: the handler shares ownership of the manager, and `service` remains
  // usable for the voter below.
  auto processor = [service, manager](const message::Message& msg) -> router::ProcessResult {
    return message::NewObjectMessage(kListReport, service, ToJson(manager->ListSessions()),
                                     std::nullopt, std::nullopt, msg.payload.get());
  };
  return router::NewRouting(router::NewMessageHandler(std::move(processor)),
                            {router::ForService(service), router::ForType(kListCommand)});
}

}  // namespace vizuzado::session
