/*
 * Turns the initiate, start and stop commands into calls on the session manager and its reports
 * into JSON replies. A message passes through one shared sequence: its payload is decoded into a
 * request, the request is validated, the manager is called, and the report is written as the
 * reply. The first step that fails ends the sequence with an error that names the step, so the
 * manager sees only requests that passed validation. The commands differ just in their types,
 * decoder, texts and manager method.
 */
#include "internal/session/commands.h"

#include <fmt/format.h>

#include "base/json/object_reader.h"
#include "base/json/writer.h"

namespace vizuzado::session {
namespace {

using json::ObjectReader;
using message::VexaMessage;

// One failed rule ("required", "min", "max"), formatted the way the hub's tooling reads
// validation errors.
std::string RuleLine(std::string_view record, std::string_view field, std::string_view rule) {
  // The field goes in twice, for the key and for the sentence. A refused port gives: Key:
  // 'InitiateRequest.Port' Error:Field validation for 'Port' failed on the 'max' tag.
  return fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag", record,
                     field, field, rule);
}

std::string RequiredLine(std::string_view record, std::string_view field) {
  return RuleLine(record, field, "required");
}

// Joins the failed rules into one error, one per line with no newline at the end. An empty list
// means that the request is valid.
Status Report(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  std::string text;
  for (const auto& l : lines) {
    if (!text.empty()) text += '\n';
    text += l;
  }
  return Fail(Error(std::move(text)));
}

// Start and stop requests both carry just an id, so both are read here as a StartRequest; `record`
// keeps the parser told which of the two it is reading.
Result<StartRequest> DecodeSessionIDOnly(std::string_view raw, const char* record) {
  auto r = ObjectReader::Parse(raw, record);
  if (!r) return Fail(r.error());
  StartRequest req;
  if (auto s = r->String("session_id", req.SessionID); !s) return Fail(s.error());
  return req;
}

// Ids are echoed in replies, logged and kept in the table: one past the bound goes no further.
void CheckSessionID(const std::string& id, const char* record, std::vector<std::string>& lines) {
  // The two rules exclude each other, so an id adds at most one line. The length counts bytes, not
  // characters, and an id of exactly kMaxSessionIDBytes passes.
  if (id.empty()) {
    lines.push_back(RequiredLine(record, "SessionID"));
  } else if (id.size() > kMaxSessionIDBytes) {
    lines.push_back(RuleLine(record, "SessionID", "max"));
  }
}

Status RequireSessionID(const std::string& id, const char* record) {
  std::vector<std::string> lines;
  CheckSessionID(id, record, lines);
  return Report(lines);
}

// The steps every command shares: decode, validate, call the manager, reply with the report.
template <typename Req, typename Rep>
router::MessageProcessorFunc Processor(std::string service,
                                       std::shared_ptr<const Validator> validator,
                                       Result<Req> (*decode)(std::string_view),
                                       std::string validation_text, std::string failure_text,
                                       std::string reply_type,
                                       std::function<Result<Rep>(const Req&)> call) {
  // Captures by copy: the returned function runs long after Route has returned and needs its own
  // texts, validator and callback.
  return [=](const message::Message& msg) -> router::ProcessResult {
    const VexaMessage& request = *msg.payload;
    Req req;
    if (auto decoded = request.GetObjectValue(req, decode); !decoded) {
      return Fail(Wrap(decoded.error(), "{}: provided request has an incorrect format", service));
    }
    // The type of `req` picks the Validate overload, as the type of the report picks ToJson below.
    // A new command therefore needs both overloads besides its decoder.
    if (auto valid = validator->Validate(req); !valid) {
      // The text is passed as an argument and not as the format itself, so braces in it would be
      // printed as they are.
      return Fail(Wrap(valid.error(), "{}", validation_text));
    }
    auto report = call(req);
    if (!report) return Fail(Wrap(report.error(), "{}: {}", service, failure_text));
    return message::NewObjectMessage(reply_type, service, ToJson(*report), std::nullopt,
                                     std::nullopt, &request);
  };
}

}  // namespace

