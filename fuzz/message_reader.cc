// The message reader over any bytes: a message it reads writes out to JSON that reads back to
// the same message, and writing that again gives the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "messaging/message/message.h"

using vizuzado::message::NewMessageFromBytes;
using vizuzado::message::SerializeToJson;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto first = NewMessageFromBytes(bytes);
  if (!first.message) return 0;
  auto json = SerializeToJson(*first.message);
  if (!json) return 0;  // a float that is not finite has no JSON form
  auto second = NewMessageFromBytes(*json);
  VZ_FUZZ_CHECK(second.message.has_value(), *json);
  // An "object" value that could not be read keeps no raw text; it is written as null and so
  // reads back as the raw text "null".
  auto want = *first.message;
  if (want.value_type == "object" && want.value_obj.empty()) want.value_obj = "null";
  VZ_FUZZ_CHECK(*second.message == want, *json);
  auto again = SerializeToJson(*second.message);
  VZ_FUZZ_CHECK(again && *again == *json, *json, again ? *again : again.error().message());
  return 0;
}
