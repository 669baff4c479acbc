// The tunnel service client against real grpc++ TLS servers on loopback: the stand-in tunnel
// service, which checks the bearer token and records every call, and a small service of this
// test's own that answers the three methods the stand-in leaves unimplemented.
#include "schema/services/ssh_tunnel_client.h"

#include <gmock/gmock.h>
#include <grpc/grpc.h>
#include <grpc/slice.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/tls/test_ca.h"
#include "tunnel_service/standin_tunnel.h"

namespace vizuzado::schema {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "tok-client-test";

// Answers StartSession, StopSession and ListActiveSessions from the request; the other two
// methods keep grpc++'s UNIMPLEMENTED.
class AnsweringService final : public sshtunnel::SSHTunnelService::Service {
 public:
  // Copies values from the request into the response, so the expected text also proves that the
  // request's fields arrived.
  grpc::Status StartSession(grpc::ServerContext*, const sshtunnel::StartSessionRequest* req,
                            sshtunnel::StartSessionResponse* resp) override {
    resp->set_session_state(sshtunnel::SESSION_STATE_WAITING);
    resp->mutable_session()->set_user_id(req->user_id());
    resp->mutable_session()->set_max_duration(req->max_duration());
    return grpc::Status::OK;
  }
  grpc::Status StopSession(grpc::ServerContext*, const sshtunnel::StopSessionRequest* req,
                           sshtunnel::StopSessionResponse* resp) override {
    resp->set_session_id(req->session_id());
    resp->set_session_state(sshtunnel::SESSION_STATE_STOPPED);
    return grpc::Status::OK;
  }
  grpc::Status ListActiveSessions(grpc::ServerContext*, const sshtunnel::ListActiveSessionsRequest*,
                                  sshtunnel::ListActiveSessionsResponse* resp) override {
    // Two entries, so that a client that dropped or merged repeated values would be noticed.
    resp->add_sessions()->set_session_id("a");
    resp->add_sessions()->set_session_id("b");
    return grpc::Status::OK;
  }
};

// One call of the client, its response printed in protobuf's short text form.
using Call = std::function<Result<std::string>(const SSHTunnelServiceClient&, grpc::ClientContext&,
                                               const CallOptions&)>;

// Brings the different response types to one result type, so that calls of all methods fit in one
// table. An error is passed on as it is, which lets the tests still recognise it with Is. A
// response without set fields gives an empty string, as the successful status update expects.
template <typename Response>
Result<std::string> Text(Result<Response> response) {
  if (!response) return Fail(response.error());
  return response->ShortDebugString();
}

// The id is captured by value because the returned function runs long after this one has returned.
Call GetPending(std::string hub_id) {
  return [hub_id](const SSHTunnelServiceClient& c, grpc::ClientContext& ctx, const CallOptions& o) {
    sshtunnel::GetPendingSessionsRequest req;
    req.set_hub_id(hub_id);
    req.set_hub_public_key("ssh-ed25519 HUB");
    return Text(c.GetPendingSessions(ctx, req, o));
  };
}

Call ListActive() {
  return [](const SSHTunnelServiceClient& c, grpc::ClientContext& ctx, const CallOptions& o) {
    return Text(c.ListActiveSessions(ctx, {}, o));
  };
}

Call Start() {
  return [](const SSHTunnelServiceClient& c, grpc::ClientContext& ctx, const CallOptions& o) {
    sshtunnel::StartSessionRequest req;
    req.set_user_id("u1");
    req.set_max_duration(1800);
    return Text(c.StartSession(ctx, req, o));
  };
}

Call Stop() {
  return [](const SSHTunnelServiceClient& c, grpc::ClientContext& ctx, const CallOptions& o) {
    sshtunnel::StopSessionRequest req;
    req.set_session_id("s9");
    return Text(c.StopSession(ctx, req, o));
  };
}

Call Update(std::string id) {
  return [id](const SSHTunnelServiceClient& c, grpc::ClientContext& ctx, const CallOptions& o) {
    sshtunnel::UpdateSessionStatusRequest req;
    req.set_session_id(id);
    req.set_session_state(sshtunnel::SESSION_STATE_SUCCESS);
    return Text(c.UpdateSessionStatus(ctx, req, o));
  };
}

class SSHTunnelServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testing::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().message();
    // The clients dial "localhost", so that name has to be in the certificate or the TLS handshake
    // would fail.
    auto cert = ca->IssueServer({{"localhost"}, {"127.0.0.1"}});
    ASSERT_TRUE(cert) << cert.error().message();

