// Receive side of the stream engine: the receive window and its segments,
// in-order delivery to the read list, the application's reads, the window
// this side advertises and the selective acknowledgment of what arrived.

#include "velto_stream.h"

#include "velto_stream_internal.h"

#include <bit>
#include <cstring>

namespace {

bool receives_data(enum velto_stream_state state)
{
    return state == VELTO_STREAM_STATE_ESTABLISHED || state == VELTO_STREAM_STATE_FIN_WAIT_1 ||
           state == VELTO_STREAM_STATE_FIN_WAIT_2 || state == VELTO_STREAM_STATE_CLOSE_WAIT;
}

struct velto_stream_recv_segment* find_recv_segment(struct velto_stream* stream, uint32_t seq, uint32_t now)
{
    int64_t window = velto_stream_advertised_window(stream);
    uint32_t limit = stream->recvMax + static_cast<uint32_t>(window);
    if (velto_stream_seq_after(seq, limit)) {
        return nullptr;
    }
    while (velto_stream_seq_before(stream->recvMaxAllocated, seq)) {
        if (!velto_stream_allocate_recv_segment(stream, now)) {
            return nullptr;
        }
    }
    if (!velto_stream_seq_after(seq, stream->recvTop) || velto_stream_seq_after(seq, stream->recvMaxAllocated)) {
        return nullptr;
    }
    // The window holds every number from recvTop + 1 to recvMaxAllocated;
    // walk from whichever end is nearer.
    uint32_t fromBottom = seq - (stream->recvTop + 1);
    uint32_t fromTop = stream->recvMaxAllocated - seq;
    struct velto_stream_list_node* node;
    if (fromBottom <= fromTop) {
        node = stream->recvWindow.next;
        for (uint32_t i = 0; i < fromBottom && node != &stream->recvWindow; i++) {
            node = node->next;
        }
    } else {
        node = stream->recvWindow.prev;
        for (uint32_t i = 0; i < fromTop && node != &stream->recvWindow; i++) {
            node = node->prev;
        }
    }
    if (node == &stream->recvWindow) {
        return nullptr;
    }
    struct velto_stream_recv_segment* segment = velto_stream_recv_segment_of(node);
    return segment->seq == seq ? segment : nullptr;
}

const uint32_t RECV_BITMAP_BITS = VELTO_STREAM_RECV_BITMAP_WORDS * 64;

void set_received_bit(struct velto_stream* stream, uint32_t seq, bool received)
{
    uint32_t position = seq % RECV_BITMAP_BITS;
    uint64_t mask = uint64_t{1} << (position % 64);
    uint64_t& word = stream->recvReceivedBits[position / 64];
    word = received ? (word | mask) : (word & ~mask);
}

// How many consecutive numbers from seq downward, at most limit, are received
// (or missing, when received is false): a word of the bitmap at a time.
uint32_t run_below(const struct velto_stream* stream, uint32_t seq, uint32_t limit, bool received)
{
    uint32_t count = 0;
    while (count < limit) {
        uint32_t position = (seq - count) % RECV_BITMAP_BITS;
        uint32_t bit = position % 64;
        uint64_t word = stream->recvReceivedBits[position / 64];
        if (!received) {
            word = ~word;
        }
        // The bits from this position down to bit 0, at the top of the word;
        // the zeros shifted in below end the count within the word.
        uint32_t same = static_cast<uint32_t>(std::countl_one(word << (63 - bit)));
        if (same > limit - count) {
            same = limit - count;
        }
        count += same;
        if (same < bit + 1) {
            break;
        }
    }
    return count;
}

void deliver_in_order(struct velto_stream* stream)
{
    while (!velto_stream_list_is_empty(&stream->recvWindow)) {
        struct velto_stream_recv_segment* segment = velto_stream_recv_segment_of(stream->recvWindow.next);
        if (segment->state != VELTO_STREAM_RECV_SEGMENT_RECEIVED) {
            break;
        }
        VELTO_STREAM_TRACE(stream, "moving seq: %u to recvRead", segment->seq);
        velto_stream_list_remove(&segment->node);
        velto_stream_list_append(&stream->recvRead, &segment->node);
        stream->recvReadCount++;
        stream->recvTop = segment->seq;
        set_received_bit(stream, segment->seq, false);
        if (segment->isFin) {
            velto_stream_raise(stream, APPLICATION_EVENT_TYPE_READ_CLOSED);
        }
        velto_stream_raise(stream, APPLICATION_EVENT_TYPE_DATA_READY);
    }
}

// Fills a window slot and moves what is now in order to the read list.
void receive_into(struct velto_stream* stream, struct velto_stream_recv_segment* segment, uint32_t seq, bool isFin,
                  const uint8_t* data, size_t length)
{
    segment->state = VELTO_STREAM_RECV_SEGMENT_RECEIVED;
    segment->isFin = isFin ? 1 : 0;
    segment->size = static_cast<uint16_t>(length);
    segment->readOffset = 0;
    if (length > 0) {
        memcpy(segment->data, data, length);
    }
    if (velto_stream_seq_after(seq, stream->recvMax)) {
        stream->recvMax = seq;
    }
    set_received_bit(stream, seq, true);
    stream->ackNeeded = 1;
    deliver_in_order(stream);
}

// Runs of received and missing numbers from recvMax down to recvTop + 1,
// read from the bitmap.
struct run_walker {
    const struct velto_stream* stream;
    uint32_t next;      // the highest number not yet counted
    uint32_t remaining; // numbers left above recvTop
};

struct run_walker start_runs(const struct velto_stream* stream)
{
    return run_walker{stream, stream->recvMax, stream->recvMax - stream->recvTop};
}

uint32_t take_run(struct run_walker* walker, bool received)
{
    uint32_t count = run_below(walker->stream, walker->next, walker->remaining, received);
    walker->next -= count;
    walker->remaining -= count;
    return count;
}

bool next_pair(struct run_walker* walker, uint32_t* ackGap, uint32_t* nackGap)
{
    if (walker->remaining == 0) {
        return false;
    }
    *ackGap = take_run(walker, true);
    *nackGap = take_run(walker, false);
    return *ackGap != 0 || *nackGap != 0;
}

// Copies from the first segment of the read list; frees it once used up.
size_t read_from_first_segment(struct velto_stream* stream, uint8_t* out, size_t room)
{
    struct velto_stream_recv_segment* segment = velto_stream_recv_segment_of(stream->recvRead.next);
    size_t available = static_cast<size_t>(segment->size - segment->readOffset);
    size_t n = room < available ? room : available;
    if (n > 0) {
        memcpy(out, segment->data + segment->readOffset, n);
    }
    VELTO_STREAM_TRACE(stream, "Retrieving data from seq=%u size=%i", segment->seq, static_cast<int>(n));
    segment->readOffset = static_cast<uint16_t>(segment->readOffset + n);
    if (segment->readOffset == segment->size) {
        bool windowWasClosed = velto_stream_advertised_window(stream) == 0;
        velto_stream_list_remove(&segment->node);
        stream->recvReadCount--;
        stream->module->free_recv_segment(segment, stream->moduleUserData);
        if (windowWasClosed && velto_stream_advertised_window(stream) > 0) {
            stream->ackNeeded = 1;
        }
        velto_stream_notify(stream, VELTO_STREAM_MODULE_EVENT_DATA_READ);
    }
    return n;
}

bool read_list_head_is_fin(struct velto_stream* stream)
{
    return !velto_stream_list_is_empty(&stream->recvRead) &&
           velto_stream_recv_segment_of(stream->recvRead.next)->isFin;
}

// The cases in which a read takes nothing: true with the status to return and
// no bytes read, false when there is data to copy.
bool read_takes_nothing(struct velto_stream* stream, size_t* readen, enum velto_stream_status* status)
{
    *readen = 0;
    if (velto_stream_is_aborted(stream->state)) {
        *status = VELTO_STREAM_STATUS_ABORTED;
    } else if (velto_stream_list_is_empty(&stream->recvRead)) {
        *status = stream->state == VELTO_STREAM_STATE_CLOSED ? VELTO_STREAM_STATUS_CLOSED : VELTO_STREAM_STATUS_OK;
    } else if (read_list_head_is_fin(stream)) {
        *status = VELTO_STREAM_STATUS_EOF;
    } else {
        return false;
    }
    return true;
}

} // namespace

