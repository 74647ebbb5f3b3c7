/*
 * Keeps a token bucket for each known key in a fixed table that is searched from the start by key
 * text. A caller collects its keys, asks whether the change is allowed, makes it, and then charges
 * it; the two steps are apart so that a change that was not made costs nothing. Only charging
 * creates entries, and it may push out another key to do so. Nothing here takes a lock, so calls
 * on one table must not overlap, and the time is passed in by the caller.
 */
#include "vm_iam_change_limit.h"

#include "vm_iam_configuration.h"

#include <util/vu_allocator.h>

#include <string.h>

namespace {

const struct vm_iam_token_rate RATE = {VM_IAM_CHANGE_BURST, VM_IAM_CHANGE_INTERVAL_MS};

// The key alone marks an entry as used, so clearing it frees the place. The bucket keeps its old
// contents until it is filled for the next key.
void release(struct vm_iam_change_entry* entry)
{
    vu_allocator_free(vm_iam_get_allocator(), entry->key);
    entry->key = nullptr;
}

struct vm_iam_change_entry* find(struct vm_iam_change_limit* limit, const char* key)
{
    for (struct vm_iam_change_entry& entry : limit->entries) {
        if (entry.key != nullptr && strcmp(entry.key, key) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

// A place for a new key: a free one, else one whose bucket is full again,
// else the one nearest to full.
struct vm_iam_change_entry* place(struct vm_iam_change_limit* limit, uint64_t nowMs)
{
    struct vm_iam_change_entry* nearest = nullptr;
    for (struct vm_iam_change_entry& entry : limit->entries) {
        // The scan stops at the first entry that is free or full again, so a full one that stands
        // before a free one is reused first.
        if (entry.key == nullptr) {
            return &entry;
        }
        uint64_t fullAt = vm_iam_token_bucket_full_at(&entry.bucket, RATE);
        if (fullAt <= nowMs) {
            release(&entry);
            return &entry;
        }
        // With full times 5000, 3000 and 4000 at time 2000, no bucket is full yet and the entry
        // with 3000 gives way. On a tie the earlier entry is kept as nearest.
        if (nearest == nullptr || fullAt < vm_iam_token_bucket_full_at(&nearest->bucket, RATE)) {
            nearest = &entry;
        }
    }
    // Not NULL here: the table has entries, and the first one that did not return above has set
    // it.
    release(nearest);
    return nearest;
}

} // namespace

void vm_iam_change_limit_init(struct vm_iam_change_limit* limit)
{
    memset(limit, 0, sizeof(*limit));
}

void vm_iam_change_limit_deinit(struct vm_iam_change_limit* limit)
{
    for (struct vm_iam_change_entry& entry : limit->entries) {
        release(&entry);
    }
}

bool vm_iam_change_limit_allows(struct vm_iam_change_limit* limit, const struct vm_iam_change_keys* keys,
                                uint64_t nowMs)
{
    for (size_t i = 0; i < keys->count; i++) {
        struct vm_iam_change_entry* entry = find(limit, keys->keys[i]);
        if (entry != nullptr) {
            vm_iam_token_bucket_refill(&entry->bucket, RATE, nowMs);
            // A key without an entry passes, but a single empty bucket refuses the whole request.
            // A request without keys is allowed.
            if (entry->bucket.tokens == 0) {
                return false;
            }
        }
    }
    return true;
}

void vm_iam_change_limit_take(struct vm_iam_change_limit* limit, const struct vm_iam_change_keys* keys,
                              uint64_t nowMs)
{
    for (size_t i = 0; i < keys->count; i++) {
        struct vm_iam_change_entry* entry = find(limit, keys->keys[i]);
        if (entry == nullptr) {
            entry = place(limit, nowMs);
            entry->key = vm_iam_strdup(keys->keys[i]);
            // The key is still NULL when the copy fails, so the place counts as free. The
            // remaining keys are charged all the same.
            if (entry->key == nullptr) {
                continue;
            }
            // A new key starts with a full bucket and pays from it at once, so of a burst of 10 it
            // has 9 left.
            vm_iam_token_bucket_fill(&entry->bucket, RATE, nowMs);
        } else {
            vm_iam_token_bucket_refill(&entry->bucket, RATE, nowMs);
        }
        vm_iam_token_bucket_take(&entry->bucket);
    }
}

size_t vm_iam_change_limit_size(const struct vm_iam_change_limit* limit)
{
    size_t size = 0;
    for (const struct vm_iam_change_entry& entry : limit->entries) {
        size += entry.key != nullptr ? 1 : 0;
    }
    return size;
}

void vm_iam_change_keys_init(struct vm_iam_change_keys* keys)
{
    memset(keys, 0, sizeof(*keys));
}

bool vm_iam_change_keys_add(struct vm_iam_change_keys* keys, char kind, const char* text)
{
    if (keys->count == VM_IAM_CHANGE_KEYS_PER_REQUEST) {
        return false;
    }
    size_t length = strlen(text);
    // The three extra bytes are for the kind, the colon and the terminator, which calloc has
    // already set to zero. Kind 'k' with text "ab" gives "k:ab" in 5 bytes. The prefix keeps equal
    // texts of different kinds apart.
    char* key = (char*)vu_allocator_calloc(vm_iam_get_allocator(), 1, length + 3);
    if (key == nullptr) {
        return false;
    }
    key[0] = kind;
    key[1] = ':';
    memcpy(key + 2, text, length);
    keys->keys[keys->count++] = key;
    return true;
}

void vm_iam_change_keys_deinit(struct vm_iam_change_keys* keys)
{
    for (size_t i = 0; i < keys->count; i++) {
        vu_allocator_free(vm_iam_get_allocator(), keys->keys[i]);
    }
    keys->count = 0;
}