    standin::TunnelServiceOptions options;
    options.token = kToken;
    sshtunnel::Session pending;
    pending.set_session_id("s1");
    pending.set_port(4022);
    options.pending = {{pending, 0}};
    options.fail_updates = {"refused"};
    // The service is held by the fixture and the server gets just a pointer to it, so that the
    // tests can read its call records later.
    standin_ = std::make_unique<standin::TunnelService>(std::move(options));
    auto server =
        standin::Server::Start("127.0.0.1:0", cert->cert_pem, cert->key_pem, standin_.get());
    ASSERT_TRUE(server) << server.error().message();
    standin_server_ = std::move(*server);

    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({cert->key_pem, cert->cert_pem});
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free one, which keeps parallel test runs apart. The chosen
    // number is stored in the variable once the server is built; it stays 0 if binding failed,
    // hence the check below.
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
    builder.RegisterService(&answering_);
    answering_server_ = builder.BuildAndStart();
    ASSERT_TRUE(answering_server_ && port != 0);

    grpc::SslCredentialsOptions roots;
    // The test CA is given as the trusted root, since the system's own roots would not accept its
    // certificates.
    roots.pem_root_certs = ca->cert_pem();
    auto dial = [&](int p) {
      return NewSSHTunnelServiceClient(
          grpc::CreateChannel("localhost:" + std::to_string(p), grpc::SslCredentials(roots)));
    };
    standin_client_ = dial(standin_server_->port());
    answering_client_ = dial(port);
  }

  void TearDown() override {
    // TearDown also runs when a fatal assertion stopped SetUp early, so the server may never have
    // been built.
    if (answering_server_) answering_server_->Shutdown();
  }

  // The stand-in's token and app id, as per-call options.
  static CallOptions Credentials() {
    // Each option is a function that changes the call's context before it is sent. The app id has
    // to stay last: the test of accepted metadata removes it with pop_back.
    return {[](grpc::ClientContext& ctx) {
              ctx.AddMetadata("authorization", std::string("Bearer ") + kToken);
            },
            [](grpc::ClientContext& ctx) { ctx.AddMetadata("x-qv-app-id", "core-qvtunnel"); }};
  }

  // Bounds a call to ten seconds, so a server that hangs fails the test instead of blocking it.
  // Returning the same context allows use inside the call expression.
  static grpc::ClientContext& WithDeadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return ctx;
  }

  // Members are destroyed in reverse order, so each server is declared after the service it points
  // to and goes away before it.
  std::unique_ptr<standin::TunnelService> standin_;
  std::unique_ptr<standin::Server> standin_server_;
  AnsweringService answering_;
  std::unique_ptr<grpc::Server> answering_server_;
  std::unique_ptr<SSHTunnelServiceClient> standin_client_;
  std::unique_ptr<SSHTunnelServiceClient> answering_client_;
};

