/*
 * Takes stream segments from two spare lists, one for receive and one for send, and counts the
 * capacity in use of each kind. An allocation tests its budget, then takes a segment under the
 * mutex and adds its capacity; a free subtracts that capacity and hands the segment back. The
 * counters are atomic because the budget test and the subtraction run outside the mutex.
 */
#include "streaming_allocator.hpp"

#include <common/velto_common_allocator.h>

namespace velto::streaming {

StreamingAllocator::StreamingAllocator(std::optional<std::size_t> maxRecvMemory,
                                       std::optional<std::size_t> maxSendMemory)
    : maxRecvMemory_(maxRecvMemory), maxSendMemory_(maxSendMemory)
{
    velto_stream_segment_spares_init(&spareRecv_, velto_common_default_allocator(), MAX_SPARES);
    velto_stream_segment_spares_init(&spareSend_, velto_common_default_allocator(), MAX_SPARES);
}

StreamingAllocator::~StreamingAllocator()
{
    velto_stream_segment_spares_close(&spareRecv_);
    velto_stream_segment_spares_close(&spareSend_);
}

velto_stream_recv_segment* StreamingAllocator::allocRecvSegment(std::size_t size)
{
    if (maxRecvMemory_ && usedRecvMemory_ > *maxRecvMemory_) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto* segment = velto_stream_segment_spares_take_recv(&spareRecv_, size);
    // The segment's own capacity is counted, not the requested size, because the free sees only
    // the segment and must subtract the same amount.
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
    auto* segment = velto_stream_segment_spares_take_send(&spareSend_, size);
    if (segment != nullptr) {
        usedSendMemory_ += segment->capacity;
    }
    return segment;
}

void StreamingAllocator::freeRecvSegment(velto_stream_recv_segment* segment)
{
    // The capacity is read before the segment is handed over, since the spare list owns it
    // afterwards.
    usedRecvMemory_ -= segment->capacity;
    std::lock_guard<std::mutex> lock(mutex_);
    velto_stream_segment_spares_keep_recv(&spareRecv_, segment);
}

void StreamingAllocator::freeSendSegment(velto_stream_send_segment* segment)
{
    usedSendMemory_ -= segment->capacity;
    std::lock_guard<std::mutex> lock(mutex_);
    velto_stream_segment_spares_keep_send(&spareSend_, segment);
}

} // namespace velto::streaming
