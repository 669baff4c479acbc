/*
 * Runs byte strings and whole messages through a compressor from NewMsgCompressor and back,
 * checking both the gzip bytes and the errors. CompressBinMsg and DecompressBinMsg work on raw
 * bytes; the Vexa pair puts message JSON on top of them and reports the same header error. Bad
 * input comes back as an error in the Result, and an input that fails at its first header also
 * leaves a log line, which the tests read through a log capture. Decompressed output has an upper
 * limit that covers the whole input.
 */
#include "messaging/mqtt/compressor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/text/printable.h"

namespace vizuzado::mqtt {
namespace {

using ::testing::StartsWith;

// Iterating as unsigned char keeps bytes from 0x80 up positive, so 0x8b prints as "8b" and not as
// a negative number.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

TEST(MsgCompressorTest, WritesOneGzipStreamWithoutNameOrTimeStamp) {
  auto compressor = NewMsgCompressor();
  Result<std::string> gz = compressor->CompressBinMsg("hello hello hello hello");
  ASSERT_TRUE(gz) << gz.error().message();
  // Magic, deflate, no flags, time stamp 0, "best compression", system unknown.
  EXPECT_EQ(Hex(gz->substr(0, 10)),
            "1f8b0800000000000"
            "2ff");
  Result<std::string> back = compressor->DecompressBinMsg(*gz);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "hello hello hello hello");
}

TEST(MsgCompressorTest, RoundTripsEmptyAndBinaryData) {
  auto compressor = NewMsgCompressor();
  std::string binary;
  // The product peaks at 299999 * 7919 = 2375692081, which fits a 32-bit unsigned but would
  // overflow a signed int. The bytes run 0, 138, 25 and so on through all values from 0 to 250,
  // zero bytes included, before they repeat.
  for (unsigned i = 0; i < 300000; ++i) binary.push_back(static_cast<char>((i * 7919u) % 251u));
  for (const std::string& input : {std::string(), binary}) {
    Result<std::string> gz = compressor->CompressBinMsg(input);
    ASSERT_TRUE(gz);
    Result<std::string> back = compressor->DecompressBinMsg(*gz);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, input);
  }
}

TEST(MsgCompressorTest, ReadsConcatenatedMembers) {
  auto compressor = NewMsgCompressor();
  // Gzip allows several members back to back in one stream, so the reader must go on after the
  // first trailer and join the outputs.
  std::string both = *compressor->CompressBinMsg("abc") + *compressor->CompressBinMsg("def");
  EXPECT_EQ(compressor->DecompressBinMsg(both).value_or(""), "abcdef");
}

TEST(MsgCompressorTest, BadHeaderIsLoggedAsDecompressionError1) {
  auto compressor = NewMsgCompressor();
  // Empty input is an error here, not an empty message; the last input has the right magic but
  // ends before the rest of the header.
  for (std::string_view input : {std::string_view(""), std::string_view("not gzip at all"),
                                 std::string_view("\x1f\x8b", 2)}) {
    // One capture per input, so that a line logged for one input cannot satisfy the check for the
    // next.
    log::Capture cap;
    Result<std::string> out = compressor->DecompressBinMsg(input);
    ASSERT_FALSE(out) << text::Quote(input);
    EXPECT_TRUE(Is(out.error(), kErrGzipHeader));
    EXPECT_TRUE(
        cap.Contains(log::Level::kError, "Decompression error 1 .Err:gzip: invalid header"));
  }
}

