/*
 * Clamps a stored setting to its bounds and logs a warning when that changed it; both Held
 * overloads share one template, which picks the matching Text for the log.
 */
#include "base/bounds/bounds.h"

#include <algorithm>
#include <string>

#include "base/log/log.h"

namespace vizuzado::bounds {
namespace {

std::string Text(span::Duration d) { return span::Format(d); }
std::string Text(int64_t n) { return std::to_string(n); }

template <typename T>
T HeldValue(std::string_view warning, T stored, const Bounds<T>& bounds) {
  const T used = std::clamp(stored, bounds.min, bounds.max);
  // A value equal to a bound passes silently. Nothing is remembered between calls, so each call
  // with an outlying value warns again.
  if (used != stored) {
    log::Warn(warning,
              {{"setting", bounds.setting}, {"stored", Text(stored)}, {"used", Text(used)}});
  }
  return used;
}

}  // namespace

span::Duration Held(std::string_view warning, span::Duration stored,
                    const Bounds<span::Duration>& bounds) {
  return HeldValue(warning, stored, bounds);
}

int64_t Held(std::string_view warning, int64_t stored, const Bounds<int64_t>& bounds) {
  return HeldValue(warning, stored, bounds);
}

}  // namespace vizuzado::bounds
