// SHA-256 for the login wrapper, which runs for the whole of every login and must stay small in
// memory: OpenSSL's own SHA-256 code (its assembly, using the CPU's SHA instructions where there
// are any), linked in from the static libcrypto, a few tens of KB, instead of loading the shared
// libcrypto, whose pages would cost more than everything else the wrapper does. A Sha256 object
// is not safe to share between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vizuzado::hash {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything given; the object is spent afterwards.
  std::array<uint8_t, 32> Finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest of `data` in lower-case hex.
std::string Sha256Hex(std::string_view data);
std::string Hex(const std::array<uint8_t, 32>& digest);

}  // namespace vizuzado::hash
