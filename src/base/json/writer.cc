/*
 * Appends JSON tokens to the caller's string, keeping two flags and a depth instead of a stack.
 * Keys, values and opening brackets pass through Separate, which reads the flags to choose comma
 * and line break. Close marks a value as written, because the closed container is itself a value
 * of the one around it.
 */
#include "base/json/writer.h"

#include <charconv>
#include <cmath>

#include "base/json/json_text.h"

namespace vizuzado::json {

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (after_value_) out_ += ',';
  if (layout_ == Layout::kIndented && depth_ > 0) Indent(depth_);
}

void Writer::Indent(int depth) {
  out_ += '\n';
  out_.append(static_cast<size_t>(depth), '\t');
}

Writer& Writer::Open(char bracket) {
  Separate();
  out_ += bracket;
  ++depth_;
  after_value_ = false;
  return *this;
}

Writer& Writer::Close(char bracket) {
  --depth_;
  // depth_ is already lowered, so the bracket lines up with the line that opened it; an empty
  // container gets no break.
  if (layout_ == Layout::kIndented && after_value_) Indent(depth_);
  out_ += bracket;
  after_value_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key);
  out_ += layout_ == Layout::kIndented ? std::string_view(": ") : std::string_view(":");
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  Separate();
  AppendString(out_, text);
  after_value_ = true;
  return *this;
}

Writer& Writer::Bool(bool value) { return Raw(value ? "true" : "false"); }

Writer& Writer::Int(int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return Raw(std::string_view(buf, res.ptr));
}

Writer& Writer::Float(double value) {
  if (!std::isfinite(value)) {
    // Nothing is written, even after a Key, so the output is usable only while status() is ok.
    if (!error_) error_ = Errorf("json: unsupported value: {}", value);
    return *this;
  }
  const double abs = std::fabs(value);
  // Zero is excluded, or it would come out as 0e+0.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[400];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, res.ptr);
  Separate();
  if (exponent) {
    // to_chars writes at least two exponent digits (1e-07).
    const size_t digits = text.find('e') + 2;  // past the 'e' and its sign
    // For 1e-07 digits is 3: "1e-" is written, then "07" is cut to "7".
    out_.append(text.substr(0, digits));
    text.remove_prefix(digits);
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  }
  out_.append(text);
  after_value_ = true;
  return *this;
}

Writer& Writer::Null() { return Raw("null"); }

Writer& Writer::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  after_value_ = true;
  return *this;
}

}  // namespace vizuzado::json
