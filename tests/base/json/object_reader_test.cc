#include "base/json/object_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vizuzado::json {
namespace {

// What a record with one field of each kind reads from `raw`: the three values and the first
// error, if any.
struct Fields {
  std::string s = "keep";
  int32_t i = 7;
  bool b = false;
  std::string error;
};

Fields Read(const std::string& raw) {
  Fields f;
  auto r = ObjectReader::Parse(raw, "Rec");
  if (!r) {
    f.error = r.error().message();
    return f;
  }
  for (auto st : {r->String("s", f.s), r->Int32("i", f.i), r->Bool("b", f.b)}) {
    if (!st && f.error.empty()) f.error = st.error().message();
  }
  return f;
}

struct Case {
  std::string raw;
  std::string s;
  int32_t i;
  bool b;
  std::string error;
};

TEST(ObjectReaderTest, ReadsStrictKinds) {
  const Case cases[] = {
      {R"({"s":"x","i":-5,"b":true})", "x", -5, true, ""},
      // Absent keys and null leave the field; unknown keys are ignored.
      {R"({"other":[1,{"a":2}]})", "keep", 7, false, ""},
      {R"({"s":null,"i":null,"b":null})", "keep", 7, false, ""},
      // An exact key wins over one that matches only without regard to case.
      {R"({"S":"upper","I":3,"B":true})", "upper", 3, true, ""},
      {R"({"S":"upper","s":"exact"})", "exact", 7, false, ""},
      {R"({"s":"a\u00e9\n"})", "a\xc3\xa9\n", 7, false, ""},
      // The signed 32-bit range, whole numbers only.
      {R"({"i":2147483647})", "keep", 2147483647, false, ""},
      {R"({"i":-2147483648})", "keep", INT32_MIN, false, ""},
      {R"({"i":2147483648})", "keep", 7, false,
       "cannot unmarshal number into field Rec.i of type int32"},
      {R"({"i":-2147483649})", "keep", 7, false,
       "cannot unmarshal number into field Rec.i of type int32"},
      {R"({"i":99999999999999999999})", "keep", 7, false,
       "cannot unmarshal number into field Rec.i of type int32"},
      {R"({"i":1.0})", "keep", 7, false, "cannot unmarshal number into field Rec.i of type int32"},
      {R"({"i":1e2})", "keep", 7, false, "cannot unmarshal number into field Rec.i of type int32"},
      // Another JSON kind names the field.
      {R"({"s":5})", "keep", 7, false, "cannot unmarshal number into field Rec.s of type string"},
      {R"({"i":"5"})", "keep", 7, false, "cannot unmarshal string into field Rec.i of type int32"},
      {R"({"b":"true"})", "keep", 7, false,
       "cannot unmarshal string into field Rec.b of type bool"},
      {R"({"b":1})", "keep", 7, false, "cannot unmarshal number into field Rec.b of type bool"},
      {R"({"s":{"a":1}})", "keep", 7, false,
       "cannot unmarshal object into field Rec.s of type string"},
      {R"({"s":["a"]})", "keep", 7, false,
       "cannot unmarshal array into field Rec.s of type string"},
      // Input that is no object at all.
      {"", "keep", 7, false, "unexpected end of JSON input"},
      {R"({"s":"x")", "keep", 7, false, "invalid JSON value"},
      {R"({"s":"x"} x)", "keep", 7, false, "invalid JSON value"},
      {"[1]", "keep", 7, false, "cannot unmarshal array into a value of type Rec"},
      {"null", "keep", 7, false, ""},
      {R"("text")", "keep", 7, false, "cannot unmarshal string into a value of type Rec"},
  };
  for (const Case& c : cases) {
    Fields got = Read(c.raw);
    EXPECT_EQ(got.error, c.error) << c.raw;
    EXPECT_EQ(got.s, c.s) << c.raw;
    EXPECT_EQ(got.i, c.i) << c.raw;
    EXPECT_EQ(got.b, c.b) << c.raw;
  }
}

}  // namespace
}  // namespace vizuzado::json
