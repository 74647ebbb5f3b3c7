#pragma once
// The records of the CoAP server engine and the helpers its files share; not
// for the owner, which sees the engine only through velto_coap_server.h.
// The engine's own tests and fuzz target include it to embed the records and
// look into them.
//
// The split: what each file keeps and does, and the calls between them (the
// helpers declared below; everything else in a file is its own).
//
//   velto_coap_server.cpp           The resource tree (server->root): built by
//                                   add_resource; match_path finds a request's
//                                   handler slot and captures its parameters.
//   velto_coap_server_peers.cpp     The index by peer (requests->peers): each
//                                   peer's record, found or added for every
//                                   datagram and released once it holds no
//                                   request and no kept answer; each_peer
//                                   visits every record.
//   velto_coap_server_heap.cpp      Binary heaps of records that carry their
//                                   place: the peers by bytes above a floor
//                                   (answers being sent, kept answers) and
//                                   the requests by deadline.
//   velto_coap_server_due.cpp       What runs next without a walk: refresh
//                                   puts a request in the queue of each packet
//                                   it has due (ACK, Continue, response block)
//                                   and in the heap of deadlines by its
//                                   earliest timer, from its flags and state.
//   velto_coap_server_requests.cpp  Datagrams in (handle_packet), the limits
//                                   and budgets, and remove_connection. A
//                                   request message seen before gets its kept
//                                   answer. A new request is linked at
//                                   requests->head and at its peer's requests,
//                                   counted in activeRequests and its peer's
//                                   requestCount, and in sharedRequests beyond
//                                   its peer's floor; its Block1 blocks are
//                                   stored; its handler is called (state
//                                   HANDLER, the empty ACK held or queued).
//                                   Also the requests for a next Block2 block
//                                   and the ACK or RST of a response.
//   velto_coap_server_request.cpp   One request record: the calls a handler
//                                   makes to answer (set_payload within the
//                                   response budget, send_response: state
//                                   RESPONDING), end_request (state DONE, its
//                                   answer's bytes go), free_request, which
//                                   unlinks and frees the record once it is
//                                   DONE and the application released it (or
//                                   at requests_free) and gives its place
//                                   back, detach_request for a peer that goes,
//                                   and the give-way of exchanges abandoned
//                                   while waiting for their next block: a
//                                   peer's own for a place, the peer holding
//                                   the most answer bytes above its floor for
//                                   answer bytes.
//   velto_coap_server_send.cpp      Packets out (next_peer, write_packet): the
//                                   error queue, shared fairly between peers,
//                                   the ACK and RST slots, filled by
//                                   queue_error and queue_empty; then a kept
//                                   answer due again; then the first request
//                                   of the queues of packets due: an empty
//                                   ACK, a Continue, a response block.
//                                   Writing a block arms its retransmission.
//   velto_coap_server_events.cpp    The owner's loop: next_event, next_timeout
//                                   and handle_timeout (a held ACK becomes due,
//                                   a stalled upload ends, a block goes again or
//                                   its request ends, old kept answers go), each
//                                   from the queues and the heap of deadlines.
//   velto_coap_server_answers.cpp   requests->answers: the ACKs kept per peer
//                                   for the exchange lifetime (each peer's
//                                   floor, the rest within the shared total),
//                                   expired oldest first from one queue of all
//                                   of them, the peer that gives way found
//                                   through a heap; and the one due to go again.
//
// A packet is made due where the need arises (requests, request, events set a
// request's ackDue, continuePending or responsePending, then refresh it;
// queue_* fill a slot; replay_answer picks a kept answer) and is cleared in
// send when written. The calls between the files go one way:
//
//   requests -> server (match_path), peers, send (queue_error, queue_empty,
//               forget_packets), request (end_request, free_request,
//               count_upload, detach_request, give_way_for_place,
//               recount_responses), answers (replay_answer, expire_answers,
//               forget_answers), due (refresh, reserve_due),
//               heap (init, deinit)
//   send     -> answers (keep_answer, write_replay), request (end_request),
//               due (next_due, refresh)
//   events   -> answers (expire_answers), request (end_request),
//               due (next_due, passed_deadline, earliest_deadline, refresh)
//   request  -> peers (release_peer, each_peer), due (refresh, unschedule),
//               heap (the peers by answer bytes)
//   answers  -> peers, heap
//   due      -> heap
//   server, peers and heap call none of the others.

