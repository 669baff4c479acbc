/*
 * Wraps the generated gRPC stub so that callers get a Result in place of a grpc::Status and an
 * output parameter. The service methods all go through Unary, which applies the call options to
 * the context, makes one blocking call and passes a failed status to RpcError. CheckMetadata
 * stands apart from that path: it tests a header's key and value and makes no call. The client's
 * only state here is its stub, so what varies between calls lives in the context, the request and
 * the options.
 */
#include "schema/services/ssh_tunnel_client.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/text/printable.h"

namespace vizuzado::schema {
namespace {

// The status code as the service's own logs spell it.
std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // A status code outside the enum is still possible in this type and reads the same as UNKNOWN.
    default:
      return "Unknown";
  }
}

// The steps every method shares: apply the options, make one unary call into a fresh response.
template <typename Response, typename Request, typename Call>
Result<Response> Unary(grpc::ClientContext& ctx, const Request& request, const CallOptions& options,
                       Call call) {
  // Options run in the order given, so a later one can override what an earlier one set. They must
  // run before the call, as gRPC reads deadline and metadata from the context when the call
  // starts. Empty options are skipped.
  for (const CallOption& option : options) {
    if (option) option(ctx);
  }
  Response response;
  grpc::Status status = call(&ctx, request, &response);
  // On failure the response is dropped, even if partly filled: the caller gets either a response
  // or an error.
  if (!status.ok()) return Fail(RpcError(status));
  return response;
}

// What a byte that a header value may not hold is, for an error text that must not show it.
std::string Unallowed(unsigned char byte) {
  // Expects a byte outside 0x20 to 0x7e, as CheckMetadata passes; a printable one would be called
  // a control byte. A tab reads "a control byte (0x09)" and DEL "a control byte (0x7f)", while
  // bytes from 0x80 up are described without their value.
  switch (byte) {
    case '\n':
      return "a line feed";
    case '\r':
      return "a carriage return";
    default:
      return byte < 0x80 ? fmt::format("a control byte (0x{:02x})", byte) : "a non-ASCII byte";
  }
}

// Upper-case letters fail because gRPC metadata keys must be lower case. The explicit ranges do
// not depend on the locale, as isalnum would.
bool KeyByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// Keeps kErrInvalidMetadata as the cause, so the kind of error is not carried by the text alone.
Error InvalidMetadata(std::string detail) {
  return Error::WithCause(fmt::format("{}: {}", kErrInvalidMetadata.message(), detail),
                          kErrInvalidMetadata);
}

}  // namespace

Status CheckMetadata(std::string_view key, std::string_view value) {
  if (key.empty()) return Fail(InvalidMetadata("an empty key"));
  for (char c : key) {
    if (!KeyByte(c)) {
      return Fail(InvalidMetadata(fmt::format(
          "the key {} holds a byte other than a lower-case letter, a digit, '-', '_' or '.'",
          text::Quote(key))));
    }
  }
  // gRPC encodes the values of "-bin" keys for transport, so they may hold arbitrary bytes. The
  // key itself has already been checked by now.
  if (key.ends_with("-bin")) return {};
  for (size_t at = 0; at < value.size(); ++at) {
    // Unsigned, so that a byte such as 0xC3 reaches Unallowed as 0xC3 and not as a negative char.
    const auto byte = static_cast<unsigned char>(value[at]);
    if (byte < 0x20 || byte > 0x7e) {
      // Names the position, counted from 1, and the kind of byte but leaves out the value, which
      // may be confidential. For "ab", a line feed and "cd" it says "a line feed at byte 3 of 5".
      // An empty value passes.
      return Fail(InvalidMetadata(fmt::format(
          "the value of {} holds {} at byte {} of {}, where a header value allows printable "
          "ASCII only",
          text::Quote(key), Unallowed(byte), at + 1, value.size())));
    }
  }
  return {};
}

Error RpcError(const grpc::Status& status) {
  // A NOT_FOUND status with the message "no session" gives "rpc error: code = NotFound desc = no
  // session".
  std::string text = fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                                 status.error_message());
  // Only a passed deadline gets a cause, which lets callers recognise it without parsing the text.
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    return Error::WithCause(std::move(text), kErrDeadlineExceeded);
  }
  return Error(std::move(text));
}

// The stub shares ownership of the channel, so the channel lives at least as long as this client.
SSHTunnelServiceClient::SSHTunnelServiceClient(std::shared_ptr<grpc::Channel> channel)
    : stub_(sshtunnel::SSHTunnelService::NewStub(std::move(channel))) {}

Result<sshtunnel::GetPendingSessionsResponse> SSHTunnelServiceClient::GetPendingSessions(
    grpc::ClientContext& ctx, const sshtunnel::GetPendingSessionsRequest& request,
    const CallOptions& options) const {
  // The response type is spelled out because it appears in no argument, so the compiler could not
  // deduce it. The lambda may capture `this`, as Unary runs it before returning.
  return Unary<sshtunnel::GetPendingSessionsResponse>(
      ctx, request, options, [this](auto* c, const auto& req, auto* resp) {
        return stub_->GetPendingSessions(c, req, resp);
      });
}

Result<sshtunnel::ListActiveSessionsResponse> SSHTunnelServiceClient::ListActiveSessions(
    grpc::ClientContext& ctx, const sshtunnel::ListActiveSessionsRequest& request,
    const CallOptions& options) const {
  return Unary<sshtunnel::ListActiveSessionsResponse>(
      ctx, request, options, [this](auto* c, const auto& req, auto* resp) {
        return stub_->ListActiveSessions(c, req, resp);
      });
}

// `ctx` serves this one call: gRPC does not allow a ClientContext to be used for a second RPC, so
// a retry needs a new one with the options applied again.
Result<sshtunnel::StartSessionResponse> SSHTunnelServiceClient::StartSession(
    grpc::ClientContext& ctx, const sshtunnel::StartSessionRequest& request,
    const CallOptions& options) const {
  return Unary<sshtunnel::StartSessionResponse>(
      ctx, request, options,
      [this](auto* c, const auto& req, auto* resp) { return stub_->StartSession(c, req, resp); });
}

Result<sshtunnel::StopSessionResponse> SSHTunnelServiceClient::StopSession(
    grpc::ClientContext& ctx, const sshtunnel::StopSessionRequest& request,
    const CallOptions& options) const {
  return Unary<sshtunnel::StopSessionResponse>(
      ctx, request, options,
      [this](auto* c, const auto& req, auto* resp) { return stub_->StopSession(c, req, resp); });
}

// Like its siblings, blocks until the call ends; with no deadline in `ctx` or from an option, gRPC
// sets no limit of its own.
Result<sshtunnel::UpdateSessionStatusResponse> SSHTunnelServiceClient::UpdateSessionStatus(
    grpc::ClientContext& ctx, const sshtunnel::UpdateSessionStatusRequest& request,
    const CallOptions& options) const {
  return Unary<sshtunnel::UpdateSessionStatusResponse>(
      ctx, request, options, [this](auto* c, const auto& req, auto* resp) {
        return stub_->UpdateSessionStatus(c, req, resp);
      });
}

// The caller owns the client. Creating it only builds the stub and makes no RPC, so an unreachable
// server shows up in the first call, not here.
std::unique_ptr<SSHTunnelServiceClient> NewSSHTunnelServiceClient(
    std::shared_ptr<grpc::Channel> channel) {
  return std::unique_ptr<SSHTunnelServiceClient>(new SSHTunnelServiceClient(std::move(channel)));
}

}  // namespace vizuzado::schema
