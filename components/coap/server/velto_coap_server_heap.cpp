// Binary heaps of records that carry their own place (struct
// velto_coap_server_heap_entry): the peers holding the most bytes above a
// floor, and the requests with the earliest deadline. A record knows its
// index, so it moves or leaves in O(log n) without a search.

#include "velto_coap_server.h"

#include "velto_coap_server_internal.h"

#include <cstring>

namespace {

using Heap = struct velto_coap_server_heap;
using Entry = struct velto_coap_server_heap_entry;

// The smallest array a heap allocates; growth doubles it and shrinking halves it, never below
// this.
const size_t MIN_CAPACITY = 16;

Entry* entry_of(const Heap* heap, void* item)
{
    // The heap stores pointers to whole records and reaches the entry by its offset, so one record
    // can sit in two heaps through two entries, as a peer does.
    return reinterpret_cast<Entry*>(static_cast<char*>(item) + heap->entryOffset);
}

// Whether a goes before b: the larger key, or the earlier deadline on the
// wrapping 32-bit clock.
bool before(const Heap* heap, void* a, void* b)
{
    // Equal keys put neither item first, so both sifts stop at a tie.
    size_t ka = entry_of(heap, a)->key;
    size_t kb = entry_of(heap, b)->key;
    if (heap->earliestFirst) {
        return (int32_t)((uint32_t)ka - (uint32_t)kb) < 0;
    }
    return ka > kb;
}

void place(Heap* heap, size_t index, void* item)
{
    heap->items[index] = item;
    // Index and rank change together here, which keeps each record able to find its own slot; the
    // added 1 leaves 0 to mean outside the heap.
    entry_of(heap, item)->rank = index + 1;
}

void sift_up(Heap* heap, size_t index)
{
    // The item is kept aside while parents move down over its slot, then written once where the
    // gap ends.
    void* item = heap->items[index];
    while (index > 0) {
        size_t parent = (index - 1) / 2;
        if (!before(heap, item, heap->items[parent])) {
            break;
        }
        place(heap, index, heap->items[parent]);
        index = parent;
    }
    place(heap, index, item);
}

void sift_down(Heap* heap, size_t index)
{
    void* item = heap->items[index];
    for (;;) {
        size_t child = 2 * index + 1;
        if (child >= heap->count) {
            break;
        }
        // The child that goes first must move up, or it would end below its sibling; the last
        // parent may have only a left child.
        if (child + 1 < heap->count && before(heap, heap->items[child + 1], heap->items[child])) {
            child++;
        }
        if (!before(heap, heap->items[child], item)) {
            break;
        }
        place(heap, index, heap->items[child]);
        index = child;
    }
    place(heap, index, item);
}

bool resize(Heap* heap, struct velto_coap_server* server, size_t capacity)
{
    void** items = (void**)velto_coap_server_alloc(server, capacity * sizeof(void*));
    if (items == nullptr) {
        return false;
    }
    // The first allocation has no old array to copy from.
    if (heap->count > 0) {
        memcpy(items, heap->items, heap->count * sizeof(void*));
    }
    // The old array goes only after the new one is filled, so a failed allocation leaves the heap
    // as it was. Indexes do not change, so the ranks stay valid.
    velto_coap_server_release(server, heap->items);
    heap->items = items;
    heap->capacity = capacity;
    return true;
}

}  // namespace

void velto_coap_server_heap_init(struct velto_coap_server_heap* heap, size_t entryOffset, bool earliestFirst)
{
    memset(heap, 0, sizeof(*heap));
    heap->entryOffset = entryOffset;
    heap->earliestFirst = earliestFirst;
}

void velto_coap_server_heap_deinit(struct velto_coap_server_heap* heap, struct velto_coap_server* server)
{
    // Only the array is freed; the records and the ranks in them are left untouched.
    velto_coap_server_release(server, heap->items);
    heap->items = nullptr;
    heap->count = 0;
    heap->capacity = 0;
}

bool velto_coap_server_heap_reserve(struct velto_coap_server_heap* heap, struct velto_coap_server* server,
                                    size_t count)
{
    // With a capacity of 16 and a count of 40 this doubles to 32, then 64. An empty heap starts at
    // 16 even for one item.
    size_t capacity = heap->capacity < MIN_CAPACITY ? MIN_CAPACITY : heap->capacity;
    while (capacity < count) {
        capacity *= 2;
    }
    return capacity == heap->capacity || resize(heap, server, capacity);
}

void velto_coap_server_heap_shrink(struct velto_coap_server_heap* heap, struct velto_coap_server* server,
                                   size_t count)
{
    // The gap between a quarter and a half keeps a count near the limit from resizing back and
    // forth: 64 places shrink to 32 at a count of 15, and grow again only above 32. The count must
    // not be less than the items held, since all of them are copied.
    if (heap->capacity > MIN_CAPACITY && count < heap->capacity / 4) {
        resize(heap, server, heap->capacity / 2);  // a failed shrink keeps the array
    }
}

void velto_coap_server_heap_set(struct velto_coap_server_heap* heap, void* item, size_t key)
{
    Entry* entry = entry_of(heap, item);
    entry->key = key;
    // A new item is appended without a check of the capacity, so its place must have been
    // reserved.
    if (entry->rank == 0) {
        heap->items[heap->count] = item;
        entry->rank = ++heap->count;
    }
    // The key may have changed either way, and at most one of the sifts moves the item. The rank
    // is read again because the first may have changed it.
    sift_up(heap, entry->rank - 1);
    sift_down(heap, entry->rank - 1);
}

void velto_coap_server_heap_remove(struct velto_coap_server_heap* heap, void* item)
{
    Entry* entry = entry_of(heap, item);
    if (entry->rank == 0) {
        return;
    }
    size_t index = entry->rank - 1;
    entry->rank = 0;
    heap->count--;
    // When the removed item was itself the last, no gap is left to fill.
    if (index < heap->count) {
        // The last one takes the place and moves whichever way it must.
        void* moved = heap->items[heap->count];
        place(heap, index, moved);
        // The last item can come from another branch and belong higher: with deadlines 1, 10, 2,
        // 11, 12, 3, 4, removing 11 puts 4 below 10, and it must rise.
        sift_up(heap, index);
        sift_down(heap, entry_of(heap, moved)->rank - 1);
    }
}

void* velto_coap_server_heap_top(const struct velto_coap_server_heap* heap)
{
    return heap->count > 0 ? heap->items[0] : nullptr;
}
