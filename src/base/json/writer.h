// The one way the service writes JSON: objects, arrays, keys and values appended straight to a
// caller's string, strings escaped as base/json/json_text.h says, keys and members in the order
// they are written. It is on the path of every reply, so it allocates nothing of its own: only
// the output string grows. The caller writes one well-formed value; the writer keeps no stack of
// open containers and does not check the nesting.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error/error.h"

namespace vizuzado::json {

enum class Layout {
  kCompact,  // no white space: {"a":1,"b":[true]}
  // One member or element a line, indented by tabs, ": " after a key; {} and [] when empty.
  kIndented,
};

// Not safe to share between threads; one writer per output string at a time.
class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::kCompact)
      : out_(out), layout_(layout) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& BeginObject() { return Open('{'); }
  Writer& EndObject() { return Close('}'); }
  Writer& BeginArray() { return Open('['); }
  Writer& EndArray() { return Close(']'); }

  // A member's key; its value follows with the next call.
  Writer& Key(std::string_view key);

  Writer& String(std::string_view text);
  Writer& Bool(bool value);
  Writer& Int(int64_t value);
  // The shortest text that reads back to the same double, in exponent form (without leading
  // zeros in the exponent: 1e-7, 1e+21) only below 1e-6 and from 1e21 on. A value that is not
  // finite writes nothing and makes status() fail.
  Writer& Float(double value);
  Writer& Null();
  // JSON text written as it stands.
  Writer& Raw(std::string_view json);

  // An object of the map's members in the map's order (for std::map: keys by byte value), or an
  // array of the list's elements; elements are text, bool, whole or floating numbers.
  template <typename T, typename Compare>
  Writer& Map(const std::map<std::string, T, Compare>& map) {
    BeginObject();
    for (const auto& [key, value] : map) {
      Key(key);
      Scalar(value);
    }
    return EndObject();
  }
  template <typename T>
  Writer& Array(const std::vector<T>& list) {
    BeginArray();
    for (const T& value : list) Scalar(value);
    return EndArray();
  }

  // Ok, or the first fault met ("json: unsupported value: inf").
  Status status() const {
    if (error_) return Fail(*error_);
    return {};
  }

 private:
  template <typename T>
  void Scalar(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      Bool(value);
    } else if constexpr (std::is_integral_v<T>) {
      Int(value);
    } else if constexpr (std::is_floating_point_v<T>) {
      Float(value);
    } else {
      String(value);
    }
  }

  // Before a key, or a value that is not a member's: the comma after the previous one and,
  // indented, the line break and indentation.
  void Separate();
  Writer& Open(char bracket);
  Writer& Close(char bracket);
  void Indent(int depth);

  std::string& out_;
  const Layout layout_;
  int depth_ = 0;
  bool after_value_ = false;  // the open container (or the top level) holds a value already
  bool after_key_ = false;    // a key waits for its value, which takes no separator
  std::optional<Error> error_;
};

}  // namespace vizuzado::json
