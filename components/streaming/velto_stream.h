#pragma once
// Reliable stream engine: one bidirectional byte stream as a record and plain
// functions over it. No threads, sockets, clocks or timers: the owner passes the
// time (32-bit milliseconds of its steady clock, compared on the signed
// difference) into every call that needs it. The owner's loop is two calls:
// velto_stream_next_action, until it answers NONE, does the engine's own work
// for that moment, passes each application event to the callback the owner
// set, and hands back each thing that only the owner can do (send a packet,
// offer a new stream); then velto_stream_next_wake says how to set the
// owner's one timer, and velto_stream_timer_fired goes before the next round
// once it has expired. Memory, logging and the wake-up come from the owner's
// velto_stream_module.

#include <common/velto_common_log.h>

#include <cstddef>
#include <cstdint>

#define VELTO_STREAM_MODULE_NAME "stream"

// Largest number of sequence numbers that a receiver keeps open.
#define VELTO_STREAM_RECV_WINDOW 10000
// Sequence numbers whose received state the receiver keeps in a bitmap, a
// power of two above the window (so the mapping survives the wrap of the
// numbers), in 64-bit words.
#define VELTO_STREAM_RECV_BITMAP_WORDS (16384 / 64)
#define VELTO_STREAM_DEFAULT_SEGMENT_SIZE 256
// The segment size our stream objects offer, both ways; a peer that offers
// less (256 by default) gets the smaller size. One such segment still fits
// beside every header a packet can carry (a nonce response and 64 SACK pairs)
// in the room of a 1024-byte carrier behind the longest stream prefix, 9
// bytes: 5 + 12 + 532 + 8 + 458 = 1015. In a packet without SACK pairs two
// of them fit, 916 data bytes, where three 256-byte segments carry 768.
#define VELTO_STREAM_OFFERED_SEGMENT_SIZE 458
#define VELTO_STREAM_MAX_SACK_PAIRS 64
#define VELTO_STREAM_NONCE_SIZE 8

// A stream packet, as it follows the carrier's prefix (the record type 0x05
// and the stream id as a variable-length integer); integers are big-endian:
//
//     0                   1                   2                   3
//     0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//    |S|F|R|A|0 0 0 0|   timestamp: the sender's packet counter ...  |
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//    | ... timestamp |        extension type         |  length ...   |
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//    |  ... length   |  value (length bytes), then the next extension
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The flags byte holds one of the values below, matched whole: a receiver
// ignores any other. The RST value is also a bit: a packet with it set is
// never answered with a reset.
enum velto_stream_flags : uint8_t {
    VELTO_STREAM_FLAG_SYN = 0x80,      // S: opens a stream
    VELTO_STREAM_FLAG_SYN_ACK = 0x90,  // S|A: answers a SYN
    VELTO_STREAM_FLAG_ACK = 0x10,      // A: acknowledgment, with Data and Fin segments
    VELTO_STREAM_FLAG_RST = 0x20,      // R: reset, timestamp 0 and no extensions
    VELTO_STREAM_FLAG_FIN_ACK = 0x50,  // F|A: a name in the log only, never built
};

// The extensions and their values (the length field counts the value only):
enum velto_stream_extension : uint16_t {
    VELTO_STREAM_EXTENSION_SEGMENT_SIZES = 0x1000,     // 4: max send size (2), max receive size (2) of the sender
    VELTO_STREAM_EXTENSION_ACK = 0x1001,               // 16 + 8n: maxAcked, windowSize, timestampEcho, delay
                                                       //   (4 each), then n pairs of ackGap, nackGap (4 each)
    VELTO_STREAM_EXTENSION_DATA = 0x1002,              // 4 + data: sequence number (4), the segment's bytes
    VELTO_STREAM_EXTENSION_CONTENT_TYPE = 0x1003,      // 4: the port that the opener names
    VELTO_STREAM_EXTENSION_FIN = 0x1004,               // 4: sequence number of the FIN
    VELTO_STREAM_EXTENSION_EXTRA_DATA = 0x1005,        // any: known to the log only, skipped
    VELTO_STREAM_EXTENSION_SYN = 0x1006,               // 4: the sender's start sequence number
    VELTO_STREAM_EXTENSION_NONCE = 0x1007,             // 8: the responder's nonce
    VELTO_STREAM_EXTENSION_NONCE_RESPONSE = 0x1008,    // 8: the nonce, echoed by the initiator
    VELTO_STREAM_EXTENSION_NONCE_CAPABILITY = 0x1009,  // 0: the initiator can do nonces
};

