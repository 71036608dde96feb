// SPDX-License-Identifier: MIT
// Runs the function benchmarks with the library's lock created once, as the
// first exported call would create it.
#include <benchmark/benchmark.h>

#include "base/core.h"

int main(int argc, char** argv) {
  qmdns::lock_frame();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