bool velto_stream_allocate_recv_segment(struct velto_stream* stream, uint32_t now)
{
    struct velto_stream_recv_segment* segment =
        stream->module->alloc_recv_segment(stream->maxRecvSegmentSize, stream->moduleUserData);
    if (segment == nullptr) {
        VELTO_STREAM_TRACE(stream, "Can not allocate recv segment going to NEED_RECV_SEGMENT state");
        stream->recvSegmentAllocationStamp = velto_stream_stamp_in(now, 20);
        return false;
    }
    if (stream->recvSegmentAllocationStamp.kind == VELTO_STREAM_STAMP_AT) {
        stream->ackNeeded = 1;
    }
    stream->recvSegmentAllocationStamp = velto_stream_stamp_infinite();
    stream->recvMaxAllocated++;
    segment->seq = stream->recvMaxAllocated;
    segment->state = VELTO_STREAM_RECV_SEGMENT_EMPTY;
    segment->isFin = 0;
    segment->size = 0;
    segment->readOffset = 0;
    velto_stream_list_init(&segment->node);
    velto_stream_list_append(&stream->recvWindow, &segment->node);
    return true;
}

int64_t velto_stream_advertised_window(struct velto_stream* stream)
{
    if (stream->recvSegmentAllocationStamp.kind == VELTO_STREAM_STAMP_AT) {
        return 0;
    }
    // Signed 64-bit on purpose: with many unread segments the difference goes
    // below zero, and unsigned it would wrap into a huge window.
    int64_t outstanding = static_cast<int64_t>(static_cast<uint32_t>(stream->recvMax - stream->recvTop));
    int64_t window = static_cast<int64_t>(VELTO_STREAM_RECV_WINDOW) - outstanding -
                     static_cast<int64_t>(stream->recvReadCount);
    return window < 0 ? 0 : window;
}

