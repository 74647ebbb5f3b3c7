#pragma once
// Segment memory for the owners of stream engines. A segment is one block,
// its record with its data right behind it; a freed block is kept among the
// spares of its kind and size, and the next segment of that size is taken
// from there, so that a stream in steady flow allocates nothing per record
// even while streams of other segment sizes share the spares. Not locked:
// the owner calls it from one thread at a time.

#include "velto_stream.h"

#include <common/velto_common_allocator.h>

#include <cstddef>
#include <cstdint>

// Distinct segment sizes kept at once. The sizes come from what the streams
// negotiate, a handful at most; a block of yet another size goes back to the
// allocator until one of these lists runs empty.
#define VELTO_STREAM_SEGMENT_SPARE_SIZES 8

struct velto_stream_segment_spare;

// Kept blocks of one size, newest first; free for another size while empty.
struct velto_stream_segment_spare_list {
    struct velto_stream_segment_spare* head;
    uint32_t count;
    uint16_t capacity;
};

// Freed blocks of one kind (send or receive segments).
struct velto_stream_segment_spares {
    struct velto_stream_segment_spare_list lists[VELTO_STREAM_SEGMENT_SPARE_SIZES];
    uint32_t count;  // blocks kept, all sizes together
    uint32_t max;    // blocks kept at most, all sizes together; 0 once closed
    struct velto_common_allocator allocator;
};

// Empty spares that keep at most `max` blocks, taken from and given back to
// `allocator`.
void velto_stream_segment_spares_init(struct velto_stream_segment_spares* spares,
                                      const struct velto_common_allocator* allocator, uint32_t max);
// Gives every kept block back to the allocator and keeps none from now on:
// a segment freed later (a stream its application still held) goes back at
// once.
void velto_stream_segment_spares_close(struct velto_stream_segment_spares* spares);

// A segment with room for `size` bytes: a kept block of exactly that size,
// else a new one; null without memory or for a size above 65535. Its record
// is zeroed but for data, which points right behind it, and capacity, which
// is `size`. The data bytes of a new block are zero; those of a kept block
// still hold what its last segment left there, which the engine overwrites
// before it reads them.
struct velto_stream_send_segment* velto_stream_segment_spares_take_send(struct velto_stream_segment_spares* spares,
                                                                        size_t size);
struct velto_stream_recv_segment* velto_stream_segment_spares_take_recv(struct velto_stream_segment_spares* spares,
                                                                        size_t size);
// Keeps a segment that the spares gave out among those of its size. Once
// they hold their most it gives back a block of the size with the most kept,
// when that size holds more than this one would, and keeps this one in its
// place; otherwise this block goes back. So the sizes in use share the
// bound evenly, and a size no longer asked for gives up its blocks to them
// down to its share.
void velto_stream_segment_spares_keep_send(struct velto_stream_segment_spares* spares,
                                           struct velto_stream_send_segment* segment);
void velto_stream_segment_spares_keep_recv(struct velto_stream_segment_spares* spares,
                                           struct velto_stream_recv_segment* segment);
