// Private to vz_message: the raw text of the members that the reader finds with its lenient
// look-ups and hands on for strict decoding.
//
// Strict decoding uses nlohmann-json, as the records decoded from a message's object value and
// from files do (base/json/object_reader.h): each member is parsed whole, and a value of another
// JSON kind is an error that names the kind. The members are small, so a whole-value parse costs
// little next to the look-ups (see reader.cc).
#pragma once

#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "messaging/message/message.h"

namespace vizuzado::message {

// One of "val", "props", "tags" and "storage", by its first occurrence.
struct RawMember {
  std::optional<std::string_view> raw;  // the JSON text, when present and readable
  bool broken = false;                  // present, but holding a string that could not be read
};

// "props", "tags" and "storage" are decoded strictly, as whole JSON values; `key` names the
// member in errors. An absent member or JSON null leaves `out` as it is.
std::optional<Error> DecodeMember(std::string_view key, const RawMember& member,
                                  std::optional<Props>& out);
std::optional<Error> DecodeMember(std::string_view key, const RawMember& member,
                                  std::optional<Tags>& out);
std::optional<Error> DecodeMember(std::string_view key, const RawMember& member,
                                  std::optional<Storage>& out);

}  // namespace vizuzado::message