void velto_stream_handle_data(struct velto_stream* stream, uint32_t seq, const uint8_t* data, size_t length,
                              uint32_t now)
{
    VELTO_STREAM_TRACE(stream, "handle data segment: %u size: %hu", seq, static_cast<unsigned short>(length));
    if (length > stream->maxRecvSegmentSize) {
        VELTO_STREAM_TRACE(stream, "The data is larger than the max alloved segment. dataLength: %u, maxRecvSegmentSize: %hu",
                           static_cast<unsigned>(length), static_cast<unsigned short>(stream->maxRecvSegmentSize));
        return;
    }
    if (!receives_data(stream->state)) {
        return;
    }
    if (!velto_stream_seq_after(seq, stream->recvTop)) {
        VELTO_STREAM_TRACE(stream, "sequence number: %u is from the past, send a new ack", seq);
        stream->ackNeeded = 1;
    }
    struct velto_stream_recv_segment* segment = find_recv_segment(stream, seq, now);
    if (segment == nullptr) {
        VELTO_STREAM_TRACE(stream, "data outside of recv window %u data is dropped", seq);
        stream->ackNeeded = 1;
        return;
    }
    if (segment->state == VELTO_STREAM_RECV_SEGMENT_RECEIVED || length > segment->capacity) {
        stream->ackNeeded = 1;
        return;
    }
    receive_into(stream, segment, seq, false, data, length);
}

