// A stand-in for the cloud tunnel service, for tests and demos: a grpc++ TLS server that hands
// out configured sessions as pending, checks the caller's bearer token and records every call it
// receives (never the token itself). The same code serves in-process tests and the
// standin-tunnel-service program.
#pragma once

#include <grpcpp/server.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "schema/services/ssh_tunnel.grpc.pb.h"

namespace vizuzado::standin {

// A session handed out as pending on `polls` successive GetPendingSessions calls (0: on every).
struct PendingEntry {
  sshtunnel::Session session;
  int polls = 1;
};

// Parses a JSON array of {"session": <Session in protobuf JSON>, "polls": N}; "polls" defaults
// to 1.
Result<std::vector<PendingEntry>> ParsePendingEntries(std::string_view json);

struct TunnelServiceOptions {
  // Calls must carry exactly one "authorization: Bearer <token>"; others get UNAUTHENTICATED.
  std::string token;
  std::vector<PendingEntry> pending;
  // UpdateSessionStatus for these session ids fails with UNAVAILABLE.
  std::set<std::string> fail_updates;
  // How long GetPendingSessions waits before it answers.
  std::chrono::milliseconds get_delay{0};
};

// One received call as the service saw it.
struct CallRecord {
  std::string method;                // the full gRPC method path
  std::string peer;                  // the caller's address; one per connection
  std::vector<std::string> app_ids;  // every "x-qv-app-id" value
  int authorizations = 0;            // how many "authorization" entries came
  bool bearer_matched = false;
  std::string code;  // the status code answered, such as "OK" or "UNAUTHENTICATED"
  // GetPendingSessions: the request and how many sessions were handed out.
  std::string hub_id;
  std::string hub_public_key;
  int sessions = 0;
  // UpdateSessionStatus: the request.
  std::string session_id;
  int session_state = 0;
};

// The record as one JSON object on one line (no line feed), keys in a fixed order.
std::string ToJsonLine(const CallRecord& record);

// Thread-safe: grpc++ calls it from its own threads.
class TunnelService final : public sshtunnel::SSHTunnelService::Service {
 public:
  // `on_call` (may be empty) sees each record as it is made, one at a time.
  explicit TunnelService(TunnelServiceOptions options,
                         std::function<void(const CallRecord&)> on_call = {});

  std::vector<CallRecord> Records() const;
  // Waits until at least `count` calls were recorded; false after `timeout`.
  bool WaitForRecords(size_t count, std::chrono::milliseconds timeout) const;

  grpc::Status StartSession(grpc::ServerContext* ctx, const sshtunnel::StartSessionRequest* req,
                            sshtunnel::StartSessionResponse* resp) override;
  grpc::Status StopSession(grpc::ServerContext* ctx, const sshtunnel::StopSessionRequest* req,
                           sshtunnel::StopSessionResponse* resp) override;
  grpc::Status ListActiveSessions(grpc::ServerContext* ctx,
                                  const sshtunnel::ListActiveSessionsRequest* req,
                                  sshtunnel::ListActiveSessionsResponse* resp) override;
  grpc::Status GetPendingSessions(grpc::ServerContext* ctx,
                                  const sshtunnel::GetPendingSessionsRequest* req,
                                  sshtunnel::GetPendingSessionsResponse* resp) override;
  grpc::Status UpdateSessionStatus(grpc::ServerContext* ctx,
                                   const sshtunnel::UpdateSessionStatusRequest* req,
                                   sshtunnel::UpdateSessionStatusResponse* resp) override;

 private:
  CallRecord Begin(grpc::ServerContext* ctx, std::string_view method) const;
  grpc::Status Finish(CallRecord record, grpc::Status status);

  const TunnelServiceOptions options_;
  const std::function<void(const CallRecord&)> on_call_;
  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  std::vector<int> polls_left_;  // per pending entry; -1 = every poll
  std::vector<CallRecord> records_;
};

// A running TLS server for one service; stops when destroyed.
class Server {
 public:
  // `address` is host:port; port 0 picks a free one.
  static Result<std::unique_ptr<Server>> Start(const std::string& address,
                                               const std::string& cert_pem,
                                               const std::string& key_pem, TunnelService* service);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // Ends the calls in progress (after a short grace) and stops listening.
  void Stop();

 private:
  Server(std::unique_ptr<grpc::Server> server, int port)
      : server_(std::move(server)), port_(port) {}
  std::unique_ptr<grpc::Server> server_;
  int port_;
  bool stopped_ = false;
};

}  // namespace vizuzado::standin
