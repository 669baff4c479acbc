/*
 * Parses one JSON object and copies its members, looked up by name, into variables the caller
 * owns. Parse comes first: it is the public way to a reader and makes sure the document is an
 * object, which Doc::Find relies on when it asks an iterator for its key. Each typed getter then
 * calls Find and writes its output only once kind and range are checked, so a failed read leaves
 * the old value. A reader that has been moved from holds no document and must not be read.
 */
#include "base/json/object_reader.h"

#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json/kind.h"

namespace vizuzado::json {
namespace {

using Json = nlohmann::json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is defined for unsigned char values only; a plain char of a non-ASCII key could be
    // negative.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

struct ObjectReader::Doc {
  Json json;

  const Json* Find(std::string_view key) const {
    if (auto it = json.find(key); it != json.end()) return &*it;
    // Members are walked in the order of their keys' bytes, so of several that differ only in case
    // the first wins: for "name", "NAME" is taken before "Name".
    for (auto it = json.begin(); it != json.end(); ++it) {
      if (EqualFold(it.key(), key)) return &it.value();
    }
    return nullptr;
  }
};

ObjectReader::ObjectReader(std::unique_ptr<Doc> doc, std::string record)
    : doc_(std::move(doc)), record_(std::move(record)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Doc to delete it.
ObjectReader::ObjectReader(ObjectReader&&) noexcept = default;
ObjectReader& ObjectReader::operator=(ObjectReader&&) noexcept = default;
ObjectReader::~ObjectReader() = default;

Result<ObjectReader> ObjectReader::Parse(std::string_view raw, std::string record) {
  if (raw.empty()) return Fail(Error("unexpected end of JSON input"));
  auto doc = std::make_unique<Doc>();
  doc->json = Json::parse(raw.begin(), raw.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, the parser reports malformed input as a discarded value.
  if (doc->json.is_discarded()) return Fail(Error("invalid JSON value"));
  // null is read like null for a field: nothing changes.
  if (doc->json.is_null()) doc->json = Json::object();
  if (!doc->json.is_object()) {
    return Fail(Errorf("cannot unmarshal {} into a value of type {}", KindName(doc->json), record));
  }
  return ObjectReader(std::move(doc), std::move(record));
}

namespace {

Status Mismatch(const Json& v, const std::string& record, std::string_view key,
                std::string_view type) {
  return Fail(
      Errorf("cannot unmarshal {} into field {}.{} of type {}", KindName(v), record, key, type));
}

}  // namespace

Status ObjectReader::String(std::string_view key, std::string& out) const {
  const Json* v = doc_->Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Mismatch(*v, record_, key, "string");
  out = v->get<std::string>();
  return {};
}

Status ObjectReader::Int32(std::string_view key, int32_t& out) const {
  const Json* v = doc_->Find(key);
  if (v == nullptr || v->is_null()) return {};
  // A fraction or an exponent makes the parser hand out a float: not a whole number.
  if (v->is_number_unsigned()) {
    // Unsigned is tested first because is_number_integer holds for unsigned values too:
    // 18446744073709551615 read as int64_t would become -1 and pass the range check below.
    auto n = v->get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      return Mismatch(*v, record_, key, "int32");
    out = static_cast<int32_t>(n);
    return {};
  }
  if (v->is_number_integer()) {
    auto n = v->get<int64_t>();
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
      return Mismatch(*v, record_, key, "int32");
    }
    out = static_cast<int32_t>(n);
    return {};
  }
  return Mismatch(*v, record_, key, "int32");
}

Status ObjectReader::Bool(std::string_view key, bool& out) const {
  const Json* v = doc_->Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return Mismatch(*v, record_, key, "bool");
  out = v->get<bool>();
  return {};
}

}  // namespace vizuzado::json