enum velto_stream_stamp_kind : uint32_t {
    VELTO_STREAM_STAMP_NOW = 0,
    VELTO_STREAM_STAMP_INFINITE = 1,
    VELTO_STREAM_STAMP_AT = 2,
};

struct velto_stream_stamp {
    uint32_t kind;
    uint32_t value; // milliseconds of the owner's clock, for kind AT
};

enum velto_stream_state : uint32_t {
    VELTO_STREAM_STATE_IDLE = 0,
    VELTO_STREAM_STATE_ACCEPT = 1,
    VELTO_STREAM_STATE_WAIT_ACCEPT = 2,
    VELTO_STREAM_STATE_SYN_SENT = 3,
    VELTO_STREAM_STATE_SYN_RCVD = 4,
    VELTO_STREAM_STATE_ESTABLISHED = 5,
    VELTO_STREAM_STATE_FIN_WAIT_1 = 6,
    VELTO_STREAM_STATE_FIN_WAIT_2 = 7,
    VELTO_STREAM_STATE_CLOSING = 8,
    VELTO_STREAM_STATE_TIME_WAIT = 9,
    VELTO_STREAM_STATE_CLOSE_WAIT = 10,
    VELTO_STREAM_STATE_LAST_ACK = 11,
    VELTO_STREAM_STATE_CLOSED = 12,
    VELTO_STREAM_STATE_ABORTED = 13,
    VELTO_STREAM_STATE_ABORTED_RST = 14,
};

// What the engine has to do next, as the owner's loop finds it (the event
// behind each action, and why the engine is idle).
enum velto_stream_next_event_type : uint32_t {
    ET_ACCEPT = 0,
    ET_ACK = 1,
    ET_SYN = 2,
    ET_SYN_ACK = 3,
    ET_DATA = 4,
    ET_TIMEOUT = 5,
    ET_RST = 6,
    ET_APPLICATION_EVENT = 7,
    ET_TIME_WAIT = 8,
    ET_WAIT = 9,
    ET_NOTHING = 10,
    ET_CLOSED = 11,
};

enum velto_stream_application_event_type : uint32_t {
    APPLICATION_EVENT_TYPE_OPENED = 0,
    APPLICATION_EVENT_TYPE_DATA_READY = 1,
    APPLICATION_EVENT_TYPE_DATA_WRITE = 2,
    APPLICATION_EVENT_TYPE_READ_CLOSED = 3,
    APPLICATION_EVENT_TYPE_WRITE_CLOSED = 4,
    APPLICATION_EVENT_TYPE_CLOSED = 5,
};

enum velto_stream_module_event : uint32_t {
    VELTO_STREAM_MODULE_EVENT_DATA_WRITTEN = 0,
    VELTO_STREAM_MODULE_EVENT_DATA_READ = 1,
    VELTO_STREAM_MODULE_EVENT_CLOSE_CALLED = 2,
    VELTO_STREAM_MODULE_EVENT_OPENED = 3,
    VELTO_STREAM_MODULE_EVENT_ACCEPTED = 4,
};

enum velto_stream_status : uint32_t {
    VELTO_STREAM_STATUS_OK = 0,
    VELTO_STREAM_STATUS_CLOSED = 1,
    VELTO_STREAM_STATUS_EOF = 2,
    VELTO_STREAM_STATUS_ABORTED = 3,
    VELTO_STREAM_STATUS_INVALID_STATE = 4,
};

// Intrusive doubly linked list; a node that is in no list links to itself.
struct velto_stream_list_node {
    struct velto_stream_list_node* next;
    struct velto_stream_list_node* prev;
};

