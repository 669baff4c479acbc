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

// What a terminal would act on rather than show.
bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void AppendControlEscape(std::string& out, char32_t cp) {
  const char escape[] = {'\\', 'u', '0', '0', kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  out.append(escape, sizeof escape);
}

void AppendByteEscape(std::string& out, unsigned char b) {
  const char escape[] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
  out.append(escape, sizeof escape);
}

// Walks `s` a character at a time (an invalid byte counting as one), handing each that must be
// escaped to `escape` with its code point (meaningless when `valid` is false) and `plain` each
// that stays; characters that stay are appended in runs.
template <typename Plain, typename Escape>
void Show(std::string& out, std::string_view s, Plain plain, Escape escape) {
  out.reserve(out.size() + s.size());
  size_t run = 0;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const size_t n = DecodeRune(s, i, cp);
    if (n != 0 && !IsControl(cp)) {
      plain(cp);
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    escape(n != 0, cp, static_cast<unsigned char>(s[i]));
    i += n == 0 ? 1 : n;
    run = i;
  }
  out.append(s.data() + run, i - run);
}

}  // namespace

void AppendShown(std::string& out, std::string_view text) {
  Show(
      out, text, [](char32_t) {},
      [&](bool valid, char32_t cp, unsigned char byte) {
        valid ? AppendControlEscape(out, cp) : AppendByteEscape(out, byte);
      });
}

std::string ShownJson(std::string_view json) {
  std::string out;
  bool in_string = false;
  bool escaped = false;  // the character before was a backslash inside a string
  Show(
      out, json,
      [&](char32_t cp) {
        if (!in_string) {
          in_string = cp == '"';
        } else if (escaped) {
          escaped = false;
        } else if (cp == '\\') {
          escaped = true;
        } else if (cp == '"') {
          in_string = false;
        }
      },
      [&](bool valid, char32_t cp, unsigned char byte) {
        if (in_string) {
          escaped = false;
          if (valid) {
            AppendControlEscape(out, cp);
          } else {
            out += "\\ufffd";
          }
        } else if (valid && (cp == '\t' || cp == '\n' || cp == '\r')) {
          out += ' ';
        } else {
          valid ? AppendControlEscape(out, cp) : AppendByteEscape(out, byte);
        }
      });
  return out;
}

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
