#include "spin_wait.hpp"

#include <sched.h>

#include <chrono>

namespace velto::util {

namespace {

// How long an answer about the processors is trusted.
constexpr auto kAffinityRecheck = std::chrono::milliseconds(100);

bool mayRunOnMoreThanOne()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return false;
    }
    return CPU_COUNT(&set) > 1;
}

} // namespace

bool spinningHelps()
{
    // Asked per thread, since the affinity is each thread's own, and asked
    // again now and then: a thread moved to one processor while it runs
    // (taskset -p, a container's processor set changed) would otherwise spin
    // while the thread it waits for cannot run.
    thread_local bool helps = false;
    thread_local bool asked = false;
    thread_local std::chrono::steady_clock::time_point askedAt;
    const auto now = std::chrono::steady_clock::now();
    if (!asked || now - askedAt >= kAffinityRecheck) {
        helps = mayRunOnMoreThanOne();
        asked = true;
        askedAt = now;
    }
    return helps;
}

} // namespace velto::util
