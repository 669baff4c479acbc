/*
 * Checks how messages are built, written as JSON, read back from bytes and asked for their values.
 * Small helpers build messages with a fixed time and uid, so written output can be compared as
 * exact text, and tables of cases drive the tests of value writing and of reading. Reading has two
 * separate results, a message and an error, and the tests tell apart a clean message, a message
 * with a reported value problem, and no message at all. Round trips then join writer and reader,
 * and the last tests feed in deeply nested and randomly altered input.
 */
#include "messaging/message/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json/object_reader.h"
#include "support/common/scoped_tz.h"

namespace vizuzado::message {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Fixed ctime and uid so that written JSON can be compared byte for byte.
VexaMessage Fixed(VexaMessage msg) {
  // Golden and several expected texts below repeat these two values literally, so they have to
  // change together. The message is taken by value, which lets a call wrap a builder's temporary
  // directly.
  msg.creation_time = "2024-05-06T10:20:30.5+01:00";
  msg.uid = "u1";
  return msg;
}

// EXPECT is used because the ASSERT macros cannot return from a function that yields a value. On
// failure the caller gets an empty text, so its own comparison fails too instead of reading a
// missing result.
std::string Json(const VexaMessage& msg) {
  Result<std::string> out = SerializeToJson(msg);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or("");
}

// The JSON of a fixed message with no properties, tags or request around the given value.
std::string Golden(std::string_view val_t, std::string_view val) {
  // Both arguments are pasted in without escaping, so the value must already be JSON: a text
  // brings its own quotes, as in R"("hello")", while Golden("int", "-42") produces "val":-42.
  return std::string(R"({"type":"evt.test.report","serv":"vizuzado","val_t":")") +
         std::string(val_t) + R"(","val":)" + std::string(val) +
         R"(,"tags":null,"props":null,"ver":"1","corid":"","ctime":"2024-05-06T10:20:30.5+01:00","uid":"u1"})";
}

// Nothing ties the kind name to the held value here. Some tests rely on that and pass, say, the
// kind "string" with an integer.
VexaMessage WithValue(std::string val_t, Value value) {
  return Fixed(NewMessage("evt.test.report", "vizuzado", std::move(val_t), std::move(value),
                          std::nullopt, std::nullopt, nullptr));
}

