#pragma once
// Helpers shared by the files of the stream engine; not for the owner.
//
// How the engine is split, and what each file owns of the record:
//
//   velto_stream_owner.cpp   the owner's loop: velto_stream_next_action runs
//                            the events below, passes application events to
//                            the callback and hands out what only the owner
//                            can do; the wake-up. Owns packetOutstanding,
//                            idleEvent, armedWake, pastWakes.
//   velto_stream_events.cpp  which event is next, what follows once it is
//                            done, the next deadline. Owns timeout and the
//                            handshake's retransCount backoff.
//   velto_stream_packet.cpp  building and parsing packets and their log.
//                            Owns packetCounter and timestampEcho, and checks
//                            the initiator's nonce response.
//   velto_stream.cpp         set-up and teardown, the handshake steps, open,
//                            accept, close, a reset from the peer. Owns the
//                            identity (contentType, sizes, start sequence
//                            numbers) and the nonce.
//   velto_stream_send.cpp    the application's writes and the send side:
//                            sendSegment (the spare one), unsentList, sentList,
//                            resendList, finSegment, xmitMaxAllocated,
//                            maxAdvertisedWindow, windowProbeSent, what an
//                            acknowledgment settles, retransmission timeouts.
//   velto_stream_recv.cpp    the receive side and the application's reads:
//                            recvWindow, recvRead, recvTop, recvMax,
//                            recvMaxAllocated, recvReceivedBits, SACK pairs.
//   velto_stream_congestion_control.cpp  srtt, rttVar, rto, cwnd,
//                            maxWindow, ssThreshold, flightSize, recovery.
//   velto_stream_state.cpp   state moves, the pending applicationEvents and
//                            the owner's wake-up (notify), the close's end.
//   velto_stream_stamp.cpp, velto_stream_names.cpp  stamps; names for the log.
//
// Calls go one way only: owner -> events -> packet -> velto_stream.cpp ->
// send, recv -> congestion control -> state -> names, each file calling only
// files after it (owner.cpp reaches send and recv for the spare segments and
// the retransmission timeout), and stamps serve all.

#include "velto_stream.h"

#include <cstddef>

// Whether the stream's log sink keeps trace lines.
inline bool velto_stream_tracing(const struct velto_stream* stream)
{
    return velto_common_log_enabled(stream->module->logger, VELTO_COMMON_LOG_LEVEL_TRACE);
}

// Trace lines sit on the per-segment paths: unless the log sink keeps trace
// lines the arguments are not even evaluated.
#define VELTO_STREAM_TRACE(stream, ...)                                                                \
    do {                                                                                               \
        if (velto_stream_tracing(stream)) {                                                            \
            VELTO_COMMON_LOG_TRACE((stream)->module->logger, VELTO_STREAM_MODULE_NAME, __VA_ARGS__);   \
        }                                                                                              \
    } while (0)
#define VELTO_STREAM_ERROR(stream, ...) \
    VELTO_COMMON_LOG_ERROR((stream)->module->logger, VELTO_STREAM_MODULE_NAME, __VA_ARGS__)

// Serial number arithmetic on 32 bits: a is before b when a - b, read as a
// signed value, is negative.
inline bool velto_stream_seq_before(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) < 0;
}
inline bool velto_stream_seq_after(uint32_t a, uint32_t b)
{
    return velto_stream_seq_before(b, a);
}

// Lists.
inline void velto_stream_list_init(struct velto_stream_list_node* node)
{
    node->next = node;
    node->prev = node;
}
inline bool velto_stream_list_is_empty(const struct velto_stream_list_node* head)
{
    return head->next == head;
}
inline bool velto_stream_list_is_linked(const struct velto_stream_list_node* node)
{
    return node->next != node;
}
inline void velto_stream_list_insert_before(struct velto_stream_list_node* position,
                                            struct velto_stream_list_node* node)
{
    node->prev = position->prev;
    node->next = position;
    position->prev->next = node;
    position->prev = node;
}
inline void velto_stream_list_append(struct velto_stream_list_node* head, struct velto_stream_list_node* node)
{
    velto_stream_list_insert_before(head, node);
}
inline void velto_stream_list_prepend(struct velto_stream_list_node* head, struct velto_stream_list_node* node)
{
    velto_stream_list_insert_before(head->next, node);
}
inline void velto_stream_list_remove(struct velto_stream_list_node* node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    velto_stream_list_init(node);
}

