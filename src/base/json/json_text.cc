#include "base/json/json_text.h"

#include <array>

#include "base/json/utf8.h"

namespace vizuzado::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that go out as they are: not controls, quotes, backslashes, nor <, >, & (escaped so
// that the text is safe inside HTML).
constexpr auto kPlain = [] {
  std::array<bool, 0x80> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Bytes that go out as they are collect in a run [run, i) and are appended at once: a
  // character at a time would cost more than all the rest of writing a message.
  size_t run = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kPlain[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default: {
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(escape, sizeof escape);
        }
      }
      run = ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = DecodeRune(s, i, cp);
    if (n != 0 && cp != 0x2028 && cp != 0x2029) {
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      // Valid JSON, but line terminators to JavaScript.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    }
    run = i;
  }
  out.append(s.data() + run, i - run);
  out += '"';
}

}  // namespace vizuzado::json