// Whether `text` has the shape of `pattern`, where in the pattern '9' stands for a decimal digit,
// 'x' for a lower-case hex digit and any other character for itself.
bool Shaped(std::string_view text, std::string_view pattern) {
  // Equal lengths are required first, because the loop uses the same index for both texts.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    // The literal characters '9' and 'x' cannot be asked for in a pattern. "4xxx" accepts "4a0f"
    // but refuses "4A0F", since only lower-case digits count, and "5a0f", since the 4 stands for
    // itself.
    if (pattern[i] == '9'   ? !digit
        : pattern[i] == 'x' ? !(digit || (c >= 'a' && c <= 'f'))
                            : c != pattern[i]) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Building

TEST(NewMessageTest, BuildsAReplyToARequest) {
  VexaMessage request =
      NewStringMessage("cmd.session.start", "vizuzado", "x", std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(request.correlation_id, "");

  // Passing the request is what makes this message a reply. The request above was built with a
  // null pointer there and so has no correlation id.
  VexaMessage reply = NewMessage("evt.session.status_report", "vizuzado", "bool", true,
                                 Props{{"k", "v"}}, Tags{"t"}, &request);
  // The link is the request's uid. Its correlation id is empty, so copying that field by mistake
  // would be noticed here.
  EXPECT_EQ(reply.correlation_id, request.uid);
  EXPECT_EQ(reply.type, "evt.session.status_report");
  EXPECT_EQ(reply.service, "vizuzado");
  EXPECT_EQ(reply.value_type, "bool");
  EXPECT_EQ(reply.value, Value(true));
  EXPECT_EQ(reply.properties, (Props{{"k", "v"}}));
  EXPECT_EQ(reply.tags, (Tags{"t"}));
  EXPECT_EQ(reply.version, "1");
  // The raw object text and the routing fields stay empty on a built message. A caller that needs
  // them sets them afterwards, as EveryKeyInOrder does.
  EXPECT_EQ(reply.value_obj, "");
  EXPECT_EQ(reply.storage, std::nullopt);
  EXPECT_EQ(reply.response_to_topic, "");
  EXPECT_EQ(reply.source, "");
  EXPECT_EQ(reply.topic, "");
}

// The pattern pins the version digit, 4, at the start of the third group. Comparing each uid with
// those before it shows that the bytes are drawn anew for each message.
TEST(NewMessageTest, UidIsAFreshVersion4Uuid) {
  std::vector<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    VexaMessage msg = NewStringMessage("evt.a.b", "s", "", std::nullopt, std::nullopt, nullptr);
    EXPECT_TRUE(Shaped(msg.uid, "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx")) << msg.uid;
    // Index 19 is 8+1+4+1+4+1, the first digit of the fourth group. Its two top bits are fixed to
    // 10, which leaves the values 1000 to 1011, or 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(msg.uid[19]), std::string_view::npos) << msg.uid;
    EXPECT_THAT(seen, ::testing::Not(::testing::Contains(msg.uid)));
    seen.push_back(msg.uid);
  }
}

// The byte source follows the convention of read calls: it returns the number of bytes delivered,
// or -1 with the reason in errno. NewUUID must keep asking until all 16 bytes are there.
TEST(NewUUIDTest, RetriesInterruptedAndShortReads) {
  int calls = 0;
  const std::string uuid = NewUUID([&calls](void* buf, size_t len) -> ssize_t {
    if (++calls == 1) {
      // EINTR means that a signal cut the call short before any data arrived. It is a reason to
      // ask again, not a failure.
      errno = EINTR;
      return -1;
    }
    // Three bytes a time leave one over after five calls, so the limit keeps the sixth from
    // writing past the end of the buffer it was given.
    const size_t n = std::min<size_t>(len, 3);
    std::memset(buf, 0xff, n);
    return static_cast<ssize_t>(n);
  });
  // Version 4 and the RFC 4122 variant over all-ones bytes.
  EXPECT_EQ(uuid, "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(calls, 1 + 6);  // one interrupted call, then 16 bytes three at a time

  // The all-zeros source complements the all-ones one. Together they show that the fixed bits are
  // both set and cleared: 0xff becomes 0x4f and 0xbf, while 0x00 becomes 0x40 and 0x80.
  const std::string zeros = NewUUID([](void* buf, size_t len) -> ssize_t {
    std::memset(buf, 0, len);
    return static_cast<ssize_t>(len);
  });
  EXPECT_EQ(zeros, "00000000-0000-4000-8000-000000000000");
}

TEST(NewUUIDTest, AFailingSourceBuildsNothing) {
  // Holds what the source returns, what it leaves in errno, and the code the exception must carry.
  // A return of 0 delivers nothing and names no reason, so it is reported as EIO instead of being
  // retried.
  struct Case {
    ssize_t result;
    int error;
    int want;
  };
  for (const Case& c : {Case{-1, ENOSYS, ENOSYS}, Case{-1, EIO, EIO}, Case{0, 0, EIO}}) {
    // Needed because the checks in the catch block do not run at all if NewUUID returns normally.
    // Without the flag such a run would pass.
    bool thrown = false;
    try {
      NewUUID([&c](void*, size_t) -> ssize_t {
        errno = c.error;
        return c.result;
      });
    } catch (const std::system_error& e) {
      thrown = true;
      EXPECT_EQ(e.code().value(), c.want);
      EXPECT_THAT(e.what(), ::testing::HasSubstr("message: cannot draw a random uid"));
    }
    EXPECT_TRUE(thrown) << c.result << " " << c.error;
  }
}

TEST(NewMessageTest, CreationTimeIsLocalTime) {
  // The zone must be set before the message is built, because the creation time is stored as
  // finished text at that point.
  vizuzado::testing::ScopedTz tz("UTC");
  VexaMessage msg = NewStringMessage("evt.a.b", "s", "", std::nullopt, std::nullopt, nullptr);
  const std::string& t = msg.creation_time;
  std::string_view fraction(t);
  // The limit keeps substr from throwing on a text shorter than 19 characters, so a bad time is
  // reported by the checks below. 19 is the length of the date, the "T" and the time down to
  // seconds.
  fraction = fraction.substr(std::min<size_t>(19, t.size()));
  EXPECT_TRUE(Shaped(std::string_view(t).substr(0, 19), "9999-99-99T99:99:99")) << t;
  // The time is the real one, so the test cannot know how many digits the milliseconds take. It
  // allows none to three, because trailing zeros are dropped.
  EXPECT_TRUE(fraction == "Z" || Shaped(fraction, ".9Z") || Shaped(fraction, ".99Z") ||
              Shaped(fraction, ".999Z"))
      << t;
  if (fraction.size() > 1) {
    // The character before "Z" is the last digit of the fraction. ".50Z" would have an allowed
    // shape, yet the right form is ".5Z".
    EXPECT_NE(fraction[fraction.size() - 2], '0') << t;
  }
}

TEST(NewMessageTest, ObjectMessageWritesTheRecordText) {
  // The keys stand in the order "b", "a" on purpose. If the text were parsed and written anew with
  // sorted keys, the comparison would fail.
  VexaMessage msg = Fixed(NewObjectMessage("evt.test.report", "vizuzado", R"({"b":1,"a":"x"})",
                                           std::nullopt, std::nullopt, nullptr));
  EXPECT_EQ(msg.value_type, "object");
  EXPECT_EQ(Json(msg), Golden("object", R"({"b":1,"a":"x"})"));
}

// The time is held in nanoseconds so that cases can lie between two milliseconds and show how the
// rest is cut off.
struct TimeCase {
  const char* tz;
  nanoseconds since_epoch;
  const char* want;
};

TEST(FormatCreationTimeTest, MillisecondsAndZones) {
  // 2024-05-06T09:20:30Z
  const seconds base{1714987230};
  // In these POSIX zone strings the sign counts westward, the opposite of the written offset:
  // "CET-1" is one hour east of UTC and prints as +01:00. The last western case crosses midnight,
  // as 09:20:30 less 9:30 is 23:50:30 on the day before.
  const std::vector<TimeCase> cases = {
      {"UTC", base, "2024-05-06T09:20:30Z"},
      {"UTC", base + milliseconds(500), "2024-05-06T09:20:30.5Z"},
      {"UTC", base + milliseconds(120), "2024-05-06T09:20:30.12Z"},
      {"UTC", base + milliseconds(7), "2024-05-06T09:20:30.007Z"},
      {"UTC", base + milliseconds(123), "2024-05-06T09:20:30.123Z"},
      // Truncated, not rounded.
      {"UTC", base + nanoseconds(999'999'999), "2024-05-06T09:20:30.999Z"},
      {"UTC", base + nanoseconds(999'999), "2024-05-06T09:20:30Z"},
      {"CET-1", base + milliseconds(500), "2024-05-06T10:20:30.5+01:00"},
      {"CET-1", base, "2024-05-06T10:20:30+01:00"},
      {"<+0530>-5:30", base + milliseconds(40), "2024-05-06T14:50:30.04+05:30"},
      {"<-03>3", base, "2024-05-06T06:20:30-03:00"},
      {"<-0930>9:30", base, "2024-05-05T23:50:30-09:30"},
      {"UTC", seconds(0), "1970-01-01T00:00:00Z"},
  };
  for (const TimeCase& c : cases) {
    vizuzado::testing::ScopedTz tz(c.tz);
    // The clock's tick may be coarser than a nanosecond, hence the explicit cast. It truncates, so
    // 999'999'999 ns still gives .999 with a clock that counts in microseconds.
    const system_clock::time_point t(
        std::chrono::duration_cast<system_clock::duration>(c.since_epoch));
    EXPECT_EQ(FormatCreationTime(t), c.want) << c.tz << " " << c.since_epoch.count();
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(SerializeTest, PlainMessage) {
  // The golden text shows which keys are always present: "tags" and "props" appear as null and
  // "corid" as an empty text, while "storage", "resp_to", "src" and "topic" are left out when
  // unset.
  VexaMessage msg = Fixed(NewStringMessage("evt.test.report", "vizuzado", "hello", std::nullopt,
                                           std::nullopt, nullptr));
  EXPECT_EQ(Json(msg), Golden("string", R"("hello")"));
}

TEST(SerializeTest, EveryKeyInOrder) {
  VexaMessage request;
  request.uid = "req-1";
  // Properties are given as "msg" before "cmd_topic" and come out sorted by key. Tags are a list,
  // so "z" stays before "a".
  VexaMessage msg =
      Fixed(NewStringMessage("evt.error.report", "vizuzado", "boom",
                             Props{{"msg", "m"}, {"cmd_topic", "t"}}, Tags{"z", "a"}, &request));
  msg.storage = Storage{.strategy = "skip", .sub_value = "sv"};
  msg.response_to_topic = "pt:j1/mt:rsp/rt:app/rn:x/ad:1";
  msg.source = "vizuzado";
  msg.topic = "inner";
  // Has no effect on the output, because the message holds a value and is not of the kind
  // "object".
  msg.value_obj = "ignored";
  EXPECT_EQ(Json(msg),
            R"({"type":"evt.error.report","serv":"vizuzado","val_t":"string","val":"boom",)"
            R"("tags":["z","a"],"props":{"cmd_topic":"t","msg":"m"},)"
            R"("storage":{"strategy":"skip","sub_value":"sv"},"ver":"1","corid":"req-1",)"
            R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","src":"vizuzado",)"
            R"("ctime":"2024-05-06T10:20:30.5+01:00","uid":"u1","topic":"inner"})");
}

// An unset storage drops the whole key, while a storage that is set but empty still writes "{}".
// Each of its two members is left out on its own when empty.
TEST(SerializeTest, StorageMembersLeftOutWhenEmpty) {
  const std::vector<std::pair<Storage, std::string>> cases = {
      {{.strategy = "skip"}, R"({"strategy":"skip"})"},
      {{.sub_value = "v"}, R"({"sub_value":"v"})"},
      {{}, "{}"},
  };
  for (const auto& [storage, want] : cases) {
    VexaMessage msg = WithValue("null", {});
    msg.storage = storage;
    EXPECT_EQ(Json(msg),
              R"({"type":"evt.test.report","serv":"vizuzado","val_t":"null","val":null,)"
              R"("tags":null,"props":null,"storage":)" +
                  want +
                  R"(,"ver":"1","corid":"","ctime":"2024-05-06T10:20:30.5+01:00","uid":"u1"})");
  }
}

TEST(SerializeTest, EmptyTagsAndPropsAreNotNull) {
  // An optional that is set but empty differs from one that is not set: this gives [] and {},
  // where std::nullopt gives null. The reader keeps the same distinction.
  VexaMessage msg = Fixed(NewStringMessage("t", "s", "", Props{}, Tags{}, nullptr));
  EXPECT_EQ(Json(msg), R"({"type":"t","serv":"s","val_t":"string","val":"","tags":[],"props":{},)"
                       R"("ver":"1","corid":"","ctime":"2024-05-06T10:20:30.5+01:00","uid":"u1"})");
}

struct ValueCase {
  // Used unchanged as the test's name, so it may hold only letters, digits and underscores and
  // must differ from the other cases' names.
  std::string name;
  std::string val_t;
  Value value;
  std::string want;  // the JSON of "val"
};

// Cases print as their names, so that test listings are the same from run to run.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class SerializeValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(SerializeValueTest, WritesVal) {
  const ValueCase& c = GetParam();
  EXPECT_EQ(Json(WithValue(c.val_t, c.value)), Golden(c.val_t, c.want));
}

// Floats use the fewest digits that read back to the same number. Plain notation runs from 1e-6 to
// just below 1e21, so 1e20 is written out in full but 1e21 becomes "1e+21", and 1e-7 stays "1e-7".
// In texts "&", "<", ">" and the two Unicode line separators are escaped, while "é" is not. Each
// bad UTF-8 byte becomes one replacement character: in "a\xff\xc3(b" both bytes are replaced, and
// the "(" after the unfinished \xc3 survives.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SerializeValueTest,
    ::testing::Values(
        ValueCase{"none", "null", {}, "null"},
        ValueCase{"text", "string", std::string("a\"b\\c\n\t/"), R"("a\"b\\c\n\t/")"},
        ValueCase{"html", "string", std::string("a&b<c>d"), R"("a\u0026b\u003cc\u003ed")"},
        ValueCase{"separators", "string", std::string("x\u2028y\u2029z\u00e9"),
                  "\"x\\u2028y\\u2029z\u00e9\""},
        ValueCase{"invalid_utf8", "bin", std::string("a\xff\xc3(b"), R"("a\ufffd\ufffd(b")"},
        ValueCase{"control", "string", std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        ValueCase{"int", "int", int64_t{-42}, "-42"},
        ValueCase{"int_min", "int", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
        ValueCase{"bool", "bool", false, "false"}, ValueCase{"float_zero", "float", 0.0, "0"},
        ValueCase{"float_neg_zero", "float", -0.0, "-0"},
        ValueCase{"float_plain", "float", 1.5, "1.5"},
        ValueCase{"float_tenth", "float", 0.1, "0.1"},
        ValueCase{"float_integral", "float", 3.0, "3"},
        ValueCase{"float_fraction", "float", 123456789.125, "123456789.125"},
        ValueCase{"float_1e20", "float", 1e20, "100000000000000000000"},
        ValueCase{"float_1e21", "float", 1e21, "1e+21"},
        ValueCase{"float_big", "float", -2.5e300, "-2.5e+300"},
        ValueCase{"float_max", "float", std::numeric_limits<double>::max(),
                  "1.7976931348623157e+308"},
        ValueCase{"float_1e_minus6", "float", 1e-6, "0.000001"},
        // Exponents carry no leading zeros.
        ValueCase{"float_1e_minus7", "float", 1e-7, "1e-7"},
        ValueCase{"float_small", "float", -1.5e-7, "-1.5e-7"},
        ValueCase{"float_1e_minus10", "float", 2.5e-10, "2.5e-10"},
        ValueCase{"float_1e_minus100", "float", 1e-100, "1e-100"},
        ValueCase{"float_1e22", "float", 1.25e22, "1.25e+22"},
        ValueCase{"float_denormal", "float", 5e-324, "5e-324"},
        ValueCase{"object_built", "object", ObjectJson{R"({"z":[1,2],"a":null})"},
                  R"({"z":[1,2],"a":null})"},
        ValueCase{"object_empty", "object", ObjectJson{}, "null"},
        // Maps go out in ascending byte order of their keys.
        ValueCase{"str_map", "str_map",
                  std::map<std::string, std::string>{
                      {"b", "2"}, {"a", "&"}, {"B", ""}, {"\u00e9", "e"}, {"a\"", "q"}},
                  R"({"B":"","a":"\u0026","a\"":"q","b":"2","é":"e"})"},
        ValueCase{"int_map", "int_map", std::map<std::string, int64_t>{{"y", 2}, {"x", -1}},
                  R"({"x":-1,"y":2})"},
        ValueCase{"float_map", "float_map", std::map<std::string, double>{{"b", 1e21}, {"a", 0.5}},
                  R"({"a":0.5,"b":1e+21})"},
        ValueCase{"bool_map", "bool_map", std::map<std::string, bool>{{"n", false}, {"m", true}},
                  R"({"m":true,"n":false})"},
        ValueCase{"empty_map", "str_map", std::map<std::string, std::string>{}, "{}"},
        ValueCase{"str_array", "str_array", std::vector<std::string>{"b", "<", ""},
                  R"(["b","\u003c",""])"},
        ValueCase{"int_array", "int_array", std::vector<int64_t>{3, -1, 0}, "[3,-1,0]"},
        ValueCase{"float_array", "float_array", std::vector<double>{1e-7, 2.25}, "[1e-7,2.25]"},
        ValueCase{"bool_array", "bool_array", std::vector<bool>{true, false}, "[true,false]"},
        ValueCase{"empty_array", "int_array", std::vector<int64_t>{}, "[]"}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

// JSON has no notation for infinities or NaN. One such number inside a map or list is enough to
// fail the whole message, even when its neighbours are finite.
TEST(SerializeTest, NonFiniteFloatsFail) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Value> values = {std::numeric_limits<double>::quiet_NaN(), inf, -inf,
                                     std::map<std::string, double>{{"a", 1}, {"b", inf}},
                                     std::vector<double>{1, -inf}};
  for (const Value& v : values) {
    EXPECT_FALSE(SerializeToJson(WithValue("float", v)).has_value());
  }
}

// An object can sit in two places: as raw text in value_obj, the way a received one does, or as
// ObjectJson in value, the way a built one does. The raw text is written only if no value is held,
// and then with its spacing untouched.
TEST(SerializeTest, RawObjectReplacesNull) {
  VexaMessage msg = WithValue("object", {});
  msg.value_obj = R"({ "b" : 1, "a":2 })";
  EXPECT_EQ(Json(msg), Golden("object", R"({ "b" : 1, "a":2 })"));

  // Only for "object" and only when no value is held.
  msg.value_type = "string";
  EXPECT_EQ(Json(msg), Golden("string", "null"));
  msg.value_type = "object";
  // With both places filled, the held value wins over the raw text that is still set from above.
  msg.value = ObjectJson{R"({"built":true})"};
  EXPECT_EQ(Json(msg), Golden("object", R"({"built":true})"));
}

// ---------------------------------------------------------------------------------------------
// GetStringValue

TEST(GetStringValueTest, TextOrError) {
  EXPECT_EQ(WithValue("string", std::string("x")).GetStringValue(), "x");
  EXPECT_EQ(WithValue("bin", std::string("QUJD")).GetStringValue(), "QUJD");

  // The expected texts fix how the error shows a value: nothing as "<nil>", maps as "map[...]"
  // with sorted keys, lists in brackets with spaces between the elements, and objects as their
  // JSON.
  const std::vector<std::pair<Value, std::string>> cases = {
      {{}, "<nil>"},
      {int64_t{5}, "5"},
      {2.5, "2.5"},
      {true, "true"},
      {ObjectJson{R"({"a":1})"}, R"({"a":1})"},
      {std::map<std::string, int64_t>{{"b", 2}, {"a", 1}}, "map[a:1 b:2]"},
      {std::vector<std::string>{"x", "y"}, "[x y]"},
      {std::vector<bool>{true, false}, "[true false]"},
  };
  for (const auto& [value, text] : cases) {
    Result<std::string> got = WithValue("string", value).GetStringValue();
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), "wrong value type. expected string, got " + text);
  }
}

// ---------------------------------------------------------------------------------------------
// GetObjectValue

struct Rec {
  std::string name;
  int32_t port = 0;
  bool operator==(const Rec&) const = default;
};

// The record's JSON mapping, found next to the record.
Status FromJson(std::string_view raw, Rec& out) {
  // The label "Rec" ends up in the error texts, as in "field Rec.port". Text that is no JSON
  // object fails here, before any field of the record is touched.
  auto r = json::ObjectReader::Parse(raw, "Rec");
  if (!r) return Fail(r.error());
  // The fields are read one after the other into the caller's record, so an error in "port" comes
  // after "name" has been handled. A caller that needs all or nothing uses a decoder such as
  // DecodeRec.
  if (Status s = r->String("name", out.name); !s) return s;
  return r->Int32("port", out.port);
}

// Kept as a named error so that the test can look for it with Is after the mapping has wrapped it.
inline const Error kRejected = Error::Fixed("rejected by the mapping");

// A mapping that refuses everything with an error of its own.
struct Refusing {};
Status FromJson(std::string_view, Refusing&) { return Fail(Wrap(kRejected, "refusing")); }

// Insists on a message but ignores a reported value problem. One of the tests below needs that,
// because {"val_t":"object"} without "val" reads as a message together with an error.
VexaMessage Received(std::string_view bytes) {
  ReadResult read = NewMessageFromBytes(bytes);
  EXPECT_TRUE(read.message.has_value()) << bytes;
  return read.message.value_or(VexaMessage{});
}

TEST(GetObjectValueTest, FillsTheRecordIgnoringKeysItLacks) {
  const VexaMessage msg =
      Received(R"({"val_t":"object","val":{"extra":[1,{"x":2}],"name":"n","port":22,"z":null}})");
  // Both fields start with other values, so the comparison proves that they were really
  // overwritten.
  Rec rec{.name = "old", .port = 1};
  ASSERT_TRUE(msg.GetObjectValue(rec).has_value());
  EXPECT_EQ(rec, (Rec{.name = "n", .port = 22}));

  // Keys absent from the JSON leave the record's fields as they were.
  Rec partial{.name = "keep", .port = 5};
  ASSERT_TRUE(Received(R"({"val_t":"object","val":{"port":7}})").GetObjectValue(partial));
  EXPECT_EQ(partial, (Rec{.name = "keep", .port = 7}));
}

// GetObjectValue adds no context of its own. The first half checks a mapping error by its full
// text, the second a wrapped one by identity and text.
TEST(GetObjectValueTest, ReturnsTheMappingsErrorUnchanged) {
  Rec rec;
  Status got = Received(R"({"val_t":"object","val":{"port":"22"}})").GetObjectValue(rec);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "cannot unmarshal string into field Rec.port of type int32");

  Refusing refusing;
  got = Received(R"({"val_t":"object","val":{}})").GetObjectValue(refusing);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kRejected));
  EXPECT_EQ(got.error().message(), "refusing: rejected by the mapping");
}

// Only raw text taken from a received "object" message is handed to the mapping. A text value that
// happens to look like JSON does not count, and neither does an object value that was never sent.
TEST(GetObjectValueTest, MessagesWithoutRawObjectHandTheMappingEmptyText) {
  const std::vector<VexaMessage> messages = {
      WithValue("string", std::string(R"({"name":"n"})")),
      Received(R"({"val_t":"string","val":"{\"name\":\"n\"}"})"),
      Received(R"({"val_t":"object"})"),
      // A built object keeps its record's text as the value, not as raw received text.
      Fixed(NewObjectMessage("t", "s", R"({"name":"n"})", std::nullopt, std::nullopt, nullptr)),
  };
  for (const VexaMessage& msg : messages) {
    Rec rec{.name = "old"};
    Status got = msg.GetObjectValue(rec);
    ASSERT_FALSE(got.has_value()) << msg.value_type;
    EXPECT_EQ(got.error().message(), "unexpected end of JSON input");
    // The parse fails on the empty text before the first field is read, so the record keeps its
    // old name.
    EXPECT_EQ(rec, (Rec{.name = "old"}));
  }
}

// Starts from a default record and returns it only when the whole mapping succeeded, so a
// half-filled record never gets out.
Result<Rec> DecodeRec(std::string_view raw) {
  Rec rec;
  if (Status s = FromJson(raw, rec); !s) return Fail(s.error());
  return rec;
}

TEST(GetObjectValueTest, WithADecoder) {
  Rec rec{.name = "old", .port = 1};
  ASSERT_TRUE(Received(R"({"val_t":"object","val":{"name":"n"}})").GetObjectValue(rec, DecodeRec));
  // The port drops from 1 to the default 0, because the JSON has no "port" and the decoder did not
  // start from the caller's record. The mapping form above would have kept the 1.
  EXPECT_EQ(rec, (Rec{.name = "n"}));  // a decoder makes a whole new record

  rec = Rec{.name = "old"};
  Status got = Received(R"({"val_t":"object","val":[1]})").GetObjectValue(rec, DecodeRec);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "cannot unmarshal array into a value of type Rec");
  // After a decoder error the caller's record is unchanged, since there was no new record to put
  // in its place.
  EXPECT_EQ(rec, (Rec{.name = "old"}));
}

// ---------------------------------------------------------------------------------------------
// Reading

struct ReadCase {
  std::string name;
  std::string bytes;
  VexaMessage want;
  bool report = false;  // a val_t/val problem reported alongside the message
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, Reads) {
  const ReadCase& c = GetParam();
  ReadResult got = NewMessageFromBytes(c.bytes);
  ASSERT_TRUE(got.message.has_value()) << (got.error ? got.error->message() : "");
  // Whole messages are compared, so fields a case does not mention must have stayed at their
  // defaults.
  EXPECT_EQ(*got.message, c.want);
  EXPECT_EQ(got.error.has_value(), c.report) << (got.error ? got.error->message() : "");
}

VexaMessage Msg(std::string val_t, Value value) {
  VexaMessage m;
  m.value_type = std::move(val_t);
  m.value = std::move(value);
  return m;
}

// The raw text goes into value_obj and the value itself stays empty, which is how the reader
// delivers objects.
VexaMessage ObjMsg(std::string raw) {
  VexaMessage m;
  m.value_type = "object";
  m.value_obj = std::move(raw);
  return m;
}

VexaMessage Typed(std::string val_t, Value value, std::string type) {
  VexaMessage m = Msg(std::move(val_t), std::move(value));
  m.type = std::move(type);
  return m;
}

using StrMap = std::map<std::string, std::string>;

// A scalar kind whose "val" is missing or of the wrong type gives a zero value plus a reported
// error. Inside maps and lists a wrong element silently becomes zero: [1,"2",-3,{"a":1}] reads as
// 1, 0, -3, 0. Text maps and lists instead keep the JSON text of elements that are not strings, so
// 5 becomes "5". For unknown kinds "val" is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTest,
    ::testing::Values(
        ReadCase{
            "every_field",
            R"({"type":"cmd.session.start","serv":"vizuzado","val_t":"string","val":"v",)"
            R"("tags":["a","b"],"props":{"p":"q"},"storage":{"strategy":"skip","sub_value":"s"},)"
            R"("ver":"1","corid":"c","resp_to":"r","src":"app","ctime":"t","uid":"u","topic":"x"})",
            VexaMessage{.type = "cmd.session.start",
                        .service = "vizuzado",
                        .value_type = "string",
                        .value = std::string("v"),
                        .tags = Tags{"a", "b"},
                        .properties = Props{{"p", "q"}},
                        .storage = Storage{.strategy = "skip", .sub_value = "s"},
                        .version = "1",
                        .correlation_id = "c",
                        .response_to_topic = "r",
                        .source = "app",
                        .creation_time = "t",
                        .uid = "u",
                        .topic = "x"}},
        // Text fields: escapes resolved, non-strings leave the field empty.
        ReadCase{
            "escapes",
            R"({"type":"a\u0026\"b\n\u00e9\ud83d\ude00","serv":5,"ver":null,"src":{"x":1},"val_t":"null"})",
            VexaMessage{.type = "a&\"b\n\u00e9\U0001F600", .value_type = "null"}},
        ReadCase{"first_occurrence_wins",
                 R"({"type":"a","val_t":"int","val":1,"type":"b","val":2,"val_t":"string"})",
                 [] {
                   // The later "type", "val" and "val_t" are all ignored, so the kind remains
                   // "int" and the value 1.
                   VexaMessage m = Msg("int", int64_t{1});
                   m.type = "a";
                   return m;
                 }()},
        ReadCase{"first_occurrence_counts_even_if_not_text",
                 R"({"type":5,"type":"b","val_t":"null"})", Msg("null", {})},
        ReadCase{"escaped_key", R"({"\u0074ype":"t","val_t":"null"})",
                 [] {
                   VexaMessage m = Msg("null", {});
                   m.type = "t";
                   return m;
                 }()},
        ReadCase{"only_top_level", R"({"x":{"type":"inner","val_t":"int"},"val_t":"null"})",
                 Msg("null", {})},
        // A value that is never read is not checked.
        ReadCase{"unread_parts_unchecked", R"({"type":"a","junk":tru,"val_t":"bool","val":true})",
                 [] {
                   // The malformed "tru" is passed over because no field needs it, and reading
                   // goes on to "val". The same fault inside "storage" costs the whole message.
                   VexaMessage m = Msg("bool", true);
                   m.type = "a";
                   return m;
                 }()},
        ReadCase{"string", R"({"val_t":"string","val":"x\u003cy"})",
                 Msg("string", std::string("x<y"))},
        ReadCase{"string_missing", R"({"val_t":"string"})", Msg("string", std::string()), true},
        ReadCase{"string_not_text", R"({"val_t":"string","val":5})", Msg("string", std::string()),
                 true},
        ReadCase{"bin", R"({"val_t":"bin","val":"QUJD"})", Msg("bin", std::string("QUJD"))},
        ReadCase{"int", R"({"val_t":"int","val":42})", Msg("int", int64_t{42})},
        ReadCase{"int_negative", R"({"val_t":"int","val":-7})", Msg("int", int64_t{-7})},
        ReadCase{"int_min", R"({"val_t":"int","val":-9223372036854775808})",
                 Msg("int", std::numeric_limits<int64_t>::min())},
        ReadCase{"int_too_big", R"({"val_t":"int","val":9223372036854775808})",
                 Msg("int", int64_t{0}), true},
        ReadCase{"int_fraction", R"({"val_t":"int","val":4.2})", Msg("int", int64_t{0}), true},
        ReadCase{"int_exponent", R"({"val_t":"int","val":1e2})", Msg("int", int64_t{0}), true},
        ReadCase{"int_quoted", R"({"val_t":"int","val":"42"})", Msg("int", int64_t{0}), true},
        ReadCase{"int_missing", R"({"val_t":"int"})", Msg("int", int64_t{0}), true},
        ReadCase{"float", R"({"val_t":"float","val":4.25})", Msg("float", 4.25)},
        ReadCase{"float_integer", R"({"val_t":"float","val":-3})", Msg("float", -3.0)},
        ReadCase{"float_exponent", R"({"val_t":"float","val":1.5E+21})", Msg("float", 1.5e21)},
        ReadCase{"float_exponent_unsigned", R"({"val_t":"float","val":1e21})", Msg("float", 1e21)},
        ReadCase{"float_underflow", R"({"val_t":"float","val":1e-400})", Msg("float", 0.0)},
        ReadCase{"float_overflow", R"({"val_t":"float","val":1e400})", Msg("float", 0.0), true},
        ReadCase{"float_quoted", R"({"val_t":"float","val":"1.5"})", Msg("float", 0.0), true},
        ReadCase{"float_bad_number", R"({"val_t":"float","val":01.5})", Msg("float", 0.0), true},
        ReadCase{"bool_true", R"({"val_t":"bool","val":true})", Msg("bool", true)},
        ReadCase{"bool_false", R"({"val_t":"bool","val":false})", Msg("bool", false)},
        ReadCase{"bool_quoted", R"({"val_t":"bool","val":"true"})", Msg("bool", false), true},
        ReadCase{"bool_number", R"({"val_t":"bool","val":1})", Msg("bool", false), true},
        ReadCase{"object", R"({"val_t":"object","val":{"b":1,"a":2}})", ObjMsg(R"({"b":1,"a":2})")},
        ReadCase{"object_spacing_kept", "{\"val_t\":\"object\",\"val\": { \"b\" :\n[1, 2] } }",
                 ObjMsg("{ \"b\" :\n[1, 2] }")},
        ReadCase{"object_scalar", R"({"val_t":"object","val":12.50})", ObjMsg("12.50")},
        ReadCase{"object_null", R"({"val_t":"object","val":null})", ObjMsg("null")},
        ReadCase{"object_missing", R"({"val_t":"object"})", ObjMsg(""), true},
        ReadCase{"str_map", R"({"val_t":"str_map","val":{"k":5}})",
                 Msg("str_map", StrMap{{"k", "5"}})},
        ReadCase{
            "str_map_members",
            R"({"val_t":"str_map","val":{"s":"a\u0026b","o":{"x":[1, 2]},"n":null,"b":true,"k\u00e9":"v"}})",
            Msg("str_map", StrMap{{"s", "a&b"},
                                  {"o", R"({"x":[1, 2]})"},
                                  {"n", "null"},
                                  {"b", "true"},
                                  {"k\u00e9", "v"}})},
        ReadCase{"str_map_duplicate_last_wins", R"({"val_t":"str_map","val":{"k":"1","k":"2"}})",
                 Msg("str_map", StrMap{{"k", "2"}})},
        ReadCase{"int_map", R"({"val_t":"int_map","val":{"a":1,"b":"2","c":1.5,"d":-3}})",
                 Msg("int_map",
                     std::map<std::string, int64_t>{{"a", 1}, {"b", 0}, {"c", 0}, {"d", -3}})},
        ReadCase{"float_map", R"({"val_t":"float_map","val":{"a":1.5,"b":true,"c":2}})",
                 Msg("float_map", std::map<std::string, double>{{"a", 1.5}, {"b", 0}, {"c", 2}})},
        ReadCase{"bool_map", R"({"val_t":"bool_map","val":{"a":true,"b":"true","c":1,"d":false}})",
                 Msg("bool_map",
                     std::map<std::string, bool>{
                         {"a", true}, {"b", false}, {"c", false}, {"d", false}})},
        ReadCase{"empty_map", R"({"val_t":"int_map","val":{}})",
                 Msg("int_map", std::map<std::string, int64_t>{})},
        ReadCase{"str_array", R"({"val_t":"str_array","val":["a\n",2,[3],null]})",
                 Msg("str_array", std::vector<std::string>{"a\n", "2", "[3]", "null"})},
        ReadCase{"int_array", R"({"val_t":"int_array","val":[1,"2",-3,{"a":1}]})",
                 Msg("int_array", std::vector<int64_t>{1, 0, -3, 0})},
        ReadCase{"float_array", R"({"val_t":"float_array","val":[0.5,null,1e2]})",
                 Msg("float_array", std::vector<double>{0.5, 0, 100})},
        ReadCase{"bool_array", R"({"val_t":"bool_array","val":[true,false,"true"]})",
                 Msg("bool_array", std::vector<bool>{true, false, false})},
        ReadCase{"empty_array", R"({"val_t":"str_array","val":[]})",
                 Msg("str_array", std::vector<std::string>{})},
        ReadCase{"unknown_kind", R"({"val_t":"weird","val":[1]})", Msg("weird", {})},
        ReadCase{"null_kind", R"({"val_t":"null","val":5})", Msg("null", {})},
        ReadCase{"no_val_t", R"({"type":"t","val":"x"})",
                 [] {
                   // Without a kind there is no way to interpret "val", so its text is dropped and
                   // the problem reported, while the other fields are kept.
                   VexaMessage m;
                   m.type = "t";
                   return m;
                 }(),
                 true},
        ReadCase{"val_t_not_text", R"({"val_t":1,"val":"x"})", VexaMessage{}, true},
        ReadCase{"props_tags_storage_null",
                 R"({"val_t":"null","props":null,"tags":null,"storage":null})", Msg("null", {})},
        ReadCase{"props_last_duplicate_wins",
                 R"({"val_t":"null","props":{"a":"1","a":"2"},"tags":[]})",
                 [] {
                   // Inside "props" the last duplicate wins, whereas at the top level the first
                   // one does. The empty list gives tags that are set but empty, unlike the null
                   // in the case before.
                   VexaMessage m = Msg("null", {});
                   m.properties = Props{{"a", "2"}};
                   m.tags = Tags{};
                   return m;
                 }()},
        ReadCase{"storage_other_members_ignored",
                 R"({"val_t":"null","storage":{"strategy":"skip","other":[1,{}]}})",
                 [] {
                   // Members other than the two known ones are skipped, whatever their type, and
                   // the absent sub_value stays empty.
                   VexaMessage m = Msg("null", {});
                   m.storage = Storage{.strategy = "skip"};
                   return m;
                 }()},
        // Bad UTF-8 inside a string costs that character only.
        ReadCase{"invalid_utf8",
                 "{\"type\":\"a\xff"
                 "b\",\"val_t\":\"null\"}",
                 [] {
                   VexaMessage m = Msg("null", {});
                   // The three bytes are U+FFFD, the replacement character, in UTF-8. The literals
                   // are split because a hex escape takes in all hex digits that follow it, and
                   // "b" is one.
                   m.type =
                       "a\xEF\xBF\xBD"
                       "b";
                   return m;
                 }()},
        // A C string's NUL or other stray bytes after the object do not hide its keys.
        ReadCase{"trailing_nul", std::string("{\"type\":\"a\",\"val_t\":\"null\"}\0", 28),
                 [] {
                   // The length 28 covers the 27 characters of the object and the NUL. Without it
                   // the string would end before the NUL and the case would test nothing.
                   VexaMessage m = Msg("null", {});
                   m.type = "a";
                   return m;
                 }()},
        ReadCase{"trailing_junk", R"({"val_t":"int","val":3} x})", Msg("int", int64_t{3})},
        // A syntax error ends the reading; what came before it is kept.
        ReadCase{"truncated", R"({"type":"a","val_t":"null","serv":)", Typed("null", {}, "a")},
        // Cut short inside a string: the keys before it are kept, the cut string is no text.
        ReadCase{"cut_inside_string",
                 R"({"type":"cmd.log.get_level","serv":"vizuzado","val_t":"null","src":"cut sh)",
                 [] {
                   // "src" stays empty because its string never closes. No error is reported,
                   // since the kind "null" had already been read and needs no value.
                   VexaMessage m = Typed("null", {}, "cmd.log.get_level");
                   m.service = "vizuzado";
                   return m;
                 }()},
        ReadCase{"cut_inside_key", R"({"type":"a","val_t":"null","se)", Typed("null", {}, "a")},
        ReadCase{"cut_after_backslash", "{\"type\":\"a\",\"val_t\":\"null\",\"src\":\"x\\",
                 Typed("null", {}, "a")},
        ReadCase{"cut_inside_val", R"({"type":"a","val_t":"string","val":"ab)",
                 Typed("string", std::string(), "a"), true},
        ReadCase{"cut_inside_object_val", R"({"type":"a","val_t":"object","val":{"k":"ab)",
                 [] {
                   // The unfinished object is not kept in part: the raw text is empty and the
                   // problem is reported, while the type read before it remains.
                   VexaMessage m = ObjMsg("");
                   m.type = "a";
                   return m;
                 }(),
                 true},
        // A raw control character inside a string: under a key that is never read it costs
        // nothing; in a text field read it leaves that field empty, and later keys still count.
        ReadCase{"control_char_unread", "{\"type\":\"a\",\"val_t\":\"null\",\"x\":\"line\nbreak\"}",
                 Typed("null", {}, "a")},
        ReadCase{
            "control_char_in_text_field",
            "{\"type\":\"a\tb\",\"serv\":\"s\",\"val_t\":\"null\",\"src\":\"x\x01\",\"uid\":\"u\"}",
            [] {
              VexaMessage m = Msg("null", {});
              m.service = "s";
              m.uid = "u";
              return m;
            }()},
        ReadCase{"control_char_first_occurrence",
                 "{\"type\":\"a\nb\",\"type\":\"c\",\"val_t\":\"null\"}", Msg("null", {})},
        ReadCase{"control_char_in_key", "{\"ty\npe\":\"x\",\"type\":\"t\",\"val_t\":\"null\"}",
                 Typed("null", {}, "t")},
        ReadCase{"control_char_after_backslash",
                 "{\"src\":\"a\\\n\",\"type\":\"t\",\"val_t\":\"null\"}", Typed("null", {}, "t")},
        ReadCase{"control_char_in_val", "{\"val_t\":\"string\",\"val\":\"a\nb\",\"type\":\"t\"}",
                 Typed("string", std::string(), "t"), true},
        ReadCase{"control_char_in_object_val",
                 "{\"val_t\":\"object\",\"val\":{\"a\":\"x\ny\"},\"type\":\"t\"}",
                 [] {
                   // The control character sits in a string nested in the object, yet the whole
                   // raw text is refused. The "type" that follows is still found, so reading
                   // continues past such a value.
                   VexaMessage m = ObjMsg("");
                   m.type = "t";
                   return m;
                 }(),
                 true},
        ReadCase{"control_char_and_cut",
                 "{\"type\":\"t\",\"x\":\"\r\",\"val_t\":\"int\",\"val\":7,\"src\":\"\x1f",
                 Typed("int", int64_t{7}, "t")}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// Input that holds no usable object is not refused outright. It gives a message with all fields at
