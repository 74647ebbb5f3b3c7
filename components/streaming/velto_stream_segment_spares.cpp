/*
 * Recycles segment blocks through free lists grouped by data capacity. A take pops a block from a
 * non-empty list of exactly the wanted size and clears its record, or falls back to a zeroed
 * allocation; a keep finds or claims a list, makes room within the shared bound if it must, and
 * pushes the block. Lists are matched by capacity alone, not by record type, so one spares object
 * has to serve either send or receive segments, not both. Init must come first; after close, a
 * take still allocates and a keep frees at once.
 */
#include "velto_stream_segment_spares.h"

#include <cstring>

// Laid over the first bytes of a kept block, so the lists need no memory of their own. It
// overwrites the start of the old segment record, which is unusable from push until take_block
// clears it.
struct velto_stream_segment_spare {
    struct velto_stream_segment_spare* next;
};

namespace {

// The list that keeps blocks of `capacity`, or null.
struct velto_stream_segment_spare_list* list_of(struct velto_stream_segment_spares* spares, size_t capacity)
{
    for (struct velto_stream_segment_spare_list& list : spares->lists) {
        // A drained list still carries its last capacity, so the count must be checked as well;
        // otherwise pop could be handed a null head.
        if (list.count > 0 && list.capacity == capacity) {
            return &list;
        }
    }
    return nullptr;
}

// The list for blocks of `capacity`: the one that keeps them, else an empty
// one made theirs; null when every list keeps another size.
struct velto_stream_segment_spare_list* list_for(struct velto_stream_segment_spares* spares, uint16_t capacity)
{
    struct velto_stream_segment_spare_list* list = list_of(spares, capacity);
    if (list != nullptr) {
        return list;
    }
    for (struct velto_stream_segment_spare_list& empty : spares->lists) {
        // Claiming leaves count at 0, so if keep_block then decides not to push, the list simply
        // stays open to another size.
        if (empty.count == 0) {
            empty.head = nullptr;
            empty.capacity = capacity;
            return &empty;
        }
    }
    return nullptr;
}

// The list must not be empty, as head is dereferenced unchecked. Both counts move together here
// and in push, which keeps spares->count equal to the sum of the list counts.
struct velto_stream_segment_spare* pop(struct velto_stream_segment_spares* spares,
                                       struct velto_stream_segment_spare_list* list)
{
    struct velto_stream_segment_spare* spare = list->head;
    list->head = spare->next;
    list->count--;
    spares->count--;
    return spare;
}

void push(struct velto_stream_segment_spares* spares, struct velto_stream_segment_spare_list* list, void* block)
{
    struct velto_stream_segment_spare* spare = static_cast<struct velto_stream_segment_spare*>(block);
    spare->next = list->head;
    list->head = spare;
    list->count++;
    spares->count++;
}

// With the bound reached: the list, other than `keeping`, that holds more
// blocks than `keeping` would once it took one more, the fullest such; null
// when the bound is already shared evenly.
struct velto_stream_segment_spare_list* list_to_give_up(struct velto_stream_segment_spares* spares,
                                                        const struct velto_stream_segment_spare_list* keeping)
{
    struct velto_stream_segment_spare_list* fullest = nullptr;
    for (struct velto_stream_segment_spare_list& list : spares->lists) {
        if (&list != keeping && (fullest == nullptr || list.count > fullest->count)) {
            fullest = &list;
        }
    }
    // The + 1 keeps near-equal sizes from trading blocks back and forth. With a bound of 8 held as
    // 5 and 3, a block for the second list gets in because 5 > 4, giving 4 and 4; the next is
    // refused because 4 > 5 is false.
    return fullest != nullptr && fullest->count > keeping->count + 1 ? fullest : nullptr;
}

// A record of `recordSize` bytes, zeroed, with `size` bytes behind it.
void* take_block(struct velto_stream_segment_spares* spares, size_t recordSize, size_t size)
{
    // Capacity is stored in 16 bits; a larger size would be cut off by the cast in take_segment.
    if (size > UINT16_MAX) {
        return nullptr;
    }
    struct velto_stream_segment_spare_list* list = list_of(spares, size);
    if (list != nullptr) {
        void* block = pop(spares, list);
        memset(block, 0, recordSize);
        return block;
    }
    // At least one byte follows the record, so that the data pointer of a zero-size segment still
    // points inside its block.
    return velto_common_allocator_calloc(&spares->allocator, 1, recordSize + (size > 0 ? size : 1));
}

void keep_block(struct velto_stream_segment_spares* spares, void* block, uint16_t capacity)
{
    struct velto_stream_segment_spare_list* list = spares->max > 0 ? list_for(spares, capacity) : nullptr;
    if (list == nullptr) {
        velto_common_allocator_free(&spares->allocator, block);
        return;
    }
    if (spares->count >= spares->max) {
        struct velto_stream_segment_spare_list* fuller = list_to_give_up(spares, list);
        if (fuller == nullptr) {
            velto_common_allocator_free(&spares->allocator, block);
            return;
        }
        // Room is made before the push, so the count does not pass max even for a moment.
        velto_common_allocator_free(&spares->allocator, pop(spares, fuller));
    }
    push(spares, list, block);
}

template <typename Segment>
Segment* take_segment(struct velto_stream_segment_spares* spares, size_t size)
{
    auto* segment = static_cast<Segment*>(take_block(spares, sizeof(Segment), size));
    if (segment != nullptr) {
        segment->data = reinterpret_cast<uint8_t*>(segment + 1);
        segment->capacity = static_cast<uint16_t>(size);
    }
    return segment;
}

} // namespace

void velto_stream_segment_spares_init(struct velto_stream_segment_spares* spares,
                                      const struct velto_common_allocator* allocator, uint32_t max)
{
    // Existing list heads are simply overwritten, so this is for fresh or closed spares; blocks
    // still kept would be lost.
    memset(spares->lists, 0, sizeof(spares->lists));
    spares->count = 0;
    spares->max = max;
    spares->allocator = *allocator;
}

void velto_stream_segment_spares_close(struct velto_stream_segment_spares* spares)
{
    for (struct velto_stream_segment_spare_list& list : spares->lists) {
        while (list.count > 0) {
            // The pop reads the link out of the block before the block is freed.
            velto_common_allocator_free(&spares->allocator, pop(spares, &list));
        }
    }
    spares->max = 0;
}

struct velto_stream_send_segment* velto_stream_segment_spares_take_send(struct velto_stream_segment_spares* spares,
                                                                        size_t size)
{
    return take_segment<struct velto_stream_send_segment>(spares, size);
}

struct velto_stream_recv_segment* velto_stream_segment_spares_take_recv(struct velto_stream_segment_spares* spares,
                                                                        size_t size)
{
    return take_segment<struct velto_stream_recv_segment>(spares, size);
}

void velto_stream_segment_spares_keep_send(struct velto_stream_segment_spares* spares,
                                           struct velto_stream_send_segment* segment)
{
    // The capacity is passed by value because push may overwrite the start of the record.
    keep_block(spares, segment, segment->capacity);
}

void velto_stream_segment_spares_keep_recv(struct velto_stream_segment_spares* spares,
                                           struct velto_stream_recv_segment* segment)
{
    keep_block(spares, segment, segment->capacity);
}
