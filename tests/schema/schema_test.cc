/*
 * Holds the generated protobuf and gRPC code to a contract written out by hand. Some tests
 * serialize messages and compare the exact bytes, which shows how default, empty and unknown
 * values travel. The others walk the descriptors and compare field numbers, names, types,
 * enumeration values and method paths with tables. A deliberate schema change therefore needs the
 * matching table row changed too, while an accidental one fails here. The tests share no state and
 * need no server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "schema/common/general.pb.h"
#include "schema/services/ssh_tunnel.grpc.pb.h"
#include "schema/services/ssh_tunnel.pb.h"

namespace sshtunnel {
namespace {

using ::google::protobuf::Descriptor;
using ::google::protobuf::EnumDescriptor;
using ::google::protobuf::FieldDescriptor;

// A field set to its zero value is not written, so a receiver cannot tell an unspecified state
// from one that was never set. The bytes are 0x0a for field 1 with a length (1 * 8 + 2), the
// length 2, then "s1".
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

// A list without entries takes no bytes at all, so an empty payload is a valid answer meaning no
// sessions and parsing it must succeed.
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
  // The enumeration is open: a number without a name survives parsing and serializing unchanged.
  // Code that switches on a state must therefore expect values outside the named ones.
  EXPECT_EQ(static_cast<int>(decoded.session_state()), 7);
  EXPECT_FALSE(SessionState_IsValid(decoded.session_state()));
  EXPECT_EQ(decoded.SerializeAsString(), wire);

  UpdateSessionStatusRequest request;
  // The unknown number can also be copied into another message. There the state is field 2, so the
  // tag becomes 2 * 8 + 0 = 0x10 while the value stays 7.
  request.set_session_state(decoded.session_state());
  EXPECT_EQ(request.SerializeAsString(), std::string("\x10\x07", 2));
}

TEST(SessionStateTest, NamesAndValues) {
  // A row's position is its expected number, so the order matters: SESSION_STATE_WAITING stands at
  // index 3 and must have the value 3.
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
    // Left without a value on purpose of the parse below: the fatal assertion ends the test before
    // it could be read unset.
    SessionState parsed;
    ASSERT_TRUE(SessionState_Parse(name, &parsed));
    EXPECT_EQ(parsed, value);
  }
}

// The numbers are the wire contract with the cloud service; a slip here would silently mix
// up fields.
TEST(SchemaTest, FieldNumbersAndJsonNames) {
  // One expected field. The number identifies it in the binary format and the JSON name in
  // protobuf's JSON form, so each can break a peer independently of the other.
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
      {StartSessionRequest::descriptor(), 1, "user_id", "userId"},
      {StartSessionRequest::descriptor(), 2, "site_guid", "siteGuid"},
      {StartSessionRequest::descriptor(), 3, "hub_id", "hubId"},
      {StartSessionRequest::descriptor(), 4, "session_type", "sessionType"},
      {StartSessionRequest::descriptor(), 5, "max_duration", "maxDuration"},
      {StartSessionRequest::descriptor(), 6, "user_public_key", "userPublicKey"},
      {StartSessionRequest::descriptor(), 7, "verbose", "verbose"},
      {StartSessionResponse::descriptor(), 1, "session_state", "sessionState"},
      {StartSessionResponse::descriptor(), 2, "error_description", "errorDescription"},
      {StartSessionResponse::descriptor(), 3, "session", "session"},
      {StopSessionRequest::descriptor(), 1, "session_id", "sessionId"},
      {StopSessionResponse::descriptor(), 1, "session_id", "sessionId"},
      {StopSessionResponse::descriptor(), 2, "session_state", "sessionState"},
      {ListActiveSessionsResponse::descriptor(), 1, "sessions", "sessions"},
      {GetPendingSessionsRequest::descriptor(), 1, "hub_id", "hubId"},
      {GetPendingSessionsRequest::descriptor(), 2, "hub_public_key", "hubPublicKey"},
      {GetPendingSessionsResponse::descriptor(), 1, "sessions", "sessions"},
      {UpdateSessionStatusRequest::descriptor(), 1, "session_id", "sessionId"},
      {UpdateSessionStatusRequest::descriptor(), 2, "session_state", "sessionState"},
      {general::ListOptions::descriptor(), 1, "page", "page"},
      {general::ListOptions::descriptor(), 2, "page_size", "pageSize"},
      {general::ListOptions::descriptor(), 3, "sort_field", "sortField"},
      {general::ListOptions::descriptor(), 4, "sort_direction", "sortDirection"},
      {general::ListOptions::descriptor(), 5, "total_count", "totalCount"},
  };
  for (const Case& c : cases) {
    // The lookup goes by number, so two swapped fields show up as a name mismatch. A number that
    // is not in use gives null, and the fatal assertion stops the test before the pointer is used.
    const FieldDescriptor* field = c.message->FindFieldByNumber(c.number);
    ASSERT_NE(field, nullptr) << c.message->name() << " " << c.number;
    EXPECT_EQ(field->name(), c.name) << c.message->name();
    EXPECT_EQ(field->json_name(), c.json_name) << c.message->name();
  }
  // No message holds a field the table does not list.
  std::map<const Descriptor*, int> listed;
  // Counts the table's rows per message, for example 14 for Session and 7 for StartSessionRequest.
  // Compared with field_count below, this catches a field that was added to a message but not to
  // the table.
  for (const Case& c : cases) ++listed[c.message];
  // These two messages have no fields and so no row above. Entering them with zero makes a first
  // field added to either one fail the count as well.
  listed[ListActiveSessionsRequest::descriptor()] = 0;
  listed[UpdateSessionStatusResponse::descriptor()] = 0;
  for (const auto& [message, count] : listed) {
    EXPECT_EQ(message->field_count(), count) << message->full_name();
  }
  // The per-message counts cannot notice a whole new message, so the number of messages in each
  // schema file is fixed too. Nested messages are not part of this count.
  EXPECT_EQ(Session::descriptor()->file()->message_type_count(), 11);
  EXPECT_EQ(general::ListOptions::descriptor()->file()->message_type_count(), 1);
}

// Field types of the messages whose fields refer to other schema types or carry lists.
TEST(SchemaTest, FieldTypes) {
  // Complements the table of numbers and names: two fields can agree in both and still differ in
  // type or in being a list. Fields not listed here are not checked for their type.
  struct Case {
    const Descriptor* message;
    int number;
    std::string type;  // the message or enumeration's full name, or the scalar's name
    bool repeated;
  };
  const std::vector<Case> cases = {
      {Session::descriptor(), 7, "int32", false},
      {Session::descriptor(), 9, "sshtunnel.SessionType", false},
      {Session::descriptor(), 10, "sshtunnel.SessionState", false},
      {Session::descriptor(), 11, "google.protobuf.Timestamp", false},
      {Session::descriptor(), 12, "google.protobuf.Timestamp", false},
      {Session::descriptor(), 14, "bool", false},
      {StartSessionRequest::descriptor(), 4, "sshtunnel.SessionType", false},
      {StartSessionRequest::descriptor(), 5, "int32", false},
      {StartSessionResponse::descriptor(), 1, "sshtunnel.SessionState", false},
      {StartSessionResponse::descriptor(), 3, "sshtunnel.Session", false},
      {StopSessionResponse::descriptor(), 2, "sshtunnel.SessionState", false},
      {ListActiveSessionsResponse::descriptor(), 1, "sshtunnel.Session", true},
      {GetPendingSessionsResponse::descriptor(), 1, "sshtunnel.Session", true},
      {UpdateSessionStatusRequest::descriptor(), 2, "sshtunnel.SessionState", false},
      {general::ListOptions::descriptor(), 3, "string", false},
      {general::ListOptions::descriptor(), 4, "general.SortDirection", false},
  };
  for (const Case& c : cases) {
    const FieldDescriptor* field = c.message->FindFieldByNumber(c.number);
    ASSERT_NE(field, nullptr) << c.message->name() << " " << c.number;
    // For a message or enumeration field type_name() gives just the kind, "message" or "enum". The
    // two lines below replace it with the full name, such as "sshtunnel.SessionState"; for a
    // scalar both pointers are null and "int32" or "bool" stays.
    std::string type = field->type_name();
    if (field->message_type()) type = field->message_type()->full_name();
    if (field->enum_type()) type = field->enum_type()->full_name();
    EXPECT_EQ(type, c.type) << c.message->name() << " " << c.number;
    EXPECT_EQ(field->is_repeated(), c.repeated) << c.message->name() << " " << c.number;
  }
}

// Every enumeration's values and names, and nothing more.
TEST(SchemaTest, EnumerationValues) {
  struct Case {
    const EnumDescriptor* type;
    // The index is the number, so this form suits only enumerations numbered from 0 without gaps.
    // For SortDirection, "ASCENDING" is 0 and "DESCENDING" is 1.
    std::vector<std::string> names;  // by value, from 0
  };
  const std::vector<Case> cases = {
      {SessionType_descriptor(),
       {"SESSION_TYPE_UNSPECIFIED", "SESSION_TYPE_INSTANT", "SESSION_TYPE_POLLING"}},
      {SessionState_descriptor(),
       {"SESSION_STATE_UNSPECIFIED", "SESSION_STATE_SUCCESS", "SESSION_STATE_ERRORED",
        "SESSION_STATE_WAITING", "SESSION_STATE_STOPPED"}},
      {general::ServiceType_descriptor(), {"ILLEGAL", "SDU", "MDU"}},
      {general::SortDirection_descriptor(), {"ASCENDING", "DESCENDING"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->full_name());
    // With the count equal to the number of names and every number from 0 upwards found below,
    // there is no room left for an extra value or an alias. The assertion is fatal because the
    // loop relies on the two sizes agreeing.
    ASSERT_EQ(c.type->value_count(), static_cast<int>(c.names.size()));
    for (int number = 0; number < static_cast<int>(c.names.size()); ++number) {
      const auto* value = c.type->FindValueByNumber(number);
      ASSERT_NE(value, nullptr) << number;
      EXPECT_EQ(value->name(), c.names[number]);
    }
  }
}

TEST(SchemaTest, MethodPaths) {
  const auto* service = SSHTunnelService::service_full_name();
  EXPECT_STREQ(service, "sshtunnel.SSHTunnelService");
  // The service is looked up by its short name in the file that defines Session, which also shows
  // that both are declared in the same schema file.
  const auto* descriptor = Session::descriptor()->file()->FindServiceByName("SSHTunnelService");
  ASSERT_NE(descriptor, nullptr);
  std::vector<std::string> paths;
  for (int i = 0; i < descriptor->method_count(); ++i) {
    // Builds the path that gRPC sends for a call: a slash, the service's full name with its
    // package, a slash and the method. Renaming the package or a method changes the path, and a
    // peer built from the old schema would get UNIMPLEMENTED.
    paths.push_back("/" + descriptor->full_name() + "/" + descriptor->method(i)->name());
  }
  // The order is left open because calls are routed by path, so moving a method within the service
  // does no harm. An extra or missing method still fails.
  EXPECT_THAT(paths,
              ::testing::UnorderedElementsAre("/sshtunnel.SSHTunnelService/StartSession",
                                              "/sshtunnel.SSHTunnelService/StopSession",
                                              "/sshtunnel.SSHTunnelService/ListActiveSessions",
                                              "/sshtunnel.SSHTunnelService/GetPendingSessions",
                                              "/sshtunnel.SSHTunnelService/UpdateSessionStatus"));
}

}  // namespace
}  // namespace sshtunnel
