// A certificate's fields and its CA's signature, verified through OpenSSL.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <array>
#include <memory>

#include "internal/ssh/key_blob.h"
#include "internal/ssh/public_key.h"

namespace vizuzado::ssh::key_internal {
namespace {

// The limit is inclusive: a list of 256 names passes, and one with anything left after the 256th
// is refused.
constexpr size_t kMaxCertPrincipals = 256;
constexpr uint32_t kCertTypeUser = 1;
constexpr uint32_t kCertTypeHost = 2;

// A section of (name, data) string pairs: critical options or extensions.
bool PairsWellFormed(std::string_view section) {
  // Checks the framing alone, not what the names mean. An empty section passes, while a name with
  // no data string after it fails.
  Wire w(section);
  std::string_view name, data;
  while (!w.empty()) {
    if (!w.String(name) || !w.String(data)) return false;
  }
  return true;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Reads the bytes as a big-endian number. Empty input gives zero, not null, so PublicKeyOf can
// convert all four fields even when a key type leaves some of them empty.
BnPtr Bn(std::string_view magnitude) {
  return BnPtr(BN_bin2bn(Bytes(magnitude), static_cast<int>(magnitude.size()), nullptr), BN_free);
}

// A public key of `algorithm` from the parameters pushed into `bld`.
PkeyPtr FromParams(const char* algorithm, OSSL_PARAM_BLD* bld) {
  // Stays null unless every OpenSSL step succeeds. The builder is read here, so the numbers pushed
  // into it must still be alive, and it remains the caller's to free.
  PkeyPtr key(nullptr, EVP_PKEY_free);
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* made = nullptr;
  if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) == 1) {
    key.reset(made);
  }
  return key;
}

// The OpenSSL form of a plain public key, or null when it cannot be made.
PkeyPtr PublicKeyOf(const KeyType& type, const KeyFields& f) {
  // The security-key form holds the same kind of raw key; it differs only in the data that is
  // signed, which SignatureValid builds. OpenSSL returns null for a key of the wrong length.
  if (type.kind == Kind::kEd25519 || type.kind == Kind::kSkEd25519) {
    return PkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(f.a), f.a.size()),
                   EVP_PKEY_free);
  }
  PkeyPtr none(nullptr, EVP_PKEY_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  if (!bld) return none;
  // The numbers must outlive the building of the parameters.
  BnPtr a = Bn(f.a), b = Bn(f.b), c = Bn(f.c), d = Bn(f.d);
  if (!a || !b || !c || !d) return none;
  switch (type.kind) {
    case Kind::kRsa:
      // An SSH RSA key stores the exponent before the modulus, so `a` is e and `b` is n.
      // SignatureValid relies on this when it pads a signature to the size of `b`.
      if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, a.get()) != 1 ||
          OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, b.get()) != 1) {
        return none;
      }
      return FromParams("RSA", bld.get());
    case Kind::kDsa:
      if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, a.get()) != 1 ||
          OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, b.get()) != 1 ||
          OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, c.get()) != 1 ||
          OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, d.get()) != 1) {
        return none;
      }
      return FromParams("DSA", bld.get());
    case Kind::kEcdsa:
    case Kind::kSkEcdsa:
      // The curve comes from the key type and `b` is the encoded point, pushed as bytes, not as a
      // number. The length 0 makes OpenSSL measure the name itself.
      if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                          OBJ_nid2sn(type.nid), 0) != 1 ||
          OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, f.b.data(),
                                           f.b.size()) != 1) {
        return none;
      }
      return FromParams("EC", bld.get());
    default:
      return none;
  }
}

