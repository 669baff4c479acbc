#include "internal/ssh/public_key.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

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
  return {};
}

// The key material that follows the type name (and, in a certificate, the nonce).
Status CheckPublicFields(const KeyType& type, Wire& w) {
  std::string_view a, b, c, d;
  switch (type.kind) {
    case Kind::kRsa:
      if (!w.Mpint(a) || !w.Mpint(b)) return Fail(Invalid("bad RSA fields"));
      if (BitLength(b) < kRsaMinModulusBits) return Fail(Invalid("RSA modulus too small"));
      return {};
    case Kind::kDsa:
      if (!w.Mpint(a) || !w.Mpint(b) || !w.Mpint(c) || !w.Mpint(d)) {
        return Fail(Invalid("bad DSA fields"));
      }
      return {};
    case Kind::kEcdsa:
    case Kind::kSkEcdsa: {
      if (!w.CString(a) || !w.String(b)) return Fail(Invalid("bad ECDSA fields"));
      if (a != type.curve) return Fail(Invalid("curve does not match the key type"));
      if (auto ok = CheckEcPoint(type.nid, b); !ok) return ok;
      if (type.kind == Kind::kSkEcdsa && !w.CString(c)) return Fail(Invalid("bad application"));
      return {};
    }
    case Kind::kEd25519:
    case Kind::kSkEd25519:
      if (!w.String(a) || a.size() != kEd25519KeyBytes) return Fail(Invalid("bad Ed25519 key"));
      if (type.kind == Kind::kSkEd25519 && !w.CString(c)) return Fail(Invalid("bad application"));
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

Status CheckCertFields(Wire& w) {
  uint32_t cert_type;
  std::string_view key_id, principals, critical, extensions, reserved, ca_key, signature;
  if (!w.U64() || !w.U32(cert_type) || !w.CString(key_id) || !w.String(principals) || !w.U64() ||
      !w.U64() || !w.String(critical) || !w.String(extensions) || !w.String(reserved) ||
      !w.String(ca_key) || !w.String(signature)) {
    return Fail(Invalid("truncated certificate"));
  }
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
  Wire sig(signature);
  std::string_view sig_type;
  if (!sig.CString(sig_type) || sig_type.empty()) return Fail(Invalid("bad certificate signature"));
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
  if (auto ok = CheckPublicFields(*t, w); !ok) return ok;
  if (t->cert) {
    if (auto ok = CheckCertFields(w); !ok) return ok;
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

std::string AuthorizedKey(const ParsedKey& key) {
  return key.type + " " + EncodeBase64(key.blob) + "\n";
}

}  // namespace vizuzado::ssh
