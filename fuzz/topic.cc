// Topic parsing over any text: an address whose resource type renders serialises to a topic that
// parses back to the same address, less the components its form leaves out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "messaging/address/address.h"

using vizuzado::address::Address;
using vizuzado::address::NewAddressFromString;

namespace {

bool IsWildcard(const std::string& v) { return v == "+" || v == "#"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view topic(reinterpret_cast<const char*>(data), size);
  auto parsed = NewAddressFromString(topic);
  if (!parsed) return 0;
  Address want = *parsed;
  const std::string& rt = want.resource_type;
  const bool five = rt == "app" || rt == "ad" || rt == "cloud";
  if (!five && rt != "dev" && rt != "discovery") return 0;  // renders as the prefix alone
  // The wildcards render bare, as a subscription; a published topic never holds them.
  for (const std::string* v :
       {&want.payload_type, &want.msg_type, &want.resource_type, &want.resource_name,
        &want.resource_address, &want.service_name, &want.service_address}) {
    if (IsWildcard(*v)) return 0;
  }
  const std::string text = want.Serialize();
  VZ_FUZZ_CHECK(want.payload_type == (parsed->payload_type.empty() ? "j1" : parsed->payload_type),
                text);
  if (rt == "discovery") {
    want.resource_name.clear();
    want.resource_address.clear();
  }
  if (rt != "dev") {
    want.service_name.clear();
    want.service_address.clear();
  }
  auto again = NewAddressFromString(text);
  VZ_FUZZ_CHECK(again.has_value(), text);
  VZ_FUZZ_CHECK(*again == want, text);
  VZ_FUZZ_CHECK(again->Serialize() == text, text);
  return 0;
}
