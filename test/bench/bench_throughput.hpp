#pragma once
// The runs of a throughput comparison: per side (ours, a reference), a rate
// and what its client and server halves spent per MB moved, medians over the
// alternating runs, the line each side prints and the summary rows of our
// costs against their targets.

#include "bench_costs.hpp"
#include "bench_summary.hpp"

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velto_bench {

struct ThroughputRun {
    double rate = 0;  // per second, in the comparison's unit
    double mb = 0;    // MB moved, for the costs per MB
    Costs client;
    Costs server;
};

enum class Half { client, server };

class Throughput {
public:
    void add(const std::string& side, const ThroughputRun& run) { runs_[side].push_back(run); }
    void fail(const std::string& side, const std::string& why) { failures_[side] = why; }
    bool has(const std::string& side) const { return runs_.count(side) != 0 && !runs_.at(side).empty(); }
    std::string failure(const std::string& side) const
    {
        return failures_.count(side) != 0 ? failures_.at(side) : "did not run";
    }

    double medianOf(const std::string& side, const std::function<double(const ThroughputRun&)>& field) const
    {
        std::vector<double> values;
        if (has(side)) {
            for (const ThroughputRun& r : runs_.at(side)) {
                values.push_back(field(r));
            }
        }
        return median(values);
    }
    // Every run's rate, in the order of the runs.
    std::vector<double> rates(const std::string& side) const
    {
        std::vector<double> values;
        if (has(side)) {
            for (const ThroughputRun& r : runs_.at(side)) {
                values.push_back(r.rate);
            }
        }
        return values;
    }
    double rate(const std::string& side) const
    {
        return medianOf(side, [](const ThroughputRun& r) { return r.rate; });
    }
    double cpuMsPerMb(const std::string& side, Half half) const
    {
        return medianOf(side, [half](const ThroughputRun& r) { return costsOf(r, half).cpuSeconds * 1000 / r.mb; });
    }
    // -1 when system calls are not counted here.
    double syscallsPerMb(const std::string& side, Half half) const
    {
        if (!has(side) || costsOf(runs_.at(side).front(), half).syscalls < 0) {
            return -1;
        }
        return medianOf(side, [half](const ThroughputRun& r) {
            return static_cast<double>(costsOf(r, half).syscalls) / r.mb;
        });
    }
    std::string costs(const std::string& side, Half half) const
    {
        double calls = syscallsPerMb(side, half);
        return (calls < 0 ? std::string("n/a") : format("%.0f", calls)) + " syscalls/MB, " +
               format("%.2f", cpuMsPerMb(side, half)) + " ms CPU/MB";
    }

    // "  side   rate unit [every run's rate]   client: ...; server: ..."
    // (without the halves whose label is null): the runs in their order, so
    // that a bimodal side shows.
    void printLine(const std::string& side, double scale, const char* unit, const char* clientLabel,
                   const char* serverLabel) const
    {
        if (!has(side)) {
            std::printf("  %-10s not measured (%s)\n", side.c_str(), failure(side).c_str());
            return;
        }
        std::printf("  %-10s %9.1f %s [", side.c_str(), rate(side) / scale, unit);
        const char* separator = "";
        for (const ThroughputRun& r : runs_.at(side)) {
            std::printf("%s%.1f", separator, r.rate / scale);
            separator = " ";
        }
        std::printf("]");
        if (clientLabel != nullptr) {
            std::printf("   %s: %s", clientLabel, costs(side, Half::client).c_str());
        }
        if (serverLabel != nullptr) {
            std::printf("; %s: %s", serverLabel, costs(side, Half::server).c_str());
        }
        std::printf("\n");
    }

    // One of our halves beside the reference half that does its work: what
    // each spent per MB, their ratio, and the targets set for our half (none()
    // where none was set).
    struct CostRow {
        const char* name;  // "client", "device"
        Half ours;
        Half reference;
        const char* referenceName;
        Target callsPerMb = none();
        Target cpuMsPerMb = none();
    };
    void summaryCosts(const std::string& measure, const std::string& ours, const std::string& reference,
                      const std::vector<CostRow>& rows) const
    {
        if (!has(ours)) {
            return;
        }
        for (const CostRow& row : rows) {
            std::string refText = " (" + std::string(row.referenceName) + ")";
            double calls = syscallsPerMb(ours, row.ours);
            if (calls >= 0) {
                double refCalls = syscallsPerMb(reference, row.reference);
                summaryRow(measure + " syscalls per MB, " + row.name, format("%.0f", calls),
                           (refCalls < 0 ? std::string("-") : format("%.0f", refCalls)) + refText,
                           refCalls > 0 ? calls / refCalls : NAN, row.callsPerMb, calls);
            }
            double cpu = cpuMsPerMb(ours, row.ours);
            double refCpu = has(reference) ? cpuMsPerMb(reference, row.reference) : NAN;
            summaryRow(measure + " CPU ms per MB, " + row.name, format("%.2f", cpu),
                       (std::isnan(refCpu) ? std::string("-") : format("%.2f", refCpu)) + refText,
                       refCpu > 0 ? cpu / refCpu : NAN, row.cpuMsPerMb, cpu, " ms");
        }
    }

    // "  costs per MB, ours / reference: client / first socat 0.14x syscalls,
    // 0.81x CPU; ...": each of our halves against the reference half in its place.
    void printCostRatios(const std::string& ours, const std::string& reference, const std::vector<CostRow>& rows) const
    {
        if (!has(ours) || !has(reference)) {
            return;
        }
        std::printf("  costs per MB, %s / %s:", ours.c_str(), reference.c_str());
        const char* separator = " ";
        for (const CostRow& row : rows) {
            double calls = syscallsPerMb(ours, row.ours);
            double refCalls = syscallsPerMb(reference, row.reference);
            std::printf("%s%s / %s %s syscalls, %.2fx CPU", separator, row.name, row.referenceName,
                        calls >= 0 && refCalls > 0 ? format("%.2fx", calls / refCalls).c_str() : "n/a",
                        cpuMsPerMb(ours, row.ours) / cpuMsPerMb(reference, row.reference));
            separator = "; ";
        }
        std::printf("\n");
    }

    // The ratio of our rate to the reference's, printed and as a summary row.
    void ratio(const std::string& measure, const std::string& ours, const std::string& reference, double scale,
               const char* unit, const Target& target) const
    {
        if (!has(ours) || !has(reference)) {
            summaryMissing(measure, failure(has(ours) ? reference : ours), target.text());
            return;
        }
        double r = rate(ours) / rate(reference);
        std::printf("  ratio %s/%s: %.3f (target %s)\n", ours.c_str(), reference.c_str(), r, target.text().c_str());
        summaryRow(measure, format("%.1f ", rate(ours) / scale) + unit, format("%.1f ", rate(reference) / scale) + unit,
                   r, target.text(), target.met(r));
    }

    // How system calls and CPU time are counted, for the head of a summary.
    static void printMethod()
    {
        SyscallCounting counting = syscallCounting();
        std::printf("System calls: %s (counting adds about %.0f ns to each call, median of five tries); CPU: perf "
                    "task clock per thread.\n",
                    counting.method.c_str(), counting.overheadNs);
    }

private:
    static const Costs& costsOf(const ThroughputRun& r, Half half) { return half == Half::client ? r.client : r.server; }

    std::map<std::string, std::vector<ThroughputRun>> runs_;
    std::map<std::string, std::string> failures_;
};

}  // namespace velto_bench
