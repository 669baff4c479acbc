// What the key files of this component share and no caller outside it needs: the key types
// OpenSSH accepts, the public fields of a key blob and their checks, a certificate's check, and
// the digest they use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "internal/ssh/key_wire.h"

namespace vizuzado::ssh::key_internal {

enum class Kind { kRsa, kDsa, kEcdsa, kEd25519, kSkEcdsa, kSkEd25519 };

struct KeyType {
  std::string_view name;
  Kind kind;
  bool cert;
  std::string_view curve;  // ECDSA kinds only
  int nid;
};

// The public fields of a key, as views into its blob: RSA (e, n), DSA (p, q, g, y), ECDSA (curve
// name, point), Ed25519 (key); security keys add their application.
struct KeyFields {
  std::string_view a, b, c, d;
  std::string_view application;
};

// The type named `name`, or null.
const KeyType* FindType(std::string_view name);
// The plain key type that a certificate type certifies (itself for a plain type), or null.
const KeyType* PlainType(const KeyType& type);

inline Error Invalid(std::string_view why) { return Errorf("ssh: invalid key blob: {}", why); }

// Reads the key material that follows the type name (and, in a certificate, the nonce) into
// `f`, and checks it as OpenSSH does.
Status CheckPublicFields(const KeyType& type, Wire& w, KeyFields& f);
// The fields of a certificate `blob` that follow its public key (`w` is there), its CA key
// included, and the CA's signature over it.
Status CheckCertificate(std::string_view blob, Wire& w);
// SHA-256 of `data`; empty when the library fails.
std::string Sha256(std::string_view data);

}  // namespace vizuzado::ssh::key_internal
