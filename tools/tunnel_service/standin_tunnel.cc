/*
 * Answers the tunnel gRPC calls from configured data and keeps a record of each one. A handler
 * builds its record with Begin, adds request fields where it has them, picks a status and passes
 * both to Finish, which stores the record and wakes waiters. The options never change after
 * construction, so they are read without a lock; the remaining poll counts and the records are
 * shared between gRPC threads and guarded by one mutex. ParsePendingEntries turns JSON into the
 * sessions to hand out, ToJsonLine prints a record, and Server owns the TLS listener.
 */
#include "tunnel_service/standin_tunnel.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

namespace vizuzado::standin {
namespace {

// Begin builds record methods from this prefix and ToJsonLine compares against it, so both must
// keep using the same constant or the method-specific keys disappear from the output.
constexpr std::string_view kPathPrefix = "/sshtunnel.SSHTunnelService/";

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    default:
      // A code without a case above is recorded as its number, so the field is never left empty.
      return std::to_string(static_cast<int>(code));
  }
}

// A string_ref is a pointer and length into the call's metadata with no promised terminator; the
// copy lets the record outlive the call.
std::string View(const grpc::string_ref& ref) { return std::string(ref.data(), ref.size()); }

}  // namespace

Result<std::vector<PendingEntry>> ParsePendingEntries(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text yields a discarded value instead of a throw, so bad syntax
  // and a non-array share one error.
  if (doc.is_discarded() || !doc.is_array()) {
    return Fail(Error("pending sessions: expected a JSON array"));
  }
  std::vector<PendingEntry> entries;
  for (const auto& item : doc) {
    if (!item.is_object() || !item.contains("session")) {
      return Fail(Error("pending sessions: each entry needs a \"session\" object"));
    }
    PendingEntry entry;
    // The protobuf parser takes text, so the sub-object is serialized again first. One bad entry
    // fails the whole parse; no partial list is returned.
    auto status =
        google::protobuf::util::JsonStringToMessage(item["session"].dump(), &entry.session);
    if (!status.ok()) {
      return Fail(Errorf("pending sessions: {}", status.ToString()));
    }
    if (item.contains("polls")) {
      // The type check comes first: 1.5 or "2" is refused before get<int>() runs. Zero is allowed
      // and means every poll.
      if (!item["polls"].is_number_integer() || item["polls"].get<int>() < 0) {
        return Fail(Error("pending sessions: \"polls\" must be a whole number, 0 or more"));
      }
      entry.polls = item["polls"].get<int>();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string ToJsonLine(const CallRecord& r) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // output.
  nlohmann::ordered_json j;
  j["method"] = r.method;
  j["peer"] = r.peer;
  j["x-qv-app-id"] = r.app_ids;
  j["authorizations"] = r.authorizations;
  j["bearer_matched"] = r.bearer_matched;
  j["code"] = r.code;
  if (r.method == std::string(kPathPrefix) + "GetPendingSessions") {
    j["hub_id"] = r.hub_id;
    j["hub_public_key"] = r.hub_public_key;
    j["sessions"] = r.sessions;
  } else if (r.method == std::string(kPathPrefix) + "UpdateSessionStatus") {
    j["session_id"] = r.session_id;
    auto state = static_cast<sshtunnel::SessionState>(r.session_state);
    // The request can carry a number the enum doesn't define; that is written as the bare number
    // because it has no name.
    if (sshtunnel::SessionState_IsValid(r.session_state)) {
      j["session_state"] = sshtunnel::SessionState_Name(state);
    } else {
      j["session_state"] = r.session_state;
    }
  }
  // Indent -1 keeps everything on one line. The replace handler substitutes invalid UTF-8, which
  // caller-supplied metadata may contain, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TunnelService::TunnelService(TunnelServiceOptions options,
                             std::function<void(const CallRecord&)> on_call)
    : options_(std::move(options)), on_call_(std::move(on_call)) {
  // Fills polls_left_ in step with options_.pending, so index i means the same entry in both.
  // Configured 0 becomes -1, because a stored 0 means used up.
  for (const auto& entry : options_.pending)
    polls_left_.push_back(entry.polls == 0 ? -1 : entry.polls);
}

std::vector<CallRecord> TunnelService::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

bool TunnelService::WaitForRecords(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is checked before waiting, so calls recorded earlier count and a count already
  // reached returns true at once.
  return recorded_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
}

CallRecord TunnelService::Begin(grpc::ServerContext* ctx, std::string_view method) const {
  CallRecord record;
  record.method = std::string(kPathPrefix) + std::string(method);
  record.peer = ctx->peer();
  const std::string expected = "Bearer " + options_.token;
  std::string authorization;
  // Metadata is a multimap, so a repeated key shows up once per value. Only the last authorization
  // is kept, which is enough because a match requires exactly one.
  for (const auto& [key, value] : ctx->client_metadata()) {
    std::string k = View(key);
    if (k == "x-qv-app-id") record.app_ids.push_back(View(value));
    if (k == "authorization") {
      ++record.authorizations;
      authorization = View(value);
    }
  }
  record.bearer_matched = record.authorizations == 1 && authorization == expected;
  return record;
}

// The callback runs with mu_ held, which keeps calls to it one at a time; it must not call Records
// or WaitForRecords, which lock the same mutex. It also runs before the record is stored, so a
// woken waiter knows the callback has finished.
grpc::Status TunnelService::Finish(CallRecord record, grpc::Status status) {
  record.code = CodeName(status.error_code());
  std::lock_guard lock(mu_);
  if (on_call_) on_call_(record);
  records_.push_back(std::move(record));
  recorded_.notify_all();
  return status;
}

grpc::Status TunnelService::StartSession(grpc::ServerContext* ctx,
                                         const sshtunnel::StartSessionRequest*,
                                         sshtunnel::StartSessionResponse*) {
  // The token isn't checked here: the answer is UNIMPLEMENTED either way, and bearer_matched still
  // records the result.
  return Finish(Begin(ctx, "StartSession"), grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
}

grpc::Status TunnelService::StopSession(grpc::ServerContext* ctx,
                                        const sshtunnel::StopSessionRequest*,
                                        sshtunnel::StopSessionResponse*) {
  return Finish(Begin(ctx, "StopSession"), grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
}

grpc::Status TunnelService::ListActiveSessions(grpc::ServerContext* ctx,
                                               const sshtunnel::ListActiveSessionsRequest*,
                                               sshtunnel::ListActiveSessionsResponse*) {
  return Finish(Begin(ctx, "ListActiveSessions"),
                grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
}

grpc::Status TunnelService::GetPendingSessions(grpc::ServerContext* ctx,
                                               const sshtunnel::GetPendingSessionsRequest* req,
                                               sshtunnel::GetPendingSessionsResponse* resp) {
  CallRecord record = Begin(ctx, "GetPendingSessions");
  record.hub_id = req->hub_id();
  record.hub_public_key = req->hub_public_key();
  // Rejecting before the loop below means a call with a bad token uses up no polls.
  if (!record.bearer_matched) {
    return Finish(std::move(record),
                  grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bearer token rejected"));
  }
  // Sleeps before taking the lock, so other calls can proceed during the delay.
  if (options_.get_delay.count() > 0) std::this_thread::sleep_for(options_.get_delay);
  {
    // This scope must end before Finish, which locks the same non-recursive mutex.
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < options_.pending.size(); ++i) {
      // An entry with polls 2 goes 2, 1, 0: it is sent on two calls and skipped from the third. A
      // negative count is never decremented, so that entry is sent every time.
      if (polls_left_[i] == 0) continue;
      if (polls_left_[i] > 0) --polls_left_[i];
      *resp->add_sessions() = options_.pending[i].session;
    }
  }
  record.sessions = resp->sessions_size();
  return Finish(std::move(record), grpc::Status::OK);
}

grpc::Status TunnelService::UpdateSessionStatus(grpc::ServerContext* ctx,
                                                const sshtunnel::UpdateSessionStatusRequest* req,
                                                sshtunnel::UpdateSessionStatusResponse*) {
  CallRecord record = Begin(ctx, "UpdateSessionStatus");
  record.session_id = req->session_id();
  record.session_state = req->session_state();
  if (!record.bearer_matched) {
    return Finish(std::move(record),
                  grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bearer token rejected"));
  }
  // Checked after the token, so a listed id with a bad token gets UNAUTHENTICATED, not
  // UNAVAILABLE.
  if (options_.fail_updates.contains(req->session_id())) {
    return Finish(std::move(record),
                  grpc::Status(grpc::StatusCode::UNAVAILABLE, "status update refused"));
  }
  return Finish(std::move(record), grpc::Status::OK);
}

// The builder keeps only the raw service pointer, so the service must outlive the returned Server.
Result<std::unique_ptr<Server>> Server::Start(const std::string& address,
                                              const std::string& cert_pem,
                                              const std::string& key_pem, TunnelService* service) {
  grpc::SslServerCredentialsOptions tls;
  // The pair takes the private key first and the certificate chain second, the reverse of this
  // function's parameters.
  tls.pem_key_cert_pairs.push_back({key_pem, cert_pem});
  grpc::ServerBuilder builder;
  int port = 0;
  // The port is filled in during BuildAndStart, not here; it stays 0 if binding fails, hence the
  // check on both values below.
  builder.AddListeningPort(address, grpc::SslServerCredentials(tls), &port);
  builder.RegisterService(service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    return Fail(Errorf("stand-in tunnel service: cannot listen on {}", address));
  }
  // The constructor is private, so make_unique can't reach it.
  return std::unique_ptr<Server>(new Server(std::move(server), port));
}

Server::~Server() { Stop(); }

void Server::Stop() {
  // Lets the destructor follow an explicit Stop without shutting down twice. The flag has no lock,
  // so Stop must not be called from two threads at once.
  if (stopped_) return;
  stopped_ = true;
  // Calls still running after one second are cancelled; Wait then blocks until shutdown is
  // complete.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
}

}  // namespace vizuzado::standin
