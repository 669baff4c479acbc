// Standard base64 (RFC 4648, section 4), as OpenSSH writes keys and fingerprints. Written here
// rather than taken from the cryptographic library so that the login wrapper, which links none,
// reads keys the same way as the service.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vizuzado::base64 {

// `text` in the canonical form only: a multiple of four characters, padded with '=', and no
// bits set below the last whole byte. The empty text is the empty string.
Result<std::string> Decode(std::string_view text);

// `data` with its padding.
std::string Encode(std::string_view data);
// `data` without the padding: a fingerprint's form.
std::string EncodeUnpadded(std::string_view data);

}  // namespace vizuzado::base64
