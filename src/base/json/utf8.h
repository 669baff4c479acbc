// UTF-8 decoding with Go's rules: a byte that does not begin a valid, shortest-form sequence
// (surrogates and values past U+10FFFF included) counts as one character of its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace vizuzado::json {

// Decodes the sequence that begins at text[i] (i < text.size()) into `cp`; returns its length
// in bytes, or 0 when the byte at i does not begin a valid sequence.
size_t DecodeRune(std::string_view text, size_t i, char32_t& cp);

// The number of characters in `text`, each invalid byte counting as one.
size_t RuneCount(std::string_view text);

}  // namespace vizuzado::json
