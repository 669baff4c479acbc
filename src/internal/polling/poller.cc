#include "internal/polling/poller.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include <mutex>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/os/scope_guard.h"
#include "base/span/span.h"
#include "internal/polling/grpc_log.h"
#include "schema/services/ssh_tunnel_client.h"

namespace vizuzado::polling {
namespace {

using Clock = std::chrono::steady_clock;
namespace gx = grpc::experimental;

// Adds one metadata entry to every outgoing call.
class MetadataInterceptor final : public gx::Interceptor {
 public:
  MetadataInterceptor(const std::string& key, const std::string& value)
      : key_(key), value_(value) {}

  void Intercept(gx::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            gx::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      methods->GetSendInitialMetadata()->emplace(key_, value_);
    }
    methods->Proceed();
  }

 private:
  const std::string& key_;
  const std::string& value_;
};

class MetadataInterceptorFactory final : public gx::ClientInterceptorFactoryInterface {
 public:
  MetadataInterceptorFactory(std::string key, std::string value)
      : key_(std::move(key)), value_(std::move(value)) {}

  // The channel owns the factory and outlives every interceptor it makes.
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo*) override {
    return new MetadataInterceptor(key_, value_);
  }

 private:
  const std::string key_;
  const std::string value_;
};

sshtunnel::Session DefaultHandler(sshtunnel::Session s) {
  log::Info("default handler called", {{"session_id", s.session_id()}});
  return s;
}

// Not for concurrent polls; the handler may be replaced from another thread, and mu_, held for
// each call of the handler, makes the replacement wait for a call in progress.
class poller final : public session::Poller {
 public:
  poller(std::string url, std::string hub_id, std::string hub_public_key, std::string hub_token,
         Settings settings)
      : handlerFunc_(DefaultHandler),
        pollingURL_(std::move(url)),
        hubID_(std::move(hub_id)),
        hubPublicKey_(std::move(hub_public_key)),
        hubToken_(std::move(hub_token)),
        settings_(std::move(settings)) {}

  void SetPendingSessionHandlerFunc(session::PendingSessionHandlerFunc fn) override {
    std::lock_guard lock(mu_);
    handlerFunc_ = std::move(fn);
  }

  // Every step sets its own time limit.
  Status PollSSHTunnel() override {
    auto channel = Connect();
    if (!channel) {
      return Fail(Wrap(channel.error(), "connecting to the gRPC SSH Tunnel {}", pollingURL_));
    }
    // The connection closes when the channel goes, after everything below. grpc++ offers no
    // close that can fail, so there is no closing error to log.
    auto client = schema::NewSSHTunnelServiceClient(std::move(*channel));

    sshtunnel::GetPendingSessionsRequest request;
    request.set_hub_id(hubID_);
    request.set_hub_public_key(hubPublicKey_);
    grpc::ClientContext fetch;
    fetch.set_deadline(std::chrono::system_clock::now() + settings_.call_timeout);
    auto response = client->GetPendingSessions(fetch, request);
    if (!response) return Fail(Wrap(response.error(), "getting the pending sessions"));

    auto& sessions = *response->mutable_sessions();
    if (sessions.empty()) {
      log::Trace("no pending sessions");
      return {};
    }

    const Clock::time_point started = Clock::now();
    os::ScopeGuard log_duration([&] {
      log::Info(fmt::format("handling [{}] pending sessions took: [{}]", sessions.size(),
                            span::Format(Clock::now() - started)));
    });

    for (sshtunnel::Session& pending : sessions) pending = Handle(std::move(pending));

    Status last;
    for (const sshtunnel::Session& handled : sessions) {
      last = UpdateStatus(*client, handled);
      if (!last) {
        log::Error("updating the SSH session status",
                   {{"session_id", handled.session_id()}, {"error", last.error()}});
      }
    }
    return last;
  }

 private:
  // Dials the service and waits until the connection is ready; gRPC retries failed attempts
  // until the limit. gRPC's SSL credentials verify the server's chain and host name and accept
  // TLS 1.2 and 1.3 only; empty roots select its default store, the system's trusted roots.
  Result<std::shared_ptr<grpc::Channel>> Connect() const {
    log::Trace("connecting to the gRPC SSH Tunnel");
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = settings_.root_certificates;
    grpc::ChannelArguments args;
    // A connection of this poll's own, never one shared with an earlier channel.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    std::vector<std::unique_ptr<gx::ClientInterceptorFactoryInterface>> interceptors;
    for (auto& [key, value] : CallMetadata()) {
      // grpc++ aborts the process on a call whose metadata gRPC refuses (a token that ends in
      // a line feed, say), so such a poll fails here, before anything is dialed.
      if (Status valid = schema::CheckMetadata(key, value); !valid) return Fail(valid.error());
      interceptors.push_back(
          std::make_unique<MetadataInterceptorFactory>(std::move(key), std::move(value)));
    }
    std::shared_ptr<grpc::Channel> channel = gx::CreateCustomChannelWithInterceptors(
        pollingURL_, grpc::SslCredentials(tls), args, std::move(interceptors));
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + settings_.connect_timeout)) {
      return Fail(schema::kErrDeadlineExceeded);
    }
    return channel;
  }

  // The entries every call carries, in the order its interceptors add them.
  std::vector<std::pair<std::string, std::string>> CallMetadata() const {
    return {{"x-qv-app-id", "core-qvtunnel"}, {"authorization", "Bearer " + hubToken_}};
  }

  sshtunnel::Session Handle(sshtunnel::Session pending) {
    // Held for the call: the handler's target (the session manager) unhooks it as it goes and
    // must not go while the handler runs.
    std::lock_guard lock(mu_);
    if (!handlerFunc_) {
      log::Warn("nil poller handle func, cannot handle pending sessions");
      return pending;
    }
    return handlerFunc_(std::move(pending));
  }

  Status UpdateStatus(const schema::SSHTunnelServiceClient& client,
                      const sshtunnel::Session& s) const {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + settings_.call_timeout);
    sshtunnel::UpdateSessionStatusRequest request;
    request.set_session_id(s.session_id());
    request.set_session_state(s.session_state());
    if (auto updated = client.UpdateSessionStatus(call, request); !updated) {
      return Fail(updated.error());
    }
    return {};
  }

  std::mutex mu_;  // guards handlerFunc_, held for each call of it
  session::PendingSessionHandlerFunc handlerFunc_;
  const std::string pollingURL_;
  const std::string hubID_;
  const std::string hubPublicKey_;
  const std::string hubToken_;
  const Settings settings_;
};

}  // namespace

std::unique_ptr<session::Poller> NewPoller(std::string url, std::string hubID,
                                           std::string hubPublicKey, std::string hubToken,
                                           Settings settings) {
  RouteGrpcLogs(hubToken);
  return std::make_unique<poller>(std::move(url), std::move(hubID), std::move(hubPublicKey),
                                  std::move(hubToken), std::move(settings));
}

}  // namespace vizuzado::polling
