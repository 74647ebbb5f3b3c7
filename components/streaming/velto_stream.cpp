// A stream's life: set-up and teardown, the handshake, the application's
// open, accept and close, a reset from the peer, and the queries on its state.

#include "velto_stream.h"

#include "velto_stream_congestion_control.h"
#include "velto_stream_internal.h"

#include <cstring>

namespace {

void release_send_segment(struct velto_stream* stream, struct velto_stream_send_segment* segment)
{
    // The FIN segment is a member of the stream record, not memory from the module, yet it travels
    // through the same lists as data segments. Handing it to free_send_segment would free a
    // pointer into the middle of the record.
    if (segment != &stream->finSegment) {
        stream->module->free_send_segment(segment, stream->moduleUserData);
    }
}

// Segment sizes only ever shrink in the negotiation; a peer that asks for 0
// would leave a stream that can carry no byte, so 1 is the floor.
uint16_t negotiate(uint16_t own, uint16_t peer)
{
    uint16_t size = own < peer ? own : peer;
    return size == 0 ? 1 : size;
}

// Takes the sizes and the first sequence number of the peer's SYN or SYN|ACK.
void adopt_peer_syn(struct velto_stream* stream, const struct velto_stream_syn_info* syn, uint32_t packetTimestamp)
{
    // The pairs are crossed: what this side sends is bounded by what the peer can receive, and the
    // other way round. With an own send size of 1400 and a peer receive size of 1200, segments
    // sent from here hold at most 1200 bytes.
    stream->maxSendSegmentSize = negotiate(stream->maxSendSegmentSize, syn->peerMaxRecvSegmentSize);
    stream->maxRecvSegmentSize = negotiate(stream->maxRecvSegmentSize, syn->peerMaxSendSegmentSize);
    // The three receive marks start at the same number, so the receive range is empty until
    // segments are allocated for it.
    stream->recvTop = syn->peerStartSequenceNumber;
    stream->recvMax = syn->peerStartSequenceNumber;
    stream->recvMaxAllocated = syn->peerStartSequenceNumber;
    stream->timestampEcho = packetTimestamp;
}

} // namespace

// Set-up and teardown.

void velto_stream_init(struct velto_stream* stream, struct velto_stream_module* module, void* userData)
{
    // Everything set earlier is wiped, so the setters below must run after this call. Segments
    // still held by an old stream in the same record would leak; it has to go through
    // velto_stream_destroy first.
    memset(stream, 0, sizeof(*stream));
    stream->module = module;
    stream->moduleUserData = userData;
    velto_stream_list_init(&stream->sentList);
    velto_stream_list_init(&stream->unsentList);
    velto_stream_list_init(&stream->resendList);
    velto_stream_list_init(&stream->recvWindow);
    velto_stream_list_init(&stream->recvRead);
    velto_stream_send_segment_links_init(&stream->finSegment);
    stream->timeout = velto_stream_stamp_infinite();
    stream->sendSegmentAllocationStamp = velto_stream_stamp_infinite();
    stream->recvSegmentAllocationStamp = velto_stream_stamp_infinite();
    stream->maxSendSegmentSize = VELTO_STREAM_DEFAULT_SEGMENT_SIZE;
    stream->maxRecvSegmentSize = VELTO_STREAM_DEFAULT_SEGMENT_SIZE;
    stream->packetCounter = 0;
    stream->noNonce = 0;
    stream->state = VELTO_STREAM_STATE_IDLE;
    stream->idleEvent = ET_NOTHING;
    stream->armedWake = velto_stream_stamp_infinite();
    velto_stream_congestion_control_init(stream);
}

int velto_stream_set_application_event_callback(struct velto_stream* stream,
                                                velto_stream_application_event_callback cb, void* userData)
{
    stream->applicationEventCallback = cb;
    stream->applicationEventUserData = userData;
    return 0;
}

// Call this before velto_stream_open or velto_stream_accept: both copy the number into
// xmitMaxAllocated, and a later change would leave the two apart.
void velto_stream_set_start_sequence_number(struct velto_stream* stream, uint32_t seq)
{
    stream->startSequenceNumber = seq;
}

// The side that opens has no nonce to check, but velto_stream_init leaves nonceVerified at 0.
// velto_stream_set_responder_nonce clears the flag again, so a stream takes one role or the other.
void velto_stream_set_initiator(struct velto_stream* stream)
{
    stream->nonceVerified = 1;
}

