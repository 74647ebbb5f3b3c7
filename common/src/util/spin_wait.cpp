#include "spin_wait.hpp"

#include <sched.h>

namespace velto::util {

bool spinningHelps()
{
    // Asked once: the affinity a process starts with (taskset, a container's
    // processor set) is the one it keeps in practice.
    static const bool helps = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) != 0) {
            return false;
        }
        return CPU_COUNT(&set) > 1;
    }();
    return helps;
}

} // namespace velto::util