// their defaults, and the error is what tells a caller that the kind was missing.
TEST(ReadTest, NotJsonGivesAnEmptyMessage) {
  for (const std::string& bytes :
       std::vector<std::string>{"", "hello", "{", "}", "[1,2]", "null", "\"type\"", "\xff\xfe",
                                "{\"type\":\"unclosed}", std::string("\0\0\0", 3)}) {
    ReadResult got = NewMessageFromBytes(bytes);
    ASSERT_TRUE(got.message.has_value()) << bytes;
    EXPECT_EQ(*got.message, VexaMessage{}) << bytes;
    EXPECT_TRUE(got.error.has_value()) << bytes;  // no val_t
  }
}

// Map and list kinds have no zero value to fall back on: if "val" is missing, is another type of
// JSON or breaks off inside, there is no message. The same goes for faults in "props", "tags" and
// "storage", whatever the kind. "props" and "tags" are stricter than a text map, as the number in
// {"n":1} is an error there and not the text "1".
TEST(ReadTest, CasesWithoutMessage) {
  for (const char* bytes : {
           R"({"val_t":"str_map"})",
           R"({"val_t":"int_map","val":[1]})",
           R"({"val_t":"float_map","val":"{}"})",
           R"({"val_t":"bool_map","val":null})",
           R"({"val_t":"str_array"})",
           R"({"val_t":"int_array","val":{}})",
           R"({"val_t":"float_array","val":1})",
           R"({"val_t":"bool_array","val":null})",
           R"({"val_t":"str_map","val":{"a":1,,}})",
           R"({"val_t":"str_array","val":[1 2]})",
           R"({"val_t":"null","props":{"n":1}})",
           R"({"val_t":"null","props":["a"]})",
           R"({"val_t":"null","props":{"a":"b",}})",
           R"({"val_t":"null","tags":[1]})",
           R"({"val_t":"null","tags":"a"})",
           R"({"val_t":"null","tags":{}})",
           R"({"val_t":"null","storage":[]})",
           R"({"val_t":"null","storage":{"strategy":5}})",
           R"({"val_t":"null","storage":{"sub_value":[]}})",
           R"({"val_t":"null","storage":{"x":tru}})",
           // A string that cannot be read inside "val" of a map or list kind, or inside
           // "props", "tags" or "storage", is the same as any other JSON fault there.
           "{\"val_t\":\"str_map\",\"val\":{\"a\":\"x\ny\"}}",
           "{\"val_t\":\"str_array\",\"val\":[\"x\ty\"]}",
           R"({"val_t":"str_map","val":{"a":"b)",
           R"({"val_t":"int_array","val":["a)",
           "{\"val_t\":\"null\",\"props\":{\"a\":\"x\ny\"}}",
           "{\"val_t\":\"null\",\"props\":{\"a\n\":\"x\"}}",
           "{\"val_t\":\"null\",\"tags\":[\"a\tb\"]}",
           "{\"val_t\":\"null\",\"storage\":{\"strategy\":\"sk\nip\"}}",
       }) {
    ReadResult got = NewMessageFromBytes(bytes);
    EXPECT_FALSE(got.message.has_value()) << bytes;
    EXPECT_TRUE(got.error.has_value()) << bytes;
  }
}

