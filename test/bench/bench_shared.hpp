#pragma once
// A record that a benchmark and the side processes it forks both see: mapped
// shared before the fork, so that the benchmark can say what a side's next
// report is to do and read more than the one figure of the report back. The
// report's request and answer on the side's socket (bench_side.hpp) order
// the writes of each side before the other's reads.

#include <sys/mman.h>

#include <new>
#include <type_traits>

namespace velto_bench {

// Never unmapped: it lives as long as the benchmark and its sides.
template <typename T>
T* sharedRecord()
{
    static_assert(std::is_trivially_destructible_v<T>, "the record is never destroyed");
    void* memory = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : new (memory) T();
}

}  // namespace velto_bench
