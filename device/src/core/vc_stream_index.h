#pragma once
// A hash index from (client connection, stream id) to a record, so that the
// stream of a packet is found without walking every stream. The nodes live in
// the records they index; only the bucket array is allocated: it grows with
// the number of entries and is freed when the last one leaves, so an index
// holds no memory while it is empty and needs no teardown.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct vc_stream_index_node {
    struct vc_stream_index_node* next;
    const void* connection;
    uint64_t streamId;
    void* item;
    uint8_t linked;
};

struct vc_stream_index {
    struct vc_stream_index_node** buckets;
    size_t bucketCount;
    size_t size;
};

void vc_stream_index_init(struct vc_stream_index* index);
// False only when the first bucket array cannot be allocated; a failed growth
// keeps the current array, which stays correct, only slower.
bool vc_stream_index_insert(struct vc_stream_index* index, struct vc_stream_index_node* node, const void* connection,
                            uint64_t streamId, void* item);
void vc_stream_index_remove(struct vc_stream_index* index, struct vc_stream_index_node* node);
// The item under the key, or NULL.
void* vc_stream_index_find(const struct vc_stream_index* index, const void* connection, uint64_t streamId);
