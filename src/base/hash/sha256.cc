#include "base/hash/sha256.h"

// The low-level interface is the one that links alone: EVP's digests would bring OpenSSL's whole
// provider machinery (megabytes) into the program. OpenSSL 3 marks it deprecated, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace vizuzado::hash {

struct Sha256::Context {
  SHA256_CTX ctx;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) { SHA256_Init(&context_->ctx); }

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  SHA256_Update(&context_->ctx, data.data(), data.size());
}

std::array<uint8_t, 32> Sha256::Finish() {
  std::array<uint8_t, 32> digest;
  SHA256_Final(digest.data(), &context_->ctx);
  return digest;
}

std::string Hex(const std::array<uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (uint8_t b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 sha;
  sha.Update(data);
  return Hex(sha.Finish());
}

}  // namespace vizuzado::hash
