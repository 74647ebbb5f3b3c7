#pragma once

#include <util/spin_wait.hpp>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace velto::api {

// Where a caller waits while another thread runs its closure. It lives on
// the caller's stack, so waiting allocates nothing of its own. The caller
// first spins a few microseconds on the word, since the core thread usually
// answers within them and a sleeping caller costs a wake-up; then it sleeps
// on the futex word rather than on a mutex and condition variable, so the
// woken caller does not block again on a lock the signalling thread still
// holds. The spin pauses the processor but never yields it, which on a busy
// machine would give it away. A wake that comes after the caller has
// returned only meets waiters that check their word again.
class CallerWait {
public:
    void done()
    {
        if (state_.exchange(kDone, std::memory_order_acq_rel) == kSleeping) {
            futex(FUTEX_WAKE_PRIVATE, 1);
        }
    }
    void wait()
    {
        const auto start = std::chrono::steady_clock::now();
        if (!spin().spin([this] { return state_.load(std::memory_order_acquire) == kDone; })) {
            sleep();
        }
        spin().learn(std::chrono::steady_clock::now() - start);
    }

private:
    void sleep()
    {
        int state = state_.load(std::memory_order_acquire);
        while (state != kDone) {
            if (state == kPending &&
                !state_.compare_exchange_weak(state, kSleeping, std::memory_order_acquire)) {
                continue;
            }
            futex(FUTEX_WAIT_PRIVATE, kSleeping);
            state = state_.load(std::memory_order_acquire);
        }
    }

    // One window for every caller of the process: they all wait for the
    // same kind of answer.
    static util::AdaptiveSpin& spin()
    {
        static util::AdaptiveSpin shared(std::chrono::microseconds(1), std::chrono::microseconds(50));
        return shared;
    }

    static constexpr int kPending = 0;
    static constexpr int kDone = 1;
    static constexpr int kSleeping = 2;

    void futex(int operation, int value)
    {
        syscall(SYS_futex, reinterpret_cast<int*>(&state_), operation, value, nullptr, nullptr, 0);
    }

    std::atomic<int> state_{kPending};
};

} // namespace velto::api
