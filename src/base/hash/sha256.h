// SHA-256 (FIPS 180-4) in a few hundred bytes of code and no library: for the login wrapper,
// which runs for the whole of every login and must stay small in memory, where loading a
// cryptographic library would cost more than everything else it does. Not for secrets: no
// constant-time promise. A Sha256 object is not safe to share between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vizuzado::hash {

class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  // The digest of everything given; the object is spent afterwards.
  std::array<uint8_t, 32> Finish();

 private:
  void Block(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> buffer_{};
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes
};

// The digest of `data` in lower-case hex.
std::string Sha256Hex(std::string_view data);
std::string Hex(const std::array<uint8_t, 32>& digest);

}  // namespace vizuzado::hash
