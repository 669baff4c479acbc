/*
 * Checks the base64 encoder against OpenSSL and the decoder against both fixed texts and the
 * encoder's own output. Decoding is strict, so a text that differs from the canonical padded form
 * is an error, not a best effort.
 */
#include "base/base64/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

namespace vizuzado::base64 {
namespace {

// Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
// appends: 4 bytes give 4 * 2 + 1 = 9. The returned count leaves the NUL out, so the resize drops
// it.
std::string Reference(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(Base64Test, AcceptsOnlyCanonicalPaddedText) {
  EXPECT_EQ(*Decode("aGk="), "hi");
  EXPECT_EQ(*Decode("aGlz"), "his");
  EXPECT_EQ(*Decode(""), "");
  // "aGl=" fails on its spare bits: three characters carry 18 bits for two bytes, and 'l' (37,
  // 100101) leaves 01 in the last two, where 'k' (36, 100100) leaves 00.
  for (const char* bad : {"aGk", "aGk=a===", "aG=k", "aGl=", "aGk*", "a Gk=", "====", "aGk\n"}) {
    EXPECT_FALSE(Decode(bad)) << bad;
  }
  EXPECT_EQ(Decode("aGk").error().message(), "bad base64 length");
  EXPECT_EQ(Decode("aGk*").error().message(), "bad base64 character");
  EXPECT_EQ(Decode("aGl=").error().message(), "non-canonical base64");
}

// Every length of random bytes up to a few groups, and a large one: as the system's library
// writes it, with and without the padding, and read back.
TEST(Base64Test, AgreesWithTheSystemsLibraryAndReadsBackWhatItWrites) {
  std::mt19937 random(7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 13; ++n) lengths.push_back(n);
  lengths.push_back(100000);
  for (size_t length : lengths) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(random());
    const std::string encoded = Encode(data);
    EXPECT_EQ(encoded, Reference(data)) << length;
    std::string unpadded = encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(EncodeUnpadded(data), unpadded) << length;
    auto decoded = Decode(encoded);
    ASSERT_TRUE(decoded) << length;
    EXPECT_EQ(*decoded, data) << length;
  }
}

}  // namespace
}  // namespace vizuzado::base64
