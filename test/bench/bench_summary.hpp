#pragma once
// Comparisons run side by side: the runs of each side alternate (ours, the
// reference, ours, ...), each figure is the median of its runs, and every
// ratio goes both to this program's output and, as one row, to the summary
// that `make bench` prints at its end (the file named by VELTO_BENCH_SUMMARY,
// tab-separated; nothing when unset).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// The median of the values that were taken (not NaN); NaN when none was.
inline double medianOfTaken(const std::vector<double>& values)
{
    std::vector<double> taken;
    for (double v : values) {
        if (!std::isnan(v)) {
            taken.push_back(v);
        }
    }
    return taken.empty() ? NAN : median(taken);
}

// The median of one figure of a side's runs, over the runs that took it (a
// figure left NaN was not taken); NaN when none did.
template <typename Run>
double medianOf(const std::vector<Run>& runs, double Run::*field)
{
    std::vector<double> values;
    for (const Run& r : runs) {
        values.push_back(r.*field);
    }
    return medianOfTaken(values);
}

// Registers rounds x sides benchmarks of one iteration each, in the order
// round 1 of every side, then round 2, and so on; google benchmark runs them
// in that order. Each function times its run with SetIterationTime.
using SideRun = std::pair<std::string, std::function<void(benchmark::State&)>>;

// One run of one iteration, timed by the function with SetIterationTime.
inline void registerOnce(const std::string& name, const std::function<void(benchmark::State&)>& run)
{
    benchmark::RegisterBenchmark(name.c_str(), run)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

inline void registerAlternating(int rounds, const std::vector<SideRun>& sides)
{
    for (int round = 1; round <= rounds; round++) {
        for (const auto& [name, run] : sides) {
            registerOnce(name + "/round:" + std::to_string(round), run);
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

// A figure as the summary shows it: "-" for one that was not taken (NaN).
inline std::string figure(const char* fmt, double value)
{
    return std::isnan(value) ? std::string("-") : format(fmt, value);
}

// Every run's figure in the order of the runs, "[a b c]" ("-" for one not
// taken), so that a bimodal side shows.
inline std::string runList(const std::vector<double>& values, const char* fmt)
{
    std::string text = "[";
    for (size_t i = 0; i < values.size(); i++) {
        if (i > 0) {
            text += ' ';
        }
        text += figure(fmt, values[i]);
    }
    return text + "]";
}

// The median of the runs that took a figure, then every run's figure ("-"
// for one not taken): "0.27 [0.26 0.27 - 0.28]".
inline std::string medianWithRuns(const std::vector<double>& values, const char* fmt)
{
    return figure(fmt, medianOfTaken(values)) + " " + runList(values, fmt);
}

inline std::string runList(const std::vector<int64_t>& values)
{
    std::string text = "[";
    for (size_t i = 0; i < values.size(); i++) {
        if (i > 0) {
            text += ' ';
        }
        text += std::to_string(values[i]);
    }
    return text + "]";
}

inline std::string ratioText(double ratio)
{
    return figure("%.3f", ratio);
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