inline struct velto_stream_send_segment* velto_stream_sent_segment_of(struct velto_stream_list_node* node)
{
    return reinterpret_cast<struct velto_stream_send_segment*>(
        reinterpret_cast<char*>(node) - offsetof(struct velto_stream_send_segment, sentNode));
}
inline struct velto_stream_send_segment* velto_stream_unsent_segment_of(struct velto_stream_list_node* node)
{
    return reinterpret_cast<struct velto_stream_send_segment*>(
        reinterpret_cast<char*>(node) - offsetof(struct velto_stream_send_segment, unsentNode));
}
inline struct velto_stream_send_segment* velto_stream_resend_segment_of(struct velto_stream_list_node* node)
{
    return reinterpret_cast<struct velto_stream_send_segment*>(
        reinterpret_cast<char*>(node) - offsetof(struct velto_stream_send_segment, resendNode));
}
inline struct velto_stream_recv_segment* velto_stream_recv_segment_of(struct velto_stream_list_node* node)
{
    return reinterpret_cast<struct velto_stream_recv_segment*>(
        reinterpret_cast<char*>(node) - offsetof(struct velto_stream_recv_segment, node));
}

// States.
inline bool velto_stream_in_states(enum velto_stream_state state, enum velto_stream_state from,
                                   enum velto_stream_state to)
{
    return state >= from && state <= to;
}
inline bool velto_stream_is_aborted(enum velto_stream_state state)
{
    return state == VELTO_STREAM_STATE_ABORTED || state == VELTO_STREAM_STATE_ABORTED_RST;
}

// Send segments.
inline void velto_stream_send_segment_links_init(struct velto_stream_send_segment* segment)
{
    velto_stream_list_init(&segment->sentNode);
    velto_stream_list_init(&segment->unsentNode);
    velto_stream_list_init(&segment->resendNode);
}
inline bool velto_stream_nothing_outstanding(const struct velto_stream* stream)
{
    return velto_stream_list_is_empty(&stream->sentList) && velto_stream_list_is_empty(&stream->unsentList);
}

// Stamps; now is the owner's clock as passed into the public call.
struct velto_stream_stamp velto_stream_stamp_in(uint32_t now, uint32_t ms);
bool velto_stream_stamp_expired(struct velto_stream_stamp stamp, uint32_t now);
struct velto_stream_stamp velto_stream_stamp_infinite(void);
// INFINITE is later than every time, NOW earlier.
bool velto_stream_stamp_less(struct velto_stream_stamp a, struct velto_stream_stamp b);
// Milliseconds from now: 0 for NOW, INT32_MAX for INFINITE, negative when past.
int32_t velto_stream_stamp_ms_until(struct velto_stream_stamp stamp, uint32_t now);

// The engine's events (velto_stream_events.cpp), which the owner's loop runs:
// the next one, what follows once it has been done, and the next deadline.
enum velto_stream_next_event_type velto_stream_next_event(struct velto_stream* stream, uint32_t now);
void velto_stream_event_handled(struct velto_stream* stream, uint32_t now, enum velto_stream_next_event_type event);
struct velto_stream_stamp velto_stream_next_timeout(struct velto_stream* stream);
// The packet of a send event (ACK and DATA build an ACK packet), into at most
// bufferSize bytes; 0 when it does not fit or the event sends nothing.
size_t velto_stream_create_packet(struct velto_stream* stream, uint32_t now, uint8_t* buffer, size_t bufferSize,
                                  enum velto_stream_next_event_type event);
// A reset from the peer (velto_stream.cpp).
void velto_stream_handle_rst(struct velto_stream* stream);
// ET_TIME_WAIT: nothing to do, the handling of the event closes the stream.
void velto_stream_handle_time_wait(struct velto_stream* stream);
// ET_APPLICATION_EVENT: the lowest pending event goes to the callback; with
// none set it stays pending (velto_stream_owner.cpp).
void velto_stream_dispatch_application_event(struct velto_stream* stream);

