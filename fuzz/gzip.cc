// gzip decompression over any bytes: the output never passes the limit, and an output that fits
// compresses and decompresses back to itself.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz_check.h"
#include "messaging/mqtt/compressor.h"

namespace mqtt = vizuzado::mqtt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<mqtt::MsgCompressor> compressor = mqtt::NewMsgCompressor();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto out = compressor->DecompressBinMsg(bytes);
  if (!out) return 0;
  VZ_FUZZ_CHECK(out->size() <= mqtt::kMaxDecompressedSize, std::to_string(out->size()));
  auto packed = compressor->CompressBinMsg(*out);
  VZ_FUZZ_CHECK(packed.has_value(), "compression failed");
  auto back = compressor->DecompressBinMsg(*packed);
  VZ_FUZZ_CHECK(back && *back == *out, "round trip changed the bytes");
  // The message path over the same bytes never fails harder than the plain one.
  static_cast<void>(compressor->DecompressVexaMsg(bytes));
  return 0;
}
