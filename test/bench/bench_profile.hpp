#pragma once
// Where a process spends its CPU time, by the library (DSO) its samples fall
// in: perf record on the software CPU clock, which needs no hardware counter,
// run on a CPU of its own beside the process, then perf report by DSO. For a
// question that /proc cannot answer, such as a side's CPU outside its crypto
// library; a benchmark offers it only when asked, since sampling costs the
// process a little of its time.

#include "bench_cpus.hpp"
#include "bench_processes.hpp"

#include <testing/child_process.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace velto_bench {

// True when perf runs here and may open events on other processes.
inline bool perfRuns()
{
    return runForOutput({"perf", "stat", "-e", "instructions", "true"}, std::chrono::seconds(10)).has_value();
}

struct DsoShare {
    std::string dso;
    double percent = 0;
    long long samples = 0;
};

// The samples of a process from construction until finish().
class DsoProfile {
public:
    DsoProfile(pid_t pid, int cpu, std::string path) : path_(std::move(path))
    {
        velto_test::ChildOptions options;
        options.outputFile = path_ + ".log";
        options.stopSignal = SIGINT;
        // perf writes its file on SIGINT; without build ids that is quick.
        options.grace = std::chrono::seconds(30);
        record_ = std::make_unique<velto_test::ChildProcess>(
            pinnedCommand(cpu, {"perf", "record", "-q", "--no-buildid", "-e", "cpu-clock", "-F", "1000", "-p",
                                std::to_string(pid), "-o", path_}),
            options);
    }

    // Stops the recording; the share of the samples in each DSO, the largest
    // first, or nothing when perf recorded none.
    std::vector<DsoShare> finish()
    {
        if (record_ == nullptr) {
            return {};
        }
        record_->end();
        record_.reset();
        auto report = runForOutput({"perf", "report", "-i", path_, "--stdio", "-q", "-n", "--sort", "dso"},
                                   std::chrono::seconds(120));
        std::vector<DsoShare> shares;
        if (!report) {
            return shares;
        }
        // "    72.14%          2947  [kernel.kallsyms]"
        std::istringstream lines(*report);
        std::string line;
        while (std::getline(lines, line)) {
            DsoShare share;
            char dso[512] = {0};
            if (std::sscanf(line.c_str(), " %lf%% %lld %511[^\n]", &share.percent, &share.samples, dso) == 3) {
                share.dso = dso;
                while (!share.dso.empty() && share.dso.back() == ' ') {
                    share.dso.pop_back();
                }
                shares.push_back(share);
            }
        }
        return shares;
    }

private:
    std::string path_;
    std::unique_ptr<velto_test::ChildProcess> record_;
};

}  // namespace velto_bench
