/*
 * Checks how topic text, an Address and a TopicPattern turn into one another. Three tables of
 * cases drive the main tests: one parses topic text into an Address, one renders an Address to
 * text, and one renders a pattern in which unset parts become "+". Each table's expected or input
 * text also supplies the test names, through one shared helper. Plain tests beside the tables
 * cover topics that must be refused, the payload type that rendering stores back into the address,
 * and topics that survive parsing followed by rendering. The tests share no changing state, so
 * they may run in any order.
 */
#include "messaging/address/address.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vizuzado::address {
namespace {

// A stable test name from a case's text: its index, then the text with every character that a
// test name cannot hold turned into '_'.
std::string CaseName(size_t index, std::string_view text) {
  // The index keeps names unique when two texts are equal or differ only in replaced characters.
  // Two of the SerializeTest cases expect an empty text, for example, and are named "7" and "8",
  // with no underscore after the number.
  std::string name = std::to_string(index);
  if (!text.empty()) name += '_';
  // The cast is needed because std::isalnum is undefined for negative values other than EOF, and a
  // plain char may be negative for bytes above 0x7f. Index 0 with the text "pt:j1" gives
  // "0_pt_j1".
  for (const char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// Fields not named in a case's expected address stay empty, and the test compares whole addresses.
// A parser that fills a field it should have left alone therefore fails the case as well.
struct ParseCase {
  std::string topic;
  Address want;
};

// Cases print as their text, so that test listings are the same from run to run.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.topic; }

// Carries nothing but the parameter. The instantiated suite is registered as Topics/ParseTest, so
// it stays apart from the plain TEST(ParseTest, ...) further down, which does not use this class.
class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Parses) {
  const ParseCase& c = GetParam();
  Result<Address> got = NewAddressFromString(c.topic);
  // This has to be an ASSERT, because the next line dereferences the result. The error text is
  // only evaluated on failure, when there is an error to ask for.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, c.want);
}

// Pieces are separated by "/" and hold a key, a colon and a value. Only the first piece may lack
// the colon, and it then becomes the prefix: "home/pt:j1/mt:evt/rt:discovery" has the prefix
// "home". A repeated key overwrites the earlier value, so "mt:cmd/mt:evt" ends as "evt".
INSTANTIATE_TEST_SUITE_P(
    Topics, ParseTest,
    testing::Values(
        ParseCase{"pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1",
                  {.payload_type = "j1",
                   .msg_type = "cmd",
                   .resource_type = "app",
                   .resource_name = "vizuzado",
                   .resource_address = "1"}},
        // The first "ad" addresses the device, the one after "sv" its service.
        ParseCase{"pt:j1/mt:cmd/rt:dev/rn:x/ad:1/sv:y/ad:2",
                  {.payload_type = "j1",
                   .msg_type = "cmd",
                   .resource_type = "dev",
                   .resource_name = "x",
                   .resource_address = "1",
                   .service_name = "y",
                   .service_address = "2"}},
        // Without "sv" every "ad" is the resource's and the last one counts.
        ParseCase{"pt:j1/ad:1/ad:2/ad:3", {.payload_type = "j1", .resource_address = "3"}},
        ParseCase{"pt:j1/mt:cmd/mt:evt", {.payload_type = "j1", .msg_type = "evt"}},
        ParseCase{"pt:j1c1/mt:rsp/rt:app/rn:skyrelay/ad:1",
                  {.payload_type = "j1c1",
                   .msg_type = "rsp",
                   .resource_type = "app",
                   .resource_name = "skyrelay",
                   .resource_address = "1"}},
        ParseCase{"home/pt:j1/mt:evt/rt:discovery",
                  {.global_prefix = "home",
                   .payload_type = "j1",
                   .msg_type = "evt",
                   .resource_type = "discovery"}},
        // A leading "/" is an empty first piece: an empty prefix.
        ParseCase{"/pt:j1/mt:cmd", {.payload_type = "j1", .msg_type = "cmd"}}, ParseCase{"", {}},
        ParseCase{"prefix", {.global_prefix = "prefix"}},
        // Unknown keys, of any length, are ignored; empty values are kept empty.
        ParseCase{"pt:j1/x:1/verylongkey:v/:z/mt:", {.payload_type = "j1"}},
        // An "sv" piece makes the next "ad" the service's, even with an empty name.
        ParseCase{"rt:dev/sv:/ad:7", {.resource_type = "dev", .service_address = "7"}},
        ParseCase{"rt:dev/ad:1/sv:/ad:7/ad:8",
                  {.resource_type = "dev", .resource_address = "1", .service_address = "8"}},
        // The wildcards are plain values when parsed.
        ParseCase{"pt:j1/mt:+/rt:#",
                  {.payload_type = "j1", .msg_type = "+", .resource_type = "#"}}),
    [](const testing::TestParamInfo<ParseCase>& info) {
      // The empty topic stands at index 7 and is therefore named just "7", while the "prefix" case
      // after it becomes "8_prefix".
      return CaseName(info.index, info.param.topic);
    });

// One bad piece refuses the whole topic, even when the pieces before it are well formed:
// "pt:j1/mt" yields no address holding the "j1" already seen.
TEST(ParseTest, IncorrectlyFormatted) {
  for (const char* topic : {
           "pt:j1/mt",        // later piece without a colon
           "pt:j1/mt:cmd:x",  // two colons
           "a:b:c",           // two colons in the first piece
           "prefix/other",    // a second piece without a colon
           "pt:j1//mt:cmd",   // doubled "/"
           "pt:j1/mt:cmd/",   // trailing "/"
           "/",               // leading and trailing
           "prefix/+",        // a bare wildcard is no component
       }) {
    Result<Address> got = NewAddressFromString(topic);
    ASSERT_FALSE(got.has_value()) << topic;
    // The error is pinned twice: by identity, which callers can branch on, and by its exact text,
    // which would also change if context were wrapped around it.
    EXPECT_TRUE(Is(got.error(), kErrIncorrectAddress)) << topic;
    EXPECT_EQ(got.error().message(), "Incorrectly formatted address");
  }
}

// The address is the input here and the text the expectation, the reverse of ParseCase.
struct SerializeCase {
  Address addr;
  std::string want;
};

void PrintTo(const SerializeCase& c, std::ostream* os) { *os << c.want; }

class SerializeTest : public testing::TestWithParam<SerializeCase> {};

TEST_P(SerializeTest, Renders) {
  // Serialize writes to the address when the payload type is empty, so it needs a copy it may
  // change. GetParam only hands out a const reference.
  Address addr = GetParam().addr;
  EXPECT_EQ(addr.Serialize(), GetParam().want);
}

// The resource type decides which pieces are written. "app", "ad" and "cloud" end with the
// resource's name and address, "dev" adds the service pair, and "discovery" stops after the type.
// Fields that do not belong to the type are dropped, as with "ignored" and "dropped". An unknown
// type such as "room" gives an empty text, not an error.
INSTANTIATE_TEST_SUITE_P(
    Forms, SerializeTest,
    testing::Values(SerializeCase{{.payload_type = "j1",
                                   .msg_type = "evt",
                                   .resource_type = "app",
                                   .resource_name = "vizuzado",
                                   .resource_address = "1"},
                                  "pt:j1/mt:evt/rt:app/rn:vizuzado/ad:1"},
                    SerializeCase{{.payload_type = "j1",
                                   .msg_type = "cmd",
                                   .resource_type = "ad",
                                   .resource_name = "zigbee",
                                   .resource_address = "1",
                                   .service_name = "ignored",
                                   .service_address = "9"},
                                  "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1"},
                    SerializeCase{{.payload_type = "j1",
                                   .msg_type = "evt",
                                   .resource_type = "cloud",
                                   .resource_name = "backend",
                                   .resource_address = "2"},
                                  "pt:j1/mt:evt/rt:cloud/rn:backend/ad:2"},
                    SerializeCase{{.payload_type = "j1",
                                   .msg_type = "cmd",
                                   .resource_type = "dev",
                                   .resource_name = "x",
                                   .resource_address = "1",
                                   .service_name = "y",
                                   .service_address = "2"},
                                  "pt:j1/mt:cmd/rt:dev/rn:x/ad:1/sv:y/ad:2"},
                    SerializeCase{{.payload_type = "j1",
                                   .msg_type = "evt",
                                   .resource_type = "discovery",
                                   .resource_name = "dropped",
                                   .resource_address = "1"},
                                  "pt:j1/mt:evt/rt:discovery"},
                    // Empty values render as the key and colon alone.
                    SerializeCase{{.resource_type = "app"}, "pt:j1/mt:/rt:app/rn:/ad:"},
                    // Wildcards render bare, without key and colon.
                    SerializeCase{{.payload_type = "j1",
                                   .msg_type = "+",
                                   .resource_type = "app",
                                   .resource_name = "vizuzado",
                                   .resource_address = "#"},
                                  "pt:j1/+/rt:app/rn:vizuzado/#"},
                    SerializeCase{
                        {.payload_type = "j1", .msg_type = "evt", .resource_type = "room"}, ""},
                    SerializeCase{{}, ""},
                    SerializeCase{{.global_prefix = "home",
                                   .payload_type = "j1",
                                   .msg_type = "cmd",
                                   .resource_type = "discovery"},
                                  "home/pt:j1/mt:cmd/rt:discovery"},
                    // The prefix goes in front of the empty text of an unknown resource type too.
                    SerializeCase{{.global_prefix = "home", .resource_type = "room"}, "home/"}),
    [](const testing::TestParamInfo<SerializeCase>& info) {
      return CaseName(info.index, info.param.want);
    });

// Rendering has a side effect: an empty payload type is replaced by "j1" in the address itself,
// not only in the text.
TEST(SerializeTest, EmptyPayloadTypeBecomesJ1InTheAddress) {
  Address addr{
      .msg_type = "evt", .resource_type = "app", .resource_name = "v", .resource_address = "1"};
  EXPECT_EQ(addr.Serialize(), "pt:j1/mt:evt/rt:app/rn:v/ad:1");
  EXPECT_EQ(addr.payload_type, "j1");

  // The replacement also happens for an unknown resource type, although nothing of it shows in the
  // empty text.
  Address unknown{.resource_type = "room"};
  EXPECT_EQ(unknown.Serialize(), "");
  EXPECT_EQ(unknown.payload_type, "j1");
}

// The topics are already in the order in which pieces are rendered and carry just the pieces of
// their resource type. Others need not come back: "pt:j1/mt:evt/rt:room" parses, but renders as an
// empty text.
TEST(SerializeTest, ParsedTopicsRenderBack) {
  for (const char* topic : {
           "pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1",
           "pt:j1/mt:cmd/rt:dev/rn:x/ad:1/sv:y/ad:2",
           "pt:j1/mt:cmd/rt:dev/rn:x/ad:1/sv:/ad:2",
           "pt:j1/mt:evt/rt:discovery",
           "pt:j1c1/mt:rsp/rt:app/rn:skyrelay/ad:1",
           "pt:j1/mt:evt/rt:cloud/rn:c/ad:3",
           "home/pt:j1/mt:cmd/rt:app/rn:vizuzado/ad:1",
       }) {
    Result<Address> addr = NewAddressFromString(topic);
    ASSERT_TRUE(addr.has_value()) << topic;
    EXPECT_EQ(addr->Serialize(), topic);
  }
}

// An unset pattern field and an empty address field render differently. The pattern writes "+" for
// the missing piece, whereas the address writes the key and colon with nothing after them.
struct PatternCase {
  TopicPattern pattern;
  std::string want;
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.want; }

class PatternTest : public testing::TestWithParam<PatternCase> {};

TEST_P(PatternTest, Renders) { EXPECT_EQ(GetParam().pattern.String(), GetParam().want); }

// The resource type sets how many pieces follow it: none for "discovery", two for "cloud" and
// "ad", four for "dev", for an unset type and, unlike in Serialize, for an unknown one. With only
// "dev" set, two "+" stand for payload and message type, then come "rt:dev" and four more "+",
// seven pieces in all.
INSTANTIATE_TEST_SUITE_P(
    Forms, PatternTest,
    testing::Values(PatternCase{{.payload_type = "j1", .resource_type = "discovery"},
                                "pt:j1/+/rt:discovery"},
                    PatternCase{{.resource_type = "dev"}, "+/+/rt:dev/+/+/+/+"},
                    PatternCase{{}, "+/+/+/+/+/+/+"},
                    PatternCase{{.payload_type = "j1", .msg_type = "cmd", .resource_type = "room"},
                                "pt:j1/mt:cmd/rt:room/+/+/+/+"},
                    PatternCase{{.payload_type = "j1",
                                 .msg_type = "evt",
                                 .resource_type = "cloud",
                                 .resource_name = "c",
                                 .service_name = "dropped"},
                                "pt:j1/mt:evt/rt:cloud/rn:c/+"},
                    PatternCase{{.payload_type = "j1",
                                 .msg_type = "cmd",
                                 .resource_type = "dev",
                                 .resource_name = "x",
                                 .resource_address = "1",
                                 .service_name = "y",
                                 .service_address = "2"},
                                "pt:j1/mt:cmd/rt:dev/rn:x/ad:1/sv:y/ad:2"},
                    // Unlike Serialize, a wildcard value is written with its key.
                    PatternCase{{.payload_type = "j1", .msg_type = "+", .resource_type = "ad"},
                                "pt:j1/mt:+/rt:ad/+/+"}),
    [](const testing::TestParamInfo<PatternCase>& info) {
      return CaseName(info.index, info.param.want);
    });

// The helper takes only the application's name. It fixes the payload type to "j1" and the address
// to "1" and leaves the message type open, so one pattern covers commands, events and responses
// alike.
TEST(PatternTest, Application) {
  EXPECT_EQ(TopicPatternApplication("vizuzado").String(), "pt:j1/+/rt:app/rn:vizuzado/ad:1");
  EXPECT_EQ(TopicPatternApplication("skyrelay").String(), "pt:j1/+/rt:app/rn:skyrelay/ad:1");
}

}  // namespace
}  // namespace vizuzado::address
