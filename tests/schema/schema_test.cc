#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/services/ssh_tunnel.grpc.pb.h"
#include "schema/services/ssh_tunnel.pb.h"

namespace sshtunnel {
namespace {

using ::google::protobuf::Descriptor;
using ::google::protobuf::FieldDescriptor;

TEST(SessionTest, ZeroStateIsAbsentOnTheWire) {
  Session session;
  session.set_session_id("s1");
  session.set_session_state(SESSION_STATE_UNSPECIFIED);
  std::string wire = session.SerializeAsString();
  EXPECT_EQ(wire, std::string("\x0a\x02s1", 4));

  Session decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  EXPECT_EQ(decoded.session_state(), SESSION_STATE_UNSPECIFIED);
  EXPECT_EQ(decoded.session_id(), "s1");
}

TEST(GetPendingSessionsResponseTest, NoSessionsIsAnEmptyMessage) {
  GetPendingSessionsResponse response;
  EXPECT_EQ(response.SerializeAsString(), "");

  GetPendingSessionsResponse decoded;
  ASSERT_TRUE(decoded.ParseFromString(""));
  EXPECT_EQ(decoded.sessions_size(), 0);
}

TEST(SessionTest, UnknownStateValueIsKept) {
  // Field 10, varint 7.
  const std::string wire("\x50\x07", 2);
  Session decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  EXPECT_EQ(static_cast<int>(decoded.session_state()), 7);
  EXPECT_FALSE(SessionState_IsValid(decoded.session_state()));
  EXPECT_EQ(decoded.SerializeAsString(), wire);

  UpdateSessionStatusRequest request;
  request.set_session_state(decoded.session_state());
  EXPECT_EQ(request.SerializeAsString(), std::string("\x10\x07", 2));
}

TEST(SessionStateTest, NamesAndValues) {
  const std::vector<std::pair<SessionState, std::string>> cases = {
      {SESSION_STATE_UNSPECIFIED, "SESSION_STATE_UNSPECIFIED"},
      {SESSION_STATE_SUCCESS, "SESSION_STATE_SUCCESS"},
      {SESSION_STATE_ERRORED, "SESSION_STATE_ERRORED"},
      {SESSION_STATE_WAITING, "SESSION_STATE_WAITING"},
      {SESSION_STATE_STOPPED, "SESSION_STATE_STOPPED"},
  };
  for (int i = 0; i < static_cast<int>(cases.size()); ++i) {
    const auto& [value, name] = cases[i];
    EXPECT_EQ(static_cast<int>(value), i);
    EXPECT_EQ(SessionState_Name(value), name);
    SessionState parsed;
    ASSERT_TRUE(SessionState_Parse(name, &parsed));
    EXPECT_EQ(parsed, value);
  }
}

// The numbers are the wire contract with the cloud service; a slip here would silently mix
// up fields.
TEST(SchemaTest, FieldNumbersAndJsonNames) {
  struct Case {
    const Descriptor* message;
    int number;
    std::string name;
    std::string json_name;
  };
  const std::vector<Case> cases = {
      {Session::descriptor(), 1, "session_id", "sessionId"},
      {Session::descriptor(), 2, "user_id", "userId"},
      {Session::descriptor(), 3, "user_public_key", "userPublicKey"},
      {Session::descriptor(), 4, "site_guid", "siteGuid"},
      {Session::descriptor(), 5, "hub_id", "hubId"},
      {Session::descriptor(), 6, "host", "host"},
      {Session::descriptor(), 7, "port", "port"},
      {Session::descriptor(), 8, "max_duration", "maxDuration"},
      {Session::descriptor(), 9, "session_type", "sessionType"},
      {Session::descriptor(), 10, "session_state", "sessionState"},
      {Session::descriptor(), 11, "created_at", "createdAt"},
      {Session::descriptor(), 12, "expires_at", "expiresAt"},
      {Session::descriptor(), 13, "host_key", "hostKey"},
      {Session::descriptor(), 14, "verbose", "verbose"},
      {GetPendingSessionsRequest::descriptor(), 1, "hub_id", "hubId"},
      {GetPendingSessionsRequest::descriptor(), 2, "hub_public_key", "hubPublicKey"},
      {GetPendingSessionsResponse::descriptor(), 1, "sessions", "sessions"},
      {UpdateSessionStatusRequest::descriptor(), 1, "session_id", "sessionId"},
      {UpdateSessionStatusRequest::descriptor(), 2, "session_state", "sessionState"},
  };
  for (const Case& c : cases) {
    const FieldDescriptor* field = c.message->FindFieldByNumber(c.number);
    ASSERT_NE(field, nullptr) << c.message->name() << " " << c.number;
    EXPECT_EQ(field->name(), c.name) << c.message->name();
    EXPECT_EQ(field->json_name(), c.json_name) << c.message->name();
  }
  EXPECT_EQ(Session::descriptor()->field_count(), 14);
  EXPECT_EQ(UpdateSessionStatusResponse::descriptor()->field_count(), 0);
}

TEST(SchemaTest, MethodPaths) {
  const auto* service = SSHTunnelService::service_full_name();
  EXPECT_STREQ(service, "sshtunnel.SSHTunnelService");
  const auto* descriptor = Session::descriptor()->file()->FindServiceByName("SSHTunnelService");
  ASSERT_NE(descriptor, nullptr);
  std::vector<std::string> paths;
  for (int i = 0; i < descriptor->method_count(); ++i) {
    paths.push_back("/" + descriptor->full_name() + "/" + descriptor->method(i)->name());
  }
  EXPECT_THAT(paths,
              ::testing::UnorderedElementsAre("/sshtunnel.SSHTunnelService/StartSession",
                                              "/sshtunnel.SSHTunnelService/StopSession",
                                              "/sshtunnel.SSHTunnelService/ListActiveSessions",
                                              "/sshtunnel.SSHTunnelService/GetPendingSessions",
                                              "/sshtunnel.SSHTunnelService/UpdateSessionStatus"));
}

}  // namespace
}  // namespace sshtunnel
