// Strict reading of one JSON object into a record's fields, the way the hub's peers expect:
// a key matches exactly or else without regard to letter case, null or an absent key leaves
// the field as it is, and a value of another JSON kind is an error that names the field.
// Records decoded whole (a command's object value, the hub's info file) are read with
// nlohmann-json: strict, and it tells each value's JSON kind for the errors; the lenient look-ups
// on the path of every message use simdjson instead (messaging/message).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vizuzado::json {

class ObjectReader {
 public:
  // `record` names the record in errors ("InitiateRequest"). Fails for empty or malformed
  // input and for a JSON value that is neither an object nor null (read as an empty object).
  static Result<ObjectReader> Parse(std::string_view raw, std::string record);

  ObjectReader(ObjectReader&&) noexcept;
  ObjectReader& operator=(ObjectReader&&) noexcept;
  ~ObjectReader();

  Status String(std::string_view key, std::string& out) const;
  // Whole numbers only (no fraction or exponent), within the signed 32-bit range.
  Status Int32(std::string_view key, int32_t& out) const;
  Status Bool(std::string_view key, bool& out) const;

 private:
  struct Doc;
  ObjectReader(std::unique_ptr<Doc> doc, std::string record);
  std::unique_ptr<Doc> doc_;
  std::string record_;
};

}  // namespace vizuzado::json
