/*
 * Checks that a key blob is well formed and holds an acceptable public key. A constant table maps
 * each type name to its kind, curve and certificate flag, and that entry picks the checks. One
 * Wire cursor runs through the blob, each step starting where the last one stopped: type name,
 * nonce of a certificate, public fields, rest of the certificate, end. The fields read are views,
 * so the blob must outlive them. Fingerprinting uses the same lookups and field checks to cut the
 * plain key out of a certificate.
 */
#include "internal/ssh/key_blob.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <array>
#include <memory>

#include "internal/ssh/public_key.h"

namespace vizuzado::ssh {
namespace key_internal {
namespace {

// Every key type that OpenSSH accepts in authorized_keys.
constexpr std::array kKeyTypes = {
    KeyType{"ssh-rsa", Kind::kRsa, false, "", 0},
    KeyType{"ssh-dss", Kind::kDsa, false, "", 0},
    KeyType{"ecdsa-sha2-nistp256", Kind::kEcdsa, false, "nistp256", NID_X9_62_prime256v1},
    KeyType{"ecdsa-sha2-nistp384", Kind::kEcdsa, false, "nistp384", NID_secp384r1},
    KeyType{"ecdsa-sha2-nistp521", Kind::kEcdsa, false, "nistp521", NID_secp521r1},
    KeyType{"ssh-ed25519", Kind::kEd25519, false, "", 0},
    KeyType{"sk-ecdsa-sha2-nistp256@openssh.com", Kind::kSkEcdsa, false, "nistp256",
            NID_X9_62_prime256v1},
    KeyType{"sk-ssh-ed25519@openssh.com", Kind::kSkEd25519, false, "", 0},
    KeyType{"ssh-rsa-cert-v01@openssh.com", Kind::kRsa, true, "", 0},
    KeyType{"ssh-dss-cert-v01@openssh.com", Kind::kDsa, true, "", 0},
    KeyType{"ecdsa-sha2-nistp256-cert-v01@openssh.com", Kind::kEcdsa, true, "nistp256",
            NID_X9_62_prime256v1},
    KeyType{"ecdsa-sha2-nistp384-cert-v01@openssh.com", Kind::kEcdsa, true, "nistp384",
            NID_secp384r1},
    KeyType{"ecdsa-sha2-nistp521-cert-v01@openssh.com", Kind::kEcdsa, true, "nistp521",
            NID_secp521r1},
    KeyType{"ssh-ed25519-cert-v01@openssh.com", Kind::kEd25519, true, "", 0},
    KeyType{"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", Kind::kSkEcdsa, true, "nistp256",
            NID_X9_62_prime256v1},
    KeyType{"sk-ssh-ed25519-cert-v01@openssh.com", Kind::kSkEd25519, true, "", 0},
};

// Limits OpenSSH applies while reading keys.
constexpr size_t kMaxEcPointBytes = (528 * 2 / 8) + 1;
constexpr size_t kRsaMinModulusBits = 1024;
constexpr size_t kEd25519KeyBytes = 32;

// Counts from the highest set bit, so the first byte must not be zero; Wire::Mpint strips leading
// zeros. 128 bytes starting with 0x80 give 127 * 8 + 8 = 1024 bits, just enough for an RSA
// modulus, while a first byte of 0x7F gives 1023 and is refused.
size_t BitLength(std::string_view magnitude) {
  if (magnitude.empty()) return 0;
  size_t bits = (magnitude.size() - 1) * 8;
  for (auto top = static_cast<uint8_t>(magnitude[0]); top != 0; top >>= 1) ++bits;
  return bits;
}

// An uncompressed point that lies on the curve and passes OpenSSH's sanity checks.
Status CheckEcPoint(int nid, std::string_view point) {
  // The empty case must be refused before point[0] is read below. The upper limit works out to 133
  // bytes, exactly a P-521 point: one format byte and two coordinates of 66 bytes.
  if (point.empty() || point.size() > kMaxEcPointBytes) return Fail(Invalid("bad EC point size"));
  if (static_cast<uint8_t>(point[0]) != POINT_CONVERSION_UNCOMPRESSED) {
    return Fail(Invalid("EC point is not uncompressed"));
  }
  // Each OpenSSL object sits in a unique_ptr with its own free function, so every early return
  // below releases what was made so far.
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid),
                                                            EC_GROUP_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!group || !ctx) return Fail(Invalid("no memory for EC checks"));
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(EC_POINT_new(group.get()), EC_POINT_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> t(EC_POINT_new(group.get()), EC_POINT_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> x(BN_new(), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> y(BN_new(), BN_free);
  if (!q || !t || !x || !y) return Fail(Invalid("no memory for EC checks"));
  // oct2point also checks that the point lies on the curve.
  if (EC_POINT_oct2point(group.get(), q.get(), reinterpret_cast<const unsigned char*>(point.data()),
                         point.size(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group.get(), q.get()) ||
      EC_POINT_is_on_curve(group.get(), q.get(), ctx.get()) != 1) {
    return Fail(Invalid("EC point is not on the curve"));
  }
  // The group keeps ownership of `order`: it must not be freed or changed here, and is valid only
  // while `group` lives.
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // Each coordinate needs more than half as many bits as the order. With a 256-bit order, 128 bits
  // are refused and 129 pass.
  if (EC_POINT_get_affine_coordinates(group.get(), q.get(), x.get(), y.get(), ctx.get()) != 1 ||
      BN_num_bits(x.get()) <= BN_num_bits(order) / 2 ||
      BN_num_bits(y.get()) <= BN_num_bits(order) / 2) {
    return Fail(Invalid("EC point coordinates too small"));
  }
  // Multiplying a point by the group order must lead to infinity; any other result means that the
  // point lies outside the subgroup the curve's keys belong to. The null argument leaves the
  // generator out of the sum.
  if (EC_POINT_mul(group.get(), t.get(), nullptr, q.get(), order, ctx.get()) != 1 ||
      !EC_POINT_is_at_infinity(group.get(), t.get())) {
    return Fail(Invalid("EC point has the wrong order"));
  }
  // Both coordinates must also lie below the group order minus one.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> limit(BN_dup(order), BN_free);
  // BN_sub_word changes its operand, hence the copy of the order. As equality is refused too, the
  // largest coordinate accepted is the order minus two.
  if (!limit || BN_sub_word(limit.get(), 1) != 1 || BN_cmp(x.get(), limit.get()) >= 0 ||
      BN_cmp(y.get(), limit.get()) >= 0) {
    return Fail(Invalid("EC point coordinates too large"));
  }
  return {};
}

}  // namespace

// The match is exact and case-sensitive. The result points into the constant table, so callers may
// keep it and must not free it.
const KeyType* FindType(std::string_view name) {
  for (const auto& t : kKeyTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const KeyType* PlainType(const KeyType& type) {
  for (const auto& t : kKeyTypes) {
    if (!t.cert && t.kind == type.kind && t.curve == type.curve) return &t;
  }
  return nullptr;
}

// On success `w` stands right after the last public field, which both callers rely on: one checks
// what follows, the other measures the fields. On failure it may have stopped partway, and `f` may
// be partly filled.
Status CheckPublicFields(const KeyType& type, Wire& w, KeyFields& f) {
  switch (type.kind) {
    case Kind::kRsa:
      if (!w.Mpint(f.a) || !w.Mpint(f.b)) return Fail(Invalid("bad RSA fields"));
      // The exponent comes first in the blob, so `f.b` is the modulus.
      if (BitLength(f.b) < kRsaMinModulusBits) return Fail(Invalid("RSA modulus too small"));
      return {};
    case Kind::kDsa:
      if (!w.Mpint(f.a) || !w.Mpint(f.b) || !w.Mpint(f.c) || !w.Mpint(f.d)) {
        return Fail(Invalid("bad DSA fields"));
      }
      return {};
    case Kind::kEcdsa:
    case Kind::kSkEcdsa: {
      if (!w.CString(f.a) || !w.String(f.b)) return Fail(Invalid("bad ECDSA fields"));
      // The blob names the curve a second time, apart from the type name. The point is checked on
      // the type's curve, so a blob naming another one must fail first.
      if (f.a != type.curve) return Fail(Invalid("curve does not match the key type"));
      if (auto ok = CheckEcPoint(type.nid, f.b); !ok) return ok;
      if (type.kind == Kind::kSkEcdsa && !w.CString(f.application)) {
        return Fail(Invalid("bad application"));
      }
      return {};
    }
    case Kind::kEd25519:
    case Kind::kSkEd25519:
      if (!w.String(f.a) || f.a.size() != kEd25519KeyBytes) return Fail(Invalid("bad Ed25519 key"));
      if (type.kind == Kind::kSkEd25519 && !w.CString(f.application)) {
        return Fail(Invalid("bad application"));
      }
      return {};
  }
  // Every enumerator returns above; this is reached only by a Kind value outside the enumeration.
  return Fail(Invalid("unknown key kind"));
}

}  // namespace key_internal

using namespace key_internal;

Status CheckKeyBlob(std::string_view type, std::string_view blob) {
  const KeyType* t = FindType(type);
  if (t == nullptr) return Fail(Invalid("unknown key type"));
  Wire w(blob);
  std::string_view inner;
  if (!w.CString(inner)) return Fail(Invalid("no key type"));
  // The checks were picked by the type given outside the blob, so the name inside must be the
  // same, or the fields would be read by the wrong layout.
  if (inner != type) return Fail(Invalid("key type does not match"));
  std::string_view nonce;
  if (t->cert && !w.String(nonce)) return Fail(Invalid("no certificate nonce"));
  KeyFields fields;
  if (auto ok = CheckPublicFields(*t, w, fields); !ok) return ok;
  if (t->cert) {
    // The whole blob goes along with the cursor because the CA's signature covers the certificate
    // from its start, including bytes already read.
    if (auto ok = CheckCertificate(blob, w); !ok) return ok;
  }
  // Without this, extra bytes could follow a valid key, and the same key would pass in many
  // different blobs.
  if (!w.empty()) return Fail(Invalid("trailing data"));
  return {};
}

bool IsKeyTypeName(std::string_view name) { return FindType(name) != nullptr; }

}  // namespace vizuzado::ssh
