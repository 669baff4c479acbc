// JSON string writing with the escaping every file and message of the service uses: the usual
// JSON escapes, plus <, >, & as \u003c, \u003e, \u0026, U+2028/U+2029 as \u2028/\u2029, and
// bytes that are not valid UTF-8 as the replacement character \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace vizuzado::json {

// Appends `text` to `out` as a quoted JSON string.
void AppendString(std::string& out, std::string_view text);

inline std::string QuoteString(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

}  // namespace vizuzado::json
