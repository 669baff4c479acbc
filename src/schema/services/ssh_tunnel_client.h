// The hub's client of the cloud tunnel service: one method per unary call of SSHTunnelService,
// made on an open gRPC connection. Each call gets a fresh response; a failed call comes back as
// an error whose text reads "rpc error: code = <Code> desc = <message>".
//
// Thread-safety: the methods may be called from several threads at once; each call needs a
// grpc::ClientContext of its own.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "schema/services/ssh_tunnel.grpc.pb.h"

namespace vizuzado::schema {

// The cause of a call or a dial that ran out of its time limit.
inline const Error kErrDeadlineExceeded = Error::Fixed("context deadline exceeded");

// The cause of a metadata entry that gRPC refuses to send. grpc++ answers such an entry by
// aborting the whole process on the call, so every entry is checked before it is handed over.
inline const Error kErrInvalidMetadata = Error::Fixed("invalid call metadata");

// Checks one metadata entry by gRPC's own rules: a key is not empty and holds only lower-case
// letters, digits, '-', '_' and '.'; the value of a key that does not end in "-bin" holds only
// printable ASCII (0x20 to 0x7E), so no line feed, carriage return, other control byte or
// non-ASCII byte. The error (kErrInvalidMetadata) names the key, what is wrong and where, but
// never shows the value, which may be a credential.
Status CheckMetadata(std::string_view key, std::string_view value);

// A per-call option: adjusts the call's context (metadata, wait-for-ready, compression...) just
// before the call is made.
using CallOption = std::function<void(grpc::ClientContext&)>;
using CallOptions = std::vector<CallOption>;

// A failed call's status as an error; an expired limit stays recognisable as
// kErrDeadlineExceeded.
Error RpcError(const grpc::Status& status);

class SSHTunnelServiceClient {
 public:
  // `ctx` carries the call's deadline and cancellation and serves this one call only.
  Result<sshtunnel::GetPendingSessionsResponse> GetPendingSessions(
      grpc::ClientContext& ctx, const sshtunnel::GetPendingSessionsRequest& request,
      const CallOptions& options = {}) const;
  Result<sshtunnel::ListActiveSessionsResponse> ListActiveSessions(
      grpc::ClientContext& ctx, const sshtunnel::ListActiveSessionsRequest& request,
      const CallOptions& options = {}) const;
  Result<sshtunnel::StartSessionResponse> StartSession(
      grpc::ClientContext& ctx, const sshtunnel::StartSessionRequest& request,
      const CallOptions& options = {}) const;
  Result<sshtunnel::StopSessionResponse> StopSession(grpc::ClientContext& ctx,
                                                     const sshtunnel::StopSessionRequest& request,
                                                     const CallOptions& options = {}) const;
  Result<sshtunnel::UpdateSessionStatusResponse> UpdateSessionStatus(
      grpc::ClientContext& ctx, const sshtunnel::UpdateSessionStatusRequest& request,
      const CallOptions& options = {}) const;

 private:
  friend std::unique_ptr<SSHTunnelServiceClient> NewSSHTunnelServiceClient(
      std::shared_ptr<grpc::Channel> channel);
  explicit SSHTunnelServiceClient(std::shared_ptr<grpc::Channel> channel);

  std::unique_ptr<sshtunnel::SSHTunnelService::Stub> stub_;
};

// A client over `channel`, which stays open for as long as the client lives.
std::unique_ptr<SSHTunnelServiceClient> NewSSHTunnelServiceClient(
    std::shared_ptr<grpc::Channel> channel);

}  // namespace vizuzado::schema