// These are the offers that the handshake can lower but not raise, so they must be set before the
// peer's SYN or SYN|ACK is taken in; a later call would overwrite the negotiated sizes.
void velto_stream_set_segment_sizes(struct velto_stream* stream, uint16_t maxSendSegmentSize,
                                    uint16_t maxRecvSegmentSize)
{
    // A segment holds at least one byte.
    stream->maxSendSegmentSize = maxSendSegmentSize == 0 ? 1 : maxSendSegmentSize;
    stream->maxRecvSegmentSize = maxRecvSegmentSize == 0 ? 1 : maxRecvSegmentSize;
}

void velto_stream_set_responder_nonce(struct velto_stream* stream, const uint8_t nonce[VELTO_STREAM_NONCE_SIZE])
{
    memcpy(stream->nonce, nonce, VELTO_STREAM_NONCE_SIZE);
    stream->nonceVerified = 0;
    stream->isResponder = 1;
}

// Returns the segments to the module but neither frees the record, changes the state nor raises an
// event. A second call finds empty lists and a null sendSegment and does nothing.
void velto_stream_destroy(struct velto_stream* stream)
{
    while (!velto_stream_list_is_empty(&stream->sentList)) {
        struct velto_stream_send_segment* segment = velto_stream_sent_segment_of(stream->sentList.next);
        velto_stream_list_remove(&segment->sentNode);
        // A sent segment can wait for retransmission at the same time, linked through a second
        // node. It must leave that list before it is freed, or resendList would point into
        // released memory.
        if (velto_stream_list_is_linked(&segment->resendNode)) {
            velto_stream_list_remove(&segment->resendNode);
        }
        release_send_segment(stream, segment);
    }
    stream->sentListCount = 0;
    // What remains is only unlinked, not freed: sent segments are released through sentList, and
    // freeing here as well could release one twice.
    while (!velto_stream_list_is_empty(&stream->resendList)) {
        velto_stream_list_remove(stream->resendList.next);
    }
    while (!velto_stream_list_is_empty(&stream->unsentList)) {
        struct velto_stream_send_segment* segment = velto_stream_unsent_segment_of(stream->unsentList.next);
        velto_stream_list_remove(&segment->unsentNode);
        release_send_segment(stream, segment);
    }
    stream->unsentListCount = 0;
    // Both lists link a receive segment through the same node, so it is in one of them at most and
    // a single loop can free the contents of both.
    struct velto_stream_list_node* lists[] = {&stream->recvRead, &stream->recvWindow};
    for (struct velto_stream_list_node* head : lists) {
        while (!velto_stream_list_is_empty(head)) {
            struct velto_stream_recv_segment* segment = velto_stream_recv_segment_of(head->next);
            velto_stream_list_remove(&segment->node);
            stream->module->free_recv_segment(segment, stream->moduleUserData);
        }
    }
    stream->recvReadCount = 0;
    // This segment is held outside the lists, so the loops above have not released it.
    if (stream->sendSegment != nullptr) {
        stream->module->free_send_segment(stream->sendSegment, stream->moduleUserData);
        stream->sendSegment = nullptr;
    }
}

// Handshake.

void velto_stream_handshake_syn(struct velto_stream* stream, const struct velto_stream_syn_info* syn,
                                uint32_t packetTimestamp)
{
    // Only the first SYN is adopted. A repeat in ACCEPT changes nothing, since the application has
    // yet to answer; a repeat in SYN_RCVD suggests that our answer was lost, so the timeout is
    // made due at once instead of waiting for it to run out.
    if (stream->state == VELTO_STREAM_STATE_IDLE) {
        velto_stream_set_state(stream, VELTO_STREAM_STATE_ACCEPT);
        stream->timeout = velto_stream_stamp_infinite();
        stream->contentType = syn->contentType;
        adopt_peer_syn(stream, syn, packetTimestamp);
        // noNonce is only ever switched on here: one side without the capability is enough to do
        // without the nonce.
        if (!stream->noNonce && !syn->nonceCapability) {
            stream->noNonce = 1;
        }
    } else if (stream->state == VELTO_STREAM_STATE_SYN_RCVD) {
        stream->timeout = velto_stream_stamp{VELTO_STREAM_STAMP_NOW, 0};
    }
}

