// A property check for fuzz targets: prints what was expected and aborts, so libFuzzer keeps
// the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define VZ_FUZZ_CHECK(cond, ...)                                                             \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      ::vizuzado::fuzz::PrintNotes(__VA_ARGS__);                                             \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

namespace vizuzado::fuzz {

inline void PrintNotes() {}
template <typename... Rest>
void PrintNotes(std::string_view note, Rest... rest) {
  std::fprintf(stderr, "  %.*s\n", static_cast<int>(note.size()), note.data());
  PrintNotes(rest...);
}

}  // namespace vizuzado::fuzz