struct velto_stream_send_segment {
    uint32_t seq;
    uint16_t dataLength;
    uint16_t capacity; // set by the allocator
    uint8_t* data;     // set by the allocator
    uint32_t queued;
    struct velto_stream_stamp sentAt;
    uint32_t sentTimestamp;
    uint16_t nackCount;
    struct velto_stream_list_node sentNode;
    struct velto_stream_list_node unsentNode;
    struct velto_stream_list_node resendNode;
};

enum velto_stream_recv_segment_state : uint32_t {
    VELTO_STREAM_RECV_SEGMENT_EMPTY = 0,
    VELTO_STREAM_RECV_SEGMENT_RECEIVED = 1,
};

struct velto_stream_recv_segment {
    uint32_t seq;
    uint32_t state;
    uint8_t isFin;
    uint16_t capacity; // set by the allocator
    uint16_t size;
    uint16_t readOffset;
    uint8_t* data; // set by the allocator
    struct velto_stream_list_node node;
};

struct velto_stream_module {
    struct velto_common_log* logger;
    struct velto_stream_send_segment* (*alloc_send_segment)(size_t size, void* userData);
    void (*free_send_segment)(struct velto_stream_send_segment* segment, void* userData);
    struct velto_stream_recv_segment* (*alloc_recv_segment)(size_t size, void* userData);
    void (*free_recv_segment)(struct velto_stream_recv_segment* segment, void* userData);
    // Only schedules the owner's event loop; the owner must not call back into
    // the engine from inside it.
    void (*notify_event)(enum velto_stream_module_event event, void* userData);
};

// Receives the stream's application events, one call per event, from inside
// velto_stream_next_action. It may call the stream's application operations
// (read, write, close) or leave the work for later; it must not destroy the
// stream.
typedef void (*velto_stream_application_event_callback)(enum velto_stream_application_event_type type,
                                                        void* userData);

// The record keeps list heads that point into itself: once initialised it must
// stay where it is.
struct velto_stream {
    // Owner.
    struct velto_stream_module* module;
    void* moduleUserData;
    velto_stream_application_event_callback applicationEventCallback;
    void* applicationEventUserData;

    // Identity.
    uint32_t contentType;
    uint32_t startSequenceNumber;
    uint16_t maxSendSegmentSize;
    uint16_t maxRecvSegmentSize;

    // State.
    enum velto_stream_state state;
    uint16_t retransCount;
    struct velto_stream_stamp timeout;
    uint8_t ackNeeded;
    uint32_t packetCounter;
    uint32_t timestampEcho;

    // Send side.
    uint32_t xmitMaxAllocated;
    uint32_t maxAdvertisedWindow;
    uint8_t windowProbeSent;
    struct velto_stream_list_node sentList;
    uint32_t sentListCount;
    struct velto_stream_list_node unsentList;
    uint32_t unsentListCount;
    struct velto_stream_list_node resendList;
    struct velto_stream_send_segment finSegment;
    struct velto_stream_send_segment* sendSegment; // the spare one, or null
    struct velto_stream_stamp sendSegmentAllocationStamp;

    // Receive side.
    struct velto_stream_list_node recvWindow;
    struct velto_stream_list_node recvRead;
    uint32_t recvReadCount;
    uint32_t recvTop;
    uint32_t recvMax;
    uint32_t recvMaxAllocated;
    struct velto_stream_stamp recvSegmentAllocationStamp;

    // Congestion control.
    double srtt;
    double rttVar;
    uint32_t rto;
    uint8_t firstRttSample;
    double cwnd;
    double maxWindow;
    uint32_t ssThreshold;
    uint32_t flightSize;
    uint8_t inRecovery;
    uint32_t recoverySequenceNumber;

    // Pending application events, bit n = event type n.
    uint8_t applicationEvents;

