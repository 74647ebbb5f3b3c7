// The engine's events: what the stream wants done next, what follows once it
// is done (the handshake's backoff, the retransmission timer), and the next
// deadline. The owner's loop (velto_stream_owner.cpp) runs them.

#include "velto_stream.h"

#include "velto_stream_congestion_control.h"
#include "velto_stream_internal.h"

namespace {

// FIN_WAIT_2 and TIME_WAIT are left out, so a stream in those states gets neither ET_DATA nor
// ET_TIMEOUT.
bool sends_data(enum velto_stream_state state)
{
    return state == VELTO_STREAM_STATE_ESTABLISHED || state == VELTO_STREAM_STATE_FIN_WAIT_1 ||
           state == VELTO_STREAM_STATE_CLOSING || state == VELTO_STREAM_STATE_CLOSE_WAIT ||
           state == VELTO_STREAM_STATE_LAST_ACK;
}

struct velto_stream_send_segment* first_unsent(struct velto_stream* stream)
{
    // The lists are circular: in an empty one next is the head itself, and the offset arithmetic
    // below would turn the head into a bogus segment pointer.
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

// Doubles from 1000 ms: counts 0 to 4 give 1000, 2000, 4000, 8000 and 16000, and higher counts
// stay at 16000. The cap also keeps the shift in range however large the count gets.
uint32_t syn_backoff(uint16_t retransCount)
{
    if (retransCount <= 4) {
        return 1000u << retransCount;
    }
    return 16000;
}

} // namespace

// The first match wins, so the order of the tests is the priority. Apart from the allocations,
// this only chooses: until velto_stream_event_handled updates the stream, an event such as ET_ACK
// would be chosen again.
enum velto_stream_next_event_type velto_stream_next_event(struct velto_stream* stream, uint32_t now)
{
    // A pending allocation is retried before the choice, because the ET_NOTHING test below reads
    // both allocation stamps.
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
    // Worked out for all states, since the ET_NOTHING test also needs it in FIN_WAIT_2, where
    // sends_data is false.
    bool unsentSendable = unsent != nullptr && velto_stream_segment_sendable(stream, unsent);
    if (sends_data(stream->state)) {
        struct velto_stream_send_segment* resend = first_resend(stream);
        bool resendSendable = resend != nullptr && velto_stream_segment_sendable(stream, resend);
        if (velto_stream_congestion_control_can_send(stream) && (resendSendable || unsentSendable)) {
            return ET_DATA;
        }
        bool sentEmpty = velto_stream_list_is_empty(&stream->sentList);
        // With nothing in flight there is no acknowledgment to wait for, so a held-back segment
        // needs the timer to get things moving again.
        bool unsentBlocked = sentEmpty && unsent != nullptr && !unsentSendable;
        if (velto_stream_stamp_expired(stream->timeout, now) && (!sentEmpty || unsentBlocked)) {
            return ET_TIMEOUT;
        }
    }

    // Comes after ET_DATA because a data packet carries the acknowledgment too; a bare ACK is left
    // for when no data can go.
    if (velto_stream_in_states(stream->state, VELTO_STREAM_STATE_ESTABLISHED, VELTO_STREAM_STATE_LAST_ACK) &&
        stream->ackNeeded) {
        return ET_ACK;
    }
    if (stream->state == VELTO_STREAM_STATE_ABORTED) {
        return ET_RST;
    }
    // Tested before ET_CLOSED, so the closed event raised after a reset is handed out before the
    // stream reports its end.
    if (stream->applicationEvents != 0) {
        return ET_APPLICATION_EVENT;
    }
    // ET_NOTHING means no timer matters: nothing is in flight, no unsent segment is held back and
    // no allocation is waiting. Otherwise the result falls through to ET_WAIT.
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
            // The state is tested again so that a stream which has already moved on is not pulled
            // back to WAIT_ACCEPT.
            if (stream->state == VELTO_STREAM_STATE_ACCEPT) {
                velto_stream_set_state(stream, VELTO_STREAM_STATE_WAIT_ACCEPT);
                stream->timeout = velto_stream_stamp_infinite();
            }
            break;
        case ET_ACK: stream->ackNeeded = 0; break;
        case ET_SYN:
        case ET_SYN_ACK:
            // The delay uses the count before the increment: from 0, the first SYN arms 1000 ms
            // and the second 2000 ms.
            stream->timeout = velto_stream_stamp_in(now, syn_backoff(stream->retransCount));
            stream->retransCount++;
            break;
        case ET_DATA:
            // The data packet has acknowledged as well, so no separate ACK is due. Each one
            // restarts the retransmission timer from now.
            stream->ackNeeded = 0;
            stream->timeout = velto_stream_stamp_in(now, stream->rto);
            stream->windowProbeSent = 1;
            break;
        case ET_TIMEOUT:
            // An expired stamp left in place would stay the next deadline, so it is either rearmed
            // or, with both lists empty, switched off.
            if (velto_stream_nothing_outstanding(stream)) {
                stream->timeout = velto_stream_stamp_infinite();
            } else {
                stream->timeout = velto_stream_stamp_in(now, stream->rto);
            }
            break;
        case ET_RST:
            // The guard lets the closed event be raised only on the move into ABORTED_RST, not
            // when the event is handled again.
            if (stream->state != VELTO_STREAM_STATE_ABORTED_RST) {
                velto_stream_set_state(stream, VELTO_STREAM_STATE_ABORTED_RST);
                velto_stream_raise(stream, APPLICATION_EVENT_TYPE_CLOSED);
            }
            break;
        case ET_TIME_WAIT:
            if (stream->state != VELTO_STREAM_STATE_CLOSED) {
                velto_stream_close_cleanly(stream);
            }
            break;
        default: break;
    }
}

struct velto_stream_stamp velto_stream_next_timeout(struct velto_stream* stream)
{
    // The earliest of three stamps: with timeout at 5000, the receive stamp at 3000 and the send
    // stamp infinite, 3000 is returned. If all are infinite, so is the result.
    struct velto_stream_stamp next = stream->timeout;
    if (velto_stream_stamp_less(stream->recvSegmentAllocationStamp, next)) {
        next = stream->recvSegmentAllocationStamp;
    }
    if (velto_stream_stamp_less(stream->sendSegmentAllocationStamp, next)) {
        next = stream->sendSegmentAllocationStamp;
    }
    return next;
}

void velto_stream_handle_time_wait(struct velto_stream* stream)
{
    (void)stream;
}