#include "velto_coap_server.h"

#include <common/velto_common_keyed_hash.h>

#include <cstddef>
#include <cstdint>

const uint32_t BLOCK_TIMEOUT_FACTOR = 32;  // request and block waits: 32 x the ACK timeout
const uint8_t MAX_TRANSMISSIONS = 5;       // a confirmable block goes out at most this often
// How long a retransmission of a confirmable message may still come: the
// longest span of its retransmissions (45 s), twice the longest latency of
// the network (2 x 100 s) and the time to process it (2 s).
const uint32_t EXCHANGE_LIFETIME = 247000;

const char TEXT_BAD_BLOCK[] = "Bad block option";
const char TEXT_OUT_OF_RESOURCES[] = "Out of resources";

// ---- The records ---------------------------------------------------------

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

// A record's place in a heap (velto_coap_server_heap.cpp): what orders it,
// and 1 + its index, 0 outside the heap.
struct velto_coap_server_heap_entry {
    size_t key;
    size_t rank;
};

// A binary heap of records that each hold a velto_coap_server_heap_entry at
// entryOffset: the largest key first, or the earliest deadline (a key read
// as a time on the wrapping 32-bit clock).
struct velto_coap_server_heap {
    void** items;
    size_t count;
    size_t capacity;
    size_t entryOffset;
    bool earliestFirst;
};

enum velto_coap_server_request_state : uint8_t {
    VELTO_COAP_SERVER_REQUEST_RECEIVING = 0,
    VELTO_COAP_SERVER_REQUEST_HANDLER = 1,
    VELTO_COAP_SERVER_REQUEST_RESPONDING = 2,
    VELTO_COAP_SERVER_REQUEST_DONE = 3,
};

// The packets a request can have due, each with a queue of its own, written
// in this order.
enum velto_coap_server_due_kind {
    VELTO_COAP_SERVER_DUE_ACK = 0,       // an empty ACK whose hold ended
    VELTO_COAP_SERVER_DUE_CONTINUE = 1,  // a 2.31 for a Block1 block
    VELTO_COAP_SERVER_DUE_RESPONSE = 2,  // a response block, new or again
    VELTO_COAP_SERVER_DUE_KINDS = 3,
};

struct velto_coap_server_due_link {
    struct velto_coap_server_request* next;
    struct velto_coap_server_request* prev;
    bool linked;
};

struct velto_coap_server_due_queue {
    struct velto_coap_server_request* first;
    struct velto_coap_server_request* last;
};

struct velto_coap_server_peer;

struct velto_coap_server_request {
    // All request records, most recent first; walked only at requests_free.
    struct velto_coap_server_request* next;
    struct velto_coap_server_request* prev;
    // Those of its peer, most recent first; unlinked when the peer goes.
    struct velto_coap_server_request* peerNext;
    struct velto_coap_server_request* peerPrev;
    // Its places in the queues of packets due, and in the heap of deadlines.
    struct velto_coap_server_due_link due[VELTO_COAP_SERVER_DUE_KINDS];
    struct velto_coap_server_heap_entry deadline;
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
    // Holds one of its peer's places: from its first message until its
    // exchange is over (its record may stay while the application holds it).
    bool holdsPlace;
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
    bool inFloor;    // one of its peer's newest, outside the shared total
    uint8_t bucket;  // of its peer's index
    uint8_t tokenLength;
    uint8_t token[VELTO_COAP_MAX_TOKEN_LENGTH];
};

// A peer's kept answers are looked up through this many buckets, by a keyed
// hash of message id and token: both are the client's to choose.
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
    // Its place in the heap of peers by answer bytes above the floor; its
    // key is those bytes.
    struct velto_coap_server_heap_entry responsePlace;
    // The answers kept for it, oldest first, indexed by message id and
    // token. The newest ones, from floorOldest on, are its floor; the older
    // ones count against the shared total.
    struct velto_coap_server_answer* oldest;
    struct velto_coap_server_answer* newest;
    struct velto_coap_server_answer* floorOldest;  // NULL when none is in the floor
    size_t answerBytes;  // kept for it, this record included while it keeps one; else 0
    size_t floorBytes;   // of the answers in its floor
    size_t floorCount;
    // Its place in the heap of peers by kept bytes above the floor; its key
    // is those bytes.
    struct velto_coap_server_heap_entry answerPlace;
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
    struct velto_common_hash_key hashKey;  // of the buckets
    // Every kept answer, oldest first.
    struct velto_coap_server_answer* oldest;
    struct velto_coap_server_answer* newest;
    // The peers that hold answers above their floor, the one holding the
    // most first.
    struct velto_coap_server_heap heap;
    // A kept answer due to go out again, and its peer; one at a time.
    const struct velto_coap_server_answer* replay;
    void* replayPeer;
    // The block of the last answer that went, kept for the next answer that
    // fits it (in steady flow each new answer pushes out an old one).
    struct velto_coap_server_answer* spare;
};