    // The owner's loop: the packet it holds until velto_stream_packet_sent,
    // why the last velto_stream_next_action found nothing to do, the deadline
    // that the owner's timer is armed for and how many deadlines in a row
    // were already past when they were armed.
    uint8_t packetOutstanding;
    enum velto_stream_next_event_type idleEvent;
    struct velto_stream_stamp armedWake;
    uint32_t pastWakes;

    // Nonce protection.
    uint8_t noNonce;
    uint8_t nonce[VELTO_STREAM_NONCE_SIZE];
    uint8_t nonceResponseOwed;
    uint8_t nonceVerified;
    uint8_t isResponder;

    // Receive side, kept last, away from the fields every call touches: bit
    // (seq modulo 16384) is set while the receive window holds seq as
    // received, so that acknowledgments find the runs of received and missing
    // numbers without walking the window segment by segment.
    uint64_t recvReceivedBits[VELTO_STREAM_RECV_BITMAP_WORDS];
};

// What velto_stream_next_action hands to the owner.
enum velto_stream_action_type : uint32_t {
    // Nothing more to do now; set the timer as velto_stream_next_wake says.
    VELTO_STREAM_ACTION_NONE = 0,
    // packetLength bytes of a packet are in the owner's buffer: send them
    // behind the stream's prefix, then call velto_stream_packet_sent.
    VELTO_STREAM_ACTION_SEND = 1,
    // The peer has opened the stream: offer it to whoever accepts streams of
    // its port (velto_stream_get_content_type), who calls velto_stream_accept
    // now or later, or velto_stream_close to refuse it.
    VELTO_STREAM_ACTION_ACCEPT = 2,
};

struct velto_stream_action {
    enum velto_stream_action_type type;
    // The engine's event behind the action: for SEND the kind of packet (SYN,
    // SYN_ACK, ACK, DATA or RST); for NONE why there is nothing to do (WAIT,
    // NOTHING, CLOSED, the send event whose packet must wait because the
    // owner still holds one or because it did not fit, or APPLICATION_EVENT
    // while no callback takes the events).
    enum velto_stream_next_event_type event;
    size_t packetLength;  // for SEND
};

// How the owner's one timer is to be set after a round of actions.
enum velto_stream_wake_kind : uint32_t {
    // Leave it as it is: armed for this deadline or an earlier one, or not
    // needed until something else wakes the engine.
    VELTO_STREAM_WAKE_NONE = 0,
    // Arm it for delayMs from now, in place of any earlier expiry.
    VELTO_STREAM_WAKE_ARM = 1,
    // The stream has closed: no deadline follows, cancel it.
    VELTO_STREAM_WAKE_CANCEL = 2,
    // The engine waits for a deadline of NOW, which none of its states makes;
    // nothing is armed.
    VELTO_STREAM_WAKE_NOW = 3,
};

// A timer of the owner's clock may fire a little before the millisecond that
// it was armed for; this many more make sure that the engine finds its
// deadline passed.
#define VELTO_STREAM_WAKE_SLACK_MS 2
// A deadline that is already past when it is armed fires at once; after this
// many in a row the engine is stuck on one, and the timer waits
// VELTO_STREAM_WAKE_FALLBACK_MS instead, so that the owner's loop does not spin.
#define VELTO_STREAM_WAKE_PAST_LIMIT 1000
#define VELTO_STREAM_WAKE_FALLBACK_MS 100

struct velto_stream_wake {
    enum velto_stream_wake_kind kind;
    // For ARM: the deadline on the owner's clock, for owners in virtual time,
    // and the wait for a real timer, the slack included (0 when the deadline
    // has passed).
    uint32_t at;
    uint32_t delayMs;
    // Deadlines in a row that were past when armed; above
    // VELTO_STREAM_WAKE_PAST_LIMIT delayMs is the fallback, which the owner
    // may want to log.
    uint32_t pastCount;
};

// Set-up and teardown.
void velto_stream_init(struct velto_stream* stream, struct velto_stream_module* module, void* userData);
// Application events go to cb, with userData, from inside
// velto_stream_next_action (always 0). Set it before the stream is used:
// without it the events stay pending and the stream stops at the first.
int velto_stream_set_application_event_callback(struct velto_stream* stream,
                                                velto_stream_application_event_callback cb, void* userData);
