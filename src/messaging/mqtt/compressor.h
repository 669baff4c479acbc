// gzip for the "j1c1" payload type: message JSON compressed as one gzip stream (level 9, no
// file name, no time stamp) and back. Compressions run one at a time under the compressor's
// lock, each returning an independent copy; decompression keeps no state and takes no lock.
// Safe to share between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "messaging/message/message.h"

namespace vizuzado::mqtt {

// A payload that inflates beyond this many bytes is refused, so that a small hostile payload
// cannot exhaust the hub's memory.
inline constexpr size_t kMaxDecompressedSize = 16 * 1024 * 1024;

// Returned (wrapped) for a payload whose gzip header is missing or bad.
inline const Error kErrGzipHeader = Error::Fixed("gzip: invalid header");
// Returned (wrapped) for a payload that would inflate beyond kMaxDecompressedSize.
inline const Error kErrDecompressedTooLarge =
    Error::Fixed("gzip: decompressed payload exceeds 16777216 bytes");

class MsgCompressor {
 public:
  ~MsgCompressor();
  MsgCompressor(const MsgCompressor&) = delete;
  MsgCompressor& operator=(const MsgCompressor&) = delete;

  Result<std::string> CompressBinMsg(std::string_view bytes);
  // The whole stream (concatenated gzip members included), or the first error met.
  Result<std::string> DecompressBinMsg(std::string_view bytes) const;
  // SerializeToJson, then CompressBinMsg.
  Result<std::string> CompressVexaMsg(const message::VexaMessage& msg);
  // DecompressBinMsg, then NewMessageFromBytes; a decompression error yields no message.
  message::ReadResult DecompressVexaMsg(std::string_view bytes) const;

 private:
  friend std::unique_ptr<MsgCompressor> NewMsgCompressor();
  MsgCompressor();
  struct Writer;

  std::mutex mux_;  // guards writer_: one compression at a time
  std::unique_ptr<Writer> writer_;
};

// Logs "Compressor can't be initiated .Err:<error>" when the gzip writer cannot be made; the
// compressor then fails every compression with that error.
std::unique_ptr<MsgCompressor> NewMsgCompressor();

}  // namespace vizuzado::mqtt
