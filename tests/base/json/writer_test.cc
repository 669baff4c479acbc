/*
 * Checks the JSON writer byte for byte. Each table entry holds a function that drives a fresh
 * Writer, the text it must append to the string, and the layout; one parameterised test runs them
 * all. Calls chain, and a fault is kept in the writer's status instead of being returned by the
 * call that caused it, so the tests look at the status after the last call.
 */
#include "base/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace vizuzado::json {
namespace {

// One parameterised case. The layout comes last and has a default, so compact cases can leave it
// out of their braces.
struct Case {
  std::string name;
  std::function<void(Writer&)> write;
  std::string want;
  Layout layout = Layout::kCompact;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WriterTest : public ::testing::TestWithParam<Case> {};

TEST_P(WriterTest, Writes) {
  const Case& c = GetParam();
  std::string out;
  Writer w(out, c.layout);
  c.write(w);
  // Checked as well as the text, since a fault shows up here and not in the chained calls.
  EXPECT_TRUE(w.status().has_value());
  EXPECT_EQ(out, c.want);
}

// The writer appends: what the string held before stays in front.
TEST(WriterTest, AppendsToTheString) {
  std::string out = "prefix ";
  // The temporary Writer lives until the end of the full expression, so the whole chain works on
  // it, and the text is in out by the next line.
  Writer(out).BeginObject().Key("a").Int(1).EndObject();
  EXPECT_EQ(out, R"(prefix {"a":1})");
}

// The last argument names each test after its case, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, WriterTest,
    ::testing::Values(
        Case{"empty_object", [](Writer& w) { w.BeginObject().EndObject(); }, "{}"},
        Case{"empty_array", [](Writer& w) { w.BeginArray().EndArray(); }, "[]"},
        // Keys stay in the order they are written, not sorted.
        Case{"key_order_kept",
             [](Writer& w) {
               w.BeginObject().Key("z").Int(1).Key("a").Int(2).Key("m").Int(3).EndObject();
             },
             R"({"z":1,"a":2,"m":3})"},
        Case{
            "scalars",
            [](Writer& w) {
              w.BeginArray().String("s").Bool(true).Bool(false).Null().Int(0).Float(0.5).EndArray();
            },
            R"(["s",true,false,null,0,0.5])"},
        Case{"string_escaping",
             [](Writer& w) {
               w.BeginObject().Key("q\"<k>").String("a\"b\\c\n\t<&>\u2028\xff").EndObject();
             },
             R"({"q\"\u003ck\u003e":"a\"b\\c\n\t\u003c\u0026\u003e\u2028\ufffd"})"},
        Case{"control_bytes", [](Writer& w) { w.String(std::string("\x00\x1f", 2)); },
             R"("\u0000\u001f")"},
        Case{"int_extremes",
             [](Writer& w) {
               // Both ends of the 64-bit range must come out digit for digit; a detour through
               // double would already round the maximum.
               w.BeginArray()
                   .Int(std::numeric_limits<int64_t>::min())
                   .Int(std::numeric_limits<int64_t>::max())
                   .Int(-1)
                   .EndArray();
             },
             "[-9223372036854775808,9223372036854775807,-1]"},
        Case{"floats",
             [](Writer& w) {
               // Pins where the notation changes: 1e20 is written out in full and 1e21 gets an
               // exponent, while 0.000001 stays decimal and -1.5e-7 does not. Whole values carry
               // no ".0", negative zero keeps its sign, and the other values use the shortest
               // digits that read back as the same double.
               w.BeginArray()
                   .Float(-0.0)
                   .Float(3.0)
                   .Float(0.1)
                   .Float(1e20)
                   .Float(1e21)
                   .Float(1e-6)
                   .Float(-1.5e-7)
                   .Float(5e-324)
                   .Float(std::numeric_limits<double>::max())
                   .EndArray();
             },
             "[-0,3,0.1,100000000000000000000,1e+21,0.000001,-1.5e-7,5e-324,"
             "1.7976931348623157e+308]"},
        Case{"raw_values",
             [](Writer& w) {
               // Raw text goes in as it stands, inner spaces included, even in the compact layout.
               // The writer still supplies the comma before the next key.
               w.BeginObject().Key("a").Raw(R"({ "x" : [1] })").Key("b").Raw("7").EndObject();
             },
             R"({"a":{ "x" : [1] },"b":7})"},
        Case{"nesting",
             [](Writer& w) {
               // Follows the comma state through nesting: a container just closed counts as an
               // element of its parent, so the next sibling gets a comma, while the first item in
               // a newly opened one gets none.
               w.BeginObject()
                   .Key("a")
                   .BeginArray()
                   .BeginObject()
                   .EndObject()
                   .BeginArray()
                   .Int(1)
                   .EndArray()
                   .BeginObject()
                   .Key("b")
                   .Null()
                   .EndObject()
                   .EndArray()
                   .Key("c")
                   .BeginObject()
                   .Key("d")
                   .BeginObject()
                   .EndObject()
                   .EndObject()
                   .Key("e")
                   .Bool(true)
                   .EndObject();
             },
             R"({"a":[{},[1],{"b":null}],"c":{"d":{}},"e":true})"},
        Case{"maps_in_key_order",
             [](Writer& w) {
               // std::map orders strings by byte value, so "B" (0x42) comes before "a" (0x61).
               // Values take the same rules as single ones: "<" is escaped and 1e21 has an
               // exponent.
               w.BeginArray()
                   .Map(std::map<std::string, std::string>{{"b", "<"}, {"a", ""}, {"B", "x"}})
                   .Map(std::map<std::string, int64_t>{{"y", -2}, {"x", 1}})
                   .Map(std::map<std::string, double>{{"f", 1e21}})
                   .Map(std::map<std::string, bool>{{"t", true}})
                   .Map(std::map<std::string, std::string>{})
                   .EndArray();
             },
             R"([{"B":"x","a":"","b":"\u003c"},{"x":1,"y":-2},{"f":1e+21},{"t":true},{}])"},
        Case{"arrays",
             [](Writer& w) {
               // std::vector<bool> hands out proxy objects instead of references to bool, so Array
               // has to cope with that element type too. An empty vector still writes [], which
               // gives its key a value.
               w.BeginObject()
                   .Key("s")
                   .Array(std::vector<std::string>{"b", "&"})
                   .Key("b")
                   .Array(std::vector<bool>{true, false})
                   .Key("i")
                   .Array(std::vector<int64_t>{3, -1})
                   .Key("f")
                   .Array(std::vector<double>{2.25})
                   .Key("e")
                   .Array(std::vector<int64_t>{})
                   .EndObject();
             },
             R"({"s":["b","\u0026"],"b":[true,false],"i":[3,-1],"f":[2.25],"e":[]})"},
        Case{"indented",
             [](Writer& w) {
               // One tab per level and a space after each colon. The empty object inside the array
               // stays {} on one line, and no newline follows the last brace.
               w.BeginObject()
                   .Key("a")
                   .String("x")
                   .Key("b")
                   .BeginArray()
                   .Int(1)
                   .BeginObject()
                   .EndObject()
                   .EndArray()
                   .Key("c")
                   .Bool(false)
                   .EndObject();
             },
             "{\n\t\"a\": \"x\",\n\t\"b\": [\n\t\t1,\n\t\t{}\n\t],\n\t\"c\": false\n}",
             Layout::kIndented},
        Case{"indented_empty", [](Writer& w) { w.BeginObject().EndObject(); }, "{}",
             Layout::kIndented}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// JSON has no form for infinity or NaN, so writing one puts the writer into a failed state that
// lasts to the end of the chain.
TEST(WriterTest, NonFiniteFloatsFailWithTheFirstFault) {
  const double inf = std::numeric_limits<double>::infinity();
  struct FloatCase {
    double value;
    std::string message;
  };
  for (const auto& c : {FloatCase{inf, "json: unsupported value: inf"},
                        FloatCase{-inf, "json: unsupported value: -inf"},
                        FloatCase{std::nan(""), "json: unsupported value: nan"}}) {
    std::string out;
    Writer w(out);
    // The second bad value must not replace the first: for NaN the message still says nan,
    // although -inf comes after it.
    w.BeginArray().Float(1).Float(c.value).Float(-inf).EndArray();
    ASSERT_FALSE(w.status().has_value());
    EXPECT_EQ(w.status().error().message(), c.message);
  }
  std::string out;
  Writer w(out);
  // The fault lies inside a map, after a good entry, and must reach the status of the same writer.
  w.BeginObject().Key("m").Map(std::map<std::string, double>{{"a", 1}, {"b", inf}}).EndObject();
  EXPECT_FALSE(w.status().has_value());
}

}  // namespace
}  // namespace vizuzado::json