TEST(ReadTest, NullMembersOfPropsAndTagsReadAsEmptyText) {
  // A null member is accepted as an empty text here, while in a text map or text list under "val"
  // it reads as the text "null".
  ReadResult got = NewMessageFromBytes(R"({"val_t":"null","props":{"a":null},"tags":[null,"x"]})");
  ASSERT_TRUE(got.message.has_value());
  EXPECT_EQ(got.message->properties, (Props{{"a", ""}}));
  EXPECT_EQ(got.message->tags, (Tags{"", "x"}));
}

// ---------------------------------------------------------------------------------------------
// Round trips

TEST(RoundTripTest, WrittenMessagesReadBackAndWriteTheSameBytes) {
  VexaMessage request;
  request.uid = "r";
  // The values sit where a careless conversion would lose something: the largest int64_t does not
  // fit exactly in a double, 1e-7 needs an exponent, and U+2028 has to be escaped. Built objects
  // are missing on purpose, as they come back as raw text in value_obj and would not compare
  // equal.
  std::vector<VexaMessage> messages = {
      Fixed(NewStringMessage("cmd.a.b", "vizuzado", "x&<>\u2028\"", Props{{"b", "1"}, {"a", "2"}},
                             Tags{"t1", "t2"}, &request)),
      WithValue("int", std::numeric_limits<int64_t>::max()),
      WithValue("float", 1e-7),
      WithValue("float", 123.456),
      WithValue("bool", true),
      WithValue("str_map", StrMap{{"k", "v"}, {"a", "\n"}}),
      WithValue("int_map", std::map<std::string, int64_t>{{"k", -1}}),
      WithValue("float_map", std::map<std::string, double>{{"k", 2.5e300}}),
      WithValue("bool_map", std::map<std::string, bool>{{"k", true}}),
      WithValue("str_array", std::vector<std::string>{"a", ""}),
      WithValue("int_array", std::vector<int64_t>{1, 2}),
      WithValue("float_array", std::vector<double>{0.1, 1e21}),
      WithValue("bool_array", std::vector<bool>{false}),
      WithValue("null", {}),
      WithValue("custom", {}),
  };
  // Adds the optional keys that the messages above leave out, so that they take part in the round
  // trip too.
  VexaMessage full = WithValue("bin", std::string("AAEC"));
  full.storage = Storage{.strategy = "skip"};
  full.response_to_topic = "pt:j1/mt:rsp/rt:app/rn:x/ad:1";
  full.source = "src";
  full.topic = "t";
  messages.push_back(full);

  for (const VexaMessage& msg : messages) {
    const std::string first = Json(msg);
    ReadResult read = NewMessageFromBytes(first);
    ASSERT_TRUE(read.message.has_value()) << first;
    // The "custom" kind passes as well: it is written with a null value, and an unknown kind is
    // nothing the reader reports.
    EXPECT_FALSE(read.error.has_value()) << first;
    EXPECT_EQ(*read.message, msg) << first;
    EXPECT_EQ(Json(*read.message), first);
  }
}

