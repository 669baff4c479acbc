// The SSH wire encoding (RFC 4251) that key blobs, certificates and signatures are written in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vizuzado::ssh::key_internal {

// The largest multiple-precision integer OpenSSH reads in a key.
constexpr size_t kMaxBignumBytes = 16384 / 8;

// Reads big-endian integers and length-prefixed strings.
class Wire {
 public:
  explicit Wire(std::string_view data) : data_(data) {}

  bool empty() const { return data_.empty(); }
  // What is left to read.
  std::string_view rest() const { return data_; }

  bool U8(uint8_t& out) {
    if (data_.empty()) return false;
    out = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return true;
  }

  bool U32(uint32_t& out) {
    if (data_.size() < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) out = (out << 8) | static_cast<uint8_t>(data_[i]);
    data_.remove_prefix(4);
    return true;
  }
  bool U64() {
    if (data_.size() < 8) return false;
    data_.remove_prefix(8);
    return true;
  }
  bool String(std::string_view& out) {
    uint32_t len;
    if (!U32(len) || data_.size() < len) return false;
    out = data_.substr(0, len);
    data_.remove_prefix(len);
    return true;
  }
  // A string that holds no NUL byte.
  bool CString(std::string_view& out) {
    return String(out) && out.find('\0') == std::string_view::npos;
  }
  // A non-negative multiple-precision integer; `out` is its magnitude without leading zeros.
  bool Mpint(std::string_view& out) {
    if (!String(out)) return false;
    if (!out.empty() && (static_cast<uint8_t>(out[0]) & 0x80) != 0) return false;  // negative
    if (out.size() > kMaxBignumBytes + 1 || (out.size() == kMaxBignumBytes + 1 && out[0] != 0)) {
      return false;
    }
    while (!out.empty() && out[0] == 0) out.remove_prefix(1);
    return true;
  }

 private:
  std::string_view data_;
};

}  // namespace vizuzado::ssh::key_internal
