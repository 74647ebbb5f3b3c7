#pragma once
// The processors a test may run on, and one of them alone, for tests of what
// a thread does once it may run on one processor only.

#include <sched.h>

namespace velto_test {

// The processors the calling thread may run on (none when the system does
// not say).
inline cpu_set_t allowedProcessors()
{
    cpu_set_t all;
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof(all), &all) != 0) {
        CPU_ZERO(&all);
    }
    return all;
}

// The first processor of `cpus`, alone.
inline cpu_set_t firstProcessorOf(const cpu_set_t& cpus)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &cpus)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    return one;
}

} // namespace velto_test
