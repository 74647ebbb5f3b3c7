#pragma once
// How many rounds a comparison runs: its own number, or fewer for a quick
// look at whether it runs and prints sane rows, when VELTO_BENCH_ROUNDS says
// so (at least one; never more than the comparison's own number).

#include <algorithm>
#include <cstdlib>

namespace velto_bench {

inline int roundsOr(int full)
{
    const char* text = std::getenv("VELTO_BENCH_ROUNDS");
    if (text == nullptr || *text == '\0') {
        return full;
    }
    return std::clamp(std::atoi(text), 1, full);
}

}  // namespace velto_bench
