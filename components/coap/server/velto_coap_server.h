#pragma once
// Server half of the CoAP engine: a resource tree with path parameters,
// request objects, piggybacked and separate responses with retransmission,
// Block1 uploads and Block2 downloads. It owns no sockets, clock or timers: its
// owner passes the time (32-bit milliseconds, compared on the signed difference)
// into every call that needs it, feeds datagrams, asks for the next packet and
// the next deadline, and calls handle_timeout when that deadline is reached.
// Message codes, for responses as for methods, come from the table in
// velto_coap_codec.h.

#include <coap/velto_coap_codec.h>
#include <common/velto_common_allocator.h>
#include <common/velto_common_log.h>

#include <cstddef>
#include <cstdint>

struct velto_coap_server_request;

typedef void (*velto_coap_server_handler)(struct velto_coap_server_request* request, void* userData);

// One method's registration on a node; an empty slot has no handler.
struct velto_coap_server_handler_slot {
    velto_coap_server_handler handler;
    void* userData;
};

struct velto_coap_server_resource;

struct velto_coap_server_literal_child {
    struct velto_coap_server_literal_child* next;
    char* segment;
    struct velto_coap_server_resource* node;
};

struct velto_coap_server_resource {
    struct velto_coap_server_literal_child* children;  // in the order they were added
    char* parameterName;                               // without braces; NULL without a parameter child
    struct velto_coap_server_resource* parameterChild;
    struct velto_coap_server_handler_slot handlers[4];  // GET, POST, PUT, DELETE
};

struct velto_coap_server {
    void* userData;
    struct velto_common_allocator allocator;
    struct velto_coap_server_resource* root;
    uint32_t ackTimeout;
    const struct velto_common_log* logger;
};

struct velto_coap_server_parameter {
    struct velto_coap_server_parameter* next;
    const char* name;  // owned by the resource tree
    char* value;
};

enum velto_coap_server_request_state : uint8_t {
    VELTO_COAP_SERVER_REQUEST_RECEIVING = 0,
    VELTO_COAP_SERVER_REQUEST_HANDLER = 1,
    VELTO_COAP_SERVER_REQUEST_RESPONDING = 2,
    VELTO_COAP_SERVER_REQUEST_DONE = 3,
};

struct velto_coap_server_requests;

struct velto_coap_server_request {
    struct velto_coap_server_request* next;
    struct velto_coap_server_requests* requests;
    uint8_t state;
    uint16_t lastMessageId;
    uint8_t token[VELTO_COAP_MAX_TOKEN_LENGTH];
    uint8_t tokenLength;
    uint8_t type;
    uint8_t method;
    void* peer;
    struct velto_coap_server_handler_slot* slot;

    bool hasRequestContentFormat;
    uint16_t requestContentFormat;
    uint8_t* requestPayload;
    size_t requestPayloadLength;
    size_t requestPayloadCapacity;  // allocated; grows geometrically over Block1 blocks
    bool block1Used;
    bool block1More;  // the last Block1 block had M set
    uint32_t block1Value;
    bool hasBlock2Asked;
    uint32_t block2Asked;
    uint32_t requestTimer;
    bool continuePending;
    bool released;
    // Counts against the shared table of open requests rather than its
    // peer's floor.
    bool sharedPlace;

    // The empty ACK of the last confirmable message waits a moment for the
    // answer, which then travels in the ACK itself: held until ackDeadline,
    // then due to be written on its own.
    bool ackHeld;
    bool ackDue;
    uint32_t ackDeadline;
    // The current response block goes in the ACK of the last message.
    bool piggybacked;

    bool responsePending;
    bool awaitingAck;
    uint8_t transmissionCount;
    uint32_t responseTimer;
    uint16_t responseMessageId;
    uint8_t responseCode;
    bool hasResponseContentFormat;
    uint16_t responseContentFormat;
    uint8_t* responsePayload;
    size_t responsePayloadLength;
    bool responsePayloadStatic;
    uint8_t szx;
    uint32_t blockNumber;

    struct velto_coap_server_parameter* parameters;
};

// A packet that waits in one of the three fixed slots.
struct velto_coap_server_slot_packet {
    bool used;
    void* peer;
    uint8_t type;
    uint8_t code;
    uint16_t messageId;
    uint8_t token[VELTO_COAP_MAX_TOKEN_LENGTH];
    uint8_t tokenLength;
    const char* payload;  // not owned
    size_t payloadLength;
};

// Budgets of the request bodies still being received in Block1 blocks,
// counted in allocated bytes: per peer (a smaller share for a peer the owner
// does not trust) and in all.
struct velto_coap_server_upload_budget {
    size_t perPeer;
    size_t perUntrustedPeer;
    size_t total;
};

