#include "internal/ssh/public_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace vizuzado::ssh {
namespace {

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

const KeyType* FindType(std::string_view name) {
  for (const auto& t : kKeyTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Limits OpenSSH applies while reading keys.
constexpr size_t kMaxBignumBytes = 16384 / 8;
constexpr size_t kMaxEcPointBytes = (528 * 2 / 8) + 1;
constexpr size_t kRsaMinModulusBits = 1024;
constexpr size_t kEd25519KeyBytes = 32;
constexpr size_t kMaxCertPrincipals = 256;
constexpr uint32_t kCertTypeUser = 1;
constexpr uint32_t kCertTypeHost = 2;

Error Invalid(std::string_view why) { return Errorf("ssh: invalid key blob: {}", why); }

// Reads the SSH wire encoding (RFC 4251): big-endian integers and length-prefixed strings.
class Wire {
 public:
  explicit Wire(std::string_view data) : data_(data) {}

  bool empty() const { return data_.empty(); }
  // What is left to read.
  std::string_view rest() const { return data_; }

  bool U8(uint8_t& out) {
    if (data_.empty()) return false;
    out = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return true;
  }

  bool U32(uint32_t& out) {
    if (data_.size() < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) out = (out << 8) | static_cast<uint8_t>(data_[i]);
    data_.remove_prefix(4);
    return true;
  }
  bool U64() {
    if (data_.size() < 8) return false;
    data_.remove_prefix(8);
    return true;
  }
  bool String(std::string_view& out) {
    uint32_t len;
    if (!U32(len) || data_.size() < len) return false;
    out = data_.substr(0, len);
    data_.remove_prefix(len);
    return true;
  }
  // A string that holds no NUL byte.
  bool CString(std::string_view& out) {
    return String(out) && out.find('\0') == std::string_view::npos;
  }
  // A non-negative multiple-precision integer; `out` is its magnitude without leading zeros.
  bool Mpint(std::string_view& out) {
    if (!String(out)) return false;
    if (!out.empty() && (static_cast<uint8_t>(out[0]) & 0x80) != 0) return false;  // negative
    if (out.size() > kMaxBignumBytes + 1 || (out.size() == kMaxBignumBytes + 1 && out[0] != 0)) {
      return false;
    }
    while (!out.empty() && out[0] == 0) out.remove_prefix(1);
    return true;
  }

 private:
  std::string_view data_;
};

size_t BitLength(std::string_view magnitude) {
  if (magnitude.empty()) return 0;
  size_t bits = (magnitude.size() - 1) * 8;
  for (auto top = static_cast<uint8_t>(magnitude[0]); top != 0; top >>= 1) ++bits;
  return bits;
}

// An uncompressed point that lies on the curve and passes OpenSSH's sanity checks.
Status CheckEcPoint(int nid, std::string_view point) {
  if (point.empty() || point.size() > kMaxEcPointBytes) return Fail(Invalid("bad EC point size"));
  if (static_cast<uint8_t>(point[0]) != POINT_CONVERSION_UNCOMPRESSED) {
    return Fail(Invalid("EC point is not uncompressed"));
  }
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
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  if (EC_POINT_get_affine_coordinates(group.get(), q.get(), x.get(), y.get(), ctx.get()) != 1 ||
      BN_num_bits(x.get()) <= BN_num_bits(order) / 2 ||
      BN_num_bits(y.get()) <= BN_num_bits(order) / 2) {
    return Fail(Invalid("EC point coordinates too small"));
  }
  if (EC_POINT_mul(group.get(), t.get(), nullptr, q.get(), order, ctx.get()) != 1 ||
      !EC_POINT_is_at_infinity(group.get(), t.get())) {
    return Fail(Invalid("EC point has the wrong order"));
  }
  // Both coordinates must also lie below the group order minus one.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> limit(BN_dup(order), BN_free);
  if (!limit || BN_sub_word(limit.get(), 1) != 1 || BN_cmp(x.get(), limit.get()) >= 0 ||
      BN_cmp(y.get(), limit.get()) >= 0) {
    return Fail(Invalid("EC point coordinates too large"));
  }
  return {};
}

// The key material that follows the type name (and, in a certificate, the nonce).
Status CheckPublicFields(const KeyType& type, Wire& w, KeyFields& f) {
  switch (type.kind) {
    case Kind::kRsa:
      if (!w.Mpint(f.a) || !w.Mpint(f.b)) return Fail(Invalid("bad RSA fields"));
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
  return Fail(Invalid("unknown key kind"));
}

// A section of (name, data) string pairs: critical options or extensions.
bool PairsWellFormed(std::string_view section) {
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

BnPtr Bn(std::string_view magnitude) {
  return BnPtr(BN_bin2bn(Bytes(magnitude), static_cast<int>(magnitude.size()), nullptr), BN_free);
}

// A public key of `algorithm` from the parameters pushed into `bld`.
PkeyPtr FromParams(const char* algorithm, OSSL_PARAM_BLD* bld) {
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
  BnPtr br = Bn(r), bs = Bn(s);
  std::unique_ptr<Sig, void (*)(Sig*)> sig(make(), free);
  if (!br || !bs || !sig || set0(sig.get(), br.get(), bs.get()) != 1) return "";
  static_cast<void>(br.release());  // owned by sig now
  static_cast<void>(bs.release());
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
  static constexpr std::array<uint8_t, 32> kL = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  std::string out(sig);
  auto* s = reinterpret_cast<uint8_t*>(out.data() + 32);  // little-endian
  if ((s[31] & 0xe0) != 0) return out;                    // never valid
  int cmp = 0;
  for (int i = 31; i >= 0 && cmp == 0; --i) cmp = (s[i] > kL[i]) - (s[i] < kL[i]);
  if (cmp < 0) return out;
  int borrow = 0;
  for (size_t i = 0; i < 32; ++i) {
    int v = s[i] - kL[i] - borrow;
    borrow = v < 0;
    s[i] = static_cast<uint8_t>(v + (borrow << 8));
  }
  return out;
}

bool DigestVerify(EVP_PKEY* key, const EVP_MD* md, std::string_view sig, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return key != nullptr && ctx && !sig.empty() &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), Bytes(sig), sig.size(), Bytes(data), data.size()) == 1;
}

std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_sha256(), nullptr) != 1) {
    return "";
  }
  return out;
}

