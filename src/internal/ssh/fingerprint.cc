// Key fingerprints as ssh-keygen -l shows them.
#include <openssl/evp.h>

#include "base/base64/base64.h"
#include "internal/ssh/key_blob.h"
#include "internal/ssh/public_key.h"

namespace vizuzado::ssh {
namespace key_internal {

// Success gives 32 bytes even for empty input, so an empty result can only mean failure, and
// FingerprintKey tests for just that.
std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_sha256(), nullptr) != 1) {
    return "";
  }
  return out;
}

}  // namespace key_internal

using namespace key_internal;

// A plain key is hashed as its whole blob, unparsed. A certificate is first reduced to the plain
// blob of the key it certifies, so both give the same digest and differ only in the "-CERT" of the
// type label.
Result<KeyFingerprint> FingerprintKey(const ParsedKey& key) {
  const KeyType* t = FindType(key.type);
  if (t == nullptr) return Fail(Invalid("unknown key type"));
  std::string type;
  switch (t->kind) {
    case Kind::kRsa:
      type = "RSA";
      break;
    case Kind::kDsa:
      type = "DSA";
      break;
    case Kind::kEcdsa:
      type = "ECDSA";
      break;
    case Kind::kEd25519:
      type = "ED25519";
      break;
    case Kind::kSkEcdsa:
      type = "ECDSA-SK";
      break;
    case Kind::kSkEd25519:
      type = "ED25519-SK";
      break;
  }
  std::string plain = key.blob;
  if (t->cert) {
    type += "-CERT";
    // The plain key: its own type name, then the public fields that follow the nonce.
    Wire w(key.blob);
    std::string_view name, nonce;
    if (!w.CString(name) || !w.String(nonce)) return Fail(Invalid("truncated certificate"));
    // CheckPublicFields moves `w` past the fields, so the drop in remaining size is their encoded
    // length. An Ed25519 key takes 4 + 32 bytes: with 400 bytes left before and 364 after, the
    // first 36 are copied, length prefix included.
    const std::string_view fields_start = w.rest();
    KeyFields fields;
    if (auto ok = CheckPublicFields(*t, w, fields); !ok) return Fail(ok.error());
    const std::string_view public_fields =
        fields_start.substr(0, fields_start.size() - w.rest().size());
    const KeyType* plain_type = PlainType(*t);
    if (plain_type == nullptr) return Fail(Invalid("unknown key type"));
    plain.clear();
    const auto len = static_cast<uint32_t>(plain_type->name.size());
    // The length goes out high byte first, as Wire::U32 reads it: the 11 characters of
    // "ssh-ed25519" give 00 00 00 0B.
    for (int shift = 24; shift >= 0; shift -= 8) plain += static_cast<char>((len >> shift) & 0xFF);
    plain += plain_type->name;
    plain += public_fields;
  }
  const std::string digest = Sha256(plain);
  if (digest.empty()) return Fail(Error("ssh: cannot compute a key fingerprint"));
  return KeyFingerprint{std::move(type), "SHA256:" + base64::EncodeUnpadded(digest)};
}

}  // namespace vizuzado::ssh
