// The lenient reader behind NewMessageFromBytes: look-ups of the top-level keys with simdjson,
// past the damage (raw control characters, input cut short, invalid UTF-8) that would make a
// whole-document parser refuse the message; the members found go on to members.cc.
#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/utf8.h"
#include "messaging/message/members.h"
#include "messaging/message/message.h"

namespace vizuzado::message {
namespace {

namespace od = simdjson::ondemand;

// The JSON reader insists on valid UTF-8 across the whole input, but a bad byte inside one
// string should cost only that character, not the message: such bytes are read as U+FFFD, the
// character they would be written as anyway.
std::string ValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 16);
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    const size_t n =
        static_cast<unsigned char>(bytes[i]) < 0x80 ? 1 : json::DecodeRune(bytes, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Raw JSON text of a value, without surrounding white space. Objects and arrays are consumed.
bool RawText(od::value& v, std::string_view& raw) {
  return simdjson::to_json_string(v).get(raw) == simdjson::SUCCESS;
}

// "-?digits" within int64; other text (fractions, exponents, strings...) does not convert.
bool ParseInt(std::string_view raw, int64_t& out) {
  const size_t digits = !raw.empty() && raw[0] == '-' ? 1 : 0;
  if (raw.size() == digits) return false;
  for (size_t i = digits; i < raw.size(); ++i) {
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  int64_t v = 0;
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size()) return false;
  out = v;
  return true;
}

// A JSON number within the range of a double.
bool ParseFloat(std::string_view raw, double& out) {
  size_t i = 0;
  const auto digit = [&raw](size_t at) {
    return at < raw.size() && raw[at] >= '0' && raw[at] <= '9';
  };
  if (i < raw.size() && raw[i] == '-') ++i;
  if (!digit(i)) return false;
  if (raw[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < raw.size() && raw[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
    ++i;
    if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i != raw.size()) return false;
  double v = 0;
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Too small to tell from zero reads as zero; too large is no float at all.
    bool nonzero_digit = false;
    for (char c : raw) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') nonzero_digit = true;
    }
    const size_t e = raw.find_first_of("eE");
    if (!nonzero_digit || (e != std::string_view::npos && raw.substr(e + 1).starts_with('-'))) {
      out = 0;
      return true;
    }
    return false;
  }
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size()) return false;
  out = v;
  return true;
}

// One member or element of a map or list value, converted by the kind's element type.
// Returns false only when the JSON itself cannot be read.
template <typename T>
bool ConvertElement(od::value& v, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    std::string_view text;
    if (type == od::json_type::string) {
      if (v.get_string().get(text) != simdjson::SUCCESS) return false;
    } else if (!RawText(v, text)) {
      return false;
    }
    out = std::string(text);
    return true;
  } else {
    std::string_view raw;
    if (!RawText(v, raw)) return false;
    if constexpr (std::is_same_v<T, int64_t>) {
      if (!ParseInt(raw, out)) out = 0;
    } else if constexpr (std::is_same_v<T, double>) {
      if (!ParseFloat(raw, out)) out = 0;
    } else {
      out = raw == "true";
    }
    return true;
  }
}

template <typename T>
bool ReadMap(od::document& doc, std::map<std::string, T>& out) {
  od::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    std::string k(key);
    od::value v;
    if (field.value().get(v) != simdjson::SUCCESS) return false;
    T item{};
    if (!ConvertElement(v, item)) return false;
    out.insert_or_assign(std::move(k), std::move(item));
  }
  return true;
}