void velto_stream_handle_fin(struct velto_stream* stream, uint32_t seq, uint32_t now)
{
    if (stream->state != VELTO_STREAM_STATE_ESTABLISHED && stream->state != VELTO_STREAM_STATE_FIN_WAIT_1 &&
        stream->state != VELTO_STREAM_STATE_FIN_WAIT_2) {
        stream->ackNeeded = 1;
        return;
    }
    struct velto_stream_recv_segment* segment = find_recv_segment(stream, seq, now);
    if (segment == nullptr) {
        return;
    }
    if (segment->state == VELTO_STREAM_RECV_SEGMENT_RECEIVED) {
        // A data segment already holds this number: not a FIN we can take.
        stream->ackNeeded = 1;
        return;
    }
    receive_into(stream, segment, seq, true, nullptr, 0);
    switch (stream->state) {
        case VELTO_STREAM_STATE_ESTABLISHED: velto_stream_set_state(stream, VELTO_STREAM_STATE_CLOSE_WAIT); break;
        case VELTO_STREAM_STATE_FIN_WAIT_1: velto_stream_set_state(stream, VELTO_STREAM_STATE_CLOSING); break;
        case VELTO_STREAM_STATE_FIN_WAIT_2: velto_stream_set_state(stream, VELTO_STREAM_STATE_TIME_WAIT); break;
        default: break;
    }
}

size_t velto_stream_build_sack_pairs(struct velto_stream* stream, uint8_t* buffer, size_t maxPairs)
{
    if (stream->recvMax == stream->recvTop || maxPairs == 0) {
        return 0;
    }
    if (maxPairs > VELTO_STREAM_MAX_SACK_PAIRS) {
        maxPairs = VELTO_STREAM_MAX_SACK_PAIRS;
    }
    struct run_walker walker = start_runs(stream);
    uint32_t topAck;
    uint32_t topNack;
    if (!next_pair(&walker, &topAck, &topNack)) {
        return 0;
    }
    // One walk: the pairs below the first go through a ring that keeps the
    // lowest maxPairs - 1 of them exact; with more runs than pairs, those
    // pushed out of the ring (the topmost) are folded into the first pair
    // and so reported as missing.
    const size_t slots = maxPairs - 1;
    uint32_t ring[2 * VELTO_STREAM_MAX_SACK_PAIRS];
    size_t held = 0;
    size_t oldest = 0;
    uint32_t ackGap;
    uint32_t nackGap;
    while (next_pair(&walker, &ackGap, &nackGap)) {
        if (slots == 0) {
            topNack += ackGap + nackGap;
            continue;
        }
        size_t slot;
        if (held == slots) {
            topNack += ring[2 * oldest] + ring[2 * oldest + 1];
            slot = oldest;
            oldest = (oldest + 1) % slots;
        } else {
            slot = (oldest + held) % slots;
            held++;
        }
        ring[2 * slot] = ackGap;
        ring[2 * slot + 1] = nackGap;
    }
    velto_stream_write_u32(buffer, topAck);
    velto_stream_write_u32(buffer + 4, topNack);
    for (size_t i = 0; i < held; i++) {
        size_t slot = (oldest + i) % slots;
        velto_stream_write_u32(buffer + 8 * (i + 1), ring[2 * slot]);
        velto_stream_write_u32(buffer + 8 * (i + 1) + 4, ring[2 * slot + 1]);
    }
    return 1 + held;
}

enum velto_stream_status velto_stream_read_buffer(struct velto_stream* stream, void* buffer, size_t size,
                                                  size_t* readen)
{
    enum velto_stream_status status;
    if (read_takes_nothing(stream, readen, &status)) {
        return status;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t copied = 0;
    for (;;) {
        copied += read_from_first_segment(stream, out + copied, size - copied);
        if (copied == size || velto_stream_is_aborted(stream->state) || velto_stream_list_is_empty(&stream->recvRead) ||
            read_list_head_is_fin(stream)) {
            break;
        }
    }
    *readen = copied;
    return VELTO_STREAM_STATUS_OK;
}

// Like velto_stream_read_buffer, but copies from the first segment only.
enum velto_stream_status velto_stream_read_buffer_once(struct velto_stream* stream, void* buffer, size_t size,
                                                       size_t* readen)
{
    enum velto_stream_status status;
    if (read_takes_nothing(stream, readen, &status)) {
        return status;
    }
    *readen = read_from_first_segment(stream, static_cast<uint8_t*>(buffer), size);
    return VELTO_STREAM_STATUS_OK;
}

bool velto_stream_has_data(struct velto_stream* stream)
{
    return !velto_stream_is_aborted(stream->state) && !velto_stream_list_is_empty(&stream->recvRead) &&
           !read_list_head_is_fin(stream);
}
