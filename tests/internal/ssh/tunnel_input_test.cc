// The checks on a tunnel request's jump host, port and host key, which come from peers. Keys are
// real ones from ssh-keygen, and where OpenSSH has a say its own reading is the reference.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <map>

#include "base/base64/base64.h"
#include "base/text/printable.h"
#include "internal/ssh/ssh_proxy.h"
#include "support/common/temp_dir.h"
#include "support/openssh/openssh.h"

namespace vizuzado::ssh {
namespace {

namespace openssh = testing::openssh;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr char kJumpKey[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

Result<std::string> Check(const std::string& host, const std::string& key = kJumpKey,
                          int port = 5000) {
  return CheckTunnelInput({.Host = host, .Port = port, .HostKey = key, .Verbose = false});
}

class HostKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (const char* type : {"ed25519", "rsa", "ecdsa"}) {
      const std::string path = dir_->Path(std::string("jump_") + type);
      auto ok = openssh::GenerateKey(path, type, 0, "root@jump");
      ASSERT_TRUE(ok) << ok.error().message();
      pubs_[type] = ReadFile(path + ".pub");
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  // The .pub file of a jump host key, as ssh-keygen wrote it: "type base64 root@jump\n".
  static const std::string& Pub(const std::string& type) { return pubs_[type]; }
  static std::string Bare(const std::string& type) { return openssh::FirstWords(Pub(type), 2); }

  // ssh-keygen's fingerprint of the first key in `text`, or "" when it finds none.
  static std::string Fingerprint(const std::string& text) {
    const std::string path = dir_->Path("check.pub");
    WriteFile(path, text);
    auto r = openssh::RunProgram("ssh-keygen", {"-l", "-f", path});
    return r.status ? openssh::FirstWords(r.output, 2) : "";
  }

  static TempDir* dir_;
  inline static std::map<std::string, std::string> pubs_;
};
TempDir* HostKeyTest::dir_ = nullptr;

TEST(TunnelInputTest, PlainHostNamesAndAddressesPass) {
  // "fe80::1" passes here and is refused later by the host-and-port split, as before.
  for (const char* host : {"jump.example", "127.0.0.1", "jump-1.example.org", "relay_2", "JUMP",
                           "fe80::1", "localhost"}) {
    auto key = Check(host);
    ASSERT_TRUE(key) << host << ": " << key.error().message();
    EXPECT_EQ(*key, kJumpKey);
  }
}

TEST(TunnelInputTest, HostsThatAreNoHostNameAreRefused) {
  // Each would widen or bend the known_hosts entry or the client's command line.
  for (const char* host :
       {"*", "jump.*", "jump?.example", "a.example,b.example", "!jump.example", "[::1]",
        "[jump.example]:22", "fe80::1%eth0", "jump example", "`reboot`", "$(reboot)",
        "jump.example#", "ju\"mp", "jump/x", "jump@x", "", "jump.ex\xc3\xa4mple"}) {
    auto ok = Check(host);
    ASSERT_FALSE(ok) << host;
    EXPECT_EQ(ok.error().message(),
              "ssh: jump host " + text::Quote(host) + " is not a host name or IP address");
  }
}

TEST(TunnelInputTest, PortsOutsideOneTo65535AreRefused) {
  for (int port : {1, 22, 2000, 65535}) {
    EXPECT_TRUE(Check("jump.example", kJumpKey, port)) << port;
  }
  for (int port : {0, -1, -5000, 65536, 70000, INT_MAX, INT_MIN}) {
    auto ok = Check("jump.example", kJumpKey, port);
    ASSERT_FALSE(ok) << port;
    EXPECT_EQ(ok.error().message(), "ssh: port " + std::to_string(port) +
                                        " to open on the jump host is not between 1 and 65535");
  }
}

TEST(TunnelInputTest, HostKeysThatAreNotTypeAndBase64AreRefused) {
  const std::string key = kJumpKey;
  const std::string blob = key.substr(key.find(' ') + 1);
  for (const std::string& bad : std::initializer_list<std::string>{
           "@cert-authority * " + key,
           "@revoked " + key,
           "@revoked * " + key,
           "* " + key,
           "[jump.example]:2000 " + key,
           "ssh-ed25519  " + blob,
           "ssh-ed25519\t" + blob,
           "ssh-ed25519",
           "ssh-ed25519 ",
           " " + key,
           "ssh-ed25519 " + blob + "=",
           "ssh-ed25519 " + blob.substr(0, blob.size() - 1),
           "ssh-ed25519 not*base64",
           "ssh-ed25519 " + blob + "*",
           "ssh-foo " + blob,
           "SSH-ED25519 " + blob,
           "ssh-ed25519," + key,
           "",
       }) {
    auto ok = Check("jump.example", bad);
    ASSERT_FALSE(ok) << bad;
    EXPECT_EQ(ok.error().message(), "ssh: jump host key " + text::Quote(bad) +
                                        " is not a key type, one space and a base64 key");
  }
}

TEST(TunnelInputTest, LineBreaksAndControlCharactersInsideTheKeyAreRefused) {
  const std::string key = kJumpKey;
  for (const std::string& bad : std::initializer_list<std::string>{
           "\n" + key,
           key + "\n@cert-authority * " + key,
           key + "\r\n[evil.example]:2000 " + key,
           key + "\n\n",
           key + "\r",
           key + "\n\r",
           key + " root@jump\n ",
           key + " root\x01@jump",
           key + " root@jump\x7f",
           key + std::string(" nul\0byte", 9),
       }) {
    auto ok = Check("jump.example", bad);
    ASSERT_FALSE(ok) << text::Quote(bad);
    EXPECT_EQ(ok.error().message(),
              "ssh: jump host key " + text::Quote(bad) + " holds a control character");
  }
}

TEST(TunnelInputTest, ASecondKeyBehindTheFirstIsRefused) {
  const std::string key = kJumpKey;
  for (const std::string& bad : std::initializer_list<std::string>{
           key + " " + key,
           key + " root@jump ssh-rsa AAAAB3NzaC1yc2E=",
           key + "\tecdsa-sha2-nistp256 AAAA",
       }) {
    auto ok = Check("jump.example", bad);
    ASSERT_FALSE(ok) << bad;
    EXPECT_EQ(ok.error().message(),
              "ssh: jump host key " + text::Quote(bad) + " holds a second key");
  }
}

TEST(TunnelInputTest, EarlierChecksComeFirst) {
  EXPECT_EQ(Check("jump\n*").error().message(),
            "ssh: jump host \"jump\\n*\" holds a control character");
  EXPECT_EQ(Check("-*").error().message(), "ssh: jump host \"-*\" begins with \"-\"");
  EXPECT_EQ(Check("*", "@revoked", 0).error().message(),
            "ssh: jump host \"*\" is not a host name or IP address");
  EXPECT_EQ(Check("jump.example", "@revoked", 0).error().message(),
            "ssh: port 0 to open on the jump host is not between 1 and 65535");
}

// What .pub files, ssh-keyscan and people paste: the key followed by a comment, blanks or a line
// break. Only "type base64" is kept, and it is the very key OpenSSH reads from the text.
TEST_F(HostKeyTest, KeysAsToolsPrintThemAreAcceptedAsTypeAndBase64) {
  for (const char* type : {"ed25519", "rsa", "ecdsa"}) {
    const std::string bare = Bare(type);
    for (const std::string& text : std::initializer_list<std::string>{
             Pub(type),
             bare,
             bare + "\n",
             bare + "\r\n",
             bare + "   ",
             bare + "\t",
             bare + " root@jump",
             bare + " root@jump\r\n",
             bare + "\t root@jump host one \t\n",
             bare + " comment with \"quotes\", `ticks`, @ and * and #",
         }) {
      SCOPED_TRACE(text::Quote(text));
      auto key = Check("jump.example", text);
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(*key, bare);
      const std::string theirs = Fingerprint(text);
      ASSERT_FALSE(theirs.empty());
      EXPECT_EQ(Fingerprint(*key + "\n"), theirs);
    }
  }
}

// Base64 that decodes, but not to a key of the type the text names: OpenSSH refuses it too.
TEST_F(HostKeyTest, BlobsThatAreNoKeyOfTheNamedTypeAreRefused) {
  auto blob_of = [](const std::string& type) {
    const std::string bare = Bare(type);
    return bare.substr(bare.find(' ') + 1);
  };
  auto ecdsa_type = openssh::FirstWords(Pub("ecdsa"), 1);
  struct Case {
    std::string key, type;
  } cases[] = {
      {"ssh-rsa " + blob_of("ed25519"), "ssh-rsa"},
      {"ssh-ed25519 " + blob_of("rsa") + " root@jump", "ssh-ed25519"},
      {"ssh-ed25519 " + blob_of("ecdsa"), "ssh-ed25519"},
      {"ecdsa-sha2-nistp384 " + blob_of("ecdsa"), "ecdsa-sha2-nistp384"},
      {"ssh-ed25519-cert-v01@openssh.com " + blob_of("ed25519"),
       "ssh-ed25519-cert-v01@openssh.com"},
      // The blob's own type name and nothing else.
      {"ssh-rsa " + base64::Encode(std::string("\0\0\0\7ssh-rsa", 11)), "ssh-rsa"},
      // An Ed25519 key one byte short, and one with a byte too many.
      {"ssh-ed25519 " +
           base64::Encode(base64::Decode(blob_of("ed25519"))->substr(0, 50).replace(18, 1, "\x1f")),
       "ssh-ed25519"},
      {"ssh-ed25519 " + base64::Encode(*base64::Decode(blob_of("ed25519")) + "x"), "ssh-ed25519"},
  };
  ASSERT_EQ(ecdsa_type, "ecdsa-sha2-nistp256");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto ok = Check("jump.example", c.key);
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().message(),
                ::testing::StartsWith("ssh: jump host key " + text::Quote(c.key) + " is no " +
                                      c.type + " key: ssh: invalid key blob: "));
    EXPECT_EQ(Fingerprint(c.key + "\n"), "") << "ssh-keygen reads a key in it";
  }
}

}  // namespace
}  // namespace vizuzado::ssh
