#include "base/error/error.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/json/utf8.h"

namespace vizuzado {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr})) {}

Error Error::Fixed(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->identity = node.get();  // the first node's address is unique for the process
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::WithCause(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::make_shared<const Error>(std::move(cause)), nullptr}));
}

bool Error::Is(const Error& target) const {
  if (target.node_->identity == nullptr) return node_ == target.node_;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->identity == target.node_->identity) return true;
  }
  return false;
}

namespace {

// What ForEachRune passes for a byte that does not begin a valid UTF-8 sequence.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Calls `visit(rune, bytes)` for each character of `text` until it returns false; an invalid
// byte is passed alone, as kInvalid.
template <typename Visit>
void ForEachRune(std::string_view text, Visit&& visit) {
  for (size_t i = 0; i < text.size();) {
    char32_t r = static_cast<unsigned char>(text[i]);
    size_t n = 1;
    if (r >= 0x80) {
      n = json::DecodeRune(text, i, r);
      if (n == 0) {
        r = kInvalid;
        n = 1;
      }
    }
    if (!visit(r, text.substr(i, n))) return;
    i += n;
  }
}

constexpr std::pair<char32_t, std::string_view> kShortEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
    {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}, {'\v', "\\v"},
};

// `prefix` and then `value` in `digits` lower-case hex digits.
void AppendHex(std::string& out, std::string_view prefix, uint32_t value, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += "0123456789abcdef"[(value >> shift) & 0xF];
  }
}

}  // namespace

bool HasUnprintable(std::string_view text) {
  bool found = false;
  ForEachRune(text, [&](char32_t r, std::string_view) {
    found = r == kInvalid || !IsPrint(r);
    return !found;
  });
  return found;
}

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  ForEachRune(text, [&](char32_t r, std::string_view bytes) {
    const auto* short_escape =
        std::ranges::find(kShortEscapes, r, &std::pair<char32_t, std::string_view>::first);
    if (r == kInvalid) {
      AppendHex(out, "\\x", static_cast<unsigned char>(bytes[0]), 2);
    } else if (short_escape != std::end(kShortEscapes)) {
      out += short_escape->second;
    } else if (IsPrint(r)) {
      out += bytes;
    } else if (r < 0x20 || r == 0x7F) {
      AppendHex(out, "\\x", r, 2);
    } else if (r < 0x10000) {
      AppendHex(out, "\\u", r, 4);
    } else {
      AppendHex(out, "\\U", r, 8);
    }
    return true;
  });
  out += '"';
  return out;
}

}  // namespace vizuzado