Result<InitiateRequest> DecodeInitiateRequest(std::string_view raw) {
  auto r = ObjectReader::Parse(raw, "InitiateRequest");
  if (!r) return Fail(r.error());
  InitiateRequest req;
  // All seven fields are read, in the order written, before the loop looks at the first result. If
  // several are malformed, the error of the earliest in this list is returned.
  for (auto s : {r->String("session_id", req.SessionID), r->String("host", req.Host),
                 r->Int32("port", req.Port), r->Int32("max_duration", req.MaxDuration),
                 r->String("user_public_key", req.UserPublicKey),
                 r->String("host_key", req.HostKey), r->Bool("verbose", req.Verbose)}) {
    if (!s) return Fail(s.error());
  }
  return req;
}

Result<StartRequest> DecodeStartRequest(std::string_view raw) {
  return DecodeSessionIDOnly(raw, "StartRequest");
}

Result<StopRequest> DecodeStopRequest(std::string_view raw) {
  auto r = DecodeSessionIDOnly(raw, "StopRequest");
  if (!r) return Fail(r.error());
  return StopRequest{r->SessionID};
}

// Collects every broken rule instead of stopping at the first, so the sender can correct them
// together. A request with all fields empty or zero gives six lines, from SessionID to HostKey.
// Verbose has no rule, since both of its values are valid.
Status Validator::Validate(const InitiateRequest& r) const {
  std::vector<std::string> lines;
  CheckSessionID(r.SessionID, "InitiateRequest", lines);
  if (r.Host.empty()) lines.push_back(RequiredLine("InitiateRequest", "Host"));
  // Zero is tested first because it stands for a port that was not given, and so reports
  // "required". Otherwise it would fall below 1 and report "min".
  if (r.Port == 0) {
    lines.push_back(RequiredLine("InitiateRequest", "Port"));
  } else if (!ssh::IsTunnelPort(r.Port)) {
    // A port the jump host cannot open would only make the tunnel's client exit at once.
    lines.push_back(RuleLine("InitiateRequest", "Port", r.Port < 1 ? "min" : "max"));
  }
  if (r.MaxDuration == 0) lines.push_back(RequiredLine("InitiateRequest", "MaxDuration"));
  if (r.UserPublicKey.empty()) lines.push_back(RequiredLine("InitiateRequest", "UserPublicKey"));
  if (r.HostKey.empty()) lines.push_back(RequiredLine("InitiateRequest", "HostKey"));
  return Report(lines);
}

Status Validator::Validate(const StartRequest& r) const {
  return RequireSessionID(r.SessionID, "StartRequest");
}

Status Validator::Validate(const StopRequest& r) const {
  return RequireSessionID(r.SessionID, "StopRequest");
}

std::string ToJson(const InitializationReport& r) {
  std::string out;
  // The temporary writer appends to `out`, which is returned only after the whole chain has run.
  json::Writer(out)
      .BeginObject()
      .Key("session_id")
      .String(r.SessionID)
      .Key("hub_public_key")
      .String(r.HubPublicKey)
      .EndObject();
  return out;
}

std::string ToJson(const StatusReport& r) {
  std::string out;
  json::Writer(out)
      .BeginObject()
      .Key("session_id")
      .String(r.SessionID)
      .Key("status")
      .String(r.Status)
      .EndObject();
  return out;
}

std::vector<router::Routing> Route(std::string service, std::shared_ptr<Manager> manager) {
  // One validator, made once, for all three commands.
  const auto validator = std::make_shared<const Validator>();
  // Captures by reference, which is sound because it is called only while the list below is being
  // built. Each routing gets the same service condition and its own type condition.
  auto routing = [&](const std::string& type, router::MessageProcessorFunc fn) {
    return router::NewRouting(router::NewMessageHandler(std::move(fn)),
                              {router::ForService(service), router::ForType(type)});
  };
  return {
      routing(
          kInitiateCommand,
          Processor<InitiateRequest, InitializationReport>(
              service, validator, &DecodeInitiateRequest, "failed to validate session init request",
              "failed to initiate session", kInitializationReport,
              [manager](const InitiateRequest& r) { return manager->InitiateSession(r); })),
      routing(
          kStartCommand,
          Processor<StartRequest, StatusReport>(
              service, validator, &DecodeStartRequest, "failed to validate session start request",
              "failed to start session", kStatusReport,
              [manager](const StartRequest& r) { return manager->StartSession(r); })),
      routing(kStopCommand,
              Processor<StopRequest, StatusReport>(
                  service, validator, &DecodeStopRequest, "failed to validate session stop request",
                  "failed to stop session", kStatusReport,
                  [manager](const StopRequest& r) { return manager->StopSession(r); })),
  };
}

}  // namespace vizuzado::session