TEST(RoundTripTest, ReceivedObjectGoesOutUnchanged) {
  const std::string in =
      R"({"type":"evt.x","serv":"s","val_t":"object","val":{"b":1,"a":[true, {"z":"\u0026"}]},)"
      R"("tags":null,"props":null,"ver":"1","corid":"","ctime":"c","uid":"u"})";
  ReadResult read = NewMessageFromBytes(in);
  ASSERT_TRUE(read.message.has_value());
  EXPECT_EQ(read.message->GetRawObjectValue(), R"({"b":1,"a":[true, {"z":"\u0026"}]})");
  EXPECT_EQ(Json(*read.message), in);
}

// ---------------------------------------------------------------------------------------------
// Malformed input never crashes the reader.

TEST(RobustnessTest, DeepNesting) {
  // A reader that recursed once per level would need 100000 nested calls here, enough to threaten
  // the stack. The object variant below adds keys and values, so both bracket types are covered.
  const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(50000, '}');
    return s;
  }();
  // Each pair names the key that gets the deep value and the kind of the message. For the first
  // four the kind selects how "val" is read. The others use "null", so that only the named key
  // matters.
  const std::vector<std::pair<std::string, std::string>> placements = {
      {"val", "object"}, {"val", "str_map"}, {"val", "int_array"}, {"val", "string"},
      {"props", "null"}, {"tags", "null"},   {"storage", "null"},  {"junk", "null"},
  };
  for (const std::string& deep : {deep_array, deep_object}) {
    for (const auto& [key, kind] : placements) {
      const std::string bytes =
          R"({"type":"t","val_t":")" + kind + R"(",")" + key + R"(":)" + deep + "}";
      ReadResult got = NewMessageFromBytes(bytes);
      // Either outcome is right, since a placement may skip the nested value or refuse it. What
      // counts is that the call returns and does not come back with neither a message nor an
      // error.
      EXPECT_TRUE(got.message.has_value() || got.error.has_value()) << key << " " << kind;
    }
  }
}

