#include "velto_stream.h"

#include "velto_stream_congestion_control.h"
#include "velto_stream_internal.h"

#include <cstdio>
#include <cstring>

namespace {

bool in_states(enum velto_stream_state state, enum velto_stream_state from, enum velto_stream_state to)
{
    return state >= from && state <= to;
}

bool sends_data(enum velto_stream_state state)
{
    return state == VELTO_STREAM_STATE_ESTABLISHED || state == VELTO_STREAM_STATE_FIN_WAIT_1 ||
           state == VELTO_STREAM_STATE_CLOSING || state == VELTO_STREAM_STATE_CLOSE_WAIT ||
           state == VELTO_STREAM_STATE_LAST_ACK;
}

bool is_aborted(enum velto_stream_state state)
{
    return state == VELTO_STREAM_STATE_ABORTED || state == VELTO_STREAM_STATE_ABORTED_RST;
}

struct velto_stream_send_segment* first_unsent(struct velto_stream* stream)
{
    if (velto_stream_list_is_empty(&stream->unsentList)) {
        return nullptr;
    }
    return velto_stream_unsent_segment_of(stream->unsentList.next);
}

struct velto_stream_send_segment* first_resend(struct velto_stream* stream)
{
    if (velto_stream_list_is_empty(&stream->resendList)) {
        return nullptr;
    }
    return velto_stream_resend_segment_of(stream->resendList.next);
}

void init_send_segment_links(struct velto_stream_send_segment* segment)
{
    velto_stream_list_init(&segment->sentNode);
    velto_stream_list_init(&segment->unsentNode);
    velto_stream_list_init(&segment->resendNode);
}

void free_send_segment(struct velto_stream* stream, struct velto_stream_send_segment* segment)
{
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

bool nothing_outstanding(struct velto_stream* stream)
{
    return velto_stream_list_is_empty(&stream->sentList) && velto_stream_list_is_empty(&stream->unsentList);
}

// Ends the stream cleanly; leaving LAST_ACK closes the write side as well.
void close_stream(struct velto_stream* stream)
{
    bool fromLastAck = stream->state == VELTO_STREAM_STATE_LAST_ACK;
    velto_stream_set_state(stream, VELTO_STREAM_STATE_CLOSED);
    if (fromLastAck) {
        velto_stream_raise(stream, APPLICATION_EVENT_TYPE_WRITE_CLOSED);
    }
    velto_stream_raise(stream, APPLICATION_EVENT_TYPE_CLOSED);
}

// Takes the sizes and the first sequence number of the peer's SYN or SYN|ACK.
void adopt_peer_syn(struct velto_stream* stream, const struct velto_stream_syn_info* syn, uint32_t packetTimestamp)
{
    stream->maxSendSegmentSize = negotiate(stream->maxSendSegmentSize, syn->peerMaxRecvSegmentSize);
    stream->maxRecvSegmentSize = negotiate(stream->maxRecvSegmentSize, syn->peerMaxSendSegmentSize);
    stream->recvTop = syn->peerStartSequenceNumber;
    stream->recvMax = syn->peerStartSequenceNumber;
    stream->recvMaxAllocated = syn->peerStartSequenceNumber;
    stream->timestampEcho = packetTimestamp;
}

uint32_t syn_backoff(uint16_t retransCount)
{
    if (retransCount <= 4) {
        return 1000u << retransCount;
    }
    return 16000;
}

} // namespace

// Stamps.

struct velto_stream_stamp velto_stream_stamp_in(uint32_t now, uint32_t ms)
{
    return velto_stream_stamp{VELTO_STREAM_STAMP_AT, now + ms};
}

bool velto_stream_stamp_expired(struct velto_stream_stamp stamp, uint32_t now)
{
    switch (stamp.kind) {
        case VELTO_STREAM_STAMP_NOW: return true;
        case VELTO_STREAM_STAMP_AT:
            return static_cast<int32_t>(stamp.value - now) <= 0;
        default: return false;
    }
}

struct velto_stream_stamp velto_stream_stamp_infinite(void)
{
    return velto_stream_stamp{VELTO_STREAM_STAMP_INFINITE, 0};
}

bool velto_stream_stamp_less(struct velto_stream_stamp a, struct velto_stream_stamp b)
{
    if (a.kind == VELTO_STREAM_STAMP_INFINITE) {
        return false;
    }
    if (a.kind == VELTO_STREAM_STAMP_NOW) {
        return true;
    }
    if (b.kind == VELTO_STREAM_STAMP_INFINITE) {
        return true;
    }
    if (b.kind == VELTO_STREAM_STAMP_NOW) {
        return false;
    }
    return static_cast<int32_t>(a.value - b.value) < 0;
}

int32_t velto_stream_stamp_ms_until(struct velto_stream_stamp stamp, uint32_t now)
{
    switch (stamp.kind) {
        case VELTO_STREAM_STAMP_NOW: return 0;
        case VELTO_STREAM_STAMP_INFINITE: return 2147483647;
        default: return static_cast<int32_t>(stamp.value - now);
    }
}

struct velto_stream_stamp velto_stream_next_timeout(struct velto_stream* stream)
{
    struct velto_stream_stamp next = stream->timeout;
    if (velto_stream_stamp_less(stream->recvSegmentAllocationStamp, next)) {
        next = stream->recvSegmentAllocationStamp;
    }
    if (velto_stream_stamp_less(stream->sendSegmentAllocationStamp, next)) {
        next = stream->sendSegmentAllocationStamp;
    }
    return next;
}

const char* velto_stream_stamp_as_string(struct velto_stream_stamp stamp)
{
    static char buffer[16];
    switch (stamp.kind) {
        case VELTO_STREAM_STAMP_NOW: return "NOW";
        case VELTO_STREAM_STAMP_INFINITE: return "INFINITE";
        default: snprintf(buffer, sizeof(buffer), "%u", stamp.value); return buffer;
    }
}

// Set-up and teardown.

void velto_stream_init(struct velto_stream* stream, struct velto_stream_module* module, void* userData)
{
    memset(stream, 0, sizeof(*stream));
    stream->module = module;
    stream->moduleUserData = userData;
    velto_stream_list_init(&stream->sentList);
    velto_stream_list_init(&stream->unsentList);
    velto_stream_list_init(&stream->resendList);
    velto_stream_list_init(&stream->recvWindow);
    velto_stream_list_init(&stream->recvRead);
    init_send_segment_links(&stream->finSegment);
    stream->timeout = velto_stream_stamp_infinite();
    stream->sendSegmentAllocationStamp = velto_stream_stamp_infinite();
    stream->recvSegmentAllocationStamp = velto_stream_stamp_infinite();
    stream->maxSendSegmentSize = VELTO_STREAM_DEFAULT_SEGMENT_SIZE;
    stream->maxRecvSegmentSize = VELTO_STREAM_DEFAULT_SEGMENT_SIZE;
    stream->packetCounter = 0;
    stream->noNonce = 0;
    stream->state = VELTO_STREAM_STATE_IDLE;
    velto_stream_congestion_control_init(stream);
}

int velto_stream_set_application_event_callback(struct velto_stream* stream,
                                                velto_stream_application_event_callback cb, void* userData)
{
    stream->applicationEventCallback = cb;
    stream->applicationEventUserData = userData;
    return 0;
}

void velto_stream_set_start_sequence_number(struct velto_stream* stream, uint32_t seq)
{
    stream->startSequenceNumber = seq;
}

void velto_stream_set_initiator(struct velto_stream* stream)
{
    stream->nonceVerified = 1;
}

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

void velto_stream_destroy(struct velto_stream* stream)
{
    while (!velto_stream_list_is_empty(&stream->sentList)) {
        struct velto_stream_send_segment* segment = velto_stream_sent_segment_of(stream->sentList.next);
        velto_stream_list_remove(&segment->sentNode);
        if (velto_stream_list_is_linked(&segment->resendNode)) {
            velto_stream_list_remove(&segment->resendNode);
        }
        free_send_segment(stream, segment);
    }
    stream->sentListCount = 0;
    while (!velto_stream_list_is_empty(&stream->resendList)) {
        velto_stream_list_remove(stream->resendList.next);
    }
    while (!velto_stream_list_is_empty(&stream->unsentList)) {
        struct velto_stream_send_segment* segment = velto_stream_unsent_segment_of(stream->unsentList.next);
        velto_stream_list_remove(&segment->unsentNode);
        free_send_segment(stream, segment);
    }
    stream->unsentListCount = 0;
    struct velto_stream_list_node* lists[] = {&stream->recvRead, &stream->recvWindow};
    for (struct velto_stream_list_node* head : lists) {
        while (!velto_stream_list_is_empty(head)) {
            struct velto_stream_recv_segment* segment = velto_stream_recv_segment_of(head->next);
            velto_stream_list_remove(&segment->node);
            stream->module->free_recv_segment(segment, stream->moduleUserData);
        }
    }
    stream->recvReadCount = 0;
    if (stream->sendSegment != nullptr) {
        stream->module->free_send_segment(stream->sendSegment, stream->moduleUserData);
        stream->sendSegment = nullptr;
    }
}

// State machine helpers.

void velto_stream_set_state(struct velto_stream* stream, enum velto_stream_state state)
{
    VELTO_STREAM_TRACE(stream, " STATE: %s -> %s", velto_stream_state_as_string(stream->state),
                       velto_stream_state_as_string(state));
    stream->state = state;
    stream->retransCount = 0;
}

void velto_stream_raise(struct velto_stream* stream, enum velto_stream_application_event_type event)
{
    stream->applicationEvents = static_cast<uint8_t>(stream->applicationEvents | (1u << event));
}

void velto_stream_notify(struct velto_stream* stream, enum velto_stream_module_event event)
{
    if (stream->module->notify_event != nullptr) {
        stream->module->notify_event(event, stream->moduleUserData);
    }
}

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

void velto_stream_fin_acked(struct velto_stream* stream)
{
    switch (stream->state) {
        case VELTO_STREAM_STATE_FIN_WAIT_1:
            velto_stream_set_state(stream, VELTO_STREAM_STATE_FIN_WAIT_2);
            velto_stream_raise(stream, APPLICATION_EVENT_TYPE_WRITE_CLOSED);
            break;
        case VELTO_STREAM_STATE_CLOSING:
            velto_stream_set_state(stream, VELTO_STREAM_STATE_TIME_WAIT);
            velto_stream_raise(stream, APPLICATION_EVENT_TYPE_WRITE_CLOSED);
            break;
        case VELTO_STREAM_STATE_LAST_ACK: close_stream(stream); break;
        default: break;
    }
}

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
    if (stream->sendSegmentAllocationStamp.kind == VELTO_STREAM_STAMP_AT) {
        velto_stream_raise(stream, APPLICATION_EVENT_TYPE_DATA_WRITE);
    }
    stream->sendSegmentAllocationStamp = velto_stream_stamp_infinite();
    init_send_segment_links(segment);
    segment->queued = 0;
    segment->nackCount = 0;
    segment->dataLength = 0;
    stream->sendSegment = segment;
    return true;
}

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

