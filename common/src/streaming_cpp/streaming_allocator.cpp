#include "streaming_allocator.hpp"

#include <common/velto_common_allocator.h>

#include <cstring>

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

template <typename Segment>
StreamingAllocator::Spares<Segment>::~Spares()
{
    for (Segment* segment : segments) {
        freeSegment(segment);
    }
}

template <typename Segment>
Segment* StreamingAllocator::Spares<Segment>::take(std::size_t size)
{
    while (!segments.empty()) {
        Segment* segment = segments.back();
        segments.pop_back();
        if (segment->capacity == size) {
            // As a new one would be: a zeroed record and zeroed data.
            uint8_t* data = segment->data;
            std::memset(segment, 0, sizeof(Segment));
            std::memset(data, 0, size);
            segment->data = data;
            segment->capacity = static_cast<uint16_t>(size);
            return segment;
        }
        freeSegment(segment);
    }
    return allocSegment<Segment>(size);
}

template <typename Segment>
void StreamingAllocator::Spares<Segment>::give(Segment* segment)
{
    if (segments.size() < kKeptSegments) {
        segments.push_back(segment);
    } else {
        freeSegment(segment);
    }
}

template struct StreamingAllocator::Spares<velto_stream_recv_segment>;
template struct StreamingAllocator::Spares<velto_stream_send_segment>;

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
    auto* segment = recvSpares_.take(size);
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
    auto* segment = sendSpares_.take(size);
    if (segment != nullptr) {
        usedSendMemory_ += segment->capacity;
    }
    return segment;
}

void StreamingAllocator::freeRecvSegment(velto_stream_recv_segment* segment)
{
    usedRecvMemory_ -= segment->capacity;
    recvSpares_.give(segment);
}

void StreamingAllocator::freeSendSegment(velto_stream_send_segment* segment)
{
    usedSendMemory_ -= segment->capacity;
    sendSpares_.give(segment);
}

} // namespace velto::streaming
