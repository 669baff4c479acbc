#include "internal/ssh/public_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <memory>
#include <set>
#include <sstream>

#include "base/base64/base64.h"
#include "support/common/temp_dir.h"
#include "support/openssh/openssh.h"

namespace vizuzado::ssh {
namespace {

namespace openssh = testing::openssh;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// SSH wire encoding helpers for hand-built blobs.
std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string Str(std::string_view s) {
  return U32(static_cast<uint32_t>(s.size())) + std::string(s);
}

// Splits a wire blob into its top-level strings (valid for key blobs made of strings/mpints),
// up to the first that does not fit.
std::vector<std::string> Fields(std::string_view blob) {
  std::vector<std::string> out;
  while (blob.size() >= 4) {
    uint32_t len = (static_cast<uint8_t>(blob[0]) << 24) | (static_cast<uint8_t>(blob[1]) << 16) |
                   (static_cast<uint8_t>(blob[2]) << 8) | static_cast<uint8_t>(blob[3]);
    if (len > blob.size() - 4) break;
    out.emplace_back(blob.substr(4, len));
    blob.remove_prefix(4 + len);
  }
  return out;
}

// The multiple-precision integer encoding of big-endian `magnitude`.
std::string Mpint(std::string magnitude) {
  while (!magnitude.empty() && magnitude[0] == 0) magnitude.erase(0, 1);
  if (!magnitude.empty() && (static_cast<uint8_t>(magnitude[0]) & 0x80) != 0) {
    magnitude.insert(0, 1, '\0');
  }
  return Str(magnitude);
}

// A certificate blob split where its signature begins: `body` is what the CA signed, ending
// with the CA key; `signature` is the signature blob (without its length).
struct Cert {
  std::string body, sig_name, sig_rest;
  std::string Line(const std::string& type) const {
    return type + " " + base64::Encode(body + Str(Str(sig_name) + sig_rest)) + " corrupted\n";
  }
};
Cert SplitCert(const std::string& blob, const std::string& ca_blob) {
  const std::string ca = Str(ca_blob);
  const size_t at = blob.rfind(ca);
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return {};
  const std::string sig = blob.substr(at + ca.size() + 4);
  const std::string name = Fields(sig).at(0);
  return {blob.substr(0, at + ca.size()), name, sig.substr(4 + name.size())};
}

// Signing keys made with OpenSSL, standing in for security keys that no hardware can make here.
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
std::string Sign(EVP_PKEY* key, const EVP_MD* md, const std::string& data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) {
    return "";
  }
  std::string out(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in,
                     data.size()) != 1) {
    return "";
  }
  out.resize(len);
  return out;
}
std::string Sha256(const std::string& data) {
  std::string out(32, '\0');
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), nullptr,
             EVP_sha256(), nullptr);
  return out;
}
std::string Bin(const BIGNUM* n) {
  std::string out(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// `base`'s certificate body re-signed by a new security-key CA of `type`
// ("sk-ecdsa-sha2-nistp256@openssh.com" or "sk-ssh-ed25519@openssh.com"): returns the
// certificate and the CA key blobs.
std::pair<std::string, std::string> SecurityKeyCert(const Cert& base, const std::string& base_ca,
                                                    const std::string& type) {
  const bool ec = type.starts_with("sk-ecdsa");
  Pkey key(ec ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
              : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
           EVP_PKEY_free);
  EXPECT_TRUE(key);
  if (!key) return {};
  std::string pub(200, '\0');
  size_t len = 0;
  if (ec) {
    EVP_PKEY_get_octet_string_param(key.get(), "encoded-pub-key",
                                    reinterpret_cast<unsigned char*>(pub.data()), pub.size(), &len);
  } else {
    len = pub.size();
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len);
  }
  pub.resize(len);
  const std::string ca = Str(type) + (ec ? Str("nistp256") : "") + Str(pub) + Str("ssh:");
  const std::string body = base.body.substr(0, base.body.size() - Str(base_ca).size()) + Str(ca);
  const std::string flags_counter = std::string("\x01\x00\x00\x00\x07", 5);
  const std::string signed_data = Sha256("ssh:") + flags_counter + Sha256(body);
  std::string sig;
  if (ec) {
    const std::string der = Sign(key.get(), EVP_sha256(), signed_data);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> rs(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
    EXPECT_TRUE(rs);
    if (!rs) return {};
    sig = Mpint(Bin(ECDSA_SIG_get0_r(rs.get()))) + Mpint(Bin(ECDSA_SIG_get0_s(rs.get())));
  } else {
    sig = Sign(key.get(), nullptr, signed_data);
  }
  return {body + Str(Str(type) + Str(sig) + flags_counter), ca};
}

class PublicKeyTest : public ::testing::Test {
 protected:
  // What `ssh-keygen -l -f` makes of a text: whether it finds a key, and the first key's size
  // and fingerprint.
  struct Verdict {
    bool ok;
    std::string fingerprint;
  };
  Verdict Keygen(const std::string& text) {
    const std::string path = dir_.Path("check.pub");
    WriteFile(path, text);
    auto r = openssh::RunProgram("ssh-keygen", {"-l", "-f", path});
    if (!r.status) return {false, ""};
    return {true, openssh::FirstWords(r.output, 2)};
  }

  // The parser and ssh-keygen agree on whether `text` holds a key, and on which key it is.
  void ExpectAgreement(const std::string& text, bool want_ok, const std::string& label) {
    SCOPED_TRACE(label);
    auto ours = ParseAuthorizedKey(text);
    Verdict theirs = Keygen(text);
    EXPECT_EQ(theirs.ok, want_ok) << "ssh-keygen on: " << text;
    EXPECT_EQ(ours.has_value(), want_ok) << (ours ? "" : ours.error().message());
    if (ours && theirs.ok) {
      const std::string line = authorizedKey(*ours);
      EXPECT_EQ(Keygen(line).fingerprint, theirs.fingerprint);
      EXPECT_EQ(line, ours->type + " " + base64::Encode(ours->blob) + "\n");
    }
  }

  // ssh-keygen's public key line for a new key of `type`.
  std::string NewKey(const std::string& name, const std::string& type, int bits = 0) {
    const std::string path = dir_.Path(name);
    auto ok = openssh::GenerateKey(path, type, bits, name + "@example");
    EXPECT_TRUE(ok) << ok.error().message();
    return ReadFile(path + ".pub");
  }

  // Signs the public key in `name`.pub with the test CA; returns the certificate line.
  std::string Certify(const std::string& name, bool host = false) {
    if (ca_.empty()) ca_ = NewKey("ca", "ed25519").empty() ? "" : dir_.Path("ca");
    std::vector<std::string> args = {"-q", "-s",         ca_,  "-I", "id-" + name,
                                     "-n", "root,admin", "-V", "+1h"};
    if (host) args.push_back("-h");
    args.push_back(dir_.Path(name + ".pub"));
    auto r = openssh::RunProgram("ssh-keygen", args);
    EXPECT_TRUE(r.status) << r.output;
    return ReadFile(dir_.Path(name + "-cert.pub"));
  }

  // A hand-made security-key public key line in `name`.pub (no hardware can make one here).
  std::string WriteSkKey(const std::string& name, const std::string& blob) {
    const std::string type = Fields(blob).at(0);
    const std::string line = type + " " + base64::Encode(blob) + " " + name + "\n";
    WriteFile(dir_.Path(name + ".pub"), line);
    return line;
  }

  TempDir dir_;
  std::string ca_;
};

struct Line {
  std::string type, b64, blob;
};
Line Split(const std::string& pub) {
  std::istringstream in(pub);
  Line l;
  in >> l.type >> l.b64;
  l.blob = *base64::Decode(l.b64);
  return l;
}

TEST_F(PublicKeyTest, AgreesWithSshKeygenOnEveryKeyTypeAndCorruption) {
  std::vector<std::pair<std::string, std::string>> keys = {
      {"rsa", NewKey("rsa", "rsa")},
      {"rsa-1024", NewKey("rsa-1024", "rsa", 1024)},
      {"ecdsa-256", NewKey("ecdsa-256", "ecdsa", 256)},
      {"ecdsa-384", NewKey("ecdsa-384", "ecdsa", 384)},
      {"ecdsa-521", NewKey("ecdsa-521", "ecdsa", 521)},
      {"ed25519", NewKey("ed25519", "ed25519")},
  };
  if (openssh::GenerateKey(dir_.Path("dsa"), "dsa")) {
    keys.emplace_back("dsa", ReadFile(dir_.Path("dsa.pub")));
  }
  // Security keys: a valid P-256 point borrowed from a generated key, a random Ed25519 key.
  const std::string point = Fields(Split(keys[2].second).blob).at(2);
  keys.emplace_back("sk-ecdsa",
                    WriteSkKey("sk-ecdsa", Str("sk-ecdsa-sha2-nistp256@openssh.com") +
                                               Str("nistp256") + Str(point) + Str("ssh:")));
  keys.emplace_back("sk-ed25519",
                    WriteSkKey("sk-ed25519", Str("sk-ssh-ed25519@openssh.com") +
                                                 Str(std::string(32, '\x5a')) + Str("ssh:")));
  const size_t plain = keys.size();
  for (size_t i = 0; i < plain; ++i) {
    const std::string name = keys[i].first;
    keys.emplace_back(name + "-cert", Certify(name));
  }
  keys.emplace_back("ed25519-host-cert", Certify("ed25519", true));

  std::set<std::string> types;
  for (const auto& [name, pub] : keys) {
    ExpectAgreement(pub, true, name);
    const Line l = Split(pub);
    types.insert(l.type);
    const std::string comment = " corrupted\n";
    ExpectAgreement(l.type + " " + base64::Encode(l.blob.substr(0, l.blob.size() - 1)) + comment,
                    false, name + " truncated");
    const std::string other = l.type == "ssh-ed25519" ? "ssh-rsa" : "ssh-ed25519";
    ExpectAgreement(other + " " + l.b64 + comment, false, name + " outer type differs");
    std::string inner = Str(other) + l.blob.substr(4 + l.type.size());
    ExpectAgreement(l.type + " " + base64::Encode(inner) + comment, false,
                    name + " inner type differs");
    std::string bad64 = l.b64;
    bad64[bad64.size() / 2] = '*';
    ExpectAgreement(l.type + " " + bad64 + comment, false, name + " bad base64");
    ExpectAgreement(l.type + " " + base64::Encode(l.blob + Str("junk")) + comment, false,
                    name + " trailing garbage");
  }
  EXPECT_EQ(types.size(), 16u);  // every type OpenSSH knows
}

TEST_F(PublicKeyTest, AgreesWithSshKeygenOnCertificateSignatures) {
  NewKey("user", "ed25519");
  // CA key type and size, the signature algorithm ssh-keygen is asked for, and the name of
  // another algorithm to put in the signature's place.
  struct Signer {
    std::string name, type;
    int bits;
    std::string algorithm, other;
  } signers[] = {
      {"ed25519", "ed25519", 0, "", "ssh-dss"},
      {"rsa-sha2-512", "rsa", 0, "", "rsa-sha2-256"},
      {"rsa-sha2-256", "rsa", 2048, "rsa-sha2-256", "ssh-rsa"},
      {"ssh-rsa", "rsa", 1024, "ssh-rsa", "rsa-sha2-512"},
      {"ecdsa-256", "ecdsa", 256, "", "ecdsa-sha2-nistp384"},
      {"ecdsa-384", "ecdsa", 384, "", "ecdsa-sha2-nistp521"},
      {"ecdsa-521", "ecdsa", 521, "", "ecdsa-sha2-nistp256"},
      {"dsa", "dsa", 0, "", "ssh-ed25519"},
  };
  struct Signed {
    std::string name, type, blob, ca, other;
  };
  std::vector<Signed> certs;
  for (const auto& s : signers) {
    const Line ca = Split(NewKey("ca-" + s.name, s.type, s.bits));
    std::vector<std::string> args = {"-q", "-s",  dir_.Path("ca-" + s.name), "-I", "id-user",
                                     "-n", "root"};
    if (!s.algorithm.empty()) args.insert(args.end(), {"-t", s.algorithm});
    args.push_back(dir_.Path("user.pub"));
    auto r = openssh::RunProgram("ssh-keygen", args);
    ASSERT_TRUE(r.status) << s.name << ": " << r.output;
    const Line cert = Split(ReadFile(dir_.Path("user-cert.pub")));
    certs.push_back({s.name, cert.type, cert.blob, ca.blob, s.other});
  }
  const Signed base = certs.front();
  for (const std::string type :
       {"sk-ecdsa-sha2-nistp256@openssh.com", "sk-ssh-ed25519@openssh.com"}) {
    auto [blob, ca] = SecurityKeyCert(SplitCert(base.blob, base.ca), base.ca, type);
    certs.push_back({type, base.type, blob, ca,
                     type.starts_with("sk-ecdsa") ? "ecdsa-sha2-nistp256" : "ssh-ed25519"});
  }

  for (const auto& c : certs) {
    SCOPED_TRACE(c.name);
    ExpectAgreement(c.type + " " + base64::Encode(c.blob) + " signed\n", true, c.name);
    const Cert cert = SplitCert(c.blob, c.ca);
    if (cert.sig_rest.empty()) continue;
    Cert flipped = cert;
    flipped.sig_rest.back() ^= 1;
    ExpectAgreement(flipped.Line(c.type), false, c.name + " signature's last byte changed");
    Cert body = cert;
    body.body[body.body.find("id-user") + 3] = 'U';
    ExpectAgreement(body.Line(c.type), false, c.name + " signed body changed");
    Cert other = cert;
    other.sig_name = c.other;
    ExpectAgreement(other.Line(c.type), false, c.name + " signature named " + c.other);
  }

  // Ed25519 binds S only modulo the group order L: S + L (still below 2^253) is accepted.
  Cert plus = SplitCert(base.blob, base.ca);
  std::string raw = Fields(plus.sig_rest).at(0);
  const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  int carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    int v = static_cast<uint8_t>(raw[32 + i]) + kL[i] + carry;
    raw[32 + i] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  plus.sig_rest = Str(raw);
  ExpectAgreement(plus.Line(base.type), true, "ed25519 signature with S + L");
}

TEST_F(PublicKeyTest, AgreesWithSshKeygenOnMalformedKeyMaterial) {
  const Line ecdsa = Split(NewKey("e", "ecdsa", 256));
  const auto f = Fields(ecdsa.blob);
  std::string off_curve = f[2];
  off_curve.back() ^= 1;
  std::string compressed = "\x02" + f[2].substr(1, 32);
  const std::string big = "\x7f" + std::string(63, '\xff');  // a 511-bit modulus
  struct Case {
    std::string name, type, blob;
  } cases[] = {
      {"curve name of another curve", f[0], Str(f[0]) + Str("nistp384") + Str(f[2])},
      {"point not on the curve", f[0], Str(f[0]) + Str(f[1]) + Str(off_curve)},
      {"compressed point", f[0], Str(f[0]) + Str(f[1]) + Str(compressed)},
      {"ed25519 key of 31 bytes", "ssh-ed25519", Str("ssh-ed25519") + Str(std::string(31, 'k'))},
      {"rsa modulus under 1024 bits", "ssh-rsa", Str("ssh-rsa") + Str("\x01\x00\x01") + Str(big)},
      {"negative rsa modulus", "ssh-rsa",
       Str("ssh-rsa") + Str("\x01\x00\x01") + Str("\x80" + std::string(200, '\x01'))},
      {"sk key without application", "sk-ssh-ed25519@openssh.com",
       Str("sk-ssh-ed25519@openssh.com") + Str(std::string(32, 'k'))},
      // x = n + 3 (n the group order) is the first value from n - 1 upwards with a point on
      // P-256; the point passes every other check.
      {"point with x beyond the group order", f[0],
       *base64::Decode("AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBP////8AAAAA//////////"
                       "+85vqtpxeehPO5ysL8YyVUSE8MD9pDTvCoCEWJFPMocV16VF4Zisfu4x3/6GG10j8=")},
  };
  for (const auto& c : cases) {
    ExpectAgreement(c.type + " " + base64::Encode(c.blob) + "\n", false, c.name);
  }
}

TEST_F(PublicKeyTest, ReadsTheAuthorizedKeysLineFormat) {
  const Line k = Split(NewKey("k", "ed25519"));
  const Line k2 = Split(NewKey("k2", "ecdsa", 256));
  const std::string key = k.type + " " + k.b64;
  const std::string want = key + "\n";
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"bare", key, true},
      {"comment", key + " user@example.org", true},
      {"tabs", k.type + "\t" + k.b64 + "\tuser", true},
      {"trailing line feed", key + "\n", true},
      {"carriage return", key + "\r\n", true},
      {"blank and comment lines first", "\n  \n# not a key\n\t# nor this\n" + key + "\n", true},
      {"options", "no-pty,no-port-forwarding " + key + " someone", true},
      {"quoted options with spaces and quotes",
       R"(command="echo \"a b\"",from="10.0.0.1,::1",environment="X=a b" )" + key, true},
      {"first valid line wins", "ssh-ed25519 AAAA\n" + key + "\n" + k2.type + " " + k2.b64, true},
      {"unterminated quote", "command=\"echo " + key, false},
      {"options only", "command=\"echo hi\",no-pty", false},
      {"type only", k.type, false},
      {"empty", "", false},
      {"only comments", "# " + key + "\n", false},
  };
  for (const auto& c : cases) {
    ExpectAgreement(c.text, c.ok, c.name);
    auto parsed = ParseAuthorizedKey(c.text);
    if (c.ok && parsed) {
      EXPECT_EQ(authorizedKey(*parsed), want) << c.name;
    }
  }
  auto missing = ParseAuthorizedKey("nothing here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ssh: no key found");
}

}  // namespace
}  // namespace vizuzado::ssh
