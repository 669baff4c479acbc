/*
 * Turns the raw JSON text of a message member into its typed value. The public overloads share one
 * template, which settles broken and absent members first, then picks the decoder by the type of
 * the output. Each decoder builds a local value and moves it out only once every part has decoded,
 * so an error leaves the caller's output untouched. Errors come back as values that name the
 * member.
 */
#include "messaging/message/members.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace vizuzado::message {
namespace {

// "props", "tags" and "storage" are decoded strictly, as whole JSON values.
std::optional<Error> DecodeStrings(std::string_view key, const nlohmann::json& j,
                                   std::string& out) {
  if (j.is_null()) return std::nullopt;  // null leaves the text empty
  if (!j.is_string())
    return Errorf("cannot decode {}: expected a string, got {}", key, j.type_name());
  out = j.get<std::string>();
  return std::nullopt;
}

// Parses the raw text of "props", "tags" or "storage" into `j`; JSON null is accepted and left
// for the caller to treat as absent.
std::optional<Error> ParseMember(std::string_view key, std::string_view raw,
                                 nlohmann::json::value_t want, nlohmann::json& j) {
  // With exceptions turned off by the last argument, malformed text yields a discarded value
  // instead of a throw, so this check must come before the value is used.
  j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded()) return Errorf("cannot decode {}: invalid JSON", key);
  // The kind must match exactly: an array given for "props" fails with "cannot decode props:
  // expected an object, got array".
  if (j.is_null() || j.type() == want) return std::nullopt;
  return Errorf("cannot decode {}: expected {}, got {}", key,
                want == nlohmann::json::value_t::object ? "an object" : "an array", j.type_name());
}

std::optional<Error> DecodeRaw(std::string_view raw, std::optional<Props>& out) {
  nlohmann::json j;
  if (auto err = ParseMember("props", raw, nlohmann::json::value_t::object, j)) return err;
  if (j.is_null()) return std::nullopt;
  Props props;
  for (const auto& [k, v] : j.items()) {
    // Indexing creates the entry before its value is decoded, so a null value keeps its key with
    // empty text: {"a":null} gives "a" mapped to "".
    if (auto err = DecodeStrings("props", v, props[k])) return err;
  }
  out = std::move(props);
  return std::nullopt;
}

std::optional<Error> DecodeRaw(std::string_view raw, std::optional<Tags>& out) {
  nlohmann::json j;
  if (auto err = ParseMember("tags", raw, nlohmann::json::value_t::array, j)) return err;
  if (j.is_null()) return std::nullopt;
  // Sized up front so that each element is decoded into its own place; a null element stays as an
  // empty tag, and ["a",null,"b"] gives three tags.
  Tags tags(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (auto err = DecodeStrings("tags", j[i], tags[i])) return err;
  }
  out = std::move(tags);
  return std::nullopt;
}

std::optional<Error> DecodeRaw(std::string_view raw, std::optional<Storage>& out) {
  nlohmann::json j;
  if (auto err = ParseMember("storage", raw, nlohmann::json::value_t::object, j)) return err;
  if (j.is_null()) return std::nullopt;
  Storage storage;
  // Only these two names are looked up and others are ignored. A missing name is no error, and
  // even {} sets the output, unlike null.
  for (auto [name, field] :
       {std::pair{"strategy", &storage.strategy}, std::pair{"sub_value", &storage.sub_value}}) {
    if (auto it = j.find(name); it != j.end()) {
      if (auto err = DecodeStrings("storage", *it, *field)) return err;
    }
  }
  out = std::move(storage);
  return std::nullopt;
}

template <typename T>
std::optional<Error> DecodeChecked(std::string_view key, const RawMember& member,
                                   std::optional<T>& out) {
  // Tested before the raw text, so that a member which was present but unreadable is reported
  // rather than passed off as absent.
  if (member.broken) return Errorf("cannot decode {}: invalid JSON", key);
  if (!member.raw) return std::nullopt;
  return DecodeRaw(*member.raw, out);
}

}  // namespace

std::optional<Error> DecodeMember(std::string_view key, const RawMember& member,
                                  std::optional<Props>& out) {
  return DecodeChecked(key, member, out);
}

std::optional<Error> DecodeMember(std::string_view key, const RawMember& member,
                                  std::optional<Tags>& out) {
  return DecodeChecked(key, member, out);
}

std::optional<Error> DecodeMember(std::string_view key, const RawMember& member,
                                  std::optional<Storage>& out) {
  return DecodeChecked(key, member, out);
}

}  // namespace vizuzado::message
