/*
 * Implements a chained hash table whose bucket count is zero or a power of two. Insert copies the
 * key into the caller's node and links it at the head of a chain; remove recomputes the bucket
 * from that copy, so the key fields must stay as they are while the node is linked. Nothing here
 * takes a lock, so a change to an index must not overlap another call on it.
 */
#include "vc_stream_index.h"

#include <platform/vp_allocator.h>

// Must be a power of two, since bucket_of masks the hash with bucketCount - 1; doubling keeps it
// so: 16, 32, 64.
static const size_t INITIAL_BUCKETS = 16;

// The ids come from the peer; a full mix keeps ids that differ only in their
// high bits from sharing a bucket. Chains stay short in any case because the
// streams are bounded.
static size_t bucket_of(const void* connection, uint64_t streamId, size_t bucketCount)
{
    uint64_t x = ((uint64_t)(uintptr_t)connection * 0x9E3779B97F4A7C15ull) ^ streamId;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return (size_t)(x & (bucketCount - 1));
}

void vc_stream_index_init(struct vc_stream_index* index)
{
    index->buckets = nullptr;
    index->bucketCount = 0;
    index->size = 0;
}

static void link_node(struct vc_stream_index_node** buckets, size_t bucketCount, struct vc_stream_index_node* node)
{
    struct vc_stream_index_node** head = &buckets[bucket_of(node->connection, node->streamId, bucketCount)];
    node->next = *head;
    *head = node;
}

static void grow(struct vc_stream_index* index, size_t bucketCount)
{
    struct vc_stream_index_node** buckets =
        (struct vc_stream_index_node**)vp_calloc(bucketCount, sizeof(struct vc_stream_index_node*));
    if (buckets == nullptr) {
        return;
    }
    for (size_t i = 0; i < index->bucketCount; i++) {
        struct vc_stream_index_node* node = index->buckets[i];
        while (node != nullptr) {
            // Saved first, because link_node overwrites node->next to join the new chain.
            struct vc_stream_index_node* next = node->next;
            link_node(buckets, bucketCount, node);
            node = next;
        }
    }
    vp_free(index->buckets);
    index->buckets = buckets;
    index->bucketCount = bucketCount;
}

// Makes no search for an equal key: a second node under it is linked ahead of the first. The node
// must not be linked already, or its old chain would be cut.
bool vc_stream_index_insert(struct vc_stream_index* index, struct vc_stream_index_node* node, const void* connection,
                            uint64_t streamId, void* item)
{
    if (index->bucketCount == 0) {
        grow(index, INITIAL_BUCKETS);
        if (index->bucketCount == 0) {
            return false;
        }
    } else if (index->size >= index->bucketCount) {
        // With 16 buckets, the seventeenth entry brings the move to 32.
        grow(index, index->bucketCount * 2);
    }
    node->connection = connection;
    node->streamId = streamId;
    node->item = item;
    node->linked = 1;
    link_node(index->buckets, index->bucketCount, node);
    index->size++;
    return true;
}

void vc_stream_index_remove(struct vc_stream_index* index, struct vc_stream_index_node* node)
{
    if (!node->linked) {
        return;
    }
    // Points at the link that leads to the node, so the head of a chain and a later place are
    // unlinked by the same write.
    struct vc_stream_index_node** at = &index->buckets[bucket_of(node->connection, node->streamId, index->bucketCount)];
    while (*at != nullptr && *at != node) {
        at = &(*at)->next;
    }
    if (*at == node) {
        *at = node->next;
        index->size--;
    }
    node->next = nullptr;
    node->linked = 0;
    if (index->size == 0) {
        vp_free(index->buckets);
        vc_stream_index_init(index);
    }
}

void* vc_stream_index_find(const struct vc_stream_index* index, const void* connection, uint64_t streamId)
{
    if (index->bucketCount == 0) {
        return nullptr;
    }
    for (struct vc_stream_index_node* node = index->buckets[bucket_of(connection, streamId, index->bucketCount)];
         node != nullptr; node = node->next) {
        if (node->connection == connection && node->streamId == streamId) {
            return node->item;
        }
    }
    return nullptr;
}