// What a security key signs: the application's and the message's SHA-256 around the flags and
// the counter.
std::string SecurityKeySigned(std::string_view application, uint8_t flags, uint32_t counter,
                              std::string_view data) {
  std::string out = Sha256(application);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(counter >> shift);
  return out + Sha256(data);
}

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
  if (!w.CString(name) || !w.String(sig)) return false;
  const bool security_key = ca.kind == Kind::kSkEcdsa || ca.kind == Kind::kSkEd25519;
  if (security_key && (!w.U8(flags) || !w.U32(counter))) return false;
  if (!w.empty()) return false;
  PkeyPtr pkey = PublicKeyOf(ca, key);
  switch (ca.kind) {
    case Kind::kRsa: {
      const EVP_MD* md = name == "ssh-rsa"        ? EVP_sha1()
                         : name == "rsa-sha2-256" ? EVP_sha256()
                         : name == "rsa-sha2-512" ? EVP_sha512()
                                                  : nullptr;
      if (md == nullptr || sig.size() > key.b.size()) return false;
      // A signature shorter than the modulus lost its leading zero bytes.
      const std::string padded = std::string(key.b.size() - sig.size(), '\0') + std::string(sig);
      return DigestVerify(pkey.get(), md, padded, data);
    }
    case Kind::kDsa:
      if (name != "ssh-dss" || sig.size() != 40) return false;
      return DigestVerify(pkey.get(), EVP_sha1(), DsaDer(sig.substr(0, 20), sig.substr(20)), data);
    case Kind::kEcdsa:
    case Kind::kSkEcdsa: {
      Wire inner(sig);
      if (name != ca.name || !inner.Mpint(r) || !inner.Mpint(s) || !inner.empty()) return false;
      const std::string der = EcdsaDer(r, s);
      if (ca.kind == Kind::kEcdsa) return DigestVerify(pkey.get(), EcdsaDigest(ca.nid), der, data);
      return DigestVerify(pkey.get(), EVP_sha256(), der,
                          SecurityKeySigned(key.application, flags, counter, data));
    }
    case Kind::kEd25519:
    case Kind::kSkEd25519:
      if (name != ca.name || sig.size() != 64) return false;
      return DigestVerify(pkey.get(), nullptr, CanonicalEd25519(sig),
                          security_key ? SecurityKeySigned(key.application, flags, counter, data)
                                       : std::string(data));
  }
  return false;
}