// Error answers wait in a queue of this many, written in the order they
// arose. It holds the refusals of a burst of requests that arrive between
// two packets the owner sends. It is shared fairly: when it is full, an
// error answer for a peer that holds fewer of its places than another takes
// the newest place of the peer holding the most, whose request gets its
// answer when it is retransmitted; so one peer's refusals never keep another
// peer's waiting.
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
    // The requests with a packet due, oldest first, per kind; and those
    // with a deadline, the earliest first.
    struct velto_coap_server_due_queue due[VELTO_COAP_SERVER_DUE_KINDS];
    struct velto_coap_server_heap deadlines;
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
    // The peers whose answers hold bytes above their floor, the one holding
    // the most first.
    struct velto_coap_server_heap responsePeers;
    uint16_t messageIdCounter;
    uint32_t ackHold;  // ms an empty ACK waits for the answer; 0 sends it at once
    // The latest time the owner passed in: the time of the datagram being
    // handled, and for a handler's later calls the best the engine knows.
    uint32_t now;
    struct velto_coap_server_answers answers;
};

inline void* velto_coap_server_alloc(struct velto_coap_server* server, size_t size)
{
    return velto_common_allocator_calloc(&server->allocator, 1, size);
}

inline void velto_coap_server_release(struct velto_coap_server* server, void* block)
{
    velto_common_allocator_free(&server->allocator, block);
}

// For callers that embed the records (the engine's own tests): what new and
// free do around them.
velto_coap_error velto_coap_server_init(struct velto_coap_server* server, void* userData,
                                        const struct velto_common_allocator* allocator);
void velto_coap_server_deinit(struct velto_coap_server* server);
velto_coap_error velto_coap_server_requests_init(struct velto_coap_server_requests* requests,
                                                 struct velto_coap_server* server, void (*notify)(void*),
                                                 void* userData);
void velto_coap_server_requests_deinit(struct velto_coap_server_requests* requests);

// The resource tree (velto_coap_server.cpp).
bool velto_coap_server_match_path(struct velto_coap_server* server, const struct velto_coap_message* message,
                                  struct velto_coap_server_request* capture,
                                  struct velto_coap_server_handler_slot** slotOut, bool* outOfMemory);

// The index by peer (velto_coap_server_peers.cpp).
struct velto_coap_server_peer* velto_coap_server_find_peer(const struct velto_coap_server_requests* requests,
                                                           const void* peer);
// Finds the peer's record or adds an empty one; NULL when out of memory.
struct velto_coap_server_peer* velto_coap_server_add_peer(struct velto_coap_server_requests* requests, void* peer);
// Frees the record once it holds no request and no kept answer.
void velto_coap_server_release_peer(struct velto_coap_server_requests* requests, struct velto_coap_server_peer* peer);
// At requests_deinit: every record and the table go.
void velto_coap_server_free_peers(struct velto_coap_server_requests* requests);
// Calls visit for every record, in no order; visit must add or free none.
void velto_coap_server_each_peer(struct velto_coap_server_requests* requests,
                                 void (*visit)(struct velto_coap_server_requests* requests,
                                               struct velto_coap_server_peer* peer));

// Heaps (velto_coap_server_heap.cpp). An item goes in or moves with set,
// which needs a place reserved for an item not yet in; reserve makes room
// for `count` items and fails only without memory; shrink gives room back
// when far fewer are needed.
void velto_coap_server_heap_init(struct velto_coap_server_heap* heap, size_t entryOffset, bool earliestFirst);
void velto_coap_server_heap_deinit(struct velto_coap_server_heap* heap, struct velto_coap_server* server);
bool velto_coap_server_heap_reserve(struct velto_coap_server_heap* heap, struct velto_coap_server* server,
                                    size_t count);
