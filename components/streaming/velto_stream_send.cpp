// Send side of the stream engine: the application's writes and the spare
// segment they go into, the queues of unsent, sent and lost segments, what an
// acknowledgment settles, the Data and Fin extensions of outgoing packets,
// and retransmission after a timeout.

#include "velto_stream.h"

#include "velto_stream_congestion_control.h"
#include "velto_stream_internal.h"

#include <cstring>

namespace {

void insert_into_resend_queue(struct velto_stream* stream, struct velto_stream_send_segment* segment)
{
    // Ascending by number; search from the back, where new losses usually go.
    struct velto_stream_list_node* position = &stream->resendList;
    // Stops at the first number that is not higher, or at the list head. With 3, 7 and 9 queued, 8
    // passes 9 and goes in just before it.
    while (position->prev != &stream->resendList &&
           velto_stream_seq_after(velto_stream_resend_segment_of(position->prev)->seq, segment->seq)) {
        position = position->prev;
    }
    velto_stream_list_insert_before(position, &segment->resendNode);
}

// Drops the resend link too: callers go on to free the segment or move it to the unsent queue, and
// a link left behind would point at freed memory or send the segment twice. The flight size is not
// touched here.
void remove_from_sent_list(struct velto_stream* stream, struct velto_stream_send_segment* segment)
{
    velto_stream_list_remove(&segment->sentNode);
    stream->sentListCount--;
    if (velto_stream_list_is_linked(&segment->resendNode)) {
        velto_stream_list_remove(&segment->resendNode);
    }
}

// Settles one sent segment. A data segment is freed on the way, so a caller walking sentList must
// fetch the neighbour before calling.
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
    // Takes the segment itself, so it has to run before the segment is unlinked and freed below.
    velto_stream_congestion_control_update_timeouts(stream, segment, timestampEcho, now);
    velto_stream_congestion_control_handle_ack(stream, segment->seq);
    velto_stream_raise(stream, APPLICATION_EVENT_TYPE_DATA_WRITE);
    remove_from_sent_list(stream, segment);
    // The FIN segment is a member of the stream and did not come from the module, so it must not
    // be handed back to it.
    if (!isFin) {
        stream->module->free_send_segment(segment, stream->moduleUserData);
    }
    if (velto_stream_list_is_empty(&stream->sentList)) {
        velto_stream_congestion_control_nothing_in_flight(stream);
        if (velto_stream_list_is_empty(&stream->unsentList)) {
            bool finPending = stream->state == VELTO_STREAM_STATE_FIN_WAIT_1 ||
                              stream->state == VELTO_STREAM_STATE_LAST_ACK ||
                              stream->state == VELTO_STREAM_STATE_CLOSING;
            // Nothing is left in either queue, so a FIN held back until now can take the next
            // number, after all data. The queued flag keeps it from being numbered twice. Without
            // a FIN to send, the timer stops; if unsent segments remain, this is not reached and
            // the timer is left as it is.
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
    // Only a report prompted by a packet later than the segment's last transmission counts. A
    // segment sent at 500 is not held missing by an echo of 500 or 480, since that packet could
    // not show its loss.
    if (!velto_stream_seq_before(segment->sentTimestamp, timestampEcho)) {
        return;
    }
    segment->nackCount++;
    // Two reports are needed, so slight reordering does not cause a resend. Testing for exactly 2
    // makes the threshold change once per transmission: a third report does nothing, and
    // record_transmission sets the count back to 0.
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
    // Works from the highest number down and prepends each one, which is what keeps the order.
    // With 5 to 8 sent and a window of 6, it moves 8, then 7, leaving 7, 8 at the head of the
    // unsent queue.
    while (!velto_stream_list_is_empty(&stream->sentList)) {
        struct velto_stream_send_segment* segment = velto_stream_sent_segment_of(stream->sentList.prev);
        if (!velto_stream_seq_after(segment->seq, window)) {
            break;
        }
        remove_from_sent_list(stream, segment);
        // Guards against going below zero, as the flight size need not match the length of the
        // sent list.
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

// Starts the loss count afresh for this transmission. The packet timestamp stored here is what
// mark_missing compares with the peer's echo.
void record_transmission(struct velto_stream_send_segment* segment, uint32_t packetTimestamp, uint32_t now)
{
    segment->sentAt = velto_stream_stamp{VELTO_STREAM_STAMP_AT, now};
    segment->sentTimestamp = packetTimestamp;
    segment->nackCount = 0;
}

// Writes a 16-bit type, a 16-bit length and the 32-bit number, then the data. The length field
// covers the number and data but not the first four bytes: 100 data bytes give a length of 104 and
// 108 bytes written. The caller must have checked that dataLength + 8 bytes fit.
size_t write_segment(struct velto_stream* stream, struct velto_stream_send_segment* segment, uint8_t* out)
{
    if (segment == &stream->finSegment) {
        velto_stream_write_u16(out, VELTO_STREAM_EXTENSION_FIN);
        velto_stream_write_u16(out + 2, 4);
        velto_stream_write_u32(out + 4, segment->seq);
        return 8;
    }
    velto_stream_write_u16(out, VELTO_STREAM_EXTENSION_DATA);
    velto_stream_write_u16(out + 2, static_cast<uint16_t>(4 + segment->dataLength));
    velto_stream_write_u32(out + 4, segment->seq);
    memcpy(out + 8, segment->data, segment->dataLength);
    return 8 + static_cast<size_t>(segment->dataLength);
}

} // namespace

// Makes sure one spare segment is ready for the next write. With a spare present it succeeds
// without allocating; on failure it stamps a time 20 past now and leaves the spare null, which
// makes writes take nothing.
bool velto_stream_allocate_send_segment(struct velto_stream* stream, uint32_t now)
{
    if (stream->sendSegment != nullptr) {
        return true;
    }
    struct velto_stream_send_segment* segment =
        stream->module->alloc_send_segment(stream->maxSendSegmentSize, stream->moduleUserData);
    if (segment == nullptr) {
        VELTO_STREAM_TRACE(stream, "Can not allocate send segment going to NEED_SEND_SEGMENT state");
        stream->sendSegmentAllocationStamp = velto_stream_stamp_in(now, 20);
        return false;
    }
    // A stamp in this state means an earlier attempt failed, so the application may have been
    // turned away and is told that it can write again.
    if (stream->sendSegmentAllocationStamp.kind == VELTO_STREAM_STAMP_AT) {
        velto_stream_raise(stream, APPLICATION_EVENT_TYPE_DATA_WRITE);
    }
    stream->sendSegmentAllocationStamp = velto_stream_stamp_infinite();
    velto_stream_send_segment_links_init(segment);
    segment->queued = 0;
    segment->nackCount = 0;
    segment->dataLength = 0;
    stream->sendSegment = segment;
    return true;
}

// Cuts the buffer into segments and queues them without sending. It may take only part of the
// data, or none, and still return OK, so the caller must look at written and offer the rest later.
enum velto_stream_status velto_stream_write_buffer(struct velto_stream* stream, uint32_t now, const void* buffer,
                                                   size_t size, size_t* written)
{
    if (velto_stream_is_aborted(stream->state)) {
        return VELTO_STREAM_STATUS_ABORTED;
    }
    VELTO_STREAM_TRACE(stream, "velto_stream_write_buffer %d", static_cast<int>(size));
    if (stream->state != VELTO_STREAM_STATE_SYN_RCVD && stream->state != VELTO_STREAM_STATE_ESTABLISHED &&
        stream->state != VELTO_STREAM_STATE_CLOSE_WAIT) {
        return VELTO_STREAM_STATUS_CLOSED;
    }
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    size_t taken = 0;
    while (taken < size) {
        // The window test looks at the last number given out, so one segment beyond the window may
        // be queued: with a window up to 120, 121 is accepted after 120 but 122 is not. That extra
        // segment can serve as the window probe.
        if (stream->sendSegment == nullptr ||
            velto_stream_seq_after(stream->xmitMaxAllocated, stream->maxAdvertisedWindow) ||
            !velto_stream_congestion_control_accept_more_data(stream)) {
            break;
        }
        struct velto_stream_send_segment* segment = stream->sendSegment;
        stream->sendSegment = nullptr;
        // The replacement is fetched before this segment is filled. If that fails, the current
        // segment still goes out and the loop ends on the null spare at the next turn.
        velto_stream_allocate_send_segment(stream, now);
        stream->xmitMaxAllocated++;
        segment->seq = stream->xmitMaxAllocated;
        size_t n = size - taken;
        // Each segment is filled to the smaller of the two limits and the rest goes into further
        // ones: 2500 bytes with a limit of 1000 become 1000, 1000 and 500. A short last segment is
        // not topped up by a later write.
        if (n > stream->maxSendSegmentSize) {
            n = stream->maxSendSegmentSize;
        }
        if (n > segment->capacity) {
            n = segment->capacity;
        }
        memcpy(segment->data, in + taken, n);
        segment->dataLength = static_cast<uint16_t>(n);
        VELTO_STREAM_TRACE(stream, "-------- velto_stream_write %i bytes, seq=%u", static_cast<int>(n), segment->seq);
        segment->queued = 1;
        segment->nackCount = 0;
        // A running timer is left alone, so that steady writing cannot keep pushing the timeout
        // away.
        if (stream->timeout.kind == VELTO_STREAM_STAMP_INFINITE) {
            VELTO_STREAM_TRACE(stream, "restart retransmission timer %hu", static_cast<unsigned short>(stream->rto));
            stream->timeout = velto_stream_stamp_in(now, stream->rto);
        }
        velto_stream_list_append(&stream->unsentList, &segment->unsentNode);
        stream->unsentListCount++;
        taken += n;
    }
    if (taken > 0) {
        velto_stream_notify(stream, VELTO_STREAM_MODULE_EVENT_DATA_WRITTEN);
    }
    *written = taken;
    return VELTO_STREAM_STATUS_OK;
}

// The FIN uses up a sequence number like a data segment and goes through the same queues, so it is
// acknowledged and resent the same way. Callers must queue it once only, as its list node is part
// of the stream.
void velto_stream_queue_fin(struct velto_stream* stream, uint32_t now)
{
    stream->xmitMaxAllocated++;
    stream->finSegment.seq = stream->xmitMaxAllocated;
    stream->finSegment.dataLength = 0;
    stream->finSegment.queued = 1;
    stream->finSegment.nackCount = 0;
    velto_stream_list_append(&stream->unsentList, &stream->finSegment.unsentNode);
    stream->unsentListCount++;
    // A FIN queued with nothing outstanding may sit behind a closed peer
    // window; like written data it needs the retransmission timer, or a lost
    // window update would leave it waiting for ever.
    if (stream->timeout.kind == VELTO_STREAM_STAMP_INFINITE) {
        stream->timeout = velto_stream_stamp_in(now, stream->rto);
    }
}

bool velto_stream_segment_sendable(struct velto_stream* stream, const struct velto_stream_send_segment* segment)
{
    // The window edge itself is still allowed. Beyond it a segment may go only while no probe has
    // been sent, which lets a stream facing a closed window find out whether it has opened.
    return !velto_stream_seq_after(segment->seq, stream->maxAdvertisedWindow) || !stream->windowProbeSent;
}

void velto_stream_apply_ack(struct velto_stream* stream, const struct velto_stream_ack_info* ack,
                            uint32_t packetTimestamp, uint32_t now)
{
    if (stream->state == VELTO_STREAM_STATE_SYN_RCVD) {
        velto_stream_set_state(stream, VELTO_STREAM_STATE_ESTABLISHED);
        velto_stream_raise(stream, APPLICATION_EVENT_TYPE_OPENED);
        stream->timeout = velto_stream_stamp_infinite();
    }

    // An acknowledgment older than the echoed timestamp does not set the window, so a packet
    // overtaken on the way cannot bring back an outdated one. What it acknowledges is still
    // applied below.
    if (!velto_stream_seq_before(packetTimestamp, stream->timestampEcho)) {
        uint32_t window = ack->maxAcked + ack->windowSize;
        uint32_t previous = stream->maxAdvertisedWindow;
        stream->maxAdvertisedWindow = window;
        if (velto_stream_seq_before(window, previous)) {
            VELTO_STREAM_TRACE(stream, "reduce maxAdvertisedWindow to: %u", window);
            // Must come before the cursor is placed, since it removes segments from the sent list.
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
    // Each pair counts downward from u: first the received numbers, then the missing ones. With 5
    // to 10 sent, maxAcked 10 and the pair 2, 3, lowestAcked is 8, so 10 and 9 are acked; u
    // becomes 5, so 8, 7 and 6 are marked missing.
    for (size_t i = 0; i < ack->sackPairCount; i++) {
        uint32_t ackGap = velto_stream_read_u32(ack->sackPairs + 8 * i);
        uint32_t nackGap = velto_stream_read_u32(ack->sackPairs + 8 * i + 4);
        uint32_t lowestAcked = u - ackGap;
        while (cursor != head && velto_stream_seq_after(velto_stream_sent_segment_of(cursor)->seq, lowestAcked)) {
            struct velto_stream_list_node* below = cursor->prev;
            ack_segment(stream, velto_stream_sent_segment_of(cursor), ack->timestampEcho, now);
            cursor = below;
        }
        u = u - ackGap - nackGap;
        while (cursor != head && velto_stream_seq_after(velto_stream_sent_segment_of(cursor)->seq, u)) {
            mark_missing(stream, velto_stream_sent_segment_of(cursor), ack->timestampEcho);
            cursor = cursor->prev;
        }
    }
    // Whatever lies below the last pair has arrived in full; without pairs that is everything up
    // to maxAcked. In the example above, this acks 5.
    while (cursor != head) {
        struct velto_stream_list_node* below = cursor->prev;
        ack_segment(stream, velto_stream_sent_segment_of(cursor), ack->timestampEcho, now);
        cursor = below;
    }
}

size_t velto_stream_fill_segments(struct velto_stream* stream, uint8_t* buffer, size_t room, uint32_t packetTimestamp,
                                  uint32_t now)
{
    size_t used = 0;
    uint32_t written = 0;
    bool complete = false;

    struct velto_stream_list_node* node = stream->resendList.next;
    while (node != &stream->resendList) {
        struct velto_stream_send_segment* segment = velto_stream_resend_segment_of(node);
        struct velto_stream_list_node* next = node->next;
        // The queue ascends, so once one segment is beyond the window the ones after it are too.
        if (!velto_stream_segment_sendable(stream, segment)) {
            break;
        }
        if (room - used < static_cast<size_t>(segment->dataLength) + 8) {
            // Also keeps the second loop from running, so that a small new segment cannot take the
            // room ahead of a lost one that did not fit.
            complete = true;
            break;
        }
        used += write_segment(stream, segment, buffer + used);
        record_transmission(segment, packetTimestamp, now);
        // Only the resend link goes; the segment stays in the sent list until it is acknowledged
        // or pulled back.
        velto_stream_list_remove(&segment->resendNode);
        written++;
        node = next;
    }

    while (!complete && !velto_stream_list_is_empty(&stream->unsentList)) {
        struct velto_stream_send_segment* segment = velto_stream_unsent_segment_of(stream->unsentList.next);
        // The 8 bytes are the header from write_segment. For the FIN, whose dataLength is 0, they
        // are its whole size.
        if (!velto_stream_segment_sendable(stream, segment) ||
            room - used < static_cast<size_t>(segment->dataLength) + 8) {
            break;
        }
        used += write_segment(stream, segment, buffer + used);
        record_transmission(segment, packetTimestamp, now);
        // Raised for new segments only, as resent ones never left the sent list.
        stream->flightSize++;
        VELTO_STREAM_TRACE(stream, "new fligtSize: %d", static_cast<int>(stream->flightSize));
        velto_stream_list_remove(&segment->unsentNode);
        stream->unsentListCount--;
        velto_stream_list_append(&stream->sentList, &segment->sentNode);
        stream->sentListCount++;
        written++;
    }

    // Resent and new segments are both charged, one each whatever their size.
    stream->cwnd -= written;
    return used;
}

// Treats everything in flight as lost and queues it for resending; nothing is sent until
// velto_stream_fill_segments runs.
void velto_stream_handle_timeout(struct velto_stream* stream)
{
    // Emptied first because a node already linked here must not be appended again. Copying the
    // sent list from its front then gives the ascending order that the resend queue needs.
    while (!velto_stream_list_is_empty(&stream->resendList)) {
        velto_stream_list_remove(stream->resendList.next);
    }
    for (struct velto_stream_list_node* node = stream->sentList.next; node != &stream->sentList; node = node->next) {
        velto_stream_list_append(&stream->resendList, &velto_stream_sent_segment_of(node)->resendNode);
    }
    velto_stream_congestion_control_timeout(stream);
    // Allows one more segment beyond the window, so a lost probe or window update does not stall
    // the stream.
    stream->windowProbeSent = 0;
}

// Counts pulled-back segments and a FIN not yet sent as well as new data, but not the empty spare
// in sendSegment.
uint32_t velto_stream_unsent_segments(struct velto_stream* stream)
{
    return stream->unsentListCount;
}
