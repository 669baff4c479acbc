// main() for the microbenchmarks: the service logs at warning level here, so that Google
// Benchmark's own output is not buried under the info lines the measured paths write.
#pragma once

#include <benchmark/benchmark.h>

#include "base/log/log.h"

#define VZ_BENCHMARK_MAIN()                                             \
  int main(int argc, char** argv) {                                     \
    ::vizuzado::log::SetLevel(::vizuzado::log::Level::kWarning);        \
    ::benchmark::Initialize(&argc, argv);                               \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ::benchmark::RunSpecifiedBenchmarks();                              \
    ::benchmark::Shutdown();                                            \
    return 0;                                                           \
  }
