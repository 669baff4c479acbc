// The session commands over MQTT: "cmd.session.initiate", "cmd.session.start" and
// "cmd.session.stop". Each decodes its request from the raw object value, validates it, calls
// the session manager and answers with a report. The handlers hold no state of their own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "framework/router/router.h"
#include "internal/session/manager.h"

namespace vizuzado::session {

// The commands' message types and their reports'.
inline constexpr char kInitiateCommand[] = "cmd.session.initiate";
inline constexpr char kStartCommand[] = "cmd.session.start";
inline constexpr char kStopCommand[] = "cmd.session.stop";
inline constexpr char kInitializationReport[] = "evt.session.initialization_report";
inline constexpr char kStatusReport[] = "evt.session.status_report";

// The three routings in order: initiate, start, stop; each with the voters ForService(service)
// and ForType(command type).
std::vector<router::Routing> Route(std::string service, std::shared_ptr<Manager> manager);

// Request decoding from the raw JSON of "val": strict JSON kinds, whole numbers in the signed
// 32-bit range, null leaves the zero value, unknown keys ignored.
Result<InitiateRequest> DecodeInitiateRequest(std::string_view raw);
Result<StartRequest> DecodeStartRequest(std::string_view raw);
Result<StopRequest> DecodeStopRequest(std::string_view raw);

// A session id of more bytes than this fails the 'max' rule; the audit trail keeps ids of this
// size whole.
inline constexpr size_t kMaxSessionIDBytes = 256;

// The requests' "required" rules, a session id of at most kMaxSessionIDBytes and a port in 1
// to 65535 (the 'max', or 'min' or 'max', rule fails outside them); the error has one line per
// failed field, in field order:
// "Key: 'InitiateRequest.Host' Error:Field validation for 'Host' failed on the 'required' tag".
// Stateless: Route makes one and its three commands share it, from any thread.
class Validator {
 public:
  Status Validate(const InitiateRequest& r) const;
  Status Validate(const StartRequest& r) const;
  Status Validate(const StopRequest& r) const;
};

// The reports as JSON objects with their keys in order.
std::string ToJson(const InitializationReport& r);
std::string ToJson(const StatusReport& r);

}  // namespace vizuzado::session