// DER form of an (r, s) signature, through the DSA or the ECDSA functions of OpenSSL.
template <typename Sig>
std::string DerSignature(std::string_view r, std::string_view s, Sig* (*make)(), void (*free)(Sig*),
                         int (*set0)(Sig*, BIGNUM*, BIGNUM*),
                         int (*encode)(const Sig*, unsigned char**)) {
  // Every failure gives an empty string, which DigestVerify refuses. As an example, r = 1 and s =
  // 1 encode to the eight bytes 30 06 02 01 01 02 01 01.
  BnPtr br = Bn(r), bs = Bn(s);
  std::unique_ptr<Sig, void (*)(Sig*)> sig(make(), free);
  // set0 takes over both numbers only when it succeeds. They are therefore released after this
  // test: releasing earlier would leak them on failure, and not releasing at all would free them
  // twice.
  if (!br || !bs || !sig || set0(sig.get(), br.get(), bs.get()) != 1) return "";
  static_cast<void>(br.release());  // owned by sig now
  static_cast<void>(bs.release());
  // The first call, with no buffer, just measures. The second writes and moves the pointer it is
  // given, which is why a separate `p` is passed.
  const int len = encode(sig.get(), nullptr);
  if (len <= 0) return "";
  std::string out(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  return encode(sig.get(), &p) == len ? out : "";
}

std::string DsaDer(std::string_view r, std::string_view s) {
  return DerSignature<DSA_SIG>(r, s, DSA_SIG_new, DSA_SIG_free, DSA_SIG_set0, i2d_DSA_SIG);
}

std::string EcdsaDer(std::string_view r, std::string_view s) {
  return DerSignature<ECDSA_SIG>(r, s, ECDSA_SIG_new, ECDSA_SIG_free, ECDSA_SIG_set0,
                                 i2d_ECDSA_SIG);
}

// Ed25519 signers are only bound to S modulo the group order L; a signature whose S lies in
// [L, 2^253) still counts, so it is brought to its canonical form before OpenSSL sees it.
std::string CanonicalEd25519(std::string_view sig) {
  // L in little-endian order like S itself, so index 31 is the most significant byte. The caller
  // must have checked that the signature has 64 bytes, as S is read and written in place at offset
  // 32.
  static constexpr std::array<uint8_t, 32> kL = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  std::string out(sig);
  auto* s = reinterpret_cast<uint8_t*>(out.data() + 32);  // little-endian
  // One of the top three bits set means S is at least 2^253. It is left as it is, and OpenSSL
  // refuses it for not being below L.
  if ((s[31] & 0xe0) != 0) return out;                    // never valid
  int cmp = 0;
  // Compares from the most significant byte down and stops at the first difference. S equal to L
  // leaves 0, so it is reduced too and becomes zero.
  for (int i = 31; i >= 0 && cmp == 0; --i) cmp = (s[i] > kL[i]) - (s[i] < kL[i]);
  if (cmp < 0) return out;
  // One subtraction is enough: L is above 2^252, so an S below 2^253 is less than 2L. With S = L +
  // 1 the lowest byte gives 0xee - 0xed = 1 and the others 0. A byte 0x00 minus 0xed is -237,
  // which is stored as 19 with a borrow from the next byte.
  int borrow = 0;
  for (size_t i = 0; i < 32; ++i) {
    int v = s[i] - kL[i] - borrow;
    borrow = v < 0;
    s[i] = static_cast<uint8_t>(v + (borrow << 8));
  }
  return out;
}

// A null key or an empty signature is refused here, so callers pass on the results of PublicKeyOf
// and DerSignature untested. The one-shot verify call is needed because Ed25519 cannot be fed in
// pieces; its `md` must be null. OpenSSL's negative error results count as a refusal, like 0.
bool DigestVerify(EVP_PKEY* key, const EVP_MD* md, std::string_view sig, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return key != nullptr && ctx && !sig.empty() &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), Bytes(sig), sig.size(), Bytes(data), data.size()) == 1;
}

// What a security key signs: the application's and the message's SHA-256 around the flags and
// the counter.
std::string SecurityKeySigned(std::string_view application, uint8_t flags, uint32_t counter,
                              std::string_view data) {
  // The result has 32 + 1 + 4 + 32 = 69 bytes. The counter goes in big-endian order, so 258
  // becomes 00 00 01 02.
  std::string out = Sha256(application);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(counter >> shift);
  return out + Sha256(data);
}

// The digest follows the size of the curve; a curve other than the two named gets SHA-512.
const EVP_MD* EcdsaDigest(int nid) {
  switch (nid) {
    case NID_X9_62_prime256v1:
      return EVP_sha256();
    case NID_secp384r1:
      return EVP_sha384();
    default:
      return EVP_sha512();
  }
}

