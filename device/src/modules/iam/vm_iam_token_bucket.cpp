/*
 * Computes a bucket's tokens from the times passed in, with no timer: refill must run before take
 * or wait, which see only the stored count.
 */
#include "vm_iam_token_bucket.h"

#include <chrono>

static uint64_t steady_now(void*)
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct vm_iam_clock vm_iam_clock_steady(void)
{
    return vm_iam_clock{&steady_now, nullptr};
}

uint64_t vm_iam_clock_now(const struct vm_iam_clock* clock)
{
    return clock->now(clock->data);
}

void vm_iam_token_bucket_fill(struct vm_iam_token_bucket* bucket, struct vm_iam_token_rate rate, uint64_t nowMs)
{
    bucket->tokens = rate.burst;
    bucket->refilledAt = nowMs;
}

void vm_iam_token_bucket_refill(struct vm_iam_token_bucket* bucket, struct vm_iam_token_rate rate, uint64_t nowMs)
{
    if (nowMs <= bucket->refilledAt) {
        return;
    }
    uint64_t earned = (nowMs - bucket->refilledAt) / rate.intervalMs;
    // The sum is 64-bit, so a long idle time cannot wrap it, and below burst the cast to 32 bits
    // loses nothing.
    if (bucket->tokens + earned >= rate.burst) {
        vm_iam_token_bucket_fill(bucket, rate, nowMs);
    } else {
        bucket->tokens += (uint32_t)earned;
        // Moves by whole intervals to keep the started one: with 1000 ms intervals, 2500 ms earn 2
        // tokens and 500 ms still count.
        bucket->refilledAt += earned * rate.intervalMs;
    }
}

bool vm_iam_token_bucket_take(struct vm_iam_token_bucket* bucket)
{
    if (bucket->tokens == 0) {
        return false;
    }
    bucket->tokens--;
    return true;
}

uint64_t vm_iam_token_bucket_wait(const struct vm_iam_token_bucket* bucket, struct vm_iam_token_rate rate,
                                  uint64_t nowMs)
{
    if (bucket->tokens > 0) {
        return 0;
    }
    uint64_t next = bucket->refilledAt + rate.intervalMs;
    return next > nowMs ? next - nowMs : 0;
}

uint64_t vm_iam_token_bucket_full_at(const struct vm_iam_token_bucket* bucket, struct vm_iam_token_rate rate)
{
    // Needs tokens at most burst, or the unsigned difference wraps; burst 5 with 2 left gives
    // three intervals after refilledAt.
    return bucket->refilledAt + (uint64_t)(rate.burst - bucket->tokens) * rate.intervalMs;
}
