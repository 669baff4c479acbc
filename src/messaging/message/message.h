// The hub's JSON message format: VexaMessage, the Message a consumer receives for one MQTT
// message, building (NewMessage), writing (SerializeToJson) and reading (NewMessageFromBytes).
// Messages carry no lock: one thread builds a message; once handed to the transport or to
// several consumers nobody changes it (the router completes a reply's corid before publishing).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "messaging/address/address.h"

namespace vizuzado::message {

using Props = std::map<std::string, std::string>;
using Tags = std::vector<std::string>;

// How a consumer that records events should store a message; this service sets only "skip".
using StorageStrategy = std::string;

struct Storage {
  StorageStrategy strategy{};  // "strategy", left out when empty
  std::string sub_value{};     // "sub_value", left out when empty
  bool operator==(const Storage&) const = default;
};

// The JSON text of a record value ("val_t" "object") that the service builds. Records write
// themselves with the service's JSON rules (see base/json) when the message is built.
struct ObjectJson {
  std::string json{};
  bool operator==(const ObjectJson&) const = default;
};

// A record's JSON mapping, declared next to the record so that it is found by argument-dependent
// lookup: `Status FromJson(std::string_view raw, Record& out)` fills `out` from the JSON object in
// `raw` and ignores keys the record lacks.
template <typename Record>
concept JsonRecord = requires(std::string_view raw, Record& out) {
  { FromJson(raw, out) } -> std::same_as<Status>;
};

// A function that makes a whole record from JSON text: `Result<Record>(std::string_view)`.
template <typename Decode, typename Record>
concept RecordDecoder = std::is_invocable_r_v<Result<Record>, Decode&, std::string_view>;

// The value of a message: none, or one value of the kind "val_t" names. "string" and "bin"
// both hold text; the map kinds keep their keys sorted, as they are written.
using Value = std::variant<std::monostate,                      // no value (null)
                           std::string,                         // "string", "bin"
                           int64_t,                             // "int"
                           double,                              // "float"
                           bool,                                // "bool"
                           ObjectJson,                          // "object", built
                           std::map<std::string, std::string>,  // "str_map"
                           std::map<std::string, int64_t>,      // "int_map"
                           std::map<std::string, double>,       // "float_map"
                           std::map<std::string, bool>,         // "bool_map"
                           std::vector<std::string>,            // "str_array"
                           std::vector<int64_t>,                // "int_array"
                           std::vector<double>,                 // "float_array"
                           std::vector<bool>>;                  // "bool_array"

struct VexaMessage {
  std::string type{};        // "type"
  std::string service{};     // "serv"
  std::string value_type{};  // "val_t"
  Value value{};             // "val"
  std::string value_obj{};   // raw JSON of "val" for "object" read from bytes; not written
  // Set when read from bytes and "val" could not be read as "val_t" declares (missing, or of
  // another JSON kind), so that the zero value held is not taken for one the sender sent.
  // Not written; a mark of the reading, not content, so equality ignores it.
  struct UnreadMark {
    bool set = false;
    explicit operator bool() const { return set; }
    bool operator==(const UnreadMark&) const { return true; }
  } value_unread{};
  std::optional<Tags> tags{};         // "tags", null when none
  std::optional<Props> properties{};  // "props", null when none
  std::optional<Storage> storage{};   // "storage", only when present
  std::string version{};              // "ver"
  std::string correlation_id{};       // "corid"
  std::string response_to_topic{};    // "resp_to", only when not empty
  std::string source{};               // "src", only when not empty
  std::string creation_time{};        // "ctime"
  std::string uid{};                  // "uid"
  std::string topic{};                // "topic", only when not empty

