/*
 * Files nodes in two hash tables that share one array: the first half chains them by connection
 * id, the second by reference. Insert creates the array on first use and doubles it as entries
 * grow, remove shrinks or frees it, and resize rebuilds the chains. Bucket counts stay powers of
 * two, starting at 16, because a mask picks the bucket. Nodes belong to the caller and must stay
 * in place while linked.
 */
#include "vc_connection_index.h"

#include <common/velto_common_keyed_hash.h>
#include <platform/vp_allocator.h>

#include <string.h>

static const size_t INITIAL_BUCKETS = 16;

static size_t id_bucket(const struct vc_connection_index* index, const uint8_t* id, size_t bucketCount)
{
    return (size_t)(velto_common_keyed_hash(&index->key, id, VC_CONNECTION_ID_SIZE) & (bucketCount - 1));
}

// References are handed out one after the other by the device.
static size_t ref_bucket(uint64_t ref, size_t bucketCount)
{
    // The shift binds before the xor: the upper 32 bits of the product are folded onto the lower
    // ones, since the mask keeps only low bits.
    uint64_t x = ref * 0x9E3779B97F4A7C15ull;
    return (size_t)((x ^ x >> 32) & (bucketCount - 1));
}

void vc_connection_index_init(struct vc_connection_index* index, const uint8_t* key)
{
    index->buckets = nullptr;
    index->bucketCount = 0;
    index->size = 0;
    index->key = velto_common_hash_key_from(key);
}

void vc_connection_index_deinit(struct vc_connection_index* index)
{
    // Nodes still linked are not touched, so none of them may go through remove afterwards. The
    // key is kept, so inserting can start again.
    vp_free(index->buckets);
    index->buckets = nullptr;
    index->bucketCount = 0;
    index->size = 0;
}

static void link_node(const struct vc_connection_index* index, struct vc_connection_index_node** buckets,
                      size_t bucketCount, struct vc_connection_index_node* node)
{
    struct vc_connection_index_node** byId = &buckets[id_bucket(index, node->id, bucketCount)];
    node->idNext = *byId;
    *byId = node;
    // The second half begins at bucketCount: with 16 buckets, reference chain 3 is at slot 19.
    struct vc_connection_index_node** byRef = &buckets[bucketCount + ref_bucket(node->ref, bucketCount)];
    node->refNext = *byRef;
    *byRef = node;
}

static bool resize(struct vc_connection_index* index, size_t bucketCount)
{
    struct vc_connection_index_node** buckets =
        (struct vc_connection_index_node**)vp_calloc(2 * bucketCount, sizeof(struct vc_connection_index_node*));
    if (buckets == nullptr) {
        return false;
    }
    // Every node is on one chain by id, so those chains reach them all.
    for (size_t i = 0; i < index->bucketCount; i++) {
        struct vc_connection_index_node* node = index->buckets[i];
        while (node != nullptr) {
            // Read first, because link_node overwrites idNext.
            struct vc_connection_index_node* next = node->idNext;
            link_node(index, buckets, bucketCount, node);
            node = next;
        }
    }
    vp_free(index->buckets);
    index->buckets = buckets;
    index->bucketCount = bucketCount;
    return true;
}

bool vc_connection_index_insert(struct vc_connection_index* index, struct vc_connection_index_node* node,
                                const uint8_t* id, uint64_t ref, void* item)
{
    if (index->bucketCount == 0) {
        if (!resize(index, INITIAL_BUCKETS)) {
            return false;
        }
    } else if (index->size >= index->bucketCount && index->bucketCount <= SIZE_MAX / 4 / sizeof(void*)) {
        // With 16 buckets and 16 entries, the 17th insert doubles to 32. The bound above keeps the
        // byte size, four times the old count in pointers, within size_t.
        resize(index, index->bucketCount * 2);
    }
    memcpy(node->id, id, VC_CONNECTION_ID_SIZE);
    node->ref = ref;
    node->item = item;
    node->linked = 1;
    link_node(index, index->buckets, index->bucketCount, node);
    index->size++;
    return true;
}

static void unlink_from(struct vc_connection_index_node** at, struct vc_connection_index_node* node, bool byId)
{
    // The pointer refers to the link, not the node, so the chain's head and a later link are
    // rewritten the same way.
    while (*at != nullptr && *at != node) {
        at = byId ? &(*at)->idNext : &(*at)->refNext;
    }
    if (*at == node) {
        *at = byId ? node->idNext : node->refNext;
    }
}

void vc_connection_index_remove(struct vc_connection_index* index, struct vc_connection_index_node* node)
{
    // A second removal ends here; a node that was never inserted must be zeroed for this test to
    // hold.
    if (!node->linked) {
        return;
    }
    size_t count = index->bucketCount;
    unlink_from(&index->buckets[id_bucket(index, node->id, count)], node, true);
    unlink_from(&index->buckets[count + ref_bucket(node->ref, count)], node, false);
    node->idNext = nullptr;
    node->refNext = nullptr;
    node->linked = 0;
    index->size--;
    // An empty index gives its array back, and the next insert starts again at 16. Otherwise 64
    // buckets shrink to 32 at 15 entries, well below the 32 that would double them again, so a few
    // entries coming and going do not resize each time.
    if (index->size == 0) {
        vc_connection_index_deinit(index);
    } else if (count > INITIAL_BUCKETS && index->size < count / 4) {
        // After a crowd of connections has gone; a failed shrink keeps the array.
        resize(index, count / 2);
    }
}

void* vc_connection_index_find_id(const struct vc_connection_index* index, const uint8_t* id)
{
    // Without an array the count is 0, and a mask of count - 1 would have every bit set.
    if (index->bucketCount == 0) {
        return nullptr;
    }
    for (struct vc_connection_index_node* node = index->buckets[id_bucket(index, id, index->bucketCount)];
         node != nullptr; node = node->idNext) {
        if (memcmp(node->id, id, VC_CONNECTION_ID_SIZE) == 0) {
            return node->item;
        }
    }
    return nullptr;
}

void* vc_connection_index_find_ref(const struct vc_connection_index* index, uint64_t ref)
{
    if (index->bucketCount == 0) {
        return nullptr;
    }
    for (struct vc_connection_index_node* node = index->buckets[index->bucketCount + ref_bucket(ref, index->bucketCount)];
         node != nullptr; node = node->refNext) {
        if (node->ref == ref) {
            return node->item;
        }
    }
    return nullptr;
}

bool vc_connection_index_set_key(struct vc_connection_index* index, const uint8_t* key)
{
    struct velto_common_hash_key old = index->key;
    // Set before resize, since link_node hashes with the index's key; the old chains are walked by
    // pointer and need no hash.
    index->key = velto_common_hash_key_from(key);
    // Every entry moves to the bucket of its new hash.
    if (index->bucketCount > 0 && !resize(index, index->bucketCount)) {
        index->key = old;
        return false;
    }
    return true;
}
