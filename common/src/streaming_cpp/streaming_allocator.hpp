#pragma once
// Segment memory shared by all streams of one stream layer, with optional
// budgets for receive and send segments. A freed segment goes to a short list
// of spares and the next one of its size is taken from there, so that a
// stream in steady flow allocates nothing per packet; the budgets count only
// segments in use.

#include <streaming/velto_stream.h>
#include <streaming/velto_stream_segment_spares.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>

namespace velto::streaming {

class StreamingAllocator {
public:
    StreamingAllocator(std::optional<std::size_t> maxRecvMemory, std::optional<std::size_t> maxSendMemory);

    // Null when the budget is used up or memory runs out. The budget is tested
    // against what is already in use, so the last segment may exceed it.
    velto_stream_recv_segment* allocRecvSegment(std::size_t size);
    velto_stream_send_segment* allocSendSegment(std::size_t size);
    void freeRecvSegment(velto_stream_recv_segment* segment);
    void freeSendSegment(velto_stream_send_segment* segment);

    std::size_t usedRecvMemory() const { return usedRecvMemory_; }
    std::size_t usedSendMemory() const { return usedSendMemory_; }

    StreamingAllocator(const StreamingAllocator&) = delete;
    StreamingAllocator& operator=(const StreamingAllocator&) = delete;
    ~StreamingAllocator();

    // Spare segments kept of each kind at most.
    static constexpr std::size_t MAX_SPARES = 256;

private:
    std::mutex mutex_;
    std::optional<std::size_t> maxRecvMemory_;
    std::optional<std::size_t> maxSendMemory_;
    std::atomic<std::size_t> usedRecvMemory_{0};
    std::atomic<std::size_t> usedSendMemory_{0};
    // Under the mutex: streams run on the layer's core thread, but the last
    // reference to one, which frees its segments, may go elsewhere.
    velto_stream_segment_spares spareRecv_;
    velto_stream_segment_spares spareSend_;
};

} // namespace velto::streaming