void velto_stream_handshake_syn_ack(struct velto_stream* stream, const struct velto_stream_syn_info* synAck,
                                    uint32_t packetTimestamp, uint32_t now)
{
    if (stream->state == VELTO_STREAM_STATE_SYN_SENT) {
        if (!stream->noNonce) {
            if (!synAck->hasNonce) {
                stream->noNonce = 1;
            } else {
                memcpy(stream->nonce, synAck->nonce, VELTO_STREAM_NONCE_SIZE);
            }
        }
        // Tested a second time because the block above may just have set noNonce, when the SYN|ACK
        // carried no nonce. A response is owed only if there is a nonce to return.
        if (!stream->noNonce) {
            stream->nonceResponseOwed = 1;
        }
        velto_stream_set_state(stream, VELTO_STREAM_STATE_ESTABLISHED);
        velto_stream_raise(stream, APPLICATION_EVENT_TYPE_OPENED);
        stream->timeout = velto_stream_stamp_infinite();
        stream->ackNeeded = 1;
        // The peer's sizes and first sequence number have to be in place before segments are
        // allocated, as the allocations below work on this stream's negotiated state.
        adopt_peer_syn(stream, synAck, packetTimestamp);
        velto_stream_allocate_send_segment(stream, now);
        velto_stream_allocate_recv_segment(stream, now);
        return;
    }
    // A SYN|ACK after the first one means the peer may have missed our reply, so the nonce
    // response is owed again and, once established, an acknowledgment too. Sizes and sequence
    // numbers stay as first adopted.
    if (!stream->noNonce) {
        stream->nonceResponseOwed = 1;
    }
    if (stream->state == VELTO_STREAM_STATE_ESTABLISHED) {
        stream->ackNeeded = 1;
    }
}

// Application operations.

enum velto_stream_status velto_stream_open(struct velto_stream* stream, uint32_t contentType)
{
    velto_stream_set_state(stream, VELTO_STREAM_STATE_SYN_SENT);
    // Nothing is sent from here. The timeout is due immediately, so the stream acts as soon as its
    // events are run, and the notification below tells the module that there is something to do.
    stream->timeout = velto_stream_stamp{VELTO_STREAM_STAMP_NOW, 0};
    stream->xmitMaxAllocated = stream->startSequenceNumber;
    stream->contentType = contentType;
    velto_stream_notify(stream, VELTO_STREAM_MODULE_EVENT_OPENED);
    return VELTO_STREAM_STATUS_OK;
}

// In any state but ACCEPT and WAIT_ACCEPT this does nothing and still returns OK, so a repeated
// accept does not restart the handshake. Unlike open, it can allocate segments straight away,
// because velto_stream_handshake_syn has already adopted the peer's sizes.
enum velto_stream_status velto_stream_accept(struct velto_stream* stream, uint32_t now)
{
    if (stream->state == VELTO_STREAM_STATE_ACCEPT || stream->state == VELTO_STREAM_STATE_WAIT_ACCEPT) {
        stream->xmitMaxAllocated = stream->startSequenceNumber;
        velto_stream_allocate_send_segment(stream, now);
        velto_stream_allocate_recv_segment(stream, now);
        velto_stream_set_state(stream, VELTO_STREAM_STATE_SYN_RCVD);
        stream->timeout = velto_stream_stamp{VELTO_STREAM_STAMP_NOW, 0};
        velto_stream_notify(stream, VELTO_STREAM_MODULE_EVENT_ACCEPTED);
    }
    return VELTO_STREAM_STATUS_OK;
}

