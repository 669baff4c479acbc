// The name of a JSON value's kind, as decoding errors give it ("cannot unmarshal string into
// ..."), for any nlohmann-json document type.
#pragma once

#include <string_view>

namespace vizuzado::json {

template <class Json>
std::string_view KindName(const Json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace vizuzado::json
