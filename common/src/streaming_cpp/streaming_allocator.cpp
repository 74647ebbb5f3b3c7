#include "streaming_allocator.hpp"

#include <common/velto_common_allocator.h>

#include <cstring>

namespace velto::streaming {

namespace {

// A zeroed record with its data right behind it, in one block.
template <typename Segment>
Segment* allocSegment(std::vector<Segment*>& spares, std::size_t size)
{
    if (!spares.empty() && spares.back()->capacity == size) {
        Segment* segment = spares.back();
        spares.pop_back();
        std::memset(segment, 0, sizeof(Segment));
        segment->data = reinterpret_cast<uint8_t*>(segment + 1);
        segment->capacity = static_cast<uint16_t>(size);
        return segment;
    }
    const velto_common_allocator* allocator = velto_common_default_allocator();
    auto* segment = static_cast<Segment*>(velto_common_allocator_calloc(allocator, 1, sizeof(Segment) + size));
    if (segment == nullptr) {
        return nullptr;
    }
    segment->data = reinterpret_cast<uint8_t*>(segment + 1);
    segment->capacity = static_cast<uint16_t>(size);
    return segment;
}

template <typename Segment>
void freeSegment(std::vector<Segment*>& spares, Segment* segment)
{
    if (spares.size() < StreamingAllocator::MAX_SPARES) {
        spares.push_back(segment);
        return;
    }
    velto_common_allocator_free(velto_common_default_allocator(), segment);
}

template <typename Segment>
void freeSpares(std::vector<Segment*>& spares)
{
    for (Segment* segment : spares) {
        velto_common_allocator_free(velto_common_default_allocator(), segment);
    }
    spares.clear();
}

} // namespace

StreamingAllocator::StreamingAllocator(std::optional<std::size_t> maxRecvMemory,
                                       std::optional<std::size_t> maxSendMemory)
    : maxRecvMemory_(maxRecvMemory), maxSendMemory_(maxSendMemory)
{
    spareRecv_.reserve(MAX_SPARES);
    spareSend_.reserve(MAX_SPARES);
}

StreamingAllocator::~StreamingAllocator()
{
    freeSpares(spareRecv_);
    freeSpares(spareSend_);
}

velto_stream_recv_segment* StreamingAllocator::allocRecvSegment(std::size_t size)
{
    if (maxRecvMemory_ && usedRecvMemory_ > *maxRecvMemory_) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto* segment = allocSegment(spareRecv_, size);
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
    std::lock_guard<std::mutex> lock(mutex_);
    auto* segment = allocSegment(spareSend_, size);
    if (segment != nullptr) {
        usedSendMemory_ += segment->capacity;
    }
    return segment;
}

void StreamingAllocator::freeRecvSegment(velto_stream_recv_segment* segment)
{
    usedRecvMemory_ -= segment->capacity;
    std::lock_guard<std::mutex> lock(mutex_);
    freeSegment(spareRecv_, segment);
}

void StreamingAllocator::freeSendSegment(velto_stream_send_segment* segment)
{
    usedSendMemory_ -= segment->capacity;
    std::lock_guard<std::mutex> lock(mutex_);
    freeSegment(spareSend_, segment);
}

} // namespace velto::streaming
