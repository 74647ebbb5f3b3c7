#include "vm_iam_change_limit.h"

#include "vm_iam_configuration.h"

#include <util/vu_allocator.h>

#include <chrono>

namespace {

struct vm_iam_change_bucket* find(struct vm_iam_change_limit* limit, VeltoDeviceConnectionRef ref)
{
    VU_LLIST_FOREACH(struct vm_iam_change_bucket, bucket, &limit->buckets)
    {
        if (bucket->ref == ref) {
            return bucket;
        }
    }
    return nullptr;
}

// The connection's bucket, refilled up to now; made full on first use.
struct vm_iam_change_bucket* refilled(struct vm_iam_change_limit* limit, VeltoDeviceConnectionRef ref,
                                      uint64_t nowMs)
{
    struct vm_iam_change_bucket* bucket = find(limit, ref);
    if (bucket == nullptr) {
        bucket = (struct vm_iam_change_bucket*)vu_allocator_calloc(vm_iam_get_allocator(), 1,
                                                                    sizeof(struct vm_iam_change_bucket));
        if (bucket == nullptr) {
            return nullptr;
        }
        bucket->ref = ref;
        bucket->tokens = VM_IAM_CHANGE_BURST;
        bucket->refilledAt = nowMs;
        vu_llist_node_init(&bucket->node);
        vu_llist_append(&limit->buckets, &bucket->node, bucket);
        return bucket;
    }
    if (nowMs > bucket->refilledAt) {
        uint64_t earned = (nowMs - bucket->refilledAt) / VM_IAM_CHANGE_INTERVAL_MS;
        if (bucket->tokens + earned >= VM_IAM_CHANGE_BURST) {
            bucket->tokens = VM_IAM_CHANGE_BURST;
            bucket->refilledAt = nowMs;
        } else {
            bucket->tokens += (uint32_t)earned;
            bucket->refilledAt += earned * VM_IAM_CHANGE_INTERVAL_MS;
        }
    }
    return bucket;
}

} // namespace

void vm_iam_change_limit_init(struct vm_iam_change_limit* limit)
{
    vu_llist_init(&limit->buckets);
}

void vm_iam_change_limit_deinit(struct vm_iam_change_limit* limit)
{
    VU_LLIST_FOREACH(struct vm_iam_change_bucket, bucket, &limit->buckets)
    {
        vu_llist_erase_node(&bucket->node);
        vu_allocator_free(vm_iam_get_allocator(), bucket);
    }
}

bool vm_iam_change_limit_allows(struct vm_iam_change_limit* limit, VeltoDeviceConnectionRef ref, uint64_t nowMs)
{
    struct vm_iam_change_bucket* bucket = refilled(limit, ref, nowMs);
    return bucket != nullptr && bucket->tokens > 0;
}

void vm_iam_change_limit_take(struct vm_iam_change_limit* limit, VeltoDeviceConnectionRef ref, uint64_t nowMs)
{
    struct vm_iam_change_bucket* bucket = refilled(limit, ref, nowMs);
    if (bucket != nullptr && bucket->tokens > 0) {
        bucket->tokens--;
    }
}

void vm_iam_change_limit_forget(struct vm_iam_change_limit* limit, VeltoDeviceConnectionRef ref)
{
    struct vm_iam_change_bucket* bucket = find(limit, ref);
    if (bucket != nullptr) {
        vu_llist_erase_node(&bucket->node);
        vu_allocator_free(vm_iam_get_allocator(), bucket);
    }
}

uint64_t vm_iam_change_limit_now(void)
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
