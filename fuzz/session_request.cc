// Session request decoding over any bytes: no crash, a decoded number is a whole number in the
// signed 32-bit range that stands in the input, and validation runs on whatever decodes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "internal/session/commands.h"

namespace session = vizuzado::session;

namespace {

// The decimal digits of a decoded number appear in the raw JSON (numbers are read whole,
// without fraction or exponent).
bool StandsIn(std::string_view raw, int32_t v) {
  if (v == 0) return true;  // also the zero value of an absent or null key
  std::string digits = std::to_string(v);
  if (digits.starts_with('-')) digits.erase(0, 1);
  return raw.find(digits) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const session::Validator validator;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (auto r = session::DecodeInitiateRequest(raw)) {
    VZ_FUZZ_CHECK(StandsIn(raw, r->Port), std::to_string(r->Port));
    VZ_FUZZ_CHECK(StandsIn(raw, r->MaxDuration), std::to_string(r->MaxDuration));
    static_cast<void>(validator.Validate(*r));
  }
  if (auto r = session::DecodeStartRequest(raw)) static_cast<void>(validator.Validate(*r));
  if (auto r = session::DecodeStopRequest(raw)) static_cast<void>(validator.Validate(*r));
  return 0;
}
