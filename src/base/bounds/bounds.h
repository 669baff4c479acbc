// A setting held within bounds where it is used. A value that someone may store (a client of
// the broker, a file an installer edits) but that would turn the service against the hub (a
// zero period that spins, a huge one that never comes, a count that disables a check) is used
// as the nearest bound instead, with a warning naming the setting, the stored value and the
// used one. The stored value itself is left as it is.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/span/span.h"

namespace vizuzado::bounds {

template <typename T>
struct Bounds {
  const char* setting;
  T min;
  T max;
};

// `stored` when within `bounds`, else the nearest bound and `warning` logged at warning level
// with the fields "setting", "stored" and "used" (spans in their canonical text). `bounds.min`
// must not be above `bounds.max`.
span::Duration Held(std::string_view warning, span::Duration stored,
                    const Bounds<span::Duration>& bounds);
int64_t Held(std::string_view warning, int64_t stored, const Bounds<int64_t>& bounds);

}  // namespace vizuzado::bounds
