// The default text form of a value, for error texts: "<nil>", map[a:1 b:2], [x y].
#include <fmt/format.h>

#include <string>
#include <type_traits>

#include "messaging/message/message.h"

namespace vizuzado::message {
namespace {

// Renders a Value as text for the error that GetStringValue returns when the value is not text.
// ValueText visits the variant and chooses a branch at compile time by the shape of the held type.
// Its map and list branches pass each item through ScalarText.
template <typename T>
std::string ScalarText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    return fmt::format("{}", v);
  }
}

std::string ValueText(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, ObjectJson>) {
          return v.json;
        } else if constexpr (requires { v.begin()->first; }) {
          std::string out = "map[";
          bool first = true;
          for (const auto& [key, item] : v) {
            if (!first) out += ' ';
            first = false;
            out += key + ":" + ScalarText(item);
          }
          return out + "]";
        } else if constexpr (requires { v.begin(); } && !std::is_same_v<T, std::string>) {
          // A string also has begin(), so the condition excludes it; otherwise it would print as a
          // list of characters.
          std::string out = "[";
          bool first = true;
          for (const auto& item : v) {
            if (!first) out += ' ';
            first = false;
            // Elements of vector<bool> are proxies; the cast makes a real bool, which ScalarText's
            // first branch needs.
            out += ScalarText(static_cast<typename T::value_type>(item));
          }
          return out + "]";
        } else {
          return ScalarText(v);
        }
      },
      value);
}

}  // namespace

Result<std::string> VexaMessage::GetStringValue() const {
  // The held alternative decides, not value_type, so "bin" text passes too, as does the empty
  // string left by an unreadable "string" value.
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return Fail(Errorf("wrong value type. expected string, got {}", ValueText(value)));
}

}  // namespace vizuzado::message