enum velto_stream_status velto_stream_close(struct velto_stream* stream, uint32_t now)
{
    VELTO_STREAM_TRACE(stream, "velto_stream_close in state %s", velto_stream_state_as_string(stream->state));
    switch (stream->state) {
        case VELTO_STREAM_STATE_IDLE: return VELTO_STREAM_STATUS_INVALID_STATE;
        case VELTO_STREAM_STATE_ABORTED:
        case VELTO_STREAM_STATE_ABORTED_RST: return VELTO_STREAM_STATUS_ABORTED;
        case VELTO_STREAM_STATE_ESTABLISHED:
        case VELTO_STREAM_STATE_CLOSE_WAIT:
            // The FIN must come after the last data byte, so it is queued here only if no data is
            // outstanding. Otherwise the new state alone records that the application has closed.
            if (velto_stream_nothing_outstanding(stream)) {
                velto_stream_queue_fin(stream, now);
            }
            // From ESTABLISHED this side closes first; from CLOSE_WAIT the peer has already
            // closed, and only our own FIN and its acknowledgment remain.
            velto_stream_set_state(stream, stream->state == VELTO_STREAM_STATE_ESTABLISHED
                                               ? VELTO_STREAM_STATE_FIN_WAIT_1
                                               : VELTO_STREAM_STATE_LAST_ACK);
            velto_stream_notify(stream, VELTO_STREAM_MODULE_EVENT_CLOSE_CALLED);
            return VELTO_STREAM_STATUS_OK;
        case VELTO_STREAM_STATE_ACCEPT:
        case VELTO_STREAM_STATE_WAIT_ACCEPT:
        case VELTO_STREAM_STATE_SYN_SENT:
        case VELTO_STREAM_STATE_SYN_RCVD:
            // Without an established connection there is nothing to drain, so the stream ends at
            // once. ABORTED makes velto_stream_needs_rst true, which lets the peer be told.
            velto_stream_set_state(stream, VELTO_STREAM_STATE_ABORTED);
            velto_stream_raise(stream, APPLICATION_EVENT_TYPE_CLOSED);
            velto_stream_notify(stream, VELTO_STREAM_MODULE_EVENT_CLOSE_CALLED);
            return VELTO_STREAM_STATUS_OK;
        // A close is already under way: the module is notified again, but no second FIN is queued
        // and the state stays.
        case VELTO_STREAM_STATE_FIN_WAIT_1:
        case VELTO_STREAM_STATE_CLOSING:
        case VELTO_STREAM_STATE_LAST_ACK:
            velto_stream_notify(stream, VELTO_STREAM_MODULE_EVENT_CLOSE_CALLED);
            return VELTO_STREAM_STATUS_OK;
        default: return VELTO_STREAM_STATUS_CLOSED;
    }
}

// A reset from the peer.

void velto_stream_handle_rst(struct velto_stream* stream)
{
    switch (stream->state) {
        // The stream has already ended, so a late or duplicate reset must not raise the closed
        // event again.
        case VELTO_STREAM_STATE_CLOSED:
        case VELTO_STREAM_STATE_ABORTED:
        case VELTO_STREAM_STATE_ABORTED_RST: return;
        case VELTO_STREAM_STATE_LAST_ACK:
        case VELTO_STREAM_STATE_CLOSING: {
            // Both sides have closed here, and a peer that has finished may already have dropped
            // its stream and answer our repeated FIN with a reset. The FIN is the last thing sent,
            // so if it heads sentList all data before it was acknowledged and the close counts as
            // clean. If a data segment is at the head, data may be lost and the stream is aborted.
            bool onlyFinOutstanding =
                velto_stream_nothing_outstanding(stream) ||
                (!velto_stream_list_is_empty(&stream->sentList) &&
                 velto_stream_sent_segment_of(stream->sentList.next) == &stream->finSegment);
            if (onlyFinOutstanding) {
                velto_stream_close_cleanly(stream);
                return;
            }
            break;
        }
        case VELTO_STREAM_STATE_TIME_WAIT: velto_stream_close_cleanly(stream); return;
        default: break;
    }
    velto_stream_set_state(stream, VELTO_STREAM_STATE_ABORTED_RST);
    velto_stream_raise(stream, APPLICATION_EVENT_TYPE_CLOSED);
}

// Queries.

uint32_t velto_stream_get_content_type(struct velto_stream* stream)
{
    return stream->contentType;
}

// A locally aborted stream still needs a reset because the peer may not know. ABORTED_RST does
// not: there the peer sent the reset, and answering it with another would serve nothing.
bool velto_stream_needs_rst(struct velto_stream* stream)
{
    return stream->state != VELTO_STREAM_STATE_IDLE && stream->state != VELTO_STREAM_STATE_CLOSED &&
           stream->state != VELTO_STREAM_STATE_ABORTED_RST;
}

bool velto_stream_is_closed(struct velto_stream* stream)
{
    return stream->state == VELTO_STREAM_STATE_CLOSED || stream->state == VELTO_STREAM_STATE_ABORTED;
}

bool velto_stream_congestion_in_slow_start(struct velto_stream* stream)
{
    // Judged by what is in flight, and strictly: with a threshold of 10, a flight size of 9 is
    // slow start and 10 is not.
    return stream->flightSize < stream->ssThreshold;
}
