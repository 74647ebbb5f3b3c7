#pragma once
// How often a side of a benchmark sleeps and how much of a processor it
// keeps busy over a window, read from /proc at the window's two ends only:
// nothing is counted while the window runs, and no perf event is needed.
//
// A side's sleeps are the voluntary context switches of its threads
// (/proc/<pid>/task/<tid>/status): each is one wait for an event, ended by a
// wake-up; preemptions, which count the machine's load, are left out. Its
// busy time is what its threads ran (/proc/<pid>/task/<tid>/schedstat, in
// nanoseconds: utime + stime without the clock tick's rounding). A
// processor's busy share is its time outside idle and iowait in /proc/stat,
// softirq included: on loopback and veth much of the network stack runs there
// and is charged to no process.

#include "bench_costs.hpp"
#include "bench_cpus.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <vector>

namespace velto_bench {

struct Load {
    int64_t sleeps = 0;
    double cpuSeconds = 0;
    double seconds = 0;  // the window's wall time

    // The share of the window the side ran, 1.0 for a whole CPU's worth.
    double busy() const { return seconds > 0 ? cpuSeconds / seconds : NAN; }
};

// The threads of the processes that the filter picks when it is made, and
// what they do from then on. A thread that ends before read() takes its
// counts with it, which the long-lived threads of a benchmark's sides never
// do; one that starts later is not seen.
class LoadWindow {
public:
    explicit LoadWindow(const std::vector<pid_t>& pids, const ThreadFilter& filter = anyThread)
    {
        for (pid_t pid : pids) {
            for (const ThreadInfo& t : threadsOf(pid)) {
                if (filter(pid, t)) {
                    threads_.push_back({pid, t.tid, voluntarySwitchesOf(pid, t.tid), schedstatSecondsOf(pid, t.tid)});
                }
            }
        }
        start_ = std::chrono::steady_clock::now();
    }

    // What the threads did since the window was made.
    Load read() const
    {
        Load load;
        load.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        for (const Thread& t : threads_) {
            const int64_t switches = voluntarySwitchesOf(t.pid, t.tid);
            const double ran = schedstatSecondsOf(t.pid, t.tid);
            load.sleeps += switches >= t.switches ? switches - t.switches : 0;
            load.cpuSeconds += ran >= t.ran ? ran - t.ran : 0;
        }
        return load;
    }

private:
    struct Thread {
        pid_t pid;
        pid_t tid;
        int64_t switches;
        double ran;
    };
    std::vector<Thread> threads_;
    std::chrono::steady_clock::time_point start_;
};

// How busy each CPU was since the window was made, by whatever ran on it.
class ProcessorWindow {
public:
    ProcessorWindow() : before_(cpuTicks()) {}

    // The share of the window that each CPU was busy, 0 to 1, by its
    // number; a CPU whose ticks did not move (a window shorter than a clock
    // tick) is left out.
    std::map<int, double> busy() const
    {
        std::map<int, double> shares;
        for (const auto& [cpu, now] : cpuTicks()) {
            const auto was = before_.find(cpu);
            if (was == before_.end()) {
                continue;
            }
            const long long busy = now.busy - was->second.busy;
            const long long all = busy + now.idle - was->second.idle;
            if (all > 0) {
                shares[cpu] = static_cast<double>(busy) / static_cast<double>(all);
            }
        }
        return shares;
    }

private:
    std::map<int, CpuTicks> before_;
};

// A CPU's share from ProcessorWindow::busy; NaN when it is not there.
inline double busyOf(const std::map<int, double>& shares, int cpu)
{
    const auto at = shares.find(cpu);
    return at == shares.end() ? NAN : at->second;
}

}  // namespace velto_bench