// An ACK kept for retransmissions of the request message it answered; its
// encoded bytes follow the record, in a block with room for `capacity`.
struct velto_coap_server_answer {
    struct velto_coap_server_answer* next;        // the next newer one of its peer
    struct velto_coap_server_answer* sameBucket;  // the next of its peer's index bucket
    uint32_t time;                                // when it was written
    uint16_t messageId;
    uint16_t length;
    uint16_t capacity;
    bool inFloor;  // one of its peer's newest, outside the shared total
};

// Message ids are looked up in a peer's answers through this many buckets.
#define VELTO_COAP_SERVER_ANSWER_BUCKETS 64

// The answers kept for one peer, oldest first, indexed by message id. The
// newest ones, from floorOldest on, are its floor; the older ones count
// against the shared total.
struct velto_coap_server_peer_answers {
    struct velto_coap_server_peer_answers* next;
    void* peer;
    struct velto_coap_server_answer* oldest;
    struct velto_coap_server_answer* newest;
    struct velto_coap_server_answer* floorOldest;  // NULL when none is in the floor
    size_t bytes;                                  // held for this peer, its records included
    size_t floorBytes;                             // of the answers in its floor
    size_t floorCount;
    size_t sharedBytes;  // of its answers above the floor
    struct velto_coap_server_answer* buckets[VELTO_COAP_SERVER_ANSWER_BUCKETS];
};

struct velto_coap_server_answers {
    struct velto_coap_server_peer_answers* peers;
    size_t bytes;        // held in all, records and floors included
    size_t sharedBytes;  // held above the floors
    size_t perPeer;
    size_t total;  // for what lies above the floors
    size_t floorCount;
    size_t floorBytes;
    // A kept answer due to go out again, and its peer; one at a time.
    const struct velto_coap_server_answer* replay;
    void* replayPeer;
    // The block of the last answer that went, kept for the next answer that
    // fits it (in steady flow each new answer pushes out an old one).
    struct velto_coap_server_answer* spare;
};

struct velto_coap_server_requests {
    struct velto_coap_server* server;
    struct velto_coap_server_request* head;  // most recent first
    void (*notify)(void* userData);
    void* userData;
    struct velto_coap_server_slot_packet errorResponse;
    struct velto_coap_server_slot_packet ack;
    struct velto_coap_server_slot_packet rst;
    size_t maxRequests;  // the shared table, beyond the floors
    size_t maxRequestsPerPeer;
    size_t requestFloor;    // open requests of each peer outside the shared table
    size_t activeRequests;  // every request record, floors included
    size_t sharedRequests;  // the places taken in the shared table
    size_t maxRequestPayload;
    struct velto_coap_server_upload_budget uploadBudget;
    bool (*peerTrusted)(void* userData, void* peer);
    uint16_t messageIdCounter;
    uint32_t ackHold;     // ms an empty ACK waits for the answer; 0 sends it at once
    uint32_t packetTime;  // the time of the datagram being handled
    struct velto_coap_server_answers answers;
};

enum velto_coap_server_next_event {
    VELTO_COAP_SERVER_NEXT_EVENT_SEND = 0,
    VELTO_COAP_SERVER_NEXT_EVENT_WAIT = 1,
    VELTO_COAP_SERVER_NEXT_EVENT_NOTHING = 2,
};

// The methods a handler slot can serve: the method codes of the table in
// velto_coap_codec.h, GET to DELETE, in slot order.
enum velto_coap_server_method : uint8_t {
    VELTO_COAP_SERVER_GET = VELTO_COAP_CODE_GET,
    VELTO_COAP_SERVER_POST = VELTO_COAP_CODE_POST,
    VELTO_COAP_SERVER_PUT = VELTO_COAP_CODE_PUT,
    VELTO_COAP_SERVER_DELETE = VELTO_COAP_CODE_DELETE,
};

velto_coap_error velto_coap_server_init(struct velto_coap_server* server, void* userData,
                                        const struct velto_common_allocator* allocator);
void velto_coap_server_deinit(struct velto_coap_server* server);
void velto_coap_server_set_logger(struct velto_coap_server* server, const struct velto_common_log* logger);

// segments is NULL-terminated; a segment "{name}" is a parameter. The filled
// slot is returned through slotOut (NULL when the method is not 1 to 4).
velto_coap_error velto_coap_server_add_resource(struct velto_coap_server* server, uint8_t method,
                                                const char** segments, velto_coap_server_handler handler,
                                                void* userData,
                                                struct velto_coap_server_handler_slot** slotOut);

velto_coap_error velto_coap_server_requests_init(struct velto_coap_server_requests* requests,
                                                 struct velto_coap_server* server, void (*notify)(void*),
                                                 void* userData);