template <typename T>
bool ReadList(od::document& doc, std::vector<T>& out) {
  od::array arr;
  if (doc.get_array().get(arr) != simdjson::SUCCESS) return false;
  for (auto element : arr) {
    od::value v;
    if (element.get(v) != simdjson::SUCCESS) return false;
    T item{};
    if (!ConvertElement(v, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

template <typename Container>
bool ReadContainer(std::string_view raw, Container& out) {
  if (raw.empty()) return false;
  simdjson::padded_string padded(raw);
  od::parser parser;
  od::document doc;
  if (parser.iterate(padded).get(doc) != simdjson::SUCCESS) return false;
  if constexpr (requires { out.begin()->first; }) {
    if (!ReadMap(doc, out)) return false;
  } else {
    if (!ReadList(doc, out)) return false;
  }
  return true;
}
// The result of reading "val" for one kind: a value, a report for a value that was not of the
// declared kind, or (for the map and list kinds) no message at all.
struct ValueRead {
  Value value;
  std::optional<Error> report;
  std::optional<Error> fatal;
};

template <typename Container>
ValueRead ReadContainerValue(std::string_view kind, std::optional<std::string_view> raw) {
  Container c;
  if (!raw || !ReadContainer(*raw, c)) {
    const bool is_map = requires { c.begin()->first; };
    return {.value = {},
            .report = std::nullopt,
            .fatal = Errorf("cannot read val of kind {}: not a JSON {}", kind,
                            is_map ? "object" : "array")};
  }
  return {.value = std::move(c), .report = std::nullopt, .fatal = std::nullopt};
}

ValueRead ReadValue(std::string_view kind, const RawMember& val,
                    const std::optional<std::string>& unescaped, std::string& value_obj) {
  const std::optional<std::string_view>& raw = val.raw;
  const auto report = [&] {
    if (val.broken)
      return Errorf("cannot read val of kind {}: a string that is not valid JSON", kind);
    if (!raw) return Errorf("cannot read val of kind {}: key not found", kind);
    return Errorf("cannot read val of kind {}: value of another type", kind);
  };
  if (kind == "string" || kind == "bin") {
    if (!unescaped) return {.value = std::string(), .report = report(), .fatal = {}};
    return {.value = *unescaped, .report = {}, .fatal = {}};
  }
  if (kind == "int") {
    int64_t v = 0;
    if (!raw || !ParseInt(*raw, v)) return {.value = int64_t{0}, .report = report(), .fatal = {}};
    return {.value = v, .report = {}, .fatal = {}};
  }
  if (kind == "float") {
    double v = 0;
    if (!raw || !ParseFloat(*raw, v)) return {.value = 0.0, .report = report(), .fatal = {}};
    return {.value = v, .report = {}, .fatal = {}};
  }
  if (kind == "bool") {
    if (raw == "true") return {.value = true, .report = {}, .fatal = {}};
    if (raw == "false") return {.value = false, .report = {}, .fatal = {}};
    return {.value = false, .report = report(), .fatal = {}};
  }
  if (kind == "object") {
    if (!raw) return {.value = {}, .report = report(), .fatal = {}};
    value_obj = std::string(*raw);
    return {};
  }
  if (kind == "str_map") return ReadContainerValue<std::map<std::string, std::string>>(kind, raw);
  if (kind == "int_map") return ReadContainerValue<std::map<std::string, int64_t>>(kind, raw);
  if (kind == "float_map") return ReadContainerValue<std::map<std::string, double>>(kind, raw);
  if (kind == "bool_map") return ReadContainerValue<std::map<std::string, bool>>(kind, raw);
  if (kind == "str_array") return ReadContainerValue<std::vector<std::string>>(kind, raw);
  if (kind == "int_array") return ReadContainerValue<std::vector<int64_t>>(kind, raw);
  if (kind == "float_array") return ReadContainerValue<std::vector<double>>(kind, raw);
  if (kind == "bool_array") return ReadContainerValue<std::vector<bool>>(kind, raw);
  return {};
}

// Strings of the input that the JSON reader cannot take as they stand: ones holding a raw control
// character, and one cut short by the end of the input. The reader would refuse the whole input
// for either; a copy with the control characters escaped and the cut string closed reads the
// keys around them, and each such string is remembered as unreadable.
struct RepairedStrings {
  std::string text;
  // [opening quote, past the closing quote) of every repaired string, as offsets into `text`.
  std::vector<std::pair<size_t, size_t>> spans;
};

RepairedStrings RepairStrings(std::string_view bytes) {
  RepairedStrings r;
  r.text.reserve(bytes.size() + 16);
  bool in_string = false;
  bool escaped = false;
  bool repaired = false;
  size_t start = 0;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (!in_string) {
      r.text += ch;
      if (c == '"') {
        in_string = true;
        repaired = false;
        start = r.text.size() - 1;
      }
      continue;
    }
    if (c < 0x20) {
      // After a pending backslash this reads as an escaped backslash and plain text: the string
      // keeps its bounds, and its content is never used.
      fmt::format_to(std::back_inserter(r.text), "\\u{:04x}", c);
      repaired = true;
      escaped = false;
      continue;
    }
    r.text += ch;
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
      if (repaired) r.spans.emplace_back(start, r.text.size());
    }
  }
  if (in_string) {
    if (escaped) r.text += '\\';  // a cut escape: complete it, so the quote closes the string
    r.text += '"';
    r.spans.emplace_back(start, r.text.size());
  }
  return r;
}

// What one pass over the top-level object found, by the first occurrence of each key.
struct TopLevel {
  bool has_value_type = false;  // "val_t" present and a string
  RawMember val, props, tags, storage;
  std::optional<std::string> val_string;  // "val" unescaped, when it is a string
};

std::string* TextField(VexaMessage& msg, std::string_view key) {
  if (key == "type") return &msg.type;
  if (key == "serv") return &msg.service;
  if (key == "val_t") return &msg.value_type;
  if (key == "uid") return &msg.uid;
  if (key == "corid") return &msg.correlation_id;
  if (key == "ctime") return &msg.creation_time;
  if (key == "resp_to") return &msg.response_to_topic;
  if (key == "src") return &msg.source;
  if (key == "topic") return &msg.topic;
  if (key == "ver") return &msg.version;
  return nullptr;
}

RawMember* Member(TopLevel& top, std::string_view key) {
  if (key == "val") return &top.val;
  if (key == "props") return &top.props;
  if (key == "tags") return &top.tags;
  if (key == "storage") return &top.storage;
  return nullptr;
}

// The repaired strings and the buffer that the reader walks.
struct Repairs {
  const char* base = nullptr;
  const std::vector<std::pair<size_t, size_t>>* spans = nullptr;

  // Whether a repaired string begins within `token`.
  bool Within(std::string_view token) const {
    if (spans == nullptr) return false;
    const auto begin = static_cast<size_t>(token.data() - base);
    const size_t end = begin + token.size();
    return std::any_of(spans->begin(), spans->end(),
                       [&](const auto& span) { return span.first >= begin && span.first < end; });
  }
};

// Reads the keys of interest from the top-level object. Values of other keys are skipped
// without being checked; a syntax error ends the pass, keeping what was read before it.
void ScanTopLevel(od::value& root, const Repairs& repairs, VexaMessage& msg, TopLevel& top) {
  od::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return;
  std::vector<std::string> seen;
  for (auto field : obj) {
    std::string_view key_view;
    if (field.unescaped_key().get(key_view) != simdjson::SUCCESS) return;
    std::string key(key_view);
    od::value v;
    if (field.value().get(v) != simdjson::SUCCESS) return;
    std::string* text = TextField(msg, key);
    RawMember* member = Member(top, key);
    if ((text == nullptr && member == nullptr) ||
        std::find(seen.begin(), seen.end(), key) != seen.end()) {
      continue;
    }
    seen.push_back(key);

    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return;
    if (text != nullptr) {
      if (type != od::json_type::string) continue;
      if (repairs.Within(v.raw_json_token())) continue;
      std::string_view s;
      if (v.get_string().get(s) != simdjson::SUCCESS) continue;  // a broken escape: left empty
      *text = std::string(s);
      if (key == "val_t") top.has_value_type = true;
      continue;
    }
    // Scalars keep their place after their raw text is taken; containers are consumed by it.
    std::string_view raw;
    if (!RawText(v, raw)) return;
    if (repairs.Within(raw)) {
      member->broken = true;
      continue;
    }
    if (key == "val" && type == od::json_type::string) {
      std::string_view s;
      if (v.get_string().get(s) == simdjson::SUCCESS) top.val_string = std::string(s);
    }
    member->raw = raw;
  }
}

// The input as the only element of an array. The reader checks a top-level object's closing
// brace before reading any key, so a message that is cut short or followed by stray bytes (a C
// string's NUL) would lose every field; inside an array the object is read key by key up to the
// first fault instead.
simdjson::padded_string InArray(std::string_view bytes) {
  simdjson::padded_string padded(bytes.size() + 2);
  if (padded.data() == nullptr) throw std::bad_alloc();
  padded.data()[0] = '[';
  if (!bytes.empty()) std::memcpy(padded.data() + 1, bytes.data(), bytes.size());
  padded.data()[bytes.size() + 1] = ']';
  return padded;
}

// The text views in `top` point into `padded`, which the caller keeps while it uses them.
void Scan(std::string_view bytes, simdjson::padded_string& padded, VexaMessage& msg,
          TopLevel& top) {
  od::parser parser;
  od::document doc;
  padded = InArray(bytes);
  auto err = parser.iterate(padded).get(doc);
  RepairedStrings repaired;
  Repairs repairs;
  if (err == simdjson::UNESCAPED_CHARS || err == simdjson::UNCLOSED_STRING) {
    repaired = RepairStrings(bytes);
    padded = InArray(repaired.text);
    // Offsets into the repaired text are one less than into the buffer, which begins with '['.
    repairs = Repairs{.base = padded.data() + 1, .spans = &repaired.spans};
    err = parser.iterate(padded).get(doc);
  }
  od::array wrapper;
  if (err != simdjson::SUCCESS || doc.get_array().get(wrapper) != simdjson::SUCCESS) return;
  for (auto element : wrapper) {
    od::value root;
    if (element.get(root) == simdjson::SUCCESS) ScanTopLevel(root, repairs, msg, top);
    break;
  }
}

}  // namespace

ReadResult NewMessageFromBytes(std::string_view bytes) {
  std::string repaired;
  if (!simdjson::validate_utf8(bytes)) {
    repaired = ValidUtf8(bytes);
    bytes = repaired;
  }
  VexaMessage msg;
  TopLevel top;
  simdjson::padded_string padded;
  Scan(bytes, padded, msg, top);

  ReadResult result;
  if (!top.has_value_type) {
    result.error = Errorf("cannot read val_t: missing or not a string");
  } else {
    ValueRead value = ReadValue(msg.value_type, top.val, top.val_string, msg.value_obj);
    if (value.fatal) return ReadResult{.message = std::nullopt, .error = std::move(value.fatal)};
    msg.value = std::move(value.value);
    msg.value_unread.set = value.report.has_value();
    result.error = std::move(value.report);
  }
  if (auto err = DecodeMember("props", top.props, msg.properties))
    return {.message = {}, .error = err};
  if (auto err = DecodeMember("storage", top.storage, msg.storage))
    return {.message = {}, .error = err};
  if (auto err = DecodeMember("tags", top.tags, msg.tags)) return {.message = {}, .error = err};
  result.message = std::move(msg);
  return result;
}

}  // namespace vizuzado::message