  // The value if it is text, else "wrong value type. expected string, got <value>".
  Result<std::string> GetStringValue() const;
  // The raw JSON text kept in value_obj.
  const std::string& GetRawObjectValue() const { return value_obj; }
  // Decodes value_obj into `record` by the record's JSON mapping and returns the mapping's error
  // as it stands. Only a message read from bytes with "val_t" "object" keeps raw text; any other
  // message hands the mapping the empty text, which a JSON mapping refuses.
  template <JsonRecord Record>
  Status GetObjectValue(Record& record) const {
    return FromJson(std::string_view(value_obj), record);
  }
  // The same with the mapping given as a decoder `Result<Record>(std::string_view)`, such as
  // the command handlers' request decoders; `record` is replaced only when decoding succeeds.
  template <typename Record, RecordDecoder<Record> Decode>
  Status GetObjectValue(Record& record, Decode&& decode) const {
    Result<Record> decoded = decode(std::string_view(value_obj));
    if (!decoded) return Fail(std::move(decoded.error()));
    record = std::move(*decoded);
    return {};
  }

  bool operator==(const VexaMessage&) const = default;
};

// What the transport hands to a consumer for one MQTT message; also a handler's reply, where
// `addr` is the proposed reply address and `topic` is empty.
struct Message {
  std::string topic{};
  std::shared_ptr<address::Address> addr{};
  std::shared_ptr<VexaMessage> payload{};  // none when not decoded
  std::string raw_payload{};               // only for payload types other than j1/j1c1
  // Not 0: a payload of this many bytes, over the transport's size limit, was dropped unread
  // (no payload, no raw payload).
  size_t oversized = 0;
};

// A new message: local creation time, random version-4 uid, "ver" "1", and "corid" the
// request's uid when a request is given.
VexaMessage NewMessage(std::string type, std::string service, std::string value_type, Value value,
                       std::optional<Props> props, std::optional<Tags> tags,
                       const VexaMessage* request);
VexaMessage NewStringMessage(std::string type, std::string service, std::string value,
                             std::optional<Props> props, std::optional<Tags> tags,
                             const VexaMessage* request);
// `object_json` is the record's JSON text, written as it stands (empty: null).
VexaMessage NewObjectMessage(std::string type, std::string service, std::string object_json,
                             std::optional<Props> props, std::optional<Tags> tags,
                             const VexaMessage* request);

// Fills up to `len` bytes at `buf` with random bytes; returns the count written, or -1 with errno
// set (the contract of getrandom(2)).
using RandomSource = std::function<ssize_t(void* buf, size_t len)>;
// A random version-4 UUID in the 36-character lower-case form, drawn from the system's random
// source (or `source`), retrying interrupted and short reads. A failing source throws
// std::system_error: no message is ever built without a uid, and the callers that run handlers
// (router, task manager) catch such a throw as a crash of the calling code.
std::string NewUUID();
std::string NewUUID(const RandomSource& source);

// The creation-time text of a message made at `now`: local time as 2006-01-02T15:04:05.999Z07:00
// (milliseconds truncated, trailing zeros and a zero fraction dropped, "Z" at offset zero).
std::string FormatCreationTime(std::chrono::system_clock::time_point now);

// Compact JSON; fails for a float that is not finite.
Result<std::string> SerializeToJson(const VexaMessage& msg);

// The outcome of reading bytes: no message (only an error), or a message with, possibly, a
// report of a "val_t"/"val" that could not be read as declared.
struct ReadResult {
  std::optional<VexaMessage> message{};
  std::optional<Error> error{};
};
// Top-level keys are looked up lazily (the first occurrence of a key counts, values of other keys
// are not checked); bytes that are not a JSON object give a message with empty fields. A string
// that holds a raw control character or is cut short by the end of the input reads as no string
// (in "val" of a map or list kind, "props", "tags" or "storage": no message), and the other keys
// are still read. Any input is safe to pass; safe on any thread. The keys are looked up with
// simdjson's on-demand parser, which reads only what is asked for and builds no tree: this runs
// for every message on the bus. "props", "tags" and "storage" are then decoded strictly with
// nlohmann-json, as whole records are (base/json/object_reader.h).
ReadResult NewMessageFromBytes(std::string_view bytes);

}  // namespace vizuzado::message
