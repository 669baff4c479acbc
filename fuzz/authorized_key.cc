// The authorized_keys parser over any text: an accepted key's normalised line is one clean line
// that parses again to the same key and normalises to the same line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "internal/ssh/public_key.h"

using vizuzado::ssh::authorizedKey;
using vizuzado::ssh::CheckKeyBlob;
using vizuzado::ssh::ParseAuthorizedKey;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = ParseAuthorizedKey(text);
  if (!key) return 0;
  const std::string line = authorizedKey(*key);
  VZ_FUZZ_CHECK(line.find('\n') == line.size() - 1, line);
  for (char c : line.substr(0, line.size() - 1)) {
    const auto u = static_cast<unsigned char>(c);
    VZ_FUZZ_CHECK((u >= 0x21 && u < 0x7F) || c == ' ', line);
  }
  VZ_FUZZ_CHECK(line.starts_with(key->type + " "), line);
  VZ_FUZZ_CHECK(!line.starts_with("@") && !line.starts_with("#"), line);

  auto again = ParseAuthorizedKey(line);
  VZ_FUZZ_CHECK(again.has_value(), line);
  VZ_FUZZ_CHECK(again->type == key->type && again->blob == key->blob, line);
  VZ_FUZZ_CHECK(again->options.empty() && again->comment.empty(), line);
  VZ_FUZZ_CHECK(authorizedKey(*again) == line, line);
  VZ_FUZZ_CHECK(CheckKeyBlob(again->type, again->blob).has_value(), line);
  return 0;
}
