// The checks on a tunnel request's jump host and host key, which come from peers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ssh/ssh_proxy.h"

namespace vizuzado::ssh {
namespace {

constexpr char kJumpKey[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

Status Check(const std::string& host, const std::string& key = kJumpKey) {
  return CheckTunnelInput({.Host = host, .Port = 5000, .HostKey = key, .Verbose = false});
}

TEST(TunnelInputTest, PlainHostNamesAndAddressesPass) {
  // "fe80::1" passes here and is refused later by the host-and-port split, as before.
  for (const char* host : {"jump.example", "127.0.0.1", "jump-1.example.org", "relay_2", "JUMP",
                           "fe80::1", "localhost"}) {
    EXPECT_TRUE(Check(host)) << host;
  }
  EXPECT_TRUE(Check("jump.example", "ssh-rsa AAAAB3NzaC1yc2E="));
}

TEST(TunnelInputTest, HostsThatAreNoHostNameAreRefused) {
  // Each would widen or bend the known_hosts entry or the client's command line.
  for (const char* host : {"*", "jump.*", "jump?.example", "a.example,b.example", "!jump.example",
                           "[::1]", "[jump.example]:22", "fe80::1%eth0", "jump example",
                           "`reboot`", "$(reboot)", "jump.example#", "ju\"mp", "jump/x", "jump@x",
                           "", "jump.ex\xc3\xa4mple"}) {
    auto ok = Check(host);
    ASSERT_FALSE(ok) << host;
    EXPECT_EQ(ok.error().message(),
              "ssh: jump host " + Quote(host) + " is not a host name or IP address");
  }
}

TEST(TunnelInputTest, HostKeysThatAreNotTypeAndBase64AreRefused) {
  const std::string key = kJumpKey;
  const std::string blob = key.substr(key.find(' ') + 1);
  for (const std::string& bad : std::initializer_list<std::string>{
           "@cert-authority * " + key,
           "@revoked " + key,
           "* " + key,
           key + " comment@host",
           "ssh-ed25519  " + blob,
           "ssh-ed25519",
           "ssh-ed25519 ",
           " " + key,
           "ssh-ed25519 " + blob + "=",
           "ssh-ed25519 " + blob.substr(0, blob.size() - 1),
           "ssh-ed25519 not*base64",
           "ssh-foo " + blob,
           "SSH-ED25519 " + blob,
           "ssh-ed25519," + key,
           "",
       }) {
    auto ok = Check("jump.example", bad);
    ASSERT_FALSE(ok) << bad;
    EXPECT_EQ(ok.error().message(),
              "ssh: jump host key " + Quote(bad) + " is not a key type, one space and a base64 key");
  }
}

TEST(TunnelInputTest, EarlierChecksKeepTheirMessages) {
  EXPECT_EQ(Check("jump\n*").error().message(),
            "ssh: jump host \"jump\\n*\" holds a control character");
  EXPECT_EQ(Check("-*").error().message(), "ssh: jump host \"-*\" begins with \"-\"");
  EXPECT_EQ(Check("jump.example", std::string(kJumpKey) + "\n").error().message(),
            "ssh: jump host key \"" + std::string(kJumpKey) + "\\n\" holds a control character");
}

}  // namespace
}  // namespace vizuzado::ssh
