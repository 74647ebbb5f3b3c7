#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace velto::api {

// Where a caller sleeps while another thread runs its closure. It lives on
// the caller's stack, so a hand-off allocates nothing of its own. A futex
// word rather than a mutex and condition variable, so the woken caller does
// not block again on a lock the signalling thread still holds, and no
// yielding spin, which on a busy machine gives the processor away. A wake
// that comes after the caller has returned only meets waiters that check
// their word again.
class HandOff {
public:
    void done()
    {
        if (state_.exchange(kDone, std::memory_order_acq_rel) == kSleeping) {
            futex(FUTEX_WAKE_PRIVATE, 1);
        }
    }
    void wait()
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

private:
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
