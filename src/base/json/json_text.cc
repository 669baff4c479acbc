#include "base/json/json_text.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "base/json/utf8.h"

namespace vizuzado::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What each byte becomes inside a string, the same size for all so that a byte is written
// without a branch on its kind (most bytes of binary output are escaped, in no order a branch
// predictor could follow): printable ASCII itself; controls, quotes and backslashes, and <, >,
// & (so that the text is safe inside HTML), their escapes; bytes that never begin a valid UTF-8
// sequence the replacement character. Size 0: a byte that may begin one, to be decoded.
struct ByteOut {
  char text[7];
  unsigned char size;
};
static_assert(sizeof(ByteOut) == 8);
constexpr auto kByteOut = [] {
  std::array<ByteOut, 0x100> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = {{static_cast<char>(c)}, 1};
  const auto unicode = [&](int c) {
    table[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  };
  for (int c = 0; c < 0x20; ++c) unicode(c);
  for (char c : {'<', '>', '&'}) unicode(c);
  using Pairs = std::initializer_list<std::pair<char, char>>;
  for (auto [c, e] : Pairs{{'"', '"'},
                           {'\\', '\\'},
                           {'\n', 'n'},
                           {'\r', 'r'},
                           {'\t', 't'},
                           {'\b', 'b'},
                           {'\f', 'f'}}) {
    table[static_cast<unsigned char>(c)] = {{'\\', e}, 2};
  }
  for (int c = 0x80; c < 0x100; ++c) {
    if (c < 0xC2 || c > 0xF4) table[c] = {{'\\', 'u', 'f', 'f', 'f', 'd'}, 6};
  }
  return table;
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
  // Each byte is written as a whole table entry: the room is made once, without filling it,
  // and written through a pointer. Appending to the string an escape at a time cost more than
  // all the rest of writing a recording of binary output. The room is what the table says each
  // byte takes (six, "\ufffd", for one that may begin a sequence, which it covers; plus one
  // entry's width for the last copy): the string keeps its capacity, in queues too, so six
  // bytes for every byte of plain text would stay allocated with it.
  size_t room = 2 + sizeof(ByteOut);
  for (const char c : s) {
    const unsigned char size = kByteOut[static_cast<unsigned char>(c)].size;
    room += size != 0 ? size : 6;
  }
  const size_t start = out.size();
  out.resize_and_overwrite(start + room, [&](char* buf, size_t) {
    char* p = buf + start;
    *p++ = '"';
    size_t i = 0;
    while (i < s.size()) {
      const ByteOut& byte = kByteOut[static_cast<unsigned char>(s[i])];
      if (byte.size != 0) [[likely]] {
        std::memcpy(p, &byte, sizeof byte);
        p += byte.size;
        ++i;
        continue;
      }
      // A valid sequence goes on with a continuation byte: most of binary output fails here,
      // without decoding.
      char32_t cp = 0;
      size_t n = 0;
      if (i + 1 < s.size() && (s[i + 1] & 0xC0) == 0x80) n = DecodeRune(s, i, cp);
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        // Four at once where the text has them (the room allows it): a copy of a length known
        // to the compiler is a move, not a call.
        if (i + 4 <= s.size()) {
          std::memcpy(p, s.data() + i, 4);
        } else {
          std::memcpy(p, s.data() + i, n);
        }
        p += n;
        i += n;
        continue;
      }
      // Line terminators to JavaScript, although valid JSON.
      std::memcpy(p, n == 0 ? "\\ufffd" : cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
      p += 6;
      i += n == 0 ? 1 : n;
    }
    *p++ = '"';
    return static_cast<size_t>(p - buf);
  });
}

}  // namespace vizuzado::json
