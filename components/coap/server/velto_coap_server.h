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
struct velto_coap_server_peer;

struct velto_coap_server_request {
    // All open requests, most recent first.
    struct velto_coap_server_request* next;
    struct velto_coap_server_request* prev;
    // Those of its peer, most recent first; unlinked when the peer goes.
    struct velto_coap_server_request* peerNext;
    struct velto_coap_server_request* peerPrev;
    struct velto_coap_server_requests* requests;
    struct velto_coap_server_peer* peerEntry;  // NULL once the peer is gone
    uint8_t state;
    uint16_t lastMessageId;
    uint8_t token[VELTO_COAP_MAX_TOKEN_LENGTH];
    uint8_t tokenLength;
    uint8_t type;
    uint8_t method;
    void* peer;  // NULL once the peer is gone
    struct velto_coap_server_handler_slot* slot;

    bool hasRequestContentFormat;
    uint16_t requestContentFormat;
    uint8_t* requestPayload;
    size_t requestPayloadLength;
    size_t requestPayloadCapacity;  // allocated; grows geometrically over Block1 blocks
    size_t uploadCounted;           // of it, what counts against the upload budgets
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
    // Owned unless static; an owned one counts against the answer budget
    // until the exchange ends.
    uint8_t* responsePayload;
    size_t responsePayloadLength;
    bool responsePayloadStatic;
    // A payload the handler set found no room: the answer goes as 5.03
    // "Out of resources" unless a later one fits.
    bool responseRefused;
    uint8_t szx;
    uint32_t blockNumber;

    struct velto_coap_server_parameter* parameters;
};

// A packet that waits in a slot: the error answers' queue, the ACK or the RST.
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
    // The token of the request message an empty ACK answers, which keys the
    // answer kept from it; the ACK itself carries none.
    uint8_t answeredToken[VELTO_COAP_MAX_TOKEN_LENGTH];
    uint8_t answeredTokenLength;
};

// Budgets of the request bodies still being received in Block1 blocks,
// counted in allocated bytes: per peer (a smaller share for a peer the owner
// does not trust) and in all.
struct velto_coap_server_upload_budget {
    size_t perPeer;
    size_t perUntrustedPeer;
    size_t total;
};

// Bytes that answers set by handlers may hold from the moment they are set
// until their exchange ends (the last block acknowledged or the wait for the
// next block request over): per peer in all, and above each peer's floor
// for all peers together.
struct velto_coap_server_response_budget {
    size_t floor;
    size_t perPeer;
    size_t total;
};

// An ACK kept for retransmissions of the request message it answered, found
// by that message's id and token; its encoded bytes follow the record, in a
// block with room for `capacity`.
struct velto_coap_server_answer {
    struct velto_coap_server_answer* next;        // the next newer one of its peer
    struct velto_coap_server_answer* sameBucket;  // the next of its peer's index bucket
    // All kept answers in the order they were written, which is the order
    // in which they expire.
    struct velto_coap_server_answer* newerInAll;
    struct velto_coap_server_answer* olderInAll;
    struct velto_coap_server_peer* owner;
    uint32_t time;  // when it was written
    uint16_t messageId;
    uint16_t length;
    uint16_t capacity;
    bool inFloor;  // one of its peer's newest, outside the shared total
    uint8_t tokenLength;
    uint8_t token[VELTO_COAP_MAX_TOKEN_LENGTH];
};

// Message ids are looked up in a peer's answers through this many buckets.
#define VELTO_COAP_SERVER_ANSWER_BUCKETS 64

// What the server keeps for one peer, found through the index by peer: its
// open requests with what they hold, and the answers kept for it. It exists
// while the peer has an open request or a kept answer.
struct velto_coap_server_peer {
    struct velto_coap_server_peer* sameSlot;  // the next of its slot in the index
    void* peer;
    struct velto_coap_server_request* requests;  // most recent first
    size_t requestCount;                         // its open requests, floor and shared
    size_t uploadBytes;                          // held by its uploads still being received
    size_t responseBytes;                        // held by the answers of its requests
    // The answers kept for it, oldest first, indexed by message id. The
    // newest ones, from floorOldest on, are its floor; the older ones count
    // against the shared total.
    struct velto_coap_server_answer* oldest;
    struct velto_coap_server_answer* newest;
    struct velto_coap_server_answer* floorOldest;  // NULL when none is in the floor
    size_t answerBytes;  // kept for it, this record included while it keeps one; else 0
    size_t floorBytes;   // of the answers in its floor
    size_t floorCount;
    size_t sharedBytes;  // of its answers above the floor
    size_t rank;         // 1 + its place in the heap of peers by sharedBytes; 0 outside it
    struct velto_coap_server_answer* buckets[VELTO_COAP_SERVER_ANSWER_BUCKETS];
};

