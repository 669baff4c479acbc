/*
 * Checks the SHA-256 code against fixed digests and against OpenSSL, both in one call and through
 * incremental updates. Digests are compared as hex strings.
 */
#include "base/hash/sha256.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>

namespace vizuzado::hash {
namespace {

// OpenSSL's digest goes through the same Hex as the incremental result, so the random-data test
// compares the hashing and not the hex form; KnownDigests pins the hex text itself.
std::string Reference(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::array<uint8_t, 32> out;
  std::copy(std::begin(digest), std::end(digest), out.begin());
  return Hex(out);
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Every length around the block and padding boundaries, fed whole and in uneven pieces, as the
// system's library computes it.
TEST(Sha256Test, AgreesWithTheSystemsLibraryInPieces) {
  std::mt19937 random(3);
  // Padding takes at least 9 bytes, a marker and an 8-byte length: 55 + 9 fills one 64-byte block
  // exactly, while 56 needs a second. 119 and 120 are the same edge one block later.
  for (size_t length : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 100000u}) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(random());
    EXPECT_EQ(Sha256Hex(data), Reference(data)) << length;
    Sha256 pieces;
    // Steps run 1, 4, 13, 40, 24, 73 and so on, between 1 and 97, so pieces start at shifting
    // offsets within a block. The position moves by the old step before the new one is computed,
    // and substr shortens the last piece.
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 97 + 1) {
      pieces.Update(std::string_view(data).substr(at, step));
    }
    EXPECT_EQ(Hex(pieces.Finish()), Reference(data)) << length;
  }
}

}  // namespace
}  // namespace vizuzado::hash