TEST_F(SSHTunnelServiceClientTest, EachMethodMakesItsCallAndReturnsTheResponseOrTheError) {
  // One call with its expected outcome. The same field holds the response text or the error text,
  // and the flag says which of the two is meant.
  struct Case {
    std::string name;
    bool standin;  // else the answering service
    Call call;
    CallOptions options;
    std::string want;  // the response's short text, or the error's text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"pending sessions", true, GetPending("hub-1"), Credentials(),
       R"(sessions { session_id: "s1" port: 4022 })", true},
      {"pending sessions without the token",
       true,
       GetPending("hub-1"),
       {},
       "rpc error: code = Unauthenticated desc = bearer token rejected",
       false},
      {"status update", true, Update("s1"), Credentials(), "", true},
      {"status update refused", true, Update("refused"), Credentials(),
       "rpc error: code = Unavailable desc = status update refused", false},
      {"start, unimplemented by the stand-in", true, Start(), Credentials(),
       "rpc error: code = Unimplemented desc = ", false},
      {"active sessions",
       false,
       ListActive(),
       {},
       R"(sessions { session_id: "a" } sessions { session_id: "b" })",
       true},
      {"start",
       false,
       Start(),
       {},
       R"(session_state: SESSION_STATE_WAITING session { user_id: "u1" max_duration: 1800 })",
       true},
      {"stop", false, Stop(), {}, R"(session_id: "s9" session_state: SESSION_STATE_STOPPED)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A ClientContext serves one call only, so each case gets its own.
    grpc::ClientContext ctx;
    auto got =
        c.call(c.standin ? *standin_client_ : *answering_client_, WithDeadline(ctx), c.options);
    // Fatal, because the next line takes the value or the error according to the expected flag and
    // would read the wrong side on a mismatch.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }

  // Every stand-in call went to its method's path, with the options' metadata on it.
  std::vector<std::string> paths;
  for (const standin::CallRecord& r : standin_->Records()) {
    paths.push_back(r.method + (r.bearer_matched ? " +token" : ""));
  }
  EXPECT_THAT(paths, ElementsAre("/sshtunnel.SSHTunnelService/GetPendingSessions +token",
                                 "/sshtunnel.SSHTunnelService/GetPendingSessions",
                                 "/sshtunnel.SSHTunnelService/UpdateSessionStatus +token",
                                 "/sshtunnel.SSHTunnelService/UpdateSessionStatus +token",
                                 "/sshtunnel.SSHTunnelService/StartSession +token"));
  ASSERT_FALSE(standin_->Records().empty());
  EXPECT_THAT(standin_->Records()[0].app_ids, ElementsAre("core-qvtunnel"));
}

TEST_F(SSHTunnelServiceClientTest, AnExpiredDeadlineStaysRecognisable) {
  grpc::ClientContext ctx;
  // A deadline already in the past makes the failure certain, whatever the speed of the machine.
  ctx.set_deadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
  auto got = GetPending("hub-1")(*standin_client_, ctx, Credentials());
  ASSERT_FALSE(got);
  // Compares the prefix alone, since the description after it is worded by gRPC. Callers should
  // rely on the check below, which recognises the error without parsing its text.
  EXPECT_THAT(got.error().message(),
              ::testing::StartsWith("rpc error: code = DeadlineExceeded desc = "));
  EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded));
}

// The check agrees with gRPC's own validators, byte for byte, on keys and on values.
TEST(CheckMetadataTest, AcceptsExactlyWhatGrpcAccepts) {
  // Asks one of gRPC's validators, passed as a function pointer. The slice holds a reference of
  // its own, which has to be released after the check on every path.
  auto grpc_says = [](int (*legal)(grpc_slice), const std::string& text) {
    grpc_slice slice = grpc_slice_from_copied_buffer(text.data(), text.size());
    const bool ok = legal(slice) != 0;
    grpc_slice_unref(slice);
    return ok;
  };
  // An int runs through all 256 byte values, which a char counter could not count past. Each byte
  // is put at the end of a valid value and of a valid key: a line feed must be refused in both,
  // while "A" is fine in a value but not in a key.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string value = std::string("Bearer tok") + static_cast<char>(b);
    EXPECT_EQ(CheckMetadata("authorization", value).has_value(),
              grpc_says(grpc_header_nonbin_value_is_legal, value));
    const std::string key = std::string("x-") + static_cast<char>(b);
    EXPECT_EQ(CheckMetadata(key, "v").has_value(), grpc_says(grpc_header_key_is_legal, key));
    // A binary key's value may hold any byte.
    EXPECT_TRUE(CheckMetadata("trace-bin", value));
  }
  // The keys in the loop start with "x-", so the empty key needs a check of its own.
  EXPECT_FALSE(CheckMetadata("", "v"));
  EXPECT_FALSE(grpc_says(grpc_header_key_is_legal, ""));
}

