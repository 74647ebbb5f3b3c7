#pragma once
// The main of a benchmark program whose comparisons end in printed ratios:
// the registered benchmarks run, then the summary, which may also release
// what the benchmarks shared.

#include <benchmark/benchmark.h>

namespace velto_bench {

template <typename Summary>
int runThenSummarise(int argc, char** argv, Summary summary)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    summary();
    benchmark::Shutdown();
    return 0;
}

}  // namespace velto_bench
