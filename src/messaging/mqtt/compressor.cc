/*
 * Compresses and expands gzip payloads with zlib, and joins that to the JSON form of messages.
 * Compression reuses one deflate stream and one buffer, both held in Writer, so it runs under a
 * lock. Decompression builds a fresh inflate stream for each call and grows its output in chunks
 * up to a fixed limit. A failed set-up of the deflate stream is remembered in Writer and returned
 * by each later compression.
 */
#include "messaging/mqtt/compressor.h"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/log/log.h"

namespace vizuzado::mqtt {
namespace {

// zlib's windowBits for a gzip wrapper (16) around the largest window (15).
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
constexpr int kMemLevel = 8;
constexpr size_t kChunk = 64 * 1024;

// zlib's own message is the more specific one but is not set for every failure; zError gives the
// general text for the code.
Error ZlibError(const z_stream& zs, int rc) {
  return Errorf("gzip: {}", zs.msg != nullptr ? zs.msg : zError(rc));
}

// An inflate stream that always ends.
class Inflater {
 public:
  // zs_ is zeroed before this runs, which inflateInit2 needs: it reads the allocator and input
  // fields.
  Inflater() { ok_ = inflateInit2(&zs_, kGzipWindowBits) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  // zlib's internal state belongs to this one z_stream; a copy would end the same state twice.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& zs() { return zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

}  // namespace

struct MsgCompressor::Writer {
  z_stream zs{};
  // Zeroed: no file name, no comment, no time stamp; the system byte says "unknown".
  gz_header header{};
  std::string buffer;
  std::optional<Error> init_error;

  Writer() {
    header.os = 255;
    const int rc = deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                                Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) init_error = ZlibError(zs, rc);
  }
  ~Writer() {
    if (!init_error) deflateEnd(&zs);
  }
};

MsgCompressor::MsgCompressor() : writer_(std::make_unique<Writer>()) {}
// Defined here, where Writer is a complete type, as the unique_ptr needs it to delete one.
MsgCompressor::~MsgCompressor() = default;

std::unique_ptr<MsgCompressor> NewMsgCompressor() {
  std::unique_ptr<MsgCompressor> compressor(new MsgCompressor());
  if (compressor->writer_->init_error) {
    log::Error("Compressor can't be initiated .Err:" + compressor->writer_->init_error->message());
  }
  return compressor;
}

Result<std::string> MsgCompressor::CompressBinMsg(std::string_view bytes) {
  std::lock_guard lock(mux_);
  Writer& w = *writer_;
  if (w.init_error) return Fail(*w.init_error);

  z_stream& zs = w.zs;
  // Starts a new stream while keeping the memory deflateInit2 allocated. The header has to be set
  // again before the first deflate call.
  int rc = deflateReset(&zs);
  if (rc == Z_OK) rc = deflateSetHeader(&zs, &w.header);
  w.buffer.clear();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  while (rc == Z_OK) {
    const size_t used = w.buffer.size();
    // Room for the worst case of the input still left, so one pass normally reaches Z_STREAM_END.
    // A 1000-byte message gets 65536 bytes; if 200 are written, avail_out is 65336 and the resize
    // below trims the buffer to 200.
    w.buffer.resize(used + std::max<size_t>(kChunk, deflateBound(&zs, zs.avail_in)));
    zs.next_out = reinterpret_cast<Bytef*>(w.buffer.data() + used);
    zs.avail_out = static_cast<uInt>(w.buffer.size() - used);
    rc = deflate(&zs, Z_FINISH);
    w.buffer.resize(w.buffer.size() - zs.avail_out);
  }
  if (rc != Z_STREAM_END) {
    Error err = ZlibError(zs, rc);
    w.buffer.clear();
    log::Error("Compression error :" + err.message());
    return Fail(std::move(err));
  }
  // Copied rather than moved, so that the buffer keeps its capacity for the next call.
  std::string out = w.buffer;
  w.buffer.clear();
  return out;
}

Result<std::string> MsgCompressor::DecompressBinMsg(std::string_view bytes) const {
  Inflater inflater;
  z_stream& zs = inflater.zs();
  if (!inflater.ok()) return Fail(Error("gzip: cannot initialise the reader"));

  gz_header header{};
  // zlib sets header.done to 1 once the gzip header is complete, which is how a bad header is told
  // from bad data below.
  inflateGetHeader(&zs, &header);
  bool first_member = true;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());

  auto header_error = [&] {
    // Only the opening header counts as "cannot open the stream"; a bad header of a later
    // member is a reading error like any other.
    if (first_member) log::Error("Decompression error 1 .Err:" + kErrGzipHeader.message());
    return kErrGzipHeader;
  };

  std::string out;
  while (true) {
    const size_t used = out.size();
    // Also keeps the subtraction below from wrapping. With exactly 16777216 bytes out, the next
    // pass offers one byte of room; if it is filled, this check refuses the payload.
    if (used > kMaxDecompressedSize) return Fail(kErrDecompressedTooLarge);
    // Never grow past the limit by more than one byte: that byte is enough to know.
    out.resize(used + std::min(kChunk, kMaxDecompressedSize + 1 - used));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(out.size() - used);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);

    if (rc == Z_OK) continue;
    if (rc == Z_STREAM_END) {
      if (out.size() > kMaxDecompressedSize) return Fail(kErrDecompressedTooLarge);
      if (zs.avail_in == 0) return out;
      // Another gzip member follows.
      first_member = false;
      // The reset keeps the unread input but drops the header request, so that has to be made
      // again. The output goes on growing in `out`, so the limit covers all members together.
      inflateReset(&zs);
      header = gz_header{};
      inflateGetHeader(&zs, &header);
      continue;
    }
    if (rc == Z_BUF_ERROR && out.size() > kMaxDecompressedSize) {
      return Fail(kErrDecompressedTooLarge);
    }
    // Checked before the end-of-input case, so an empty payload, or one cut inside its header, is
    // reported as a bad header.
    if (header.done != 1) return Fail(header_error());
    if (rc == Z_BUF_ERROR) return Fail(Error("gzip: unexpected EOF"));
    return Fail(ZlibError(zs, rc));
  }
}

Result<std::string> MsgCompressor::CompressVexaMsg(const message::VexaMessage& msg) {
  Result<std::string> json = message::SerializeToJson(msg);
  if (!json) return json;
  return CompressBinMsg(*json);
}

message::ReadResult MsgCompressor::DecompressVexaMsg(std::string_view bytes) const {
  Result<std::string> json = DecompressBinMsg(bytes);
  if (!json) return message::ReadResult{.message = std::nullopt, .error = json.error()};
  return message::NewMessageFromBytes(*json);
}

}  // namespace vizuzado::mqtt
