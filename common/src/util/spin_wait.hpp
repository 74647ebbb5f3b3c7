#pragma once
// Bounded busy waiting for hand-offs between threads that are usually quick:
// a thread that sleeps on a futex or in the reactor costs two context switches
// and a wake-up latency of several microseconds, while the answer it waits for
// often comes within one or two.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace velto::util {

// False when this process may run on one processor only: the thread that
// would answer cannot run while we spin, so spinning only delays it.
bool spinningHelps();

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls `ready` until it holds or `window` has passed; the result is its last
// answer. The clock is read every few rounds only.
template <typename Ready>
bool spinUntil(std::chrono::nanoseconds window, Ready&& ready)
{
    if (ready()) {
        return true;
    }
    if (!spinningHelps() || window.count() <= 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (uint32_t round = 1;; round++) {
        cpuRelax();
        if (ready()) {
            return true;
        }
        if ((round & 15) == 0 && std::chrono::steady_clock::now() >= deadline) {
            return ready();
        }
    }
}

// A spin whose window follows how its waits went: it halves after a wait
// that the window did not cover and doubles after one it did, between a
// floor and a ceiling. On a machine with more runnable threads than
// processors the threads we wait for are often not running, spins keep
// failing and the window falls to the floor, so spinning then costs almost
// nothing; where the answer comes quickly it stays at the ceiling. Shared by
// the threads that wait at one place; a lost update only nudges the window.
class AdaptiveSpin {
public:
    constexpr AdaptiveSpin(std::chrono::nanoseconds floor, std::chrono::nanoseconds ceiling)
        : floor_(floor.count()), ceiling_(ceiling.count()), window_(ceiling.count())
    {
    }

    template <typename Ready>
    bool spin(Ready&& ready)
    {
        const int64_t window = window_.load(std::memory_order_relaxed);
        const bool covered = spinUntil(std::chrono::nanoseconds(window), ready);
        const int64_t next = covered ? std::min(ceiling_, window * 2) : std::max(floor_, window / 2);
        if (next != window) {
            window_.store(next, std::memory_order_relaxed);
        }
        return covered;
    }

    std::chrono::nanoseconds window() const { return std::chrono::nanoseconds(window_.load(std::memory_order_relaxed)); }

private:
    const int64_t floor_;
    const int64_t ceiling_;
    std::atomic<int64_t> window_;
};

} // namespace velto::util
