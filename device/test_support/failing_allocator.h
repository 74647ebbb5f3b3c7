#pragma once
// Counts the allocations of the runtime's process-wide allocator and fails
// the one the test names, while alive. Install it while no device runs on
// another thread (vp_allocator_swap_calloc).

#include <platform/vp_allocator.h>

#include <atomic>
#include <cstdlib>

namespace velto_test {

class FailingAllocator {
public:
    FailingAllocator() : previous_(vp_allocator_swap_calloc(&FailingAllocator::calloc_))
    {
        failIn_ = -1;
        count_ = 0;
    }
    ~FailingAllocator()
    {
        vp_allocator_swap_calloc(previous_);
        failIn_ = -1;
    }
    FailingAllocator(const FailingAllocator&) = delete;
    FailingAllocator& operator=(const FailingAllocator&) = delete;

    // Fails the allocation `later` allocations from now (0: the next one),
    // once; -1 fails none.
    void failIn(long later) { failIn_ = later; }
    // Allocations asked for since construction, the failed ones included.
    long count() const { return count_; }

private:
    static void* calloc_(size_t count, size_t size)
    {
        count_++;
        long left = failIn_.load();
        while (left >= 0 && !failIn_.compare_exchange_weak(left, left - 1)) {
        }
        if (left == 0) {
            return nullptr;
        }
        return std::calloc(count, size);
    }
    void* (*previous_)(size_t, size_t);
    static inline std::atomic<long> failIn_{-1};
    static inline std::atomic<long> count_{0};
};

}  // namespace velto_test
