#pragma once
// Reliable stream engine: one bidirectional byte stream as a record and plain
// functions over it. No threads, sockets, clocks or timers: the owner passes the
// time (32-bit milliseconds of its steady clock, compared on the signed
// difference) into every call that needs it, feeds packets, asks through
// velto_stream_next_event what to do next and, on VELTO_STREAM_ET_WAIT, arms
// one timer for velto_stream_next_timeout and asks again when it fires. Memory, logging and
// the wake-up come from the owner's velto_stream_module.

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

enum velto_stream_flags : uint8_t {
    VELTO_STREAM_FLAG_SYN = 0x80,
    VELTO_STREAM_FLAG_SYN_ACK = 0x90,
    VELTO_STREAM_FLAG_ACK = 0x10,
    VELTO_STREAM_FLAG_RST = 0x20,
    VELTO_STREAM_FLAG_FIN_ACK = 0x50,
};

enum velto_stream_extension : uint16_t {
    VELTO_STREAM_EXTENSION_SEGMENT_SIZES = 0x1000,
    VELTO_STREAM_EXTENSION_ACK = 0x1001,
    VELTO_STREAM_EXTENSION_DATA = 0x1002,
    VELTO_STREAM_EXTENSION_CONTENT_TYPE = 0x1003,
    VELTO_STREAM_EXTENSION_FIN = 0x1004,
    VELTO_STREAM_EXTENSION_EXTRA_DATA = 0x1005,
    VELTO_STREAM_EXTENSION_SYN = 0x1006,
    VELTO_STREAM_EXTENSION_NONCE = 0x1007,
    VELTO_STREAM_EXTENSION_NONCE_RESPONSE = 0x1008,
    VELTO_STREAM_EXTENSION_NONCE_CAPABILITY = 0x1009,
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

enum velto_stream_next_event_type : uint32_t {
    VELTO_STREAM_ET_ACCEPT = 0,
    VELTO_STREAM_ET_ACK = 1,
    VELTO_STREAM_ET_SYN = 2,
    VELTO_STREAM_ET_SYN_ACK = 3,
    VELTO_STREAM_ET_DATA = 4,
    VELTO_STREAM_ET_TIMEOUT = 5,
    VELTO_STREAM_ET_RST = 6,
    VELTO_STREAM_ET_APPLICATION_EVENT = 7,
    VELTO_STREAM_ET_TIME_WAIT = 8,
    VELTO_STREAM_ET_WAIT = 9,
    VELTO_STREAM_ET_NOTHING = 10,
    VELTO_STREAM_ET_CLOSED = 11,
};

enum velto_stream_application_event_type : uint32_t {
    VELTO_STREAM_APPLICATION_EVENT_TYPE_OPENED = 0,
    VELTO_STREAM_APPLICATION_EVENT_TYPE_DATA_READY = 1,
    VELTO_STREAM_APPLICATION_EVENT_TYPE_DATA_WRITE = 2,
    VELTO_STREAM_APPLICATION_EVENT_TYPE_READ_CLOSED = 3,
    VELTO_STREAM_APPLICATION_EVENT_TYPE_WRITE_CLOSED = 4,
    VELTO_STREAM_APPLICATION_EVENT_TYPE_CLOSED = 5,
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

// Set-up and teardown.
void velto_stream_init(struct velto_stream* stream, struct velto_stream_module* module, void* userData);
int velto_stream_set_application_event_callback(struct velto_stream* stream,
                                                velto_stream_application_event_callback cb,
                                                void* userData);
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
enum velto_stream_status velto_stream_read_buffer_once(struct velto_stream* stream, void* buffer,
                                                       size_t size, size_t* readen);
enum velto_stream_status velto_stream_write_buffer(struct velto_stream* stream, uint32_t now, const void* buffer,
                                                   size_t size, size_t* written);

// Owner's event loop.
void velto_stream_ensure_send_segment(struct velto_stream* stream, uint32_t now);
void velto_stream_ensure_recv_segment(struct velto_stream* stream, uint32_t now);
enum velto_stream_next_event_type velto_stream_next_event(struct velto_stream* stream, uint32_t now);
void velto_stream_event_handled(struct velto_stream* stream, uint32_t now, enum velto_stream_next_event_type event);
void velto_stream_handle_timeout(struct velto_stream* stream);
void velto_stream_dispatch_application_event(struct velto_stream* stream);
void velto_stream_handle_time_wait(struct velto_stream* stream);
void velto_stream_handle_rst(struct velto_stream* stream);

// Packets (the part after the 0x05 prefix and the stream id).
size_t velto_stream_create_packet(struct velto_stream* stream, uint32_t now, uint8_t* buffer, size_t bufferSize,
                                  enum velto_stream_next_event_type event);
size_t velto_stream_create_rst_packet(uint8_t* buffer, size_t bufferSize);
void velto_stream_handle_packet(struct velto_stream* stream, uint32_t now, const uint8_t* packet, size_t packetSize);

// Stamps.
struct velto_stream_stamp velto_stream_next_timeout(struct velto_stream* stream);
bool velto_stream_stamp_less(struct velto_stream_stamp a, struct velto_stream_stamp b);
// Milliseconds from now: 0 for NOW, INT32_MAX for INFINITE, negative when past.
int32_t velto_stream_stamp_ms_until(struct velto_stream_stamp stamp, uint32_t now);
struct velto_stream_stamp velto_stream_stamp_infinite(void);

// Queries.
uint32_t velto_stream_get_content_type(struct velto_stream* stream);
bool velto_stream_needs_rst(struct velto_stream* stream);
bool velto_stream_is_closed(struct velto_stream* stream);
bool velto_stream_has_data(struct velto_stream* stream);
uint32_t velto_stream_unsent_segments(struct velto_stream* stream);
bool velto_stream_congestion_in_slow_start(struct velto_stream* stream);

const char* velto_stream_state_as_string(enum velto_stream_state state);
const char* velto_stream_next_event_as_string(enum velto_stream_next_event_type event);
const char* velto_stream_application_event_as_string(enum velto_stream_application_event_type event);
const char* velto_stream_module_event_as_string(enum velto_stream_module_event event);
const char* velto_stream_flags_as_string(uint8_t flags);
// Not reentrant: one static buffer.
const char* velto_stream_stamp_as_string(struct velto_stream_stamp stamp);

void velto_stream_dump_state(struct velto_stream* stream);