Status CheckCertFields(std::string_view blob, Wire& w) {
  uint32_t cert_type;
  std::string_view key_id, principals, critical, extensions, reserved, ca_key, signature;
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
  if (!ca.CString(ca_type)) return Fail(Invalid("bad certificate signing key"));
  const KeyType* t = FindType(ca_type);
  if (t == nullptr || t->cert) return Fail(Invalid("bad certificate signing key"));
  if (auto ok = CheckKeyBlob(ca_type, ca_key); !ok) return ok;
  KeyFields ca_fields;
  if (!CheckPublicFields(*t, ca, ca_fields)) return Fail(Invalid("bad certificate signing key"));
  const bool valid = SignatureValid(*t, ca_fields, signature, body);
  ERR_clear_error();  // OpenSSL's reasons for a refusal are of no further use
  if (!valid) return Fail(Invalid("bad certificate signature"));
  return {};
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "type base64 [comment]" at the start of `s`.
std::optional<ParsedKey> ParseKeyAt(std::string_view s) {
  size_t end = 0;
  while (end < s.size() && !IsBlank(s[end])) ++end;
  std::string_view type = s.substr(0, end);
  s = SkipBlanks(s.substr(end));
  if (FindType(type) == nullptr || s.empty()) return std::nullopt;
  end = 0;
  while (end < s.size() && !IsBlank(s[end])) ++end;
  auto blob = DecodeBase64(s.substr(0, end));
  if (!blob || blob->empty() || !CheckKeyBlob(type, *blob)) return std::nullopt;
  return ParsedKey{std::string(type), std::move(*blob), "",
                   std::string(TrimRightSpace(SkipBlanks(s.substr(end))))};
}

// One line: a key, or options followed by a key.
std::optional<ParsedKey> ParseLine(std::string_view line) {
  line = TrimRightSpace(SkipBlanks(line));
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (auto key = ParseKeyAt(line)) return key;
  // Options end at the first blank outside double quotes; \" inside quotes is not a quote.
  bool quoted = false;
  size_t i = 0;
  for (; i < line.size() && (quoted || !IsBlank(line[i])); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      ++i;
    } else if (line[i] == '"') {
      quoted = !quoted;
    }
  }
  if (quoted) return std::nullopt;
  auto key = ParseKeyAt(SkipBlanks(line.substr(i)));
  if (key) key->options = std::string(line.substr(0, i));
  return key;
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(Error("ssh: bad base64 length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k >= 4 - pad ? 0 : Base64Value(text[i + k]);
      if (v < 0) return Fail(Error("ssh: bad base64 character"));
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    // Bits below the last whole byte must be zero: only the canonical form is accepted.
    if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
      return Fail(Error("ssh: non-canonical base64"));
    }
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::string EncodeBase64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Status CheckKeyBlob(std::string_view type, std::string_view blob) {
  const KeyType* t = FindType(type);
  if (t == nullptr) return Fail(Invalid("unknown key type"));
  Wire w(blob);
  std::string_view inner;
  if (!w.CString(inner)) return Fail(Invalid("no key type"));
  if (inner != type) return Fail(Invalid("key type does not match"));
  std::string_view nonce;
  if (t->cert && !w.String(nonce)) return Fail(Invalid("no certificate nonce"));
  KeyFields fields;
  if (auto ok = CheckPublicFields(*t, w, fields); !ok) return ok;
  if (t->cert) {
    if (auto ok = CheckCertFields(blob, w); !ok) return ok;
  }
  if (!w.empty()) return Fail(Invalid("trailing data"));
  return {};
}

Result<ParsedKey> ParseAuthorizedKey(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (auto key = ParseLine(line)) return std::move(*key);
  }
  return Fail(Error("ssh: no key found"));
}

bool IsKeyTypeName(std::string_view name) { return FindType(name) != nullptr; }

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
    const std::string_view fields_start = w.rest();
    KeyFields fields;
    if (auto ok = CheckPublicFields(*t, w, fields); !ok) return Fail(ok.error());
    const std::string_view public_fields =
        fields_start.substr(0, fields_start.size() - w.rest().size());
    const auto plain_type = std::find_if(kKeyTypes.begin(), kKeyTypes.end(), [&](const KeyType& p) {
      return !p.cert && p.kind == t->kind && p.curve == t->curve;
    });
    if (plain_type == kKeyTypes.end()) return Fail(Invalid("unknown key type"));
    plain.clear();
    const auto len = static_cast<uint32_t>(plain_type->name.size());
    for (int shift = 24; shift >= 0; shift -= 8) plain += static_cast<char>((len >> shift) & 0xFF);
    plain += plain_type->name;
    plain += public_fields;
  }
  const std::string digest = Sha256(plain);
  if (digest.empty()) return Fail(Error("ssh: cannot compute a key fingerprint"));
  std::string encoded = EncodeBase64(digest);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return KeyFingerprint{std::move(type), "SHA256:" + encoded};
}

std::string authorizedKey(const ParsedKey& key) {
  return key.type + " " + EncodeBase64(key.blob) + "\n";
}

}  // namespace vizuzado::ssh
