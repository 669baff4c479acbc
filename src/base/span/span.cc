#include "base/span/span.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "base/text/printable.h"

namespace vizuzado::span {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// 2^63: the magnitude of the most negative span, one past the largest positive one.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view text) {
  return Errorf("time: invalid duration {}", text::Quote(text));
}

uint64_t UnitValue(std::string_view unit) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", kNanosecond},
      {"us", kMicrosecond},
      {"\u00b5s", kMicrosecond},  // micro sign
      {"\u03bcs", kMicrosecond},  // Greek small letter mu
      {"ms", kMillisecond},
      {"s", kSecond},
      {"m", kMinute},
      {"h", kHour},
  };
  for (const auto& [name, value] : kUnits) {
    if (name == unit) return value;
  }
  return 0;
}

// Consumes leading digits; false when the number passes 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits. Digits beyond what 63 bits hold only stop adding
// precision; they are never an error.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes the fraction of v / 10^prec in front of `w` (digits written right to left), leaving out
// trailing zeros and, when the fraction is zero, the point. Returns v / 10^prec.
uint64_t PrependFraction(std::string& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) w.insert(w.begin(), digit);
    v /= 10;
  }
  if (print) w.insert(w.begin(), '.');
  return v;
}

void PrependInt(std::string& w, uint64_t v) { w.insert(0, std::to_string(v)); }

}  // namespace

Result<Duration> Parse(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return Fail(Invalid(text));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(text));

    size_t before = s.size();
    uint64_t whole = 0;
    if (!LeadingInt(s, whole)) return Fail(Invalid(text));
    bool has_whole = before != s.size();

    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, fraction, scale);
      has_fraction = at != s.size();
    }
    if (!has_whole && !has_fraction) return Fail(Invalid(text));

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Fail(Errorf("time: missing unit in duration {}", text::Quote(text)));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitValue(unit_text);
    if (unit == 0) {
      return Fail(Errorf("time: unknown unit {} in duration {}", text::Quote(unit_text),
                         text::Quote(text)));
    }

    if (whole > kLimit / unit) return Fail(Invalid(text));
    whole *= unit;
    if (fraction > 0) {
      // A double keeps a fraction of an hour accurate to the nanosecond.
      whole += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (whole > kLimit) return Fail(Invalid(text));
    }
    // Both are at most 2^63, so the sum could wrap past 2^64: test before adding.
    if (whole > kLimit - total) return Fail(Invalid(text));
    total += whole;
  }
  if (negative) return Duration(static_cast<int64_t>(-total));  // wraps to INT64_MIN at 2^63
  if (total > kLimit - 1) return Fail(Invalid(text));
  return Duration(static_cast<int64_t>(total));
}

std::string Format(Duration d) {
  int64_t n = d.count();
  bool negative = n < 0;
  // Unsigned negation also covers the most negative value.
  uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  std::string w;
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      w = "ns";
    } else if (u < kMillisecond) {
      prec = 3;
      w = "\u00b5s";
    } else {
      prec = 6;
      w = "ms";
    }
    u = PrependFraction(w, u, prec);
    PrependInt(w, u);
  } else {
    w = "s";
    u = PrependFraction(w, u, 9);
    PrependInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      w.insert(w.begin(), 'm');
      PrependInt(w, u % 60);
      u /= 60;
      // Days are left out: they differ in length.
      if (u > 0) {
        w.insert(w.begin(), 'h');
        PrependInt(w, u);
      }
    }
  }
  if (negative) w.insert(w.begin(), '-');
  return w;
}

}  // namespace vizuzado::span
