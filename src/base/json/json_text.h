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

// Text for a person's terminal, which would obey a control character instead of showing it:
// the bytes of `text` as they are, except each C0 control (U+0000-U+001F, tab and line feed
// included), DEL (U+007F) and C1 control (U+0080-U+009F) as its JSON escape ("\u001b"), and
// each byte that does not begin a valid UTF-8 sequence as "\x" and two hex digits ("\xff").
// Backslashes and quotes stay as they are: the form is for reading, not for decoding.
void AppendShown(std::string& out, std::string_view text);

inline std::string Shown(std::string_view text) {
  std::string out;
  AppendShown(out, text);
  return out;
}

// JSON text for a terminal, meaning the same: inside its strings the controls above are written
// as JSON escapes and an invalid byte as \ufffd (as AppendString writes it); outside them the
// white space JSON allows (tab, line feed, carriage return) is a blank, and anything else is
// shown as AppendShown shows it. Valid JSON stays valid JSON with the same value.
std::string ShownJson(std::string_view json);

}  // namespace vizuzado::json
