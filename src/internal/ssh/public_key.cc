/*
 * Turns authorized_keys text into a checked key and writes a key back as one normalised line. Text
 * is cut into lines, each line is tried as a bare key and then as options followed by a key, and
 * the first line that passes wins. Parsing works on views into the caller's text; the resulting
 * ParsedKey owns its copies.
 */
#include "internal/ssh/public_key.h"

#include <optional>

#include "base/base64/base64.h"

namespace vizuzado::ssh {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "type base64 [comment]" at the start of `s`.
std::optional<ParsedKey> ParseKeyAt(std::string_view s) {
  size_t end = 0;
  while (end < s.size() && !IsBlank(s[end])) ++end;
  std::string_view type = s.substr(0, end);
  s = SkipBlanks(s.substr(end));
  if (!IsKeyTypeName(type) || s.empty()) return std::nullopt;
  end = 0;
  while (end < s.size() && !IsBlank(s[end])) ++end;
  auto blob = base64::Decode(s.substr(0, end));
  if (!blob || blob->empty() || !CheckKeyBlob(type, *blob)) return std::nullopt;
  return ParsedKey{std::string(type), std::move(*blob), "",
                   std::string(TrimRightSpace(SkipBlanks(s.substr(end))))};
}

// One line: a key, or options followed by a key.
std::optional<ParsedKey> ParseLine(std::string_view line) {
  line = TrimRightSpace(SkipBlanks(line));
  if (line.empty() || line.front() == '#') return std::nullopt;
  // A line that already starts with a valid key has no options, so they are looked for only when
  // this fails.
  if (auto key = ParseKeyAt(line)) return key;
  // Options end at the first blank outside double quotes; \" inside quotes is not a quote.
  bool quoted = false;
  size_t i = 0;
  for (; i < line.size() && (quoted || !IsBlank(line[i])); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      ++i;
    } else if (line[i] == '"') {
      quoted = !quoted;
    }
  }
  // A quote still open at the end of the line means the options never ended, so no key can follow.
  if (quoted) return std::nullopt;
  auto key = ParseKeyAt(SkipBlanks(line.substr(i)));
  // For `no-pty ssh-ed25519 AAAA...` the scan stops at i = 6, which makes the options "no-pty".
  if (key) key->options = std::string(line.substr(0, i));
  return key;
}

}  // namespace

Result<ParsedKey> ParseAuthorizedKey(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed leaves `text` empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (auto key = ParseLine(line)) return std::move(*key);
  }
  return Fail(Error("ssh: no key found"));
}

std::string authorizedKey(const ParsedKey& key) {
  return key.type + " " + base64::Encode(key.blob) + "\n";
}

}  // namespace vizuzado::ssh
