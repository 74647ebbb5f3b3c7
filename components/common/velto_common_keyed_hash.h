#pragma once
// A keyed hash (SipHash-2-4) for tables indexed by values that a remote peer
// chooses: without the key, which stays on the device, a peer cannot pick
// values that share a bucket.

#include <stddef.h>
#include <stdint.h>

struct velto_common_hash_key {
    uint64_t k[2];
};

// The key from 16 bytes, which should come from a random source.
struct velto_common_hash_key velto_common_hash_key_from(const uint8_t* bytes);
uint64_t velto_common_keyed_hash(const struct velto_common_hash_key* key, const uint8_t* data, size_t length);
