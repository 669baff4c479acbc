/*
 * Converts between bytes and base64 text, three bytes to four characters through a 24-bit group.
 * Encode pads what EncodeUnpadded builds, and Decode takes that padded form back, refusing any
 * other spelling of the same bytes.
 */
#include "base/base64/base64.h"

#include <cstdint>

namespace vizuzado::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet, so the two must change together. '=' gives -1 too, which is how Decode
// refuses padding anywhere but at the end.
int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(Error("bad base64 length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      // Padding counts as zero bits: "Zg==" has values 25 and 32, giving group 0x660000 and the
      // one byte 'f'. "Zh==" gives 0x661000, whose low 16 bits are not zero, and is refused below.
      const int v = k >= 4 - pad ? 0 : Value(text[i + k]);
      if (v < 0) return Fail(Error("bad base64 character"));
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    // Bits below the last whole byte must be zero: only the canonical form is accepted.
    if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
      return Fail(Error("non-canonical base64"));
    }
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::string EncodeUnpadded(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (const size_t left = data.size() - i; left > 0) {
    // One byte left gives two characters, two give three; the missing bytes count as zero bits, as
    // Decode demands.
    const uint32_t v = (byte(i) << 16) | (left == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (left == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string Encode(std::string_view data) {
  std::string out = EncodeUnpadded(data);
  // The outer remainder keeps a length already divisible by four from gaining four more '='.
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

}  // namespace vizuzado::base64
