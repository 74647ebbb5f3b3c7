#pragma once
// A token bucket: a burst of tokens, then one more per interval. The IAM
// module bounds with it how often a requester may change the state and how
// often the state is written. Time is given in, in milliseconds of the
// module's clock.

#include <stdbool.h>
#include <stdint.h>

// The module's time source: milliseconds of a monotonic clock. Tests put
// their own in the module record before the first request.
struct vm_iam_clock {
    uint64_t (*now)(void* data);
    void* data;
};
// The steady clock of the system.
struct vm_iam_clock vm_iam_clock_steady(void);
uint64_t vm_iam_clock_now(const struct vm_iam_clock* clock);

struct vm_iam_token_bucket {
    uint32_t tokens;
    uint64_t refilledAt;  // the time the last token was added (or the bucket was filled)
};

struct vm_iam_token_rate {
    uint32_t burst;
    uint64_t intervalMs;
};

// A full bucket.
void vm_iam_token_bucket_fill(struct vm_iam_token_bucket* bucket, struct vm_iam_token_rate rate, uint64_t nowMs);
// Adds the tokens earned up to now. A clock that went back earns nothing.
void vm_iam_token_bucket_refill(struct vm_iam_token_bucket* bucket, struct vm_iam_token_rate rate, uint64_t nowMs);
// After a refill: takes a token when one is left.
bool vm_iam_token_bucket_take(struct vm_iam_token_bucket* bucket);
// After a refill: milliseconds until a token is left (0: one is).
uint64_t vm_iam_token_bucket_wait(const struct vm_iam_token_bucket* bucket, struct vm_iam_token_rate rate,
                                  uint64_t nowMs);
// The time the bucket is full again; from then on it is the same as a new one.
uint64_t vm_iam_token_bucket_full_at(const struct vm_iam_token_bucket* bucket, struct vm_iam_token_rate rate);