void velto_coap_server_requests_deinit(struct velto_coap_server_requests* requests);
void velto_coap_server_set_max_request_payload(struct velto_coap_server_requests* requests, size_t bytes);
// Open requests (uploading, with the application, or being answered; a
// record the application still holds counts until it lets go). Each peer
// has a floor of `count` that no other peer can take (0 until set). Beyond
// its floor a peer draws from a table of `total` places shared by all peers,
// and holds at most `perPeer` in all, its floor included; a new request
// beyond either is answered 5.03 "Out of resources". So a peer holding fewer
// than its floor always gets a place, however many others hold theirs, and
// the records stay within peers x floor + total. When a request in a peer's
// floor ends while the peer holds shared places, one of those moves into
// the floor. The requests of a removed peer that the application still holds
// count against the shared table until it lets go (its table may then stand
// above the total for a while, and shared places are refused until it comes
// back below). A request already with the application is never dropped to
// make room. Unlimited until set.
void velto_coap_server_set_max_requests(struct velto_coap_server_requests* requests, size_t total, size_t perPeer);
void velto_coap_server_set_request_floor(struct velto_coap_server_requests* requests, size_t count);
// A Block1 block that leaves its upload unfinished and would take the bytes
// held beyond a budget is answered 4.13 "Request entity too large" before it
// is stored, and the upload ends. Unlimited until set; without `trusted`
// every peer gets perPeer.
void velto_coap_server_set_upload_budget(struct velto_coap_server_requests* requests,
                                         const struct velto_coap_server_upload_budget* budget,
                                         bool (*trusted)(void* userData, void* peer));
// Bytes held for the uploads still being received: of one peer, or of all
// peers for a NULL peer.
size_t velto_coap_server_upload_bytes(const struct velto_coap_server_requests* requests, const void* peer);
// How long the empty ACK of a confirmable request waits for the handler's
// answer. An answer that is ready before the ACK has been written goes in the
// ACK (a piggybacked response, which is not retransmitted; a retransmitted
// request gets it again); a later one follows the empty ACK as a separate
// confirmable response. Next-block requests are then answered in their ACK
// too. 0, the default, writes the empty ACK at once.
void velto_coap_server_set_ack_hold(struct velto_coap_server_requests* requests, uint32_t milliseconds);
// The ACK of a confirmable request message whose handler ran (an empty ACK,
// or an answer that ended its exchange in the ACK) is kept for 247 s, the
// exchange lifetime, so that a retransmission of that message gets the same
// ACK and runs nothing. Kept per peer, in bytes that count the answers'
// records: a peer's newest answers, up to the floor's count and bytes, are
// its floor, which other peers never push out; its older ones lie above the
// floor and share the total with those of every peer. A peer beyond its
// share (its floor and its bookkeeping record included) loses its own
// oldest; when what lies above the floors would go beyond the total, the
// peer holding the most above its floor loses its oldest. A peer's record
// (sizeof(struct velto_coap_server_peer_answers)) exists only while it keeps
// an answer and, like its floor, does not count against the total; so the
// bytes held stay within peers x (record + floor bytes) + total, plus one
// spare block. A peer's answers go with remove_connection. Unlimited until
// set, without a floor until set.
void velto_coap_server_set_answer_limits(struct velto_coap_server_requests* requests, size_t perPeer,
                                         size_t total);
void velto_coap_server_set_answer_floor(struct velto_coap_server_requests* requests, size_t count, size_t bytes);
// Bytes held for kept answers: of one peer, or of all peers for a NULL peer.
size_t velto_coap_server_answer_bytes(const struct velto_coap_server_requests* requests, const void* peer);

void velto_coap_server_handle_packet(struct velto_coap_server_requests* requests, uint32_t now, void* peer,
                                     const uint8_t* data, size_t length);
void velto_coap_server_handle_timeout(struct velto_coap_server_requests* requests, uint32_t now);
enum velto_coap_server_next_event velto_coap_server_next_event(struct velto_coap_server_requests* requests);
bool velto_coap_server_next_timeout(struct velto_coap_server_requests* requests, uint32_t* deadline);
void* velto_coap_server_next_peer(struct velto_coap_server_requests* requests);
// Writes the next packet; NULL when nothing was written (also without room).
uint8_t* velto_coap_server_write_packet(struct velto_coap_server_requests* requests, uint32_t now, uint8_t* buffer,
                                        const uint8_t* end);
void velto_coap_server_remove_connection(struct velto_coap_server_requests* requests, void* peer);

void velto_coap_server_request_free(struct velto_coap_server_request* request);
velto_coap_error velto_coap_server_send_response(struct velto_coap_server_request* request);
velto_coap_error velto_coap_server_send_error_response(struct velto_coap_server_request* request, uint8_t code,
                                                       const char* text);
velto_coap_error velto_coap_server_response_set_payload(struct velto_coap_server_request* request,
                                                        const void* data, size_t length);
void velto_coap_server_response_set_code(struct velto_coap_server_request* request, uint8_t code);
void velto_coap_server_response_set_content_format(struct velto_coap_server_request* request, uint16_t format);
const char* velto_coap_server_request_get_parameter(struct velto_coap_server_request* request, const char* name);
