// OpenSSH public keys in the authorized_keys line format: the parser that admits users' keys and
// the writer of the normalised key line.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vizuzado::ssh {

// One parsed key: its type name and its wire-format blob, checked to be a well-formed key of
// that type. Options and comment of the line are kept for callers that want them.
struct ParsedKey {
  std::string type;
  std::string blob;
  std::string options;
  std::string comment;
};

// Parses the first line of `text` that holds a valid key, skipping blank lines, lines that begin
// with '#' and lines without a valid key, as OpenSSH reads authorized_keys: optional options
// (quoted strings may hold spaces and \"), the key type, the base64 blob, an optional comment.
// Fails with "ssh: no key found" when no line holds one.
Result<ParsedKey> ParseAuthorizedKey(std::string_view text);

// Checks that `blob` is a well-formed public key or certificate whose inner type name is `type`
// (RSA, DSA, ECDSA P-256/384/521, Ed25519, the two security-key types and their certificates).
// A certificate's signature is verified with its CA key.
Status CheckKeyBlob(std::string_view type, std::string_view blob);

// True for the name of a key type CheckKeyBlob knows ("ssh-ed25519",
// "ssh-rsa-cert-v01@openssh.com",
// ...).
bool IsKeyTypeName(std::string_view name);

// A key as `ssh-keygen -l` shows it: the type it prints in parentheses ("RSA", "DSA", "ECDSA",
// "ED25519", "ECDSA-SK", "ED25519-SK"; a certificate adds "-CERT") and the fingerprint,
// "SHA256:" with the unpadded base64 of the SHA-256 of the key's blob. A certificate is
// fingerprinted by the plain key it certifies, as ssh-keygen does.
struct KeyFingerprint {
  std::string type;
  std::string sha256;
};
// `key` as ParseAuthorizedKey returns it (a blob CheckKeyBlob accepts).
Result<KeyFingerprint> FingerprintKey(const ParsedKey& key);

// The key line: type, one space, the blob in standard base64 with padding, a line feed.
std::string authorizedKey(const ParsedKey& key);

}  // namespace vizuzado::ssh
