#pragma once
// Segment memory for the owners of stream engines. A segment is one block,
// its record with its data right behind it; a freed block is kept among the
// spares of its kind, and the next segment of its size is taken from there,
// so that a stream in steady flow allocates nothing per record. Not locked:
// the owner calls it from one thread at a time.

#include "velto_stream.h"

#include <common/velto_common_allocator.h>

#include <cstddef>
#include <cstdint>

struct velto_stream_segment_spare;

// Freed blocks of one kind (send or receive segments), newest first.
struct velto_stream_segment_spares {
    struct velto_stream_segment_spare* head;
    uint32_t count;
    uint32_t max;  // blocks kept at most; 0 once closed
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

// A zeroed segment with room for `size` bytes, its data and capacity set: a
// kept block of exactly that size, else a new one; null without memory or
// for a size above 65535.
struct velto_stream_send_segment* velto_stream_segment_spares_take_send(struct velto_stream_segment_spares* spares,
                                                                        size_t size);
struct velto_stream_recv_segment* velto_stream_segment_spares_take_recv(struct velto_stream_segment_spares* spares,
                                                                        size_t size);
// Keeps a segment that the spares gave out, or gives it back to the
// allocator once they hold their most.
void velto_stream_segment_spares_keep_send(struct velto_stream_segment_spares* spares,
                                           struct velto_stream_send_segment* segment);
void velto_stream_segment_spares_keep_recv(struct velto_stream_segment_spares* spares,
                                           struct velto_stream_recv_segment* segment);
