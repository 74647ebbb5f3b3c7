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

// False when the calling thread may run on one processor only: the thread
// that would answer cannot run while we spin, so spinning only delays it.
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

// A spin whose window follows how long the waits at one place take, spin
// and sleep together: a wait the ceiling would have covered widens the
// window to twice that wait, a longer one halves it, down to the floor. On
// a machine with more runnable threads than processors, or one whose idle
// processors are slow to wake, the answers often take longer than any spin
// worth its processor time, and the window falls to the floor; where they
// come quickly it covers them, also when they are only as quick as a
// sleeping thread's wake-up. Shared by the threads that wait at one place;
// a lost update only nudges the window.
class AdaptiveSpin {
public:
    constexpr AdaptiveSpin(std::chrono::nanoseconds floor, std::chrono::nanoseconds ceiling)
        : floor_(floor.count()), ceiling_(ceiling.count()), window_(ceiling.count())
    {
    }

    template <typename Ready>
    bool spin(Ready&& ready)
    {
        return spinUntil(window(), ready);
    }
    // How long the wait took in all, however it ended.
    void learn(std::chrono::nanoseconds waited)
    {
        const int64_t window = window_.load(std::memory_order_relaxed);
        const int64_t w = waited.count();
        const int64_t next = w <= ceiling_ ? std::min(ceiling_, std::max(window, 2 * w)) : std::max(floor_, window / 2);
        if (next != window) {
            window_.store(next, std::memory_order_relaxed);
        }
    }

    std::chrono::nanoseconds window() const { return std::chrono::nanoseconds(window_.load(std::memory_order_relaxed)); }

private:
    const int64_t floor_;
    const int64_t ceiling_;
    std::atomic<int64_t> window_;
};

} // namespace velto::util
