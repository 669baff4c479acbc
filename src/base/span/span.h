// Spans of time as text: the syntax the configuration stores ("90s", "1m30s", "1.5h", "-2h45m",
// "100µs", "0") and its canonical form ("1m30s", "15m0s", "1.5ms", "0s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vizuzado::span {

using Duration = std::chrono::nanoseconds;

// Parses a span text; a text that does not follow the syntax, or a span beyond the range of
// signed 64-bit nanoseconds, is an error that quotes the text.
Result<Duration> Parse(std::string_view text);

// The canonical text of a span.
std::string Format(Duration d);

}  // namespace vizuzado::span