void velto_stream_set_start_sequence_number(struct velto_stream* stream, uint32_t seq);
void velto_stream_set_initiator(struct velto_stream* stream);
// The sizes this side offers in its SYN or SYN|ACK; set before the first
// packet. Each then becomes the smaller of it and what the peer offers.
void velto_stream_set_segment_sizes(struct velto_stream* stream, uint16_t maxSendSegmentSize,
                                    uint16_t maxRecvSegmentSize);
void velto_stream_set_responder_nonce(struct velto_stream* stream,
                                      const uint8_t nonce[VELTO_STREAM_NONCE_SIZE]);
void velto_stream_destroy(struct velto_stream* stream);

// Application operations.
enum velto_stream_status velto_stream_open(struct velto_stream* stream, uint32_t contentType);
enum velto_stream_status velto_stream_accept(struct velto_stream* stream, uint32_t now);
enum velto_stream_status velto_stream_close(struct velto_stream* stream, uint32_t now);
enum velto_stream_status velto_stream_read_buffer(struct velto_stream* stream, void* buffer, size_t size,
                                                  size_t* readen);
enum velto_stream_status velto_stream_write_buffer(struct velto_stream* stream, uint32_t now, const void* buffer,
                                                   size_t size, size_t* written);

// The owner's loop.

// Does everything the engine has to do by itself at now (its retransmission
// timeouts, the end of TIME_WAIT, the segments it failed to allocate before)
// and returns the first thing that only the owner can do, or NONE. Call it
// again after each action until it returns NONE; a SEND blocks the next one
// until velto_stream_packet_sent, so only one packet is with the owner at a
// time.
//   buffer, bufferSize: where a packet is built, the room behind the owner's
//   prefix; it is written only for SEND. A packet that does not fit is not
//   built, and NONE is returned.
// Never calls back into the owner but for segment memory, the log and the
// application event callback, which it calls between two turns, once per
// pending event, lowest type first.
struct velto_stream_action velto_stream_next_action(struct velto_stream* stream, uint32_t now, uint8_t* buffer,
                                                    size_t bufferSize);
// The packet of the last SEND has left (or is lost: the engine retransmits
// by its own timers). Its event was handled when the packet was made.
void velto_stream_packet_sent(struct velto_stream* stream);
// After velto_stream_next_action returned NONE: how to set the timer. An
// ARM counts as armed until velto_stream_timer_fired.
struct velto_stream_wake velto_stream_next_wake(struct velto_stream* stream, uint32_t now);
// The timer armed by the last ARM has expired; call before the next
// velto_stream_next_action.
void velto_stream_timer_fired(struct velto_stream* stream);

// Packets (the part after the 0x05 prefix and the stream id). The RST that
// answers a packet for a stream that does not exist, 5 bytes; 0 when the
// buffer is shorter.
size_t velto_stream_create_rst_packet(uint8_t* buffer, size_t bufferSize);
// A packet received for the stream; the owner runs its loop after it, once
// for all the packets that arrived together.
void velto_stream_handle_packet(struct velto_stream* stream, uint32_t now, const uint8_t* packet, size_t packetSize);

// Queries.
uint32_t velto_stream_get_content_type(struct velto_stream* stream);
bool velto_stream_needs_rst(struct velto_stream* stream);
// State CLOSED or ABORTED.
bool velto_stream_is_closed(struct velto_stream* stream);
// flightSize < ssThreshold. Neither stream owner (the client's stream
// object, the device's stream) nor the engine itself asks it: it is there
// for whoever watches a stream's congestion control from outside, a
// debugger or a diagnostic tool.
bool velto_stream_congestion_in_slow_start(struct velto_stream* stream);

const char* velto_stream_state_as_string(enum velto_stream_state state);
const char* velto_stream_next_event_as_string(enum velto_stream_next_event_type event);
const char* velto_stream_application_event_as_string(enum velto_stream_application_event_type event);
const char* velto_stream_flags_as_string(uint8_t flags);
