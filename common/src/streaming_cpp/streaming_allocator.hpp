#pragma once
// Segment memory shared by all streams of one stream layer, with optional
// budgets for receive and send segments.

#include <streaming/velto_stream.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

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

private:
    // Freed segments kept for reuse, so that a busy stream does not go to
    // the system allocator twice per segment.
    static constexpr std::size_t kKeptSegments = 256;
    template <typename Segment>
    struct Spares {
        std::vector<Segment*> segments;
        ~Spares();
        Segment* take(std::size_t size);
        void give(Segment* segment);
    };

    std::mutex mutex_;
    std::optional<std::size_t> maxRecvMemory_;
    std::optional<std::size_t> maxSendMemory_;
    std::atomic<std::size_t> usedRecvMemory_{0};
    std::atomic<std::size_t> usedSendMemory_{0};
    Spares<velto_stream_recv_segment> recvSpares_;
    Spares<velto_stream_send_segment> sendSpares_;
};

} // namespace velto::streaming