void velto_coap_server_heap_shrink(struct velto_coap_server_heap* heap, struct velto_coap_server* server,
                                   size_t count);
void velto_coap_server_heap_set(struct velto_coap_server_heap* heap, void* item, size_t key);
void velto_coap_server_heap_remove(struct velto_coap_server_heap* heap, void* item);
void* velto_coap_server_heap_top(const struct velto_coap_server_heap* heap);

// What runs next (velto_coap_server_due.cpp). After any change to a
// request's flags, timers or state, refresh files it where they now put it.
void velto_coap_server_refresh(struct velto_coap_server_request* request);
// Out of every queue and the heap, whatever its flags: before its record goes.
void velto_coap_server_unschedule(struct velto_coap_server_request* request);
// Room in the heap of deadlines for one more request record; false
// without memory, and the request is then refused.
bool velto_coap_server_reserve_due(struct velto_coap_server_requests* requests);
// The request whose packet goes next: the first of the first queue that
// has one; NULL when none has a packet due.
struct velto_coap_server_request* velto_coap_server_next_due(const struct velto_coap_server_requests* requests);
// The request with the earliest deadline when that is at or before now, else NULL.
struct velto_coap_server_request* velto_coap_server_passed_deadline(const struct velto_coap_server_requests* requests,
                                                                    uint32_t now);
bool velto_coap_server_earliest_deadline(const struct velto_coap_server_requests* requests, uint32_t* deadline);

// A request's end and its memory (velto_coap_server_request.cpp).
void velto_coap_server_free_request(struct velto_coap_server_requests* requests,
                                    struct velto_coap_server_request* request);
void velto_coap_server_end_request(struct velto_coap_server_request* request);
// What an upload still being received holds: counted against the upload
// budgets of its peer and of all, 0 once it is whole or ends.
void velto_coap_server_count_upload(struct velto_coap_server_request* request, size_t bytes);
// Its peer goes: the request gives back its place, its upload and answer
// bytes, and keeps no peer.
void velto_coap_server_detach_request(struct velto_coap_server_request* request);
// Ends the peer's exchange that has waited longest for its next block, when
// that is longer than the ACK timeout (the client has gone, or given up
// without a word) and its record then goes (an upload, or an answer the
// application let go), so that its place is free. False when there is none.
bool velto_coap_server_give_way_for_place(struct velto_coap_server_peer* peer);
// Recounts what lies above the peers' floors after the budget changed.
void velto_coap_server_recount_responses(struct velto_coap_server_requests* requests);

// The error queue, the ACK and RST slots (velto_coap_server_send.cpp); a
// slot in use keeps its packet, a full queue takes no more.
void velto_coap_server_queue_error(struct velto_coap_server_requests* requests, void* peer,
                                   const struct velto_coap_message* message, uint8_t code, const char* text);
// An empty ACK or RST of `answered`, with its message id; an ACK's answer is
// kept once written, under that message id and token.
void velto_coap_server_queue_empty(struct velto_coap_server_requests* requests,
                                   struct velto_coap_server_slot_packet* slot, void* peer, uint8_t type,
                                   const struct velto_coap_message* answered);
// The packets due to a peer that goes.
void velto_coap_server_forget_packets(struct velto_coap_server_requests* requests, const void* peer);

// The ACKs kept for retransmissions (velto_coap_server_answers.cpp).
// `token` is the token of the request message answered, the key beside its
// message id.
void velto_coap_server_keep_answer(struct velto_coap_server_requests* requests, void* peer, uint16_t messageId,
                                   const uint8_t* token, uint8_t tokenLength, const uint8_t* bytes, size_t length,
                                   uint32_t now);
// Queues the kept answer to a retransmitted message of the peer (NULL when
// it has no record), the one kept for its message id and token; false when
// none is kept.
bool velto_coap_server_replay_answer(struct velto_coap_server_requests* requests, struct velto_coap_server_peer* peer,
                                     const struct velto_coap_message* message);
uint8_t* velto_coap_server_write_replay(struct velto_coap_server_requests* requests, uint8_t* buffer,
                                        const uint8_t* end);
void velto_coap_server_expire_answers(struct velto_coap_server_requests* requests, uint32_t now);
// The answers of one peer go (its record stays for the caller to release),
// or of all peers for NULL, with the heap and the spare block.
void velto_coap_server_forget_answers(struct velto_coap_server_requests* requests,
                                      struct velto_coap_server_peer* peer);