TEST(RobustnessTest, MutatedMessages) {
  // The seeds cover a map, an object and a list, with escapes, nested values and the number 1e400,
  // which no double can hold. Edits therefore start close to the reader's special cases.
  const std::vector<std::string> seeds = {
      R"({"type":"cmd.a.b","serv":"s","val_t":"str_map","val":{"a":"b","c":[1,2]},"tags":["x"],)"
      R"("props":{"p":"q"},"storage":{"strategy":"skip"},"ver":"1","corid":"","uid":"u"})",
      R"({"val_t":"object","val":{"n":[1.5e3,-0,true,null,"\u00e9\ud83d\ude00"]},"ctime":"t"})",
      R"({"val_t":"float_array","val":[1,2.5,1e400],"type":"\"\\"})",
  };
  // The fixed seed makes a failure repeatable. The C++ standard defines this generator's output,
  // and taking remainders avoids the distribution classes, whose results differ between libraries.
  std::mt19937 rng(20240506);
  const std::string alphabet = "{}[]\":,\\ 0123456789.-+eEtrufalsn\x80\xff\xc3\x00";
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string bytes = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      // The check for an empty text is needed because earlier edits may have erased everything,
      // and the remainder by a size of 0 is undefined.
      for (int e = 0; e < edits && !bytes.empty(); ++e) {
        const size_t at = rng() % bytes.size();
        const char c = alphabet[rng() % alphabet.size()];
        // One edit in three, on average, overwrites a byte, erases one to three, or inserts one.
        // Near the end of the text erase simply removes what is left.
        switch (rng() % 3) {
          case 0:
            bytes[at] = c;
            break;
          case 1:
            bytes.erase(at, 1 + rng() % 3);
            break;
          default:
            bytes.insert(at, 1, c);
        }
      }
      ReadResult got = NewMessageFromBytes(bytes);
      ASSERT_TRUE(got.message.has_value() || got.error.has_value());
      if (got.message) {
        // Whatever was read can be written, except a float the reader never yields.
        EXPECT_TRUE(SerializeToJson(*got.message).has_value()) << bytes;
      }
    }
  }
}

}  // namespace
}  // namespace vizuzado::message
