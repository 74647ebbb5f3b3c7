// Data path of the stream engine: receive window, in-order delivery, selective
// acknowledgment, sending and retransmission.

#include "velto_stream.h"

#include "velto_stream_congestion_control.h"
#include "velto_stream_internal.h"

#include <bit>
#include <cstring>

namespace {

// CLOSE_WAIT still takes data because a FIN can arrive ahead of lower numbers:
// velto_stream_handle_fin changes the state at once, and the gaps below the FIN have yet to be
// filled.
bool receives_data(enum velto_stream_state state)
{
    return state == VELTO_STREAM_STATE_ESTABLISHED || state == VELTO_STREAM_STATE_FIN_WAIT_1 ||
           state == VELTO_STREAM_STATE_FIN_WAIT_2 || state == VELTO_STREAM_STATE_CLOSE_WAIT;
}

void insert_into_resend_queue(struct velto_stream* stream, struct velto_stream_send_segment* segment)
{
    // Ascending by number; search from the back, where new losses usually go.
    struct velto_stream_list_node* position = &stream->resendList;
    while (position->prev != &stream->resendList &&
           velto_stream_seq_after(velto_stream_resend_segment_of(position->prev)->seq, segment->seq)) {
        position = position->prev;
    }
    velto_stream_list_insert_before(position, &segment->resendNode);
}

// A segment waiting for retransmission stays in the sent list and is linked in the resend list as
// well, so both links must go before it is freed or queued as unsent. The caller adjusts
// flightSize.
void remove_from_sent_list(struct velto_stream* stream, struct velto_stream_send_segment* segment)
{
    velto_stream_list_remove(&segment->sentNode);
    stream->sentListCount--;
    if (velto_stream_list_is_linked(&segment->resendNode)) {
        velto_stream_list_remove(&segment->resendNode);
    }
}

// Settles one acked segment. The round-trip sample reads sentAt and sentTimestamp, so it has to be
// taken before the segment is freed. The FIN segment is a member of the stream record and must not
// go to the module's free function.
void ack_segment(struct velto_stream* stream, struct velto_stream_send_segment* segment, uint32_t timestampEcho,
                 uint32_t now)
{
    bool isFin = segment == &stream->finSegment;
    if (isFin) {
        velto_stream_fin_acked(stream);
        VELTO_STREAM_TRACE(stream, "acking fin segment %u", segment->seq);
    } else {
        VELTO_STREAM_TRACE(stream, "acking data segment %u", segment->seq);
    }
    velto_stream_congestion_control_update_timeouts(stream, segment, timestampEcho, now);
    velto_stream_congestion_control_handle_ack(stream, segment->seq);
    velto_stream_raise(stream, APPLICATION_EVENT_TYPE_DATA_WRITE);
    remove_from_sent_list(stream, segment);
    if (!isFin) {
        stream->module->free_send_segment(segment, stream->moduleUserData);
    }
    if (velto_stream_list_is_empty(&stream->sentList)) {
        velto_stream_congestion_control_nothing_in_flight(stream);
        if (velto_stream_list_is_empty(&stream->unsentList)) {
            bool finPending = stream->state == VELTO_STREAM_STATE_FIN_WAIT_1 ||
                              stream->state == VELTO_STREAM_STATE_LAST_ACK ||
                              stream->state == VELTO_STREAM_STATE_CLOSING;
            // Both lists are empty now, so no data is left ahead of a FIN that has not been queued
            // yet. Otherwise nothing remains to be retransmitted and the deadline is dropped.
            if (finPending && !stream->finSegment.queued) {
                velto_stream_queue_fin(stream, now);
            } else {
                stream->timeout = velto_stream_stamp_infinite();
            }
        }
    }
}

void mark_missing(struct velto_stream* stream, struct velto_stream_send_segment* segment, uint32_t timestampEcho)
{
    // A report counts only if the peer had already seen a packet later than the one that last
    // carried the segment. For a segment sent in packet 7, an ack echoing 7 says nothing, while
    // one echoing 8 counts.
    if (!velto_stream_seq_before(segment->sentTimestamp, timestampEcho)) {
        return;
    }
    segment->nackCount++;
    // Tested for equality so that a loss is declared once per transmission: a third or fourth
    // report changes nothing, and record_transmission sets the count back to zero when the segment
    // goes out again.
    if (segment->nackCount == 2) {
        velto_stream_congestion_control_adjust_ssthreshold(stream, segment->seq);
        if (!velto_stream_list_is_linked(&segment->resendNode)) {
            insert_into_resend_queue(stream, segment);
        }
    }
}

// Moves sent segments beyond a shrunken peer window back to the head of the
// unsent queue, keeping it ascending.
void pull_back_beyond(struct velto_stream* stream, uint32_t window)
{
    // The sent list ascends, so taking from its tail and prepending keeps the order: with 5 to 9
    // sent and a window of 7, first 9 and then 8 move, and the unsent list begins 8, 9.
    while (!velto_stream_list_is_empty(&stream->sentList)) {
        struct velto_stream_send_segment* segment = velto_stream_sent_segment_of(stream->sentList.prev);
        if (!velto_stream_seq_after(segment->seq, window)) {
            break;
        }
        remove_from_sent_list(stream, segment);
        // velto_stream_fill_segments counts the segment again when it is sent anew, so it has to
        // leave the flight here.
        if (stream->flightSize > 0) {
            stream->flightSize--;
        }
        velto_stream_list_prepend(&stream->unsentList, &segment->unsentNode);
        stream->unsentListCount++;
    }
    if (velto_stream_list_is_empty(&stream->sentList)) {
        velto_stream_congestion_control_nothing_in_flight(stream);
    }
}

// Returns the window slot for seq, allocating slots up to it on demand, or null when seq is beyond
// the window, already delivered or cannot get memory. The slot may already be filled, so callers
// must check its state.
struct velto_stream_recv_segment* find_recv_segment(struct velto_stream* stream, uint32_t seq, uint32_t now)
{
    int64_t window = velto_stream_advertised_window(stream);
    // While an earlier allocation failure is pending the window is 0, so the limit is recvMax and
    // only gaps below the highest received number can still be filled.
    uint32_t limit = stream->recvMax + static_cast<uint32_t>(window);
    if (velto_stream_seq_after(seq, limit)) {
        return nullptr;
    }
    // The window list has no holes, so a number that jumps ahead needs every slot before it too.
    // Slots made before a failure stay in the list for later packets.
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
    // With recvTop 100, recvMaxAllocated 120 and seq 118, fromBottom is 17 and fromTop is 2, so
    // the walk takes two steps back from the last slot.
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
        // For seq 130 the position is bit 2 of word 2, and the shift by 61 leaves bits 2 to 0 on
        // top. If all three match, the count is 3 and the loop goes on at 127, bit 63 of word 1;
        // if bit 0 differs, the count is 2 and the run ends.
        uint32_t bit = position % 64;
        uint64_t word = stream->recvReceivedBits[position / 64];
        if (!received) {
            word = ~word;
        }
        // The bits from this position down to bit 0, at the top of the word;
        // the zeros shifted in below end the count within the word.
        uint32_t same = static_cast<uint32_t>(std::countl_one(word << (63 - bit)));
        // Numbers at or below recvTop have had their bits cleared on delivery and would pass for
        // missing, so the count must not run past the limit.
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
    // Stops at the first gap: with recvTop 10, slots 11 and 12 received and 13 empty, recvTop
    // becomes 12 and 13 heads the window. A segment that fills a gap can release a long run behind
    // it.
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
        // The bit must be clear again before the number 16384 higher, which shares it, enters the
        // window; otherwise that number would be acknowledged without having arrived.
        set_received_bit(stream, segment->seq, false);
        // The order of the two raises does not matter: pending events are handed out lowest type
        // first, so DATA_READY reaches the application before READ_CLOSED.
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
    // A FIN comes with a null data pointer and no length, and takes its place in the order as an
    // empty segment.
    if (length > 0) {
        memcpy(segment->data, data, length);
    }
    // recvMax has to move before delivery does: if recvTop passed it, the unsigned difference
    // recvMax - recvTop would wrap to a huge count.
    if (velto_stream_seq_after(seq, stream->recvMax)) {
        stream->recvMax = seq;
    }
    // Set before deliver_in_order, which clears the bit of each segment that it moves; the other
    // way round a delivered number would stay marked.
    set_received_bit(stream, seq, true);
    stream->ackNeeded = 1;
    deliver_in_order(stream);
}

// Overwrites the record of any earlier transmission, so round-trip samples and missing reports are
// judged against the latest copy alone.
void record_transmission(struct velto_stream_send_segment* segment, uint32_t packetTimestamp, uint32_t now)
{
    segment->sentAt = velto_stream_stamp{VELTO_STREAM_STAMP_AT, now};
    segment->sentTimestamp = packetTimestamp;
    segment->nackCount = 0;
}

// Writes the segment as one extension and returns its length. The caller must have checked that
// dataLength + 8 bytes fit, as nothing is checked here.
size_t write_segment(struct velto_stream* stream, struct velto_stream_send_segment* segment, uint8_t* out)
{
    if (segment == &stream->finSegment) {
        velto_stream_write_u16(out, VELTO_STREAM_EXTENSION_FIN);
        velto_stream_write_u16(out + 2, 4);
        velto_stream_write_u32(out + 4, segment->seq);
        return 8;
    }
    velto_stream_write_u16(out, VELTO_STREAM_EXTENSION_DATA);
    // The length field includes the sequence number: 458 data bytes give 462 here and 466 bytes in
    // the packet.
    velto_stream_write_u16(out + 2, static_cast<uint16_t>(4 + segment->dataLength));
    velto_stream_write_u32(out + 4, segment->seq);
    memcpy(out + 8, segment->data, segment->dataLength);
    return 8 + static_cast<size_t>(segment->dataLength);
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

// Takes one received run and the missing run below it. With recvTop 10, recvMax 16 and 16, 15 and
// 12 received, the calls yield (2, 2), then (1, 1), then false. The gaps of all pairs add up to
// recvMax - recvTop, here 6.
bool next_pair(struct run_walker* walker, uint32_t* ackGap, uint32_t* nackGap)
{
    if (walker->remaining == 0) {
        return false;
    }
    *ackGap = take_run(walker, true);
    *nackGap = take_run(walker, false);
    return *ackGap != 0 || *nackGap != 0;
}

} // namespace

int64_t velto_stream_advertised_window(struct velto_stream* stream)
{
    // A failed allocation is still waiting for its retry, so the peer is told to send nothing new.
    if (stream->recvSegmentAllocationStamp.kind == VELTO_STREAM_STAMP_AT) {
        return 0;
    }
    // Signed 64-bit on purpose: with many unread segments the difference goes
    // below zero, and unsigned it would wrap into a huge window.
    int64_t outstanding = static_cast<int64_t>(static_cast<uint32_t>(stream->recvMax - stream->recvTop));
    // Unread segments use up window as well, which slows the peer when the application does not
    // read. With 10 numbers between recvTop and recvMax and 5 segments unread, 9985 remain.
    int64_t window = static_cast<int64_t>(VELTO_STREAM_RECV_WINDOW) - outstanding -
                     static_cast<int64_t>(stream->recvReadCount);
    return window < 0 ? 0 : window;
}

bool velto_stream_segment_sendable(struct velto_stream* stream, const struct velto_stream_send_segment* segment)
{
    // A segment beyond the peer's window may still pass while windowProbeSent is 0, so a closed
    // window can be probed; velto_stream_handle_timeout clears the flag to allow another try.
    return !velto_stream_seq_after(segment->seq, stream->maxAdvertisedWindow) || !stream->windowProbeSent;
}

// Walks the sent list downward from maxAcked, acking and marking missing in turn as the pairs say.
// With 11 to 17 sent, maxAcked 16 and pairs (2, 2) and (1, 1), it acks 16 and 15, marks 14 and 13,
// acks 12 and marks 11; 17 is left alone. Numbers no longer in the list are passed over, so a
// repeated ack does no harm to the accounting.
void velto_stream_apply_ack(struct velto_stream* stream, const struct velto_stream_ack_info* ack,
                            uint32_t packetTimestamp, uint32_t now)
{
    if (stream->state == VELTO_STREAM_STATE_SYN_RCVD) {
        velto_stream_set_state(stream, VELTO_STREAM_STATE_ESTABLISHED);
        velto_stream_raise(stream, APPLICATION_EVENT_TYPE_OPENED);
        stream->timeout = velto_stream_stamp_infinite();
    }

    // A packet overtaken by a newer one may carry an outdated window, so it must not change the
    // limit; its acknowledgments are still used below. The limit is a sequence number: maxAcked
    // 100 with a window of 50 allows sending up to 150.
    if (!velto_stream_seq_before(packetTimestamp, stream->timestampEcho)) {
        uint32_t window = ack->maxAcked + ack->windowSize;
        uint32_t previous = stream->maxAdvertisedWindow;
        stream->maxAdvertisedWindow = window;
        if (velto_stream_seq_before(window, previous)) {
            VELTO_STREAM_TRACE(stream, "reduce maxAdvertisedWindow to: %u", window);
            pull_back_beyond(stream, window);
        }
    }

    // The highest sent segment not beyond maxAcked. Searched from the bottom:
    // everything passed on the way is acked below anyway, while the part
    // above maxAcked can be the larger part of a big flight.
    struct velto_stream_list_node* head = &stream->sentList;
    struct velto_stream_list_node* cursor = head;
    while (cursor->next != head &&
           !velto_stream_seq_after(velto_stream_sent_segment_of(cursor->next)->seq, ack->maxAcked)) {
        cursor = cursor->next;
    }
    uint32_t u = ack->maxAcked;
    for (size_t i = 0; i < ack->sackPairCount; i++) {
        uint32_t ackGap = velto_stream_read_u32(ack->sackPairs + 8 * i);
        uint32_t nackGap = velto_stream_read_u32(ack->sackPairs + 8 * i + 4);
        uint32_t lowestAcked = u - ackGap;
        while (cursor != head && velto_stream_seq_after(velto_stream_sent_segment_of(cursor)->seq, lowestAcked)) {
            // Read before the call, because ack_segment unlinks the segment and may free it. The
            // loop over missing segments needs no such copy, since mark_missing leaves them in the
            // sent list.
            struct velto_stream_list_node* below = cursor->prev;
            ack_segment(stream, velto_stream_sent_segment_of(cursor), ack->timestampEcho, now);
            cursor = below;
        }
        // Moves past both gaps of the pair, so the next pair starts right below this one's missing
        // run.
        u = u - ackGap - nackGap;
        while (cursor != head && velto_stream_seq_after(velto_stream_sent_segment_of(cursor)->seq, u)) {
            mark_missing(stream, velto_stream_sent_segment_of(cursor), ack->timestampEcho);
            cursor = cursor->prev;
        }
    }
    // Whatever lies below the last pair has been received without gaps. With no pairs at all, this
    // acks everything up to maxAcked.
    while (cursor != head) {
        struct velto_stream_list_node* below = cursor->prev;
        ack_segment(stream, velto_stream_sent_segment_of(cursor), ack->timestampEcho, now);
        cursor = below;
    }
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
    // A repeated segment can mean that our ack was lost, so the ack is sent again.
    // find_recv_segment then returns null for it and the data is dropped.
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
    // A filled slot is never overwritten, so a duplicate costs no more than another ack. The
    // capacity check bounds the copy in receive_into, since a slot's size is set by the allocator.
    if (segment->state == VELTO_STREAM_RECV_SEGMENT_RECEIVED || length > segment->capacity) {
        stream->ackNeeded = 1;
        return;
    }
    receive_into(stream, segment, seq, false, data, length);
}

void velto_stream_handle_fin(struct velto_stream* stream, uint32_t seq, uint32_t now)
{
    // In the other states, such as CLOSE_WAIT after a FIN already taken, a FIN only causes another
    // ack, which covers the case that the first one was lost.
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
    // The state follows the arrival of the FIN, even if data before it is missing. The application
    // hears READ_CLOSED only when deliver_in_order reaches the FIN in sequence.
    switch (stream->state) {
        case VELTO_STREAM_STATE_ESTABLISHED: velto_stream_set_state(stream, VELTO_STREAM_STATE_CLOSE_WAIT); break;
        case VELTO_STREAM_STATE_FIN_WAIT_1: velto_stream_set_state(stream, VELTO_STREAM_STATE_CLOSING); break;
        case VELTO_STREAM_STATE_FIN_WAIT_2: velto_stream_set_state(stream, VELTO_STREAM_STATE_TIME_WAIT); break;
        default: break;
    }
}

// Packs as many whole segments as fit, retransmissions before new data, and returns the bytes
// written. packetTimestamp must be the counter of the packet being built, because later acks are
// compared with it.
size_t velto_stream_fill_segments(struct velto_stream* stream, uint8_t* buffer, size_t room, uint32_t packetTimestamp,
                                  uint32_t now)
{
    size_t used = 0;
    uint32_t written = 0;
    bool complete = false;

    struct velto_stream_list_node* node = stream->resendList.next;
    while (node != &stream->resendList) {
        struct velto_stream_send_segment* segment = velto_stream_resend_segment_of(node);
        // Saved first, because removal from the resend list unlinks the node.
        struct velto_stream_list_node* next = node->next;
        if (!velto_stream_segment_sendable(stream, segment)) {
            break;
        }
        // Each segment needs 8 bytes beyond its data: two of 458 need 932, and with 931 the second
        // waits. Setting complete keeps new data from slipping past a retransmission that did not
        // fit.
        if (room - used < static_cast<size_t>(segment->dataLength) + 8) {
            complete = true;
            break;
        }
        used += write_segment(stream, segment, buffer + used);
        record_transmission(segment, packetTimestamp, now);
        // The segment stays in the sent list and is already counted in flightSize, so neither
        // changes on a retransmission.
        velto_stream_list_remove(&segment->resendNode);
        written++;
        node = next;
    }

    while (!complete && !velto_stream_list_is_empty(&stream->unsentList)) {
        struct velto_stream_send_segment* segment = velto_stream_unsent_segment_of(stream->unsentList.next);
        if (!velto_stream_segment_sendable(stream, segment) ||
            room - used < static_cast<size_t>(segment->dataLength) + 8) {
            break;
        }
        used += write_segment(stream, segment, buffer + used);
        record_transmission(segment, packetTimestamp, now);
        stream->flightSize++;
        VELTO_STREAM_TRACE(stream, "new fligtSize: %d", static_cast<int>(stream->flightSize));
        velto_stream_list_remove(&segment->unsentNode);
        stream->unsentListCount--;
        velto_stream_list_append(&stream->sentList, &segment->sentNode);
        stream->sentListCount++;
        written++;
    }

    // Retransmissions cost credit too. The credit is not checked inside the loops, so a packet of
    // two segments sent on a credit of 1 leaves -1, and acks must bring it above zero again.
    stream->cwnd -= written;
    return used;
}

// Writes up to maxPairs pairs of 8 bytes each, topmost first, and returns how many; the buffer
// must have room for them. When recvMax equals recvTop there is no gap to report and the result is
// 0.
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
        // With a single pair allowed, everything below the first received run is folded into it.
        // This branch also keeps the modulo by slots below from dividing by zero.
        if (slots == 0) {
            topNack += ackGap + nackGap;
            continue;
        }
        size_t slot;
        if (held == slots) {
            // Folding keeps the total, so the sender still lands on the right numbers further
            // down. Runs (2, 2), (1, 1) and (1, 3) with two pairs allowed become (2, 4) and (1,
            // 3), both summing to 10. A received number reported missing may be sent again, and
            // the duplicate is then dropped.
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

void velto_stream_handle_timeout(struct velto_stream* stream)
{
    // Emptied first, since a node can be in the list only once and the loop below links every sent
    // segment. Appending in the order of the sent list makes the resend list ascending again.
    while (!velto_stream_list_is_empty(&stream->resendList)) {
        velto_stream_list_remove(stream->resendList.next);
    }
    for (struct velto_stream_list_node* node = stream->sentList.next; node != &stream->sentList; node = node->next) {
        velto_stream_list_append(&stream->resendList, &velto_stream_sent_segment_of(node)->resendNode);
    }
    // flightSize is not touched: all these segments are still in the sent list and leave the
    // flight when they are acked or pulled back.
    velto_stream_congestion_control_timeout(stream);
    stream->windowProbeSent = 0;
}
