#include "velto_stream_segment_spares.h"

#include <cstring>

struct velto_stream_segment_spare {
    struct velto_stream_segment_spare* next;
    uint16_t capacity;
};

namespace {

// A zeroed record of `recordSize` bytes with `size` bytes behind it.
void* take_block(struct velto_stream_segment_spares* spares, size_t recordSize, size_t size)
{
    if (size > UINT16_MAX) {
        return nullptr;
    }
    struct velto_stream_segment_spare* spare = spares->head;
    if (spare != nullptr && spare->capacity == size) {
        spares->head = spare->next;
        spares->count--;
        memset(spare, 0, recordSize);
        return spare;
    }
    return velto_common_allocator_calloc(&spares->allocator, 1, recordSize + (size > 0 ? size : 1));
}

void keep_block(struct velto_stream_segment_spares* spares, void* block, uint16_t capacity)
{
    if (spares->count >= spares->max) {
        velto_common_allocator_free(&spares->allocator, block);
        return;
    }
    struct velto_stream_segment_spare* spare = (struct velto_stream_segment_spare*)block;
    spare->capacity = capacity;
    spare->next = spares->head;
    spares->head = spare;
    spares->count++;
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

}  // namespace

void velto_stream_segment_spares_init(struct velto_stream_segment_spares* spares,
                                      const struct velto_common_allocator* allocator, uint32_t max)
{
    spares->head = nullptr;
    spares->count = 0;
    spares->max = max;
    spares->allocator = *allocator;
}

void velto_stream_segment_spares_close(struct velto_stream_segment_spares* spares)
{
    while (spares->head != nullptr) {
        struct velto_stream_segment_spare* next = spares->head->next;
        velto_common_allocator_free(&spares->allocator, spares->head);
        spares->head = next;
    }
    spares->count = 0;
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
    keep_block(spares, segment, segment->capacity);
}

void velto_stream_segment_spares_keep_recv(struct velto_stream_segment_spares* spares,
                                           struct velto_stream_recv_segment* segment)
{
    keep_block(spares, segment, segment->capacity);
}
