#include "streaming_allocator.hpp"

#include <common/velto_common_allocator.h>

namespace velto::streaming {

namespace {

template <typename Segment>
Segment* allocSegment(std::size_t size)
{
    const velto_common_allocator* allocator = velto_common_default_allocator();
    auto* segment = static_cast<Segment*>(velto_common_allocator_calloc(allocator, 1, sizeof(Segment)));
    if (segment == nullptr) {
        return nullptr;
    }
    auto* data = static_cast<uint8_t*>(velto_common_allocator_calloc(allocator, 1, size));
    if (data == nullptr) {
        velto_common_allocator_free(allocator, segment);
        return nullptr;
    }
    segment->data = data;
    segment->capacity = static_cast<uint16_t>(size);
    return segment;
}

template <typename Segment>
void freeSegment(Segment* segment)
{
    const velto_common_allocator* allocator = velto_common_default_allocator();
    velto_common_allocator_free(allocator, segment->data);
    velto_common_allocator_free(allocator, segment);
}

} // namespace

StreamingAllocator::StreamingAllocator(std::optional<std::size_t> maxRecvMemory,
                                       std::optional<std::size_t> maxSendMemory)
    : maxRecvMemory_(maxRecvMemory), maxSendMemory_(maxSendMemory)
{
}

velto_stream_recv_segment* StreamingAllocator::allocRecvSegment(std::size_t size)
{
    if (maxRecvMemory_ && usedRecvMemory_ > *maxRecvMemory_) {
        return nullptr;
    }
    auto* segment = allocSegment<velto_stream_recv_segment>(size);
    if (segment != nullptr) {
        usedRecvMemory_ += segment->capacity;
    }
    return segment;
}

velto_stream_send_segment* StreamingAllocator::allocSendSegment(std::size_t size)
{
    if (maxSendMemory_ && usedSendMemory_ > *maxSendMemory_) {
        return nullptr;
    }
    auto* segment = allocSegment<velto_stream_send_segment>(size);
    if (segment != nullptr) {
        usedSendMemory_ += segment->capacity;
    }
    return segment;
}

void StreamingAllocator::freeRecvSegment(velto_stream_recv_segment* segment)
{
    usedRecvMemory_ -= segment->capacity;
    freeSegment(segment);
}

void StreamingAllocator::freeSendSegment(velto_stream_send_segment* segment)
{
    usedSendMemory_ -= segment->capacity;
    freeSegment(segment);
}

} // namespace velto::streaming