// The peers that have a record, by the peer's pointer: a table of slots
// that grows and shrinks with their number.
struct velto_coap_server_peers {
    struct velto_coap_server_peer** slots;
    size_t slotCount;  // a power of two, or 0 before the first peer
    size_t count;
};

struct velto_coap_server_answers {
    size_t bytes;        // held in all, records and floors included
    size_t sharedBytes;  // held above the floors
    size_t perPeer;
    size_t total;  // for what lies above the floors
    size_t floorCount;
    size_t floorBytes;
    // Every kept answer, oldest first.
    struct velto_coap_server_answer* oldest;
    struct velto_coap_server_answer* newest;
    // The peers that hold answers above their floor, the one holding the
    // most first (a binary heap).
    struct velto_coap_server_peer** heap;
    size_t heapCount;
    size_t heapCapacity;
    // A kept answer due to go out again, and its peer; one at a time.
    const struct velto_coap_server_answer* replay;
    void* replayPeer;
    // The block of the last answer that went, kept for the next answer that
    // fits it (in steady flow each new answer pushes out an old one).
    struct velto_coap_server_answer* spare;
};

// Error answers wait in a queue of this many, written in the order they
// arose. It holds the refusals of a burst of requests that arrive between
// two packets the owner sends; when it is full, a further error answer is
// not produced and a confirmable request gets it when it is retransmitted.
#define VELTO_COAP_SERVER_ERROR_QUEUE 64