// Whether `signature` (an SSH signature blob) is `ca`'s valid signature over `data`. The
// signature's algorithm must be one that the key type signs with.
bool SignatureValid(const KeyType& ca, const KeyFields& key, std::string_view signature,
                    std::string_view data) {
  Wire w(signature);
  std::string_view name, sig, r, s;
  uint8_t flags = 0;
  uint32_t counter = 0;
  // The flags and the counter follow the signature only for security keys. Anything left over
  // after the expected fields makes the blob invalid, so a plain key's signature cannot carry
  // them.
  if (!w.CString(name) || !w.String(sig)) return false;
  const bool security_key = ca.kind == Kind::kSkEcdsa || ca.kind == Kind::kSkEd25519;
  if (security_key && (!w.U8(flags) || !w.U32(counter))) return false;
  if (!w.empty()) return false;
  PkeyPtr pkey = PublicKeyOf(ca, key);
  switch (ca.kind) {
    case Kind::kRsa: {
      // One RSA key type signs under three algorithm names, so the name picks the digest instead
      // of being compared with the key's. An unknown name must be refused through the null below,
      // since OpenSSL would take a null digest as its default for the key.
      const EVP_MD* md = name == "ssh-rsa"        ? EVP_sha1()
                         : name == "rsa-sha2-256" ? EVP_sha256()
                         : name == "rsa-sha2-512" ? EVP_sha512()
                                                  : nullptr;
      // The size test also keeps the subtraction below from wrapping round. With a 256-byte
      // modulus, a 255-byte signature gets one zero byte in front.
      if (md == nullptr || sig.size() > key.b.size()) return false;
      // A signature shorter than the modulus lost its leading zero bytes.
      const std::string padded = std::string(key.b.size() - sig.size(), '\0') + std::string(sig);
      return DigestVerify(pkey.get(), md, padded, data);
    }
    case Kind::kDsa:
      // The signature is r and s at a fixed 20 bytes each, with no lengths of their own, so
      // exactly 40 bytes can be split in half.
      if (name != "ssh-dss" || sig.size() != 40) return false;
      return DigestVerify(pkey.get(), EVP_sha1(), DsaDer(sig.substr(0, 20), sig.substr(20)), data);
    case Kind::kEcdsa:
    case Kind::kSkEcdsa: {
      Wire inner(sig);
      // Unlike DSA, r and s are two length-prefixed numbers inside the signature string, and
      // nothing may follow them.
      if (name != ca.name || !inner.Mpint(r) || !inner.Mpint(s) || !inner.empty()) return false;
      const std::string der = EcdsaDer(r, s);
      if (ca.kind == Kind::kEcdsa) return DigestVerify(pkey.get(), EcdsaDigest(ca.nid), der, data);
      return DigestVerify(pkey.get(), EVP_sha256(), der,
                          SecurityKeySigned(key.application, flags, counter, data));
    }
    case Kind::kEd25519:
    case Kind::kSkEd25519:
      // The length must be checked before CanonicalEd25519, which touches bytes 32 to 63 without
      // looking at the size.
      if (name != ca.name || sig.size() != 64) return false;
      return DigestVerify(pkey.get(), nullptr, CanonicalEd25519(sig),
                          security_key ? SecurityKeySigned(key.application, flags, counter, data)
                                       : std::string(data));
  }
  return false;
}

}  // namespace

// `blob` is the whole certificate, and `w` must read from that same blob, already past the
// certified key's own fields. The signed part is measured back from the end of `blob` by what `w`
// has left. On success `w` stands just after the signature.
Status CheckCertificate(std::string_view blob, Wire& w) {
  uint32_t cert_type;
  std::string_view key_id, principals, critical, extensions, reserved, ca_key, signature;
  // The order of these reads is the certificate's layout. The three 64-bit values, the serial
  // number and the validity times, are stepped over without being kept, so success here says
  // nothing about the period.
  if (!w.U64() || !w.U32(cert_type) || !w.CString(key_id) || !w.String(principals) || !w.U64() ||
      !w.U64() || !w.String(critical) || !w.String(extensions) || !w.String(reserved) ||
      !w.String(ca_key)) {
    return Fail(Invalid("truncated certificate"));
  }
  // The CA signs everything before its signature.
  const std::string_view body = blob.substr(0, blob.size() - w.rest().size());
  if (!w.String(signature)) return Fail(Invalid("truncated certificate"));
  if (cert_type != kCertTypeUser && cert_type != kCertTypeHost) {
    return Fail(Invalid("unknown certificate type"));
  }
  Wire names(principals);
  size_t count = 0;
  // The count is tested before the next name is read, which bounds the loop. An empty list passes
  // with no names.
  for (std::string_view name; !names.empty(); ++count) {
    if (count >= kMaxCertPrincipals || !names.CString(name)) {
      return Fail(Invalid("bad certificate principals"));
    }
  }
  if (!PairsWellFormed(critical) || !PairsWellFormed(extensions)) {
    return Fail(Invalid("bad certificate options"));
  }
  // The signing key must itself be a plain key.
  Wire ca(ca_key);
  std::string_view ca_type;
  // Reading the type name also moves `ca` on to the key's public fields, where CheckPublicFields
  // picks up below. CheckKeyBlob gets the whole key blob instead.
  if (!ca.CString(ca_type)) return Fail(Invalid("bad certificate signing key"));
  const KeyType* t = FindType(ca_type);
  if (t == nullptr || t->cert) return Fail(Invalid("bad certificate signing key"));
  if (auto ok = CheckKeyBlob(ca_type, ca_key); !ok) return ok;
  KeyFields ca_fields;
  if (!CheckPublicFields(*t, ca, ca_fields)) return Fail(Invalid("bad certificate signing key"));
  // The result is kept in a variable so that the error queue is cleared on both outcomes. That
  // queue belongs to the thread, and entries left in it could be taken for the failure of a later
  // OpenSSL call.
  const bool valid = SignatureValid(*t, ca_fields, signature, body);
  ERR_clear_error();  // OpenSSL's reasons for a refusal are of no further use
  if (!valid) return Fail(Invalid("bad certificate signature"));
  return {};
}

}  // namespace vizuzado::ssh::key_internal
