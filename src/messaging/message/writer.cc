/*
 * Turns a message into one JSON object whose members come out in a fixed order under short wire
 * keys. SerializeToJson drives a single json::Writer that appends to the result string, and
 * WriteValue picks the JSON form from the type the value currently holds. Some absent members are
 * written as null and others are left out. The writer's status is looked at once, after the last
 * member.
 */
#include "base/json/writer.h"

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "messaging/message/message.h"

namespace vizuzado::message {
namespace {

void WriteValue(json::Writer& w, const Value& value) {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, ObjectJson>) {
          // The text is JSON already, so it goes in unquoted. An empty text would leave the key
          // without a value, hence null.
          w.Raw(v.json.empty() ? std::string_view("null") : std::string_view(v.json));
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Float(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (requires { v.begin()->first; }) {
          // Tells maps from sequences by their elements: a container whose elements have a `first`
          // is written as an object, and whatever is left as an array.
          w.Map(v);
        } else {
          w.Array(v);
        }
      },
      value);
}

// The bytes of a text or object value.
size_t TextSize(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return text->size();
  if (const auto* object = std::get_if<ObjectJson>(&value)) return object->json.size();
  return 0;
}

// Room for the keys and punctuation of every member and a short value.
constexpr size_t kFrameSize = 160;

}  // namespace

Result<std::string> SerializeToJson(const VexaMessage& msg) {
  // The reservation is an estimate, not a limit: tags, properties, storage and escaping are not
  // counted, and the string grows if they need more. With 200 bytes of text value and 100 bytes in
  // the other strings it asks for 460.
  std::string out;
  // One allocation for the usual message rather than one for every doubling.
  out.reserve(kFrameSize + msg.type.size() + msg.service.size() + msg.value_type.size() +
              TextSize(msg.value) + msg.value_obj.size() + msg.version.size() +
              msg.correlation_id.size() + msg.response_to_topic.size() + msg.source.size() +
              msg.creation_time.size() + msg.uid.size() + msg.topic.size());
  json::Writer w(out);
  w.BeginObject();
  w.Key("type").String(msg.type);
  w.Key("serv").String(msg.service);
  w.Key("val_t").String(msg.value_type);
  w.Key("val");
  // The raw text is used only while no value is set; a value set in `msg.value` wins over
  // `value_obj`. With both empty, WriteValue writes null.
  if (msg.value_type == "object" && std::holds_alternative<std::monostate>(msg.value) &&
      !msg.value_obj.empty()) {
    // A received object goes out again exactly as it came.
    w.Raw(msg.value_obj);
  } else {
    WriteValue(w, msg.value);
  }
  w.Key("tags");
  if (msg.tags) {
    w.Array(*msg.tags);
  } else {
    w.Null();
  }
  w.Key("props");
  if (msg.properties) {
    w.Map(*msg.properties);
  } else {
    w.Null();
  }
  // Unlike tags and props, an absent storage leaves no key at all, while one with both fields
  // empty still gives an empty object.
  if (msg.storage) {
    w.Key("storage").BeginObject();
    if (!msg.storage->strategy.empty()) w.Key("strategy").String(msg.storage->strategy);
    if (!msg.storage->sub_value.empty()) w.Key("sub_value").String(msg.storage->sub_value);
    w.EndObject();
  }
  w.Key("ver").String(msg.version);
  w.Key("corid").String(msg.correlation_id);
  if (!msg.response_to_topic.empty()) w.Key("resp_to").String(msg.response_to_topic);
  if (!msg.source.empty()) w.Key("src").String(msg.source);
  w.Key("ctime").String(msg.creation_time);
  w.Key("uid").String(msg.uid);
  if (!msg.topic.empty()) w.Key("topic").String(msg.topic);
  w.EndObject();
  // On failure the partly written text is dropped and only the error goes back.
  if (Status s = w.status(); !s) return Fail(std::move(s.error()));
  return out;
}

}  // namespace vizuzado::message