struct velto_coap_server_requests {
    struct velto_coap_server* server;
    struct velto_coap_server_request* head;  // most recent first
    void (*notify)(void* userData);
    void* userData;
    struct velto_coap_server_slot_packet errors[VELTO_COAP_SERVER_ERROR_QUEUE];
    size_t errorFirst;
    size_t errorCount;
    struct velto_coap_server_slot_packet ack;
    struct velto_coap_server_slot_packet rst;
    struct velto_coap_server_peers peers;
    size_t maxRequests;  // the shared table, beyond the floors
    size_t maxRequestsPerPeer;
    size_t requestFloor;    // open requests of each peer outside the shared table
    size_t activeRequests;  // every request record, floors and those of gone peers included
    size_t sharedRequests;  // the places taken in the shared table
    size_t maxRequestPayload;
    struct velto_coap_server_upload_budget uploadBudget;
    size_t uploadBytes;  // held by all uploads still being received
    bool (*peerTrusted)(void* userData, void* peer);
    struct velto_coap_server_response_budget responseBudget;
    size_t responseBytes;        // held by the answers of all requests
    size_t sharedResponseBytes;  // of them, what lies above the peers' floors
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

// What the engine holds for its peers stays within what the limits below
// set, whatever the number of peers, with P the peers that have an open
// request or a kept answer:
// - request records: P x request floor + the shared table
//   (set_max_requests), each sizeof(struct velto_coap_server_request), its
//   path parameters and the payload of its message; a Block1 body counts
//   against the upload budget while it is received, and once whole it is the
//   handler's for as long as the handler holds the request;
// - unfinished uploads: the upload budget's total (set_upload_budget);
// - answers that handlers set: P x floor + total (set_response_budget);
// - kept answers: P x (peer record + floor bytes) + total, and one spare
//   block (set_answer_limits, set_answer_floor);
// - for each of P its record (sizeof(struct velto_coap_server_peer)) and up
//   to 8 pointers of the index by peer and of the heap of kept answers;
// - the error answers' queue, the ACK and RST slots, within the
//   requests record.
// The requests of a removed peer that the application still holds take no
// place, hold no answer and keep only their record and body until it lets
// go.

// Open requests (uploading, with the application, or being answered; a
// record the application still holds counts until it lets go). Each peer
// has a floor of `count` that no other peer can take (0 until set). Beyond
// its floor a peer draws from a table of `total` places shared by all peers,
// and holds at most `perPeer` in all, its floor included. So a peer holding
// fewer than its floor always gets a place, however many others hold
// theirs, and the records of present peers stay within peers x floor +
// total. When a request in a peer's floor ends while the peer holds shared
// places, one of those moves into the floor. A new request beyond either
// limit first takes the place of the peer's own oldest exchange that waits
// for its next block (a Block1 upload or a Block2 answer the application
// has let go), which ends without an answer; without one it is answered 5.03
// "Out of resources". A request already with the application is never
// dropped to make room. A removed peer's places are free at once. Unlimited
// until set.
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
// The copy of an answer's payload that response_set_payload makes is held
// until its exchange ends. A peer's answers hold at most perPeer bytes; the
// first `floor` bytes of them count against nothing else, what lies above
// counts against `total` for all peers together. A payload beyond these,
// after the peer's own oldest Block2 answers that wait for their next block
// request have ended to make room (see set_max_requests), is not stored:
// response_set_payload fails and the answer goes as 5.03 "Out of resources"
// unless a later payload fits. Unlimited until set.
void velto_coap_server_set_response_budget(struct velto_coap_server_requests* requests,
                                           const struct velto_coap_server_response_budget* budget);
// Bytes held for the answers being made and sent: of one peer, or of all
// peers for a NULL peer.
size_t velto_coap_server_response_bytes(const struct velto_coap_server_requests* requests, const void* peer);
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
// ACK and runs nothing. A retransmission carries the message id and the
// token of the message; a confirmable request with a kept message id and
// another token is a new request (a client that sends thousands a second
// wraps its 16-bit message ids within seconds). Kept per peer, in bytes that count the answers'
// records: a peer's newest answers, up to the floor's count and bytes, are
// its floor, which other peers never push out; its older ones lie above the
// floor and share the total with those of every peer. A peer beyond its
// share (its floor and its record included) loses its own oldest; when what
// lies above the floors would go beyond the total, the peer holding the most
// above its floor loses its oldest. A peer's record
// (sizeof(struct velto_coap_server_peer)) counts against its share while it
// keeps an answer and, like its floor, not against the total; so the bytes
// held stay within peers x (record + floor bytes) + total, plus one spare
// block. A peer's answers go with remove_connection. Unlimited until set,
// without a floor until set.
void velto_coap_server_set_answer_limits(struct velto_coap_server_requests* requests, size_t perPeer,
                                         size_t total);
void velto_coap_server_set_answer_floor(struct velto_coap_server_requests* requests, size_t count, size_t bytes);
// Bytes held for kept answers: of one peer, or of all peers for a NULL peer.
size_t velto_coap_server_answer_bytes(const struct velto_coap_server_requests* requests, const void* peer);

// One datagram of a peer; a NULL peer is a peer that is gone, and its
// datagram is dropped.
void velto_coap_server_handle_packet(struct velto_coap_server_requests* requests, uint32_t now, void* peer,
                                     const uint8_t* data, size_t length);
void velto_coap_server_handle_timeout(struct velto_coap_server_requests* requests, uint32_t now);
enum velto_coap_server_next_event velto_coap_server_next_event(struct velto_coap_server_requests* requests);
bool velto_coap_server_next_timeout(struct velto_coap_server_requests* requests, uint32_t* deadline);
void* velto_coap_server_next_peer(struct velto_coap_server_requests* requests);
// Writes the next packet; NULL when nothing was written (also without room).
uint8_t* velto_coap_server_write_packet(struct velto_coap_server_requests* requests, uint32_t now, uint8_t* buffer,
                                        const uint8_t* end);
// The peer is gone: its exchanges end, every request of it loses its peer
// (whatever its state; a request the application holds then answers
// NO_CONNECTION), its places, answers and packets due go.
void velto_coap_server_remove_connection(struct velto_coap_server_requests* requests, void* peer);

void velto_coap_server_request_free(struct velto_coap_server_request* request);
velto_coap_error velto_coap_server_send_response(struct velto_coap_server_request* request);
// Sets the code and a copy of the text, then sends as send_response. When
// the copy cannot be made nothing is sent (OUT_OF_MEMORY); a text beyond the
// response budget makes the answer 5.03 "Out of resources", which is sent.
velto_coap_error velto_coap_server_send_error_response(struct velto_coap_server_request* request, uint8_t code,
                                                       const char* text);
// Replaces the answer's payload with a copy. OUT_OF_MEMORY when the copy
// cannot be made (the payload set before stays); NO_CONNECTION, storing
// nothing, once the peer is gone; OK, storing nothing, once the answer was
// sent. A payload beyond the response budget (set_response_budget) is not
// stored, the payload set before goes, and the answer becomes 5.03 "Out of
// resources" unless a later payload fits: INVALID_PARAMETER when it is
// larger than a peer may ever hold, OUT_OF_MEMORY when there is no room now.
velto_coap_error velto_coap_server_response_set_payload(struct velto_coap_server_request* request,
                                                        const void* data, size_t length);
void velto_coap_server_response_set_code(struct velto_coap_server_request* request, uint8_t code);
void velto_coap_server_response_set_content_format(struct velto_coap_server_request* request, uint16_t format);
const char* velto_coap_server_request_get_parameter(struct velto_coap_server_request* request, const char* name);
