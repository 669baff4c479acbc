// The jump host and host key checks over any pair of texts: whatever passes them makes exactly
// one known_hosts line for exactly that host, with no marker and no pattern.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "internal/ssh/ssh_proxy.h"

using vizuzado::ssh::CheckTunnelInput;
using vizuzado::ssh::KnownHostsLine;
using vizuzado::ssh::StartReverseTunnelInput;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The host, then a NUL, then the host key; without a NUL the whole input is the host and the
  // key is a valid one, so that the host checks are explored on their own as well.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  StartReverseTunnelInput in{
      .Host = std::string(input.substr(0, nul)),
      .Port = 5000,
      .HostKey =
          nul == std::string_view::npos
              ? "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"
              : std::string(input.substr(nul + 1)),
      .Verbose = false,
  };
  auto key = CheckTunnelInput(in);
  if (!key) return 0;
  VZ_FUZZ_CHECK(!in.Host.empty() && !in.Host.starts_with('-'), in.Host);
  // Only "type base64" is kept of the key, whatever followed it.
  VZ_FUZZ_CHECK(in.HostKey.starts_with(*key), *key);

  auto line = KnownHostsLine(in.Host + ":2000", *key);
  if (!line) return 0;  // a bare colon in the host: refused before anything is written
  const std::string& l = *line;
  VZ_FUZZ_CHECK(l.find('\n') == l.size() - 1, l);
  VZ_FUZZ_CHECK(l.find('\r') == std::string::npos && l.find('\0') == std::string::npos, l);
  VZ_FUZZ_CHECK(!l.starts_with('@') && !l.starts_with('#') && !l.starts_with('|'), l);
  VZ_FUZZ_CHECK(l == "[" + in.Host + "]:2000 " + *key + "\n", l);
  // Host field: no pattern, negation or list; the whole line: nothing OpenSSH reads as a marker.
  const std::string host_field = l.substr(0, l.find(' '));
  VZ_FUZZ_CHECK(host_field.find_first_of("*?!,") == std::string::npos, l);
  VZ_FUZZ_CHECK(l.find('@') == std::string::npos || key->find('@') < key->find(' '), l);
  // Exactly three fields: host, key type, key.
  size_t spaces = 0;
  for (char c : l) spaces += c == ' ' || c == '\t';
  VZ_FUZZ_CHECK(spaces == 2, l);
  return 0;
}
