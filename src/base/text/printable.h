// Text made fit to print: quoting as Go's %q does, and the tests for what it would escape. For
// messages and logs that show text which came from outside.
#pragma once

#include <string>
#include <string_view>

namespace vizuzado::text {

// Go-style %q (strconv.Quote): the text in double quotes; quotes and backslashes escaped, and
// every character that is not printable written as an escape: \a \b \f \n \r \t \v, \xNN for
// other ASCII controls, \uXXXX or \UXXXXXXXX for the rest (C1 controls, U+00A0 and the other
// spaces, U+2028, U+FEFF, private use, unassigned). Invalid UTF-8 bytes become \xNN; printable
// non-ASCII ("é", "日本") is kept as it is.
std::string Quote(std::string_view text);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020 (Unicode 15.0).
// The characters Quote keeps as they are.
bool IsPrint(char32_t r);

// True when Quote would write an escape for something other than a quote or a backslash: the
// text holds an invalid UTF-8 byte or a character that is not printable.
bool HasUnprintable(std::string_view text);

// True when `text` holds nothing but ASCII white space (or nothing at all).
bool IsBlank(std::string_view text);

}  // namespace vizuzado::text
