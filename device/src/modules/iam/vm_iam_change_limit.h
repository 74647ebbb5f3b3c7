#pragma once
// How often one connection may change the IAM state. Every change makes the
// application rewrite and flush its whole state file, so a connection gets a
// burst of changes and then one per interval: enough for any person at a
// client, and a bound on the disk writes a flood of changes can cause.

#include <util/vu_llist.h>

#include <velto_device.h>

#include <stdbool.h>
#include <stdint.h>

#define VM_IAM_CHANGE_BURST 10
#define VM_IAM_CHANGE_INTERVAL_MS 1000

// One token bucket per connection that has asked for a change; forgotten
// when the connection closes.
struct vm_iam_change_bucket {
    struct vu_llist_node node;
    VeltoDeviceConnectionRef ref;
    uint32_t tokens;
    uint64_t refilledAt;  // ms; the time the last token was added (or the bucket was made)
};

struct vm_iam_change_limit {
    struct vu_llist buckets;
};

void vm_iam_change_limit_init(struct vm_iam_change_limit* limit);
void vm_iam_change_limit_deinit(struct vm_iam_change_limit* limit);
// True when the connection may change the state now (a token is left). A
// connection whose bucket cannot be made is refused.
bool vm_iam_change_limit_allows(struct vm_iam_change_limit* limit, VeltoDeviceConnectionRef ref, uint64_t nowMs);
// Spends a token for a change that was made.
void vm_iam_change_limit_take(struct vm_iam_change_limit* limit, VeltoDeviceConnectionRef ref, uint64_t nowMs);
void vm_iam_change_limit_forget(struct vm_iam_change_limit* limit, VeltoDeviceConnectionRef ref);
// Milliseconds of a monotonic clock.
uint64_t vm_iam_change_limit_now(void);