TEST(MsgCompressorTest, DamagedBodyIsAnErrorWithoutTheHeaderLine) {
  auto compressor = NewMsgCompressor();
  std::string gz = *compressor->CompressBinMsg(std::string(1000, 'x') + "tail");
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  std::string bad_crc = gz;
  // A gzip stream ends with a four-byte CRC and a four-byte length, so size - 6 is the third CRC
  // byte. XOR with a nonzero value is sure to change it.
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  std::string bad_body = gz;
  // Byte 10 is the first deflate byte after the ten-byte header. In 0xff the two block type bits
  // are both set, a type that deflate reserves.
  bad_body[10] = '\xff';
  // Cutting four bytes removes just the length field, so all the data has been inflated by then.
  // "junk" is read as the header of a further member: the error text is that of a bad header, yet
  // the "Decompression error 1" line must not appear.
  std::vector<Case> cases = {
      {"truncated", gz.substr(0, gz.size() - 4), "gzip: unexpected EOF"},
      {"checksum", bad_crc, "gzip: incorrect data check"},
      {"corrupt deflate data", bad_body, "gzip: invalid block type"},
      {"garbage after the stream", gz + "junk", "gzip: invalid header"},
  };
  for (const Case& c : cases) {
    log::Capture cap;
    Result<std::string> out = compressor->DecompressBinMsg(c.input);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.error) << c.name;
    for (const log::Entry& e : cap.Entries()) {
      EXPECT_THAT(e.message, ::testing::Not(StartsWith("Decompression error 1"))) << c.name;
    }
  }
}

TEST(MsgCompressorTest, RefusesPayloadsThatInflateBeyondTheLimit) {
  auto compressor = NewMsgCompressor();
  // The limit is inclusive: exactly kMaxDecompressedSize bytes must still come back.
  Result<std::string> at_limit = compressor->CompressBinMsg(std::string(kMaxDecompressedSize, 'a'));
  ASSERT_TRUE(at_limit);
  Result<std::string> back = compressor->DecompressBinMsg(*at_limit);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), kMaxDecompressedSize);

  // About 17 KiB that would inflate to 17 MiB.
  Result<std::string> bomb =
      compressor->CompressBinMsg(std::string(kMaxDecompressedSize + 1024 * 1024, 0));
  ASSERT_TRUE(bomb);
  // The small compressed size shows that a check on the input's length would not catch this
  // payload; the output has to be counted.
  EXPECT_LT(bomb->size(), 64u * 1024);
  Result<std::string> out = compressor->DecompressBinMsg(*bomb);
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), kErrDecompressedTooLarge));

  // The limit counts the whole stream, not each member.
  std::string half = *compressor->CompressBinMsg(std::string(kMaxDecompressedSize / 2 + 1, 'b'));
  // Each half alone is within the limit. With the limit at 16 MiB a half is 8388609 bytes, and the
  // two together are two bytes over.
  out = compressor->DecompressBinMsg(half + half);
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), kErrDecompressedTooLarge));
}

TEST(MsgCompressorTest, VexaMessagesRoundTrip) {
  auto compressor = NewMsgCompressor();
  message::VexaMessage msg =
      message::NewStringMessage("cmd.session.start", "vizuzado", "a & b",
                                message::Props{{"k", "v"}}, message::Tags{"t"}, nullptr);
  Result<std::string> gz = compressor->CompressVexaMsg(msg);
  ASSERT_TRUE(gz);
  // Exactly the JSON SerializeToJson gives.
  Result<std::string> json = message::SerializeToJson(msg);
  ASSERT_TRUE(json);
  EXPECT_EQ(compressor->DecompressBinMsg(*gz).value_or(""), *json);

  message::ReadResult read = compressor->DecompressVexaMsg(*gz);
  ASSERT_TRUE(read.message);
  EXPECT_EQ(*read.message, msg);

  read = compressor->DecompressVexaMsg("{\"type\":\"not compressed\"}");
  EXPECT_FALSE(read.message);
  ASSERT_TRUE(read.error);
  EXPECT_TRUE(Is(*read.error, kErrGzipHeader));
}

TEST(MsgCompressorTest, ConcurrentCompressionsGetTheirOwnBytes) {
  auto compressor = NewMsgCompressor();
  std::vector<std::jthread> threads;
  // Each thread writes just its own element, so the counters need no lock.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The loop variable t is captured by value because it changes while the threads run; the rest
    // is shared by reference, the compressor included.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string input = fmt::format("thread {} message {} {}", t, i, std::string(i, 'z'));
        Result<std::string> gz = compressor->CompressBinMsg(input);
        if (!gz || compressor->DecompressBinMsg(*gz) != input) ++failures[t];
      }
    });
  }
  // Destroying a jthread joins it, so the counters are read after the last write.
  threads.clear();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vizuzado::mqtt
