#include "internal/ssh/public_key.h"

#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
std::string Str(std::string_view s) { return U32(static_cast<uint32_t>(s.size())) + std::string(s); }

// Splits a wire blob into its top-level strings (valid for key blobs made of strings/mpints).
std::vector<std::string> Fields(std::string_view blob) {
  std::vector<std::string> out;
  while (blob.size() >= 4) {
    uint32_t len = (static_cast<uint8_t>(blob[0]) << 24) | (static_cast<uint8_t>(blob[1]) << 16) |
                   (static_cast<uint8_t>(blob[2]) << 8) | static_cast<uint8_t>(blob[3]);
    out.emplace_back(blob.substr(4, len));
    blob.remove_prefix(4 + len);
  }
  return out;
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
      const std::string line = AuthorizedKey(*ours);
      EXPECT_EQ(Keygen(line).fingerprint, theirs.fingerprint);
      EXPECT_EQ(line, ours->type + " " + EncodeBase64(ours->blob) + "\n");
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
    std::vector<std::string> args = {"-q", "-s", ca_, "-I", "id-" + name, "-n", "root,admin",
                                     "-V", "+1h"};
    if (host) args.push_back("-h");
    args.push_back(dir_.Path(name + ".pub"));
    auto r = openssh::RunProgram("ssh-keygen", args);
    EXPECT_TRUE(r.status) << r.output;
    return ReadFile(dir_.Path(name + "-cert.pub"));
  }

  // A hand-made security-key public key line in `name`.pub (no hardware can make one here).
  std::string WriteSkKey(const std::string& name, const std::string& blob) {
    const std::string type = Fields(blob).at(0);
    const std::string line = type + " " + EncodeBase64(blob) + " " + name + "\n";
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
  l.blob = *DecodeBase64(l.b64);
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
  keys.emplace_back("sk-ecdsa", WriteSkKey("sk-ecdsa", Str("sk-ecdsa-sha2-nistp256@openssh.com") +
                                                           Str("nistp256") + Str(point) +
                                                           Str("ssh:")));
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
    ExpectAgreement(l.type + " " + EncodeBase64(l.blob.substr(0, l.blob.size() - 1)) + comment,
                    false, name + " truncated");
    const std::string other = l.type == "ssh-ed25519" ? "ssh-rsa" : "ssh-ed25519";
    ExpectAgreement(other + " " + l.b64 + comment, false, name + " outer type differs");
    std::string inner = Str(other) + l.blob.substr(4 + l.type.size());
    ExpectAgreement(l.type + " " + EncodeBase64(inner) + comment, false,
                    name + " inner type differs");
    std::string bad64 = l.b64;
    bad64[bad64.size() / 2] = '*';
    ExpectAgreement(l.type + " " + bad64 + comment, false, name + " bad base64");
    ExpectAgreement(l.type + " " + EncodeBase64(l.blob + Str("junk")) + comment, false,
                    name + " trailing garbage");
  }
  EXPECT_GE(types.size(), 14u);  // every type OpenSSH knows, bar DSA where it is disabled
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
  };
  for (const auto& c : cases) {
    ExpectAgreement(c.type + " " + EncodeBase64(c.blob) + "\n", false, c.name);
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
      EXPECT_EQ(AuthorizedKey(*parsed), want) << c.name;
    }
  }
  auto missing = ParseAuthorizedKey("nothing here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ssh: no key found");
}

TEST(Base64Test, AcceptsOnlyCanonicalPaddedText) {
  EXPECT_EQ(*DecodeBase64("aGk="), "hi");
  EXPECT_EQ(*DecodeBase64("aGlz"), "his");
  EXPECT_EQ(*DecodeBase64(""), "");
  for (const char* bad : {"aGk", "aGk=a===", "aG=k", "aGl=", "aGk*", "a Gk="}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
  EXPECT_EQ(EncodeBase64("hi"), "aGk=");
}

}  // namespace
}  // namespace vizuzado::ssh