void velto_stream_ensure_send_segment(struct velto_stream* stream, uint32_t now)
{
    if (in_states(stream->state, VELTO_STREAM_STATE_SYN_RCVD, VELTO_STREAM_STATE_LAST_ACK)) {
        velto_stream_allocate_send_segment(stream, now);
    }
}

void velto_stream_ensure_recv_segment(struct velto_stream* stream, uint32_t now)
{
    if (in_states(stream->state, VELTO_STREAM_STATE_SYN_RCVD, VELTO_STREAM_STATE_LAST_ACK) &&
        stream->recvMaxAllocated == stream->recvMax) {
        velto_stream_allocate_recv_segment(stream, now);
    }
}

// Handshake.

void velto_stream_handshake_syn(struct velto_stream* stream, const struct velto_stream_syn_info* syn,
                                uint32_t packetTimestamp)
{
    if (stream->state == VELTO_STREAM_STATE_IDLE) {
        velto_stream_set_state(stream, VELTO_STREAM_STATE_ACCEPT);
        stream->timeout = velto_stream_stamp_infinite();
        stream->contentType = syn->contentType;
        adopt_peer_syn(stream, syn, packetTimestamp);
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
        if (!stream->noNonce) {
            stream->nonceResponseOwed = 1;
        }
        velto_stream_set_state(stream, VELTO_STREAM_STATE_ESTABLISHED);
        velto_stream_raise(stream, APPLICATION_EVENT_TYPE_OPENED);
        stream->timeout = velto_stream_stamp_infinite();
        stream->ackNeeded = 1;
        adopt_peer_syn(stream, synAck, packetTimestamp);
        velto_stream_allocate_send_segment(stream, now);
        velto_stream_allocate_recv_segment(stream, now);
        return;
    }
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
    stream->timeout = velto_stream_stamp{VELTO_STREAM_STAMP_NOW, 0};
    stream->xmitMaxAllocated = stream->startSequenceNumber;
    stream->contentType = contentType;
    velto_stream_notify(stream, VELTO_STREAM_MODULE_EVENT_OPENED);
    return VELTO_STREAM_STATUS_OK;
}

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
            if (nothing_outstanding(stream)) {
                velto_stream_queue_fin(stream, now);
            }
            velto_stream_set_state(stream, stream->state == VELTO_STREAM_STATE_ESTABLISHED
                                               ? VELTO_STREAM_STATE_FIN_WAIT_1
                                               : VELTO_STREAM_STATE_LAST_ACK);
            velto_stream_notify(stream, VELTO_STREAM_MODULE_EVENT_CLOSE_CALLED);
            return VELTO_STREAM_STATUS_OK;
        case VELTO_STREAM_STATE_ACCEPT:
        case VELTO_STREAM_STATE_WAIT_ACCEPT:
        case VELTO_STREAM_STATE_SYN_SENT:
        case VELTO_STREAM_STATE_SYN_RCVD:
            velto_stream_set_state(stream, VELTO_STREAM_STATE_ABORTED);
            velto_stream_raise(stream, APPLICATION_EVENT_TYPE_CLOSED);
            velto_stream_notify(stream, VELTO_STREAM_MODULE_EVENT_CLOSE_CALLED);
            return VELTO_STREAM_STATUS_OK;
        case VELTO_STREAM_STATE_FIN_WAIT_1:
        case VELTO_STREAM_STATE_CLOSING:
        case VELTO_STREAM_STATE_LAST_ACK:
            velto_stream_notify(stream, VELTO_STREAM_MODULE_EVENT_CLOSE_CALLED);
            return VELTO_STREAM_STATUS_OK;
        default: return VELTO_STREAM_STATUS_CLOSED;
    }
}

