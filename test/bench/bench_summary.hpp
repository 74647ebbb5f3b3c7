#pragma once
// Comparisons run side by side: the runs of each side alternate (ours, the
// reference, ours, ...), each figure is the median of its runs, and every
// ratio goes both to this program's output and, as one row, to the summary
// that `make bench` prints at its end (the file named by VELTO_BENCH_SUMMARY,
// tab-separated; nothing when unset).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velto_bench {

inline double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Registers rounds x sides benchmarks of one iteration each, in the order
// round 1 of every side, then round 2, and so on; google benchmark runs them
// in that order. Each function times its run with SetIterationTime.
using SideRun = std::pair<std::string, std::function<void(benchmark::State&)>>;

inline void registerAlternating(int rounds, const std::vector<SideRun>& sides)
{
    for (int round = 1; round <= rounds; round++) {
        for (const auto& [name, run] : sides) {
            benchmark::RegisterBenchmark((name + "/round:" + std::to_string(round)).c_str(), run)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

// A target for a ratio or a figure: at least or at most a value. A figure
// that nobody set a target for gets none(): no target shown, no verdict.
struct Target {
    bool atLeast = true;
    double value = 0;
    bool set = true;

    bool met(double x) const { return !set || (atLeast ? x >= value : x <= value); }
    std::string text(const char* unit = "x") const
    {
        if (!set) {
            return "-";
        }
        char buffer[64];
        std::snprintf(buffer, sizeof(buffer), "%s %.3g%s", atLeast ? ">=" : "<=", value, unit);
        return buffer;
    }
    // The summary's verdict on a figure.
    std::string verdict(double x) const { return !set ? "-" : met(x) ? "met" : "NOT MET"; }
};
inline Target atLeast(double value)
{
    return Target{true, value};
}
inline Target atMost(double value)
{
    return Target{false, value};
}
inline Target none()
{
    return Target{true, 0, false};
}

inline std::string format(const char* fmt, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), fmt, value);
    return buffer;
}

inline void appendSummaryLine(const std::string& measure, const std::string& ours, const std::string& reference,
                              const std::string& ratio, const std::string& target, const std::string& verdict)
{
    const char* path = std::getenv("VELTO_BENCH_SUMMARY");
    if (path == nullptr || *path == '\0') {
        return;
    }
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\t%s\t%s\t%s\t%s\t%s\n", measure.c_str(), ours.c_str(), reference.c_str(), ratio.c_str(),
                     target.c_str(), verdict.c_str());
        std::fclose(f);
    }
}

inline std::string ratioText(double ratio)
{
    return std::isnan(ratio) ? "-" : format("%.3f", ratio);
}

// One summary row; a ratio of NaN is a figure compared with its target
// directly (the ours column holds it).
inline void summaryRow(const std::string& measure, const std::string& ours, const std::string& reference,
                       double ratio, const std::string& target, bool met)
{
    appendSummaryLine(measure, ours, reference, ratioText(ratio), target, met ? "met" : "NOT MET");
}

// A row judged by a target that may be none(): judged is the figure or the
// ratio that the target is about.
inline void summaryRow(const std::string& measure, const std::string& ours, const std::string& reference,
                       double ratio, const Target& target, double judged, const char* unit = "")
{
    appendSummaryLine(measure, ours, reference, ratioText(ratio), target.text(unit), target.verdict(judged));
}

// A measure that could not be taken still gets its row, so that the summary
// shows the gap.
inline void summaryMissing(const std::string& measure, const std::string& why, const std::string& target)
{
    appendSummaryLine(measure, why, "-", "-", target, "not measured");
}

}  // namespace velto_bench