// State moves (velto_stream_state.cpp).
void velto_stream_set_state(struct velto_stream* stream, enum velto_stream_state state);
void velto_stream_raise(struct velto_stream* stream, enum velto_stream_application_event_type event);
void velto_stream_notify(struct velto_stream* stream, enum velto_stream_module_event event);
// Ends the stream cleanly; leaving LAST_ACK closes the write side as well.
void velto_stream_close_cleanly(struct velto_stream* stream);
void velto_stream_fin_acked(struct velto_stream* stream);

// Segments of either side; the ensure calls keep the spare ones allocated
// while the state needs them.
void velto_stream_queue_fin(struct velto_stream* stream, uint32_t now);
bool velto_stream_allocate_send_segment(struct velto_stream* stream, uint32_t now);
bool velto_stream_allocate_recv_segment(struct velto_stream* stream, uint32_t now);
// Inline: the owner's loop asks on every turn, and mostly nothing is missing.
inline void velto_stream_ensure_send_segment(struct velto_stream* stream, uint32_t now)
{
    if (stream->sendSegment == nullptr &&
        velto_stream_in_states(stream->state, VELTO_STREAM_STATE_SYN_RCVD, VELTO_STREAM_STATE_LAST_ACK)) {
        velto_stream_allocate_send_segment(stream, now);
    }
}
inline void velto_stream_ensure_recv_segment(struct velto_stream* stream, uint32_t now)
{
    if (stream->recvMaxAllocated == stream->recvMax &&
        velto_stream_in_states(stream->state, VELTO_STREAM_STATE_SYN_RCVD, VELTO_STREAM_STATE_LAST_ACK)) {
        velto_stream_allocate_recv_segment(stream, now);
    }
}
// Every segment in flight goes back to the resend queue (the retransmission
// timeout, velto_stream_send.cpp).
void velto_stream_handle_timeout(struct velto_stream* stream);

// Handshake steps (velto_stream.cpp), called by the packet handlers with
// parsed values.
struct velto_stream_syn_info {
    uint32_t contentType;
    uint16_t peerMaxSendSegmentSize;
    uint16_t peerMaxRecvSegmentSize;
    uint32_t peerStartSequenceNumber;
    bool nonceCapability;
    bool hasNonce;
    uint8_t nonce[VELTO_STREAM_NONCE_SIZE];
};
void velto_stream_handshake_syn(struct velto_stream* stream, const struct velto_stream_syn_info* syn,
                                uint32_t packetTimestamp);
void velto_stream_handshake_syn_ack(struct velto_stream* stream, const struct velto_stream_syn_info* synAck,
                                    uint32_t packetTimestamp, uint32_t now);

// Data path: the send side (velto_stream_send.cpp) and the receive side
// (velto_stream_recv.cpp).
struct velto_stream_ack_info {
    uint32_t maxAcked;
    uint32_t windowSize;
    uint32_t timestampEcho;
    uint32_t delay;
    const uint8_t* sackPairs; // big-endian ackGap, nackGap pairs
    size_t sackPairCount;
};
int64_t velto_stream_advertised_window(struct velto_stream* stream);
bool velto_stream_segment_sendable(struct velto_stream* stream, const struct velto_stream_send_segment* segment);
void velto_stream_apply_ack(struct velto_stream* stream, const struct velto_stream_ack_info* ack,
                            uint32_t packetTimestamp, uint32_t now);
void velto_stream_handle_data(struct velto_stream* stream, uint32_t seq, const uint8_t* data, size_t length,
                              uint32_t now);
void velto_stream_handle_fin(struct velto_stream* stream, uint32_t seq, uint32_t now);
// Writes Data and Fin extensions into buffer; returns the bytes used.
size_t velto_stream_fill_segments(struct velto_stream* stream, uint8_t* buffer, size_t room,
                                  uint32_t packetTimestamp, uint32_t now);
// Writes the SACK pairs into buffer (at most maxPairs); returns the count.
size_t velto_stream_build_sack_pairs(struct velto_stream* stream, uint8_t* buffer, size_t maxPairs);

// Big-endian helpers.
inline void velto_stream_write_u16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void velto_stream_write_u32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint16_t velto_stream_read_u16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t velto_stream_read_u32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