namespace {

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

} // namespace

namespace {

// The cases in which a read takes nothing: true with the status to return and
// no bytes read, false when there is data to copy.
bool read_takes_nothing(struct velto_stream* stream, size_t* readen, enum velto_stream_status* status)
{
    *readen = 0;
    if (is_aborted(stream->state)) {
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
        if (copied == size || is_aborted(stream->state) || velto_stream_list_is_empty(&stream->recvRead) ||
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

enum velto_stream_status velto_stream_write_buffer(struct velto_stream* stream, uint32_t now, const void* buffer,
                                                   size_t size, size_t* written)
{
    if (is_aborted(stream->state)) {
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
        if (stream->sendSegment == nullptr ||
            velto_stream_seq_after(stream->xmitMaxAllocated, stream->maxAdvertisedWindow) ||
            !velto_stream_congestion_control_accept_more_data(stream)) {
            break;
        }
        struct velto_stream_send_segment* segment = stream->sendSegment;
        stream->sendSegment = nullptr;
        velto_stream_allocate_send_segment(stream, now);
        stream->xmitMaxAllocated++;
        segment->seq = stream->xmitMaxAllocated;
        size_t n = size - taken;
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

// Owner's event loop.

enum velto_stream_next_event_type velto_stream_next_event(struct velto_stream* stream, uint32_t now)
{
    if (stream->sendSegmentAllocationStamp.kind == VELTO_STREAM_STAMP_AT) {
        velto_stream_allocate_send_segment(stream, now);
    }
    if (stream->recvSegmentAllocationStamp.kind == VELTO_STREAM_STAMP_AT) {
        velto_stream_allocate_recv_segment(stream, now);
    }

    switch (stream->state) {
        case VELTO_STREAM_STATE_IDLE: return ET_NOTHING;
        case VELTO_STREAM_STATE_ACCEPT: return ET_ACCEPT;
        case VELTO_STREAM_STATE_WAIT_ACCEPT: return ET_NOTHING;
        case VELTO_STREAM_STATE_SYN_SENT:
            if (velto_stream_stamp_expired(stream->timeout, now)) {
                return ET_SYN;
            }
            break;
        case VELTO_STREAM_STATE_SYN_RCVD:
            if (velto_stream_stamp_expired(stream->timeout, now)) {
                return ET_SYN_ACK;
            }
            break;
        default: break;
    }

    struct velto_stream_send_segment* unsent = first_unsent(stream);
    bool unsentSendable = unsent != nullptr && velto_stream_segment_sendable(stream, unsent);
    if (sends_data(stream->state)) {
        struct velto_stream_send_segment* resend = first_resend(stream);
        bool resendSendable = resend != nullptr && velto_stream_segment_sendable(stream, resend);
        if (velto_stream_congestion_control_can_send(stream) && (resendSendable || unsentSendable)) {
            return ET_DATA;
        }
        bool sentEmpty = velto_stream_list_is_empty(&stream->sentList);
        bool unsentBlocked = sentEmpty && unsent != nullptr && !unsentSendable;
        if (velto_stream_stamp_expired(stream->timeout, now) && (!sentEmpty || unsentBlocked)) {
            return ET_TIMEOUT;
        }
    }

    if (in_states(stream->state, VELTO_STREAM_STATE_ESTABLISHED, VELTO_STREAM_STATE_LAST_ACK) && stream->ackNeeded) {
        return ET_ACK;
    }
    if (stream->state == VELTO_STREAM_STATE_ABORTED) {
        return ET_RST;
    }
    if (stream->applicationEvents != 0) {
        return ET_APPLICATION_EVENT;
    }
    if ((stream->state == VELTO_STREAM_STATE_ESTABLISHED || stream->state == VELTO_STREAM_STATE_FIN_WAIT_2 ||
         stream->state == VELTO_STREAM_STATE_CLOSE_WAIT) &&
        velto_stream_list_is_empty(&stream->sentList) && (unsent == nullptr || unsentSendable) &&
        stream->sendSegmentAllocationStamp.kind == VELTO_STREAM_STAMP_INFINITE &&
        stream->recvSegmentAllocationStamp.kind == VELTO_STREAM_STAMP_INFINITE) {
        return ET_NOTHING;
    }
    if (stream->state == VELTO_STREAM_STATE_TIME_WAIT) {
        return ET_TIME_WAIT;
    }
    if (stream->state == VELTO_STREAM_STATE_CLOSED || stream->state == VELTO_STREAM_STATE_ABORTED_RST) {
        return ET_CLOSED;
    }
    return ET_WAIT;
}

void velto_stream_event_handled(struct velto_stream* stream, uint32_t now, enum velto_stream_next_event_type event)
{
    switch (event) {
        case ET_ACCEPT:
            if (stream->state == VELTO_STREAM_STATE_ACCEPT) {
                velto_stream_set_state(stream, VELTO_STREAM_STATE_WAIT_ACCEPT);
                stream->timeout = velto_stream_stamp_infinite();
            }
            break;
        case ET_ACK: stream->ackNeeded = 0; break;
        case ET_SYN:
        case ET_SYN_ACK:
            stream->timeout = velto_stream_stamp_in(now, syn_backoff(stream->retransCount));
            stream->retransCount++;
            break;
        case ET_DATA:
            stream->ackNeeded = 0;
            stream->timeout = velto_stream_stamp_in(now, stream->rto);
            stream->windowProbeSent = 1;
            break;
        case ET_TIMEOUT:
            if (nothing_outstanding(stream)) {
                stream->timeout = velto_stream_stamp_infinite();
            } else {
                stream->timeout = velto_stream_stamp_in(now, stream->rto);
            }
            break;
        case ET_RST:
            if (stream->state != VELTO_STREAM_STATE_ABORTED_RST) {
                velto_stream_set_state(stream, VELTO_STREAM_STATE_ABORTED_RST);
                velto_stream_raise(stream, APPLICATION_EVENT_TYPE_CLOSED);
            }
            break;
        case ET_TIME_WAIT:
            if (stream->state != VELTO_STREAM_STATE_CLOSED) {
                close_stream(stream);
            }
            break;
        default: break;
    }
}

void velto_stream_dispatch_application_event(struct velto_stream* stream)
{
    if (stream->applicationEventCallback == nullptr || stream->applicationEvents == 0) {
        return;
    }
    for (uint32_t type = 0; type <= APPLICATION_EVENT_TYPE_CLOSED; type++) {
        if (stream->applicationEvents & (1u << type)) {
            stream->applicationEvents = static_cast<uint8_t>(stream->applicationEvents & ~(1u << type));
            stream->applicationEventCallback(static_cast<enum velto_stream_application_event_type>(type),
                                             stream->applicationEventUserData);
            return;
        }
    }
}

void velto_stream_handle_time_wait(struct velto_stream* stream)
{
    (void)stream;
}

void velto_stream_handle_rst(struct velto_stream* stream)
{
    switch (stream->state) {
        case VELTO_STREAM_STATE_CLOSED:
        case VELTO_STREAM_STATE_ABORTED:
        case VELTO_STREAM_STATE_ABORTED_RST: return;
        case VELTO_STREAM_STATE_LAST_ACK:
        case VELTO_STREAM_STATE_CLOSING: {
            bool onlyFinOutstanding =
                nothing_outstanding(stream) ||
                (!velto_stream_list_is_empty(&stream->sentList) &&
                 velto_stream_sent_segment_of(stream->sentList.next) == &stream->finSegment);
            if (onlyFinOutstanding) {
                close_stream(stream);
                return;
            }
            break;
        }
        case VELTO_STREAM_STATE_TIME_WAIT: close_stream(stream); return;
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

bool velto_stream_needs_rst(struct velto_stream* stream)
{
    return stream->state != VELTO_STREAM_STATE_IDLE && stream->state != VELTO_STREAM_STATE_CLOSED &&
           stream->state != VELTO_STREAM_STATE_ABORTED_RST;
}

bool velto_stream_is_closed(struct velto_stream* stream)
{
    return stream->state == VELTO_STREAM_STATE_CLOSED || stream->state == VELTO_STREAM_STATE_ABORTED;
}

bool velto_stream_has_data(struct velto_stream* stream)
{
    return !is_aborted(stream->state) && !velto_stream_list_is_empty(&stream->recvRead) &&
           !read_list_head_is_fin(stream);
}

uint32_t velto_stream_unsent_segments(struct velto_stream* stream)
{
    return stream->unsentListCount;
}

bool velto_stream_congestion_in_slow_start(struct velto_stream* stream)
{
    return stream->flightSize < stream->ssThreshold;
}

// Names.

const char* velto_stream_state_as_string(enum velto_stream_state state)
{
    switch (state) {
        case VELTO_STREAM_STATE_IDLE: return "IDLE";
        case VELTO_STREAM_STATE_ACCEPT: return "ACCEPT";
        case VELTO_STREAM_STATE_WAIT_ACCEPT: return "WAIT_ACCEPT";
        case VELTO_STREAM_STATE_SYN_SENT: return "SYN_SENT";
        case VELTO_STREAM_STATE_SYN_RCVD: return "SYN_RCVD";
        case VELTO_STREAM_STATE_ESTABLISHED: return "ESTABLISHED";
        case VELTO_STREAM_STATE_FIN_WAIT_1: return "FIN_WAIT_1";
        case VELTO_STREAM_STATE_FIN_WAIT_2: return "FIN_WAIT_2";
        case VELTO_STREAM_STATE_CLOSING: return "CLOSING";
        case VELTO_STREAM_STATE_TIME_WAIT: return "TIME_WAIT";
        case VELTO_STREAM_STATE_CLOSE_WAIT: return "CLOSE_WAIT";
        case VELTO_STREAM_STATE_LAST_ACK: return "LAST_ACK";
        case VELTO_STREAM_STATE_CLOSED: return "CLOSED";
        case VELTO_STREAM_STATE_ABORTED: return "ABORTED";
        case VELTO_STREAM_STATE_ABORTED_RST: return "ABORTED_RST";
    }
    return "w???";
}

const char* velto_stream_next_event_as_string(enum velto_stream_next_event_type event)
{
    switch (event) {
        case ET_ACCEPT: return "ET_ACCEPT";
        case ET_ACK: return "ET_ACK";
        case ET_SYN: return "ET_SYN";
        case ET_SYN_ACK: return "ET_SYN_ACK";
        case ET_DATA: return "ET_DATA";
        case ET_TIMEOUT: return "ET_TIMEOUT";
        case ET_RST: return "ET_RST";
        case ET_APPLICATION_EVENT: return "ET_APPLICATION_EVENT";
        case ET_TIME_WAIT: return "ET_TIME_WAIT";
        case ET_WAIT: return "ET_WAIT";
        case ET_NOTHING: return "ET_NOTHING";
        case ET_CLOSED: return "CLOSED";
    }
    return "Not here";
}

const char* velto_stream_application_event_as_string(enum velto_stream_application_event_type event)
{
    switch (event) {
        case APPLICATION_EVENT_TYPE_OPENED: return "APPLICATION_EVENT_TYPE_OPENED";
        case APPLICATION_EVENT_TYPE_DATA_READY: return "APPLICATION_EVENT_TYPE_DATA_READY";
        case APPLICATION_EVENT_TYPE_DATA_WRITE: return "APPLICATION_EVENT_TYPE_DATA_WRITE";
        case APPLICATION_EVENT_TYPE_READ_CLOSED: return "APPLICATION_EVENT_TYPE_READ_CLOSED";
        case APPLICATION_EVENT_TYPE_WRITE_CLOSED: return "APPLICATION_EVENT_TYPE_WRITE_CLOSED";
        case APPLICATION_EVENT_TYPE_CLOSED: return "APPLICATION_EVENT_TYPE_CLOSED";
    }
    return "APPLICATION_EVENT_TYPE_UNKNOWN";
}

const char* velto_stream_module_event_as_string(enum velto_stream_module_event event)
{
    switch (event) {
        case VELTO_STREAM_MODULE_EVENT_DATA_WRITTEN: return "DATA_WRITTEN";
        case VELTO_STREAM_MODULE_EVENT_DATA_READ: return "DATA_READ";
        case VELTO_STREAM_MODULE_EVENT_CLOSE_CALLED: return "CLOSE_CALLED";
        case VELTO_STREAM_MODULE_EVENT_OPENED: return "OPENED";
        case VELTO_STREAM_MODULE_EVENT_ACCEPTED: return "ACCEPTED";
    }
    return "We should never reach this code";
}

const char* velto_stream_flags_as_string(uint8_t flags)
{
    switch (flags) {
        case VELTO_STREAM_FLAG_SYN: return "SYN";
        case VELTO_STREAM_FLAG_SYN_ACK: return "SYN|ACK";
        case VELTO_STREAM_FLAG_ACK: return "ACK";
        case VELTO_STREAM_FLAG_RST: return "RST";
        case VELTO_STREAM_FLAG_FIN_ACK: return "FIN|ACK";
        default: return "Unknown";
    }
}

void velto_stream_dump_state(struct velto_stream* stream)
{
    VELTO_STREAM_TRACE(stream, "dump of velto_stream");
    VELTO_STREAM_TRACE(stream, " state %i", static_cast<int>(stream->state));
    VELTO_STREAM_TRACE(stream, " stream ");
    VELTO_STREAM_TRACE(stream, "  state %i", static_cast<int>(stream->state));
    VELTO_STREAM_TRACE(stream, "  retransCount %i", static_cast<int>(stream->retransCount));
    VELTO_STREAM_TRACE(stream, "  xmitMaxAllocated %u", stream->xmitMaxAllocated);
    VELTO_STREAM_TRACE(stream, "  finSent %i", stream->finSegment.queued ? static_cast<int>(stream->finSegment.seq) : 0);
    VELTO_STREAM_TRACE(stream, "  maxAdvertisedWindow %u", stream->maxAdvertisedWindow);
    VELTO_STREAM_TRACE(stream, " congestion control");
    VELTO_STREAM_TRACE(stream, "  srtt %f", stream->srtt);
    VELTO_STREAM_TRACE(stream, "  rttVar %f", stream->rttVar);
    VELTO_STREAM_TRACE(stream, "  rto %hu", static_cast<unsigned short>(stream->rto));
    VELTO_STREAM_TRACE(stream, "  cwnd %f", stream->cwnd);
    VELTO_STREAM_TRACE(stream, "  ssThreshold %u", stream->ssThreshold);
    VELTO_STREAM_TRACE(stream, "  flightSize %u", stream->flightSize);
}
