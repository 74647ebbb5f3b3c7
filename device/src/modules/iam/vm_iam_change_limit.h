#pragma once
// How often one requester may change the IAM state. Every change makes the
// application rewrite its whole state file, so a requester gets a burst of
// changes and then one per interval: enough for any person at a client.
//
// A requester is known by keys that outlive its connections: its user's
// (when the connection has one) and its client fingerprint's (or, with
// neither, its connection's). A change is allowed when every key of the
// requester has a token left, and takes one from each, so reconnecting,
// another key of the same user, or a new username of the same client key
// starts no new burst.
//
// The keys are kept in a table of fixed size. A key whose bucket is full
// again is the same as an unknown one and is dropped first; when none is,
// the key nearest to full gives its place. The device-wide bound on state
// writes (vm_iam_saver.h) holds however many keys a peer uses.

#include "vm_iam_token_bucket.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define VM_IAM_CHANGE_BURST 10
#define VM_IAM_CHANGE_INTERVAL_MS 1000
#define VM_IAM_CHANGE_KEYS 256

// The keys of one requester, owned (vm_iam_change_keys_deinit).
#define VM_IAM_CHANGE_KEYS_PER_REQUEST 2
struct vm_iam_change_keys {
    char* keys[VM_IAM_CHANGE_KEYS_PER_REQUEST];
    size_t count;
};

struct vm_iam_change_entry {
    char* key;  // owned; NULL: a free place
    struct vm_iam_token_bucket bucket;
};

struct vm_iam_change_limit {
    struct vm_iam_change_entry entries[VM_IAM_CHANGE_KEYS];
};

void vm_iam_change_limit_init(struct vm_iam_change_limit* limit);
void vm_iam_change_limit_deinit(struct vm_iam_change_limit* limit);
// True when every key has a token left now. Asking makes no entry.
bool vm_iam_change_limit_allows(struct vm_iam_change_limit* limit, const struct vm_iam_change_keys* keys,
                                uint64_t nowMs);
// Spends a token of every key for a change that was made. A key that finds
// no place (no memory) is not charged.
void vm_iam_change_limit_take(struct vm_iam_change_limit* limit, const struct vm_iam_change_keys* keys,
                              uint64_t nowMs);
// The number of keys the table holds.
size_t vm_iam_change_limit_size(const struct vm_iam_change_limit* limit);

void vm_iam_change_keys_init(struct vm_iam_change_keys* keys);
// Adds the key "<kind>:<text>"; false when out of room or memory.
bool vm_iam_change_keys_add(struct vm_iam_change_keys* keys, char kind, const char* text);
void vm_iam_change_keys_deinit(struct vm_iam_change_keys* keys);
