#pragma once
// A hash index of the client connections by the 14-byte connection id that
// every packet of a connection carries, and by the 64-bit reference that the
// API names it by, so that neither a datagram nor an API call walks every
// connection. The nodes live in the records they index; only the bucket
// array is allocated: it grows and shrinks with the number of entries and is
// freed when the last one leaves.
//
// The ids are chosen by the clients, so their hash is keyed with a secret of
// the device: a client cannot pick ids that share a bucket.

#include <common/velto_common_keyed_hash.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define VC_CONNECTION_ID_SIZE 14

struct vc_connection_index_node {
    struct vc_connection_index_node* idNext;
    struct vc_connection_index_node* refNext;
    void* item;
    uint64_t ref;
    uint8_t id[VC_CONNECTION_ID_SIZE];
    uint8_t linked;
};

struct vc_connection_index {
    // bucketCount chains by id, then bucketCount chains by reference.
    struct vc_connection_index_node** buckets;
    size_t bucketCount;
    size_t size;
    struct velto_common_hash_key key;
};

// The key is 16 bytes, ideally random.
void vc_connection_index_init(struct vc_connection_index* index, const uint8_t* key);
// A new key of 16 bytes, the entries rehashed; false, the old key kept,
// when there is no memory for that.
bool vc_connection_index_set_key(struct vc_connection_index* index, const uint8_t* key);
void vc_connection_index_deinit(struct vc_connection_index* index);
// False only when the first bucket array cannot be allocated; a failed
// resize keeps the current array, which stays correct, only slower. The id
// and the reference must not be in the index already.
bool vc_connection_index_insert(struct vc_connection_index* index, struct vc_connection_index_node* node,
                                const uint8_t* id, uint64_t ref, void* item);
void vc_connection_index_remove(struct vc_connection_index* index, struct vc_connection_index_node* node);
// The item with that id (VC_CONNECTION_ID_SIZE bytes), or NULL.
void* vc_connection_index_find_id(const struct vc_connection_index* index, const uint8_t* id);
// The item with that reference, or NULL.
void* vc_connection_index_find_ref(const struct vc_connection_index* index, uint64_t ref);
