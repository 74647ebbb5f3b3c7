#pragma once
// The costs of a side over a window that the wire shows (from its first data
// datagram to its last), for a program whose start-up and teardown cannot be
// left out otherwise, such as a reference client that does one whole job per
// run: a thread on the harness CPU reads the side's counters every few
// hundred microseconds with the time, and the costs at the window's two ends
// are interpolated between the nearest readings.

#include "bench_capture.hpp"
#include "bench_costs.hpp"
#include "bench_cpus.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace velto_bench {

class CostSampler {
public:
    CostSampler(const CostCounter& counter, int harnessCpu) : counter_(counter)
    {
        thread_ = std::thread([this, harnessCpu] {
            pinThisThread(harnessCpu);
            while (!stop_.load(std::memory_order_acquire)) {
                sample();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~CostSampler() { finish(); }
    CostSampler(const CostSampler&) = delete;
    CostSampler& operator=(const CostSampler&) = delete;

    // Ends the sampling with one last reading; call before the side's threads go.
    void finish()
    {
        if (thread_.joinable()) {
            stop_.store(true, std::memory_order_release);
            thread_.join();
            sample();
        }
    }

    // The costs between two times (CLOCK_REALTIME, as the wire capture's);
    // all zero when the readings do not cover them.
    Costs between(int64_t fromNs, int64_t toNs) const { return at(toNs) - at(fromNs); }

private:
    void sample() { samples_.emplace_back(realtimeNs(), counter_.read()); }

    Costs at(int64_t ns) const
    {
        for (size_t i = 1; i < samples_.size(); i++) {
            const auto& [t1, c1] = samples_[i];
            if (t1 < ns) {
                continue;
            }
            const auto& [t0, c0] = samples_[i - 1];
            const double f = t1 > t0 ? static_cast<double>(ns - t0) / static_cast<double>(t1 - t0) : 1.0;
            auto mix = [f](double a, double b) { return a + (b - a) * f; };
            Costs c;
            c.cpuSeconds = mix(c0.cpuSeconds, c1.cpuSeconds);
            c.syscalls = c0.syscalls < 0 ? -1 : static_cast<int64_t>(mix(double(c0.syscalls), double(c1.syscalls)));
            c.voluntarySwitches =
                static_cast<int64_t>(mix(double(c0.voluntarySwitches), double(c1.voluntarySwitches)));
            c.heapAllocations = c0.heapAllocations < 0
                                    ? -1
                                    : static_cast<int64_t>(mix(double(c0.heapAllocations), double(c1.heapAllocations)));
            return c;
        }
        return samples_.empty() ? Costs{} : samples_.back().second;
    }

    const CostCounter& counter_;
    std::atomic<bool> stop_{false};
    std::vector<std::pair<int64_t, Costs>> samples_;
    std::thread thread_;
};

}  // namespace velto_bench
