#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>
#include <string>
#include <type_traits>
#include <variant>

#include "base/json/json_text.h"
#include "messaging/message/message.h"

namespace vizuzado::messaging {
namespace {

// Shortest text that reads back to the same number; exponent form only for very small and very
// large magnitudes so that ordinary numbers stay readable. The exponent has no leading zeros
// (1e-7, 1e+21), where to_chars writes at least two digits (1e-07).
Status AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return Fail(Errorf("json: unsupported value: {}", v));
  const double abs = std::fabs(v);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[400];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, res.ptr);
  if (exponent) {
    const size_t digits = text.find('e') + 2;  // past the 'e' and its sign
    out.append(text.substr(0, digits));
    text.remove_prefix(digits);
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  }
  out.append(text);
  return {};
}

void AppendInt(std::string& out, int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void AppendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

Status AppendScalar(std::string& out, const std::string& v) {
  json::AppendString(out, v);
  return {};
}
Status AppendScalar(std::string& out, int64_t v) {
  AppendInt(out, v);
  return {};
}
Status AppendScalar(std::string& out, double v) { return AppendFloat(out, v); }
Status AppendScalar(std::string& out, bool v) {
  AppendBool(out, v);
  return {};
}

template <typename T>
Status AppendMap(std::string& out, const std::map<std::string, T>& m) {
  // std::map orders its keys by byte value, which is the order they are written in.
  out += '{';
  bool first = true;
  for (const auto& [key, v] : m) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, key);
    out += ':';
    if (Status s = AppendScalar(out, v); !s) return s;
  }
  out += '}';
  return {};
}

template <typename T>
Status AppendList(std::string& out, const std::vector<T>& list) {
  out += '[';
  bool first = true;
  for (const auto& v : list) {
    if (!first) out += ',';
    first = false;
    Status s;
    if constexpr (std::is_same_v<T, bool>) {
      s = AppendScalar(out, static_cast<bool>(v));
    } else {
      s = AppendScalar(out, v);
    }
    if (!s) return s;
  }
  out += ']';
  return {};
}

Status AppendValue(std::string& out, const Value& value) {
  return std::visit(
      [&out](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
          return {};
        } else if constexpr (std::is_same_v<T, ObjectJson>) {
          out += v.json.empty() ? std::string_view("null") : std::string_view(v.json);
          return {};
        } else if constexpr (requires { v.begin()->first; }) {
          return AppendMap(out, v);
        } else if constexpr (requires { v.begin(); } && !std::is_same_v<T, std::string>) {
          return AppendList(out, v);
        } else {
          return AppendScalar(out, v);
        }
      },
      value);
}

void AppendKey(std::string& out, std::string_view key) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void AppendStringMember(std::string& out, std::string_view key, std::string_view v) {
  AppendKey(out, key);
  json::AppendString(out, v);
}

}  // namespace

Result<std::string> SerializeToJson(const VexaMessage& msg) {
  std::string out = "{";
  AppendStringMember(out, "type", msg.type);
  AppendStringMember(out, "serv", msg.service);
  AppendStringMember(out, "val_t", msg.value_type);
  AppendKey(out, "val");
  if (msg.value_type == "object" && std::holds_alternative<std::monostate>(msg.value) &&
      !msg.value_obj.empty()) {
    // A received object goes out again exactly as it came.
    out += msg.value_obj;
  } else if (Status s = AppendValue(out, msg.value); !s) {
    return Fail(s.error());
  }
  AppendKey(out, "tags");
  if (msg.tags) {
    (void)AppendList(out, *msg.tags);
  } else {
    out += "null";
  }
  AppendKey(out, "props");
  if (msg.properties) {
    (void)AppendMap(out, *msg.properties);
  } else {
    out += "null";
  }
  if (msg.storage) {
    AppendKey(out, "storage");
    std::string storage = "{";
    if (!msg.storage->strategy.empty())
      AppendStringMember(storage, "strategy", msg.storage->strategy);
    if (!msg.storage->sub_value.empty())
      AppendStringMember(storage, "sub_value", msg.storage->sub_value);
    out += storage;
    out += '}';
  }
  AppendStringMember(out, "ver", msg.version);
  AppendStringMember(out, "corid", msg.correlation_id);
  if (!msg.response_to_topic.empty()) AppendStringMember(out, "resp_to", msg.response_to_topic);
  if (!msg.source.empty()) AppendStringMember(out, "src", msg.source);
  AppendStringMember(out, "ctime", msg.creation_time);
  AppendStringMember(out, "uid", msg.uid);
  if (!msg.topic.empty()) AppendStringMember(out, "topic", msg.topic);
  out += '}';
  return out;
}

}  // namespace vizuzado::messaging