// The error says which entry, what byte and where, and never shows the value.
TEST(CheckMetadataTest, TheErrorNamesTheProblemButNotTheValue) {
  struct Case {
    std::string key;
    std::string value;
    std::string want;
  };
  const std::string tail = ", where a header value allows printable ASCII only";
  // Positions count from 1 and name the first offending byte: "Bearer tok-9" has 12 bytes, so a
  // line feed after it is byte 13 of 13. In "Bearer tok-\xc3\xa9" that is byte 12, although byte
  // 13 is not ASCII either. A line feed in a key appears escaped, which keeps the message on one
  // line.
  const std::vector<Case> cases = {
      {"authorization", "Bearer tok-9\n",
       R"(the value of "authorization" holds a line feed at byte 13 of 13)" + tail},
      {"authorization", "Bearer tok-9\r",
       R"(the value of "authorization" holds a carriage return at byte 13 of 13)" + tail},
      {"authorization", "Bearer tok\x01-9",
       R"(the value of "authorization" holds a control byte (0x01) at byte 11 of 13)" + tail},
      {"authorization", "Bearer tok-9\x7f",
       R"(the value of "authorization" holds a control byte (0x7f) at byte 13 of 13)" + tail},
      {"authorization", "Bearer tok-\xc3\xa9",
       R"(the value of "authorization" holds a non-ASCII byte at byte 12 of 13)" + tail},
      {"x-qv-app-id", "core\tqvtunnel",
       R"(the value of "x-qv-app-id" holds a control byte (0x09) at byte 5 of 13)" + tail},
      {"Authorization", "Bearer tok-9",
       R"(the key "Authorization" holds a byte other than a lower-case letter, a digit, '-', '_' )"
       "or '.'"},
      {"x\nkey", "v",
       R"(the key "x\nkey" holds a byte other than a lower-case letter, a digit, '-', '_' or '.')"},
      {"", "v", "an empty key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Status got = CheckMetadata(c.key, c.value);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid call metadata: " + c.want);
    EXPECT_TRUE(Is(got.error(), kErrInvalidMetadata));
    // The message may end up in a log, so no part of the token may appear in it. The fragment
    // "tok" occurs in the bearer values and in none of the expected texts.
    EXPECT_THAT(got.error().message(), Not(HasSubstr("tok")));
  }
}

// What the check lets through really travels: every printable byte, the edges included, arrives
// at the service as it was sent.
TEST_F(SSHTunnelServiceClientTest, AcceptedMetadataTravelsUnchanged) {
  std::string printable;
  // The loop can count in char because its end, 0x7f, still fits a signed one. It collects 95
  // characters, beginning with the space, which would be lost if anything on the way trimmed the
  // value.
  for (char c = 0x20; c <= 0x7e; ++c) printable += c;
  ASSERT_TRUE(CheckMetadata("x-qv-app-id", printable));
  CallOptions options = Credentials();
  options.pop_back();  // the app id
  // Replaces the option just removed; with both in place the service would record two app ids. The
  // string is captured by reference and has to live until the call is made.
  options.push_back([&](grpc::ClientContext& ctx) { ctx.AddMetadata("x-qv-app-id", printable); });
  grpc::ClientContext ctx;
  ASSERT_TRUE(GetPending("hub-1")(*standin_client_, WithDeadline(ctx), options));
  ASSERT_EQ(standin_->Records().size(), 1u);
  EXPECT_THAT(standin_->Records()[0].app_ids, ElementsAre(printable));
  // The token option was left in the list, so this shows that exchanging one option does not
  // disturb the other.
  EXPECT_TRUE(standin_->Records()[0].bearer_matched);
}

}  // namespace
}  // namespace vizuzado::schema
