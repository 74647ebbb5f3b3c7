#pragma once
// CoAP client engine: confirmable and non-confirmable requests with
// retransmission, piggybacked and separate responses, Block1/Block2 transfer,
// Observe and the empty acknowledgments and resets owed to the peer. It owns no
// socket, clock or timer: the owner passes the time (32-bit milliseconds, every
// comparison on the signed difference so the counter may wrap) into every call,
// asks for the next event, sends what create_packet writes and arms one timer.
//
// Owner's loop, after anything that may have changed the engine: while the next
// event is CALLBACK call handle_callback; on SEND call create_packet and send
// it; on WAIT arm a timer for get_next_timeout. Every completion due comes
// before the next datagram, so an owner whose sends take their time still
// delivers a completion as soon as it runs its loop. Notify is called synchronously
// from execute, cancel, cancel_observe and remove_connection; the owner should
// answer it by scheduling its loop rather than re-entering the engine.
// Methods and response codes are the code bytes of the table in
// velto_coap_codec.h.

#include <coap/velto_coap_codec.h>
#include <common/velto_common_allocator.h>

#include <cstddef>
#include <cstdint>

enum velto_coap_client_status : int {
    VELTO_COAP_CLIENT_STATUS_OK = 0,
    VELTO_COAP_CLIENT_STATUS_ENCODE_ERROR = 1,
    VELTO_COAP_CLIENT_STATUS_TIMEOUT = 2,
    VELTO_COAP_CLIENT_STATUS_IN_PROGRESS = 3,
    VELTO_COAP_CLIENT_STATUS_STOPPED = 4,
    VELTO_COAP_CLIENT_STATUS_NOTIFICATION = 5,
    VELTO_COAP_CLIENT_STATUS_RESET = 6,
    VELTO_COAP_CLIENT_STATUS_TOO_LARGE = 7,
    // The peer answered with a code that is no response code (a request code
    // or class 7), or with a block other than the one asked for.
    VELTO_COAP_CLIENT_STATUS_BAD_RESPONSE = 8,
};

enum velto_coap_client_event : int {
    VELTO_COAP_CLIENT_EVENT_CALLBACK = 0,
    VELTO_COAP_CLIENT_EVENT_SEND = 1,
    VELTO_COAP_CLIENT_EVENT_WAIT = 2,
    VELTO_COAP_CLIENT_EVENT_NO_EVENT = 3,
};

enum velto_coap_client_request_state : uint8_t {
    VELTO_COAP_CLIENT_REQUEST_CREATED = 0,
    VELTO_COAP_CLIENT_REQUEST_READY = 1,
    VELTO_COAP_CLIENT_REQUEST_WAIT_ACK = 2,
    VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE = 3,
    VELTO_COAP_CLIENT_REQUEST_DONE = 4,
    VELTO_COAP_CLIENT_REQUEST_FINISHED = 5,
};

struct velto_coap_client_request;

// Requests in one state, in the order they entered it.
struct velto_coap_client_queue {
    struct velto_coap_client_request* first;
    struct velto_coap_client_request* last;
    size_t count;
};

// An empty acknowledgment or reset owed to the peer.
struct velto_coap_client_owed {
    void* connection;
    uint16_t messageId;
    uint8_t type;  // VELTO_COAP_TYPE_ACKNOWLEDGMENT or VELTO_COAP_TYPE_RESET
};

// Owed messages held at once. A client owes one for each separate answer to a
// request in flight and each answer it refuses; a peer that sends more
// before the client writes loses the oldest, which its retransmission asks
// for again. The entries live in the engine's record: 64 x 16 bytes, nothing
// allocated, whatever the peer sends.
constexpr size_t VELTO_COAP_CLIENT_MAX_OWED = 64;

// The place of an exchange that ended here before the peer's last answer:
// the peer may hold it still, until it has waited an ACK timeout for the
// client's next message.
struct velto_coap_client_linger {
    struct velto_coap_client_linger* next;
    void* connection;
    uint8_t token[VELTO_COAP_MAX_TOKEN_LENGTH];
    uint8_t tokenLength;
    // Set by the first call with the time after the wait began (see
    // lingerUntimed).
    uint32_t deadline;
};

typedef void (*velto_coap_client_notify_callback)(void* userData);
typedef void (*velto_coap_client_request_callback)(struct velto_coap_client_request* request,
                                                   void* userData);

// Kept across blocks and notifications of one request.
struct velto_coap_client_response {
    struct velto_coap_client_request* request;
    uint8_t code;
    bool hasContentFormat;
    uint16_t contentFormat;
    // Assembled payload; always one zero byte beyond payloadLength.
    uint8_t* payload;
    size_t payloadLength;
    size_t payloadCapacity;
    uint16_t messageId;
    bool hasObserve;
    uint32_t observe;
};

struct velto_coap_client_request {
    struct velto_coap_client* client;
    struct velto_coap_client_request* next;
    struct velto_coap_client_request* prev;
    // The queue of its state (see velto_coap_client), null in none.
    struct velto_coap_client_queue* queue;
    struct velto_coap_client_request* queueNext;
    struct velto_coap_client_request* queuePrev;

    uint8_t state;  // velto_coap_client_request_state
    uint32_t deadline;
    uint16_t messageId;
    uint8_t retransmissions;

    uint8_t type;    // VELTO_COAP_TYPE_CONFIRMABLE or VELTO_COAP_TYPE_NON_CONFIRMABLE
    uint8_t method;  // VELTO_COAP_CODE_GET, _POST, _PUT or _DELETE
    uint8_t token[VELTO_COAP_MAX_TOKEN_LENGTH];
    uint8_t tokenLength;

    // Borrowed from the caller, valid while the request lives.
    size_t segmentCount;
    const char* const* segments;

    uint32_t responseTimeout;
    bool hasContentFormat;
    uint16_t contentFormat;

    uint8_t* payload;  // the engine's own copy
    size_t payloadLength;

    uint8_t block1Szx;
    uint64_t block1Offset;
    bool block1Renegotiated;

    bool block2Next;
    uint32_t block2Value;
    // From the first block of a Block2 response on, the rest of the transfer
    // must arrive within the response timeout.
    bool transferTimed;
    uint32_t transferDeadline;

    bool observe;
    bool deregister;
    // Sent since its last execution, so that it holds one of the peer's
    // places until it is done.
    bool holdsPlace;

    velto_coap_client_request_callback callback;
    void* userData;
    int status;  // velto_coap_client_status
    struct velto_coap_client_response* response;
    void* connection;
};

struct velto_coap_client {
    uint32_t ackTimeout;
    uint8_t maxRetransmissions;
    uint64_t maxResponseSize;
    size_t maxInFlight;  // requests that hold a place at the peer at once
    struct velto_common_allocator allocator;
    // Circular list of every request; new requests go right after the
    // sentinel. Only stop, remove_connection and deinit walk it.
    struct velto_coap_client_request* sentinel;
    // The requests by state, so that no packet, timer or event walks the
    // requests that wait their turn: what goes next is at a queue's front,
    // and an answer or a timer looks only at the requests the peer holds.
    // Created and finished requests are in none.
    struct velto_coap_client_queue done;     // completions to deliver
    struct velto_coap_client_queue holding;  // ready, holding a place: a retransmission, a next block
    struct velto_coap_client_queue waiting;  // ready, waiting for a place, in execution order
    struct velto_coap_client_queue sent;     // waiting for their acknowledgment or response
    uint16_t messageIdCounter;
    uint64_t tokenCounter;
    velto_coap_client_notify_callback notify;
    void* notifyUserData;

    // Empty acknowledgments and resets owed to the peer, in the order they
    // became owed: owedCount entries of the ring from owedFirst on.
    struct velto_coap_client_owed owed[VELTO_COAP_CLIENT_MAX_OWED];
    size_t owedFirst;
    size_t owedCount;
    // Places the peer may still hold for exchanges that ended here, oldest
    // wait first; those from lingerUntimed on wait for the time. At most
    // maxInFlight, since each was a place in flight.
    struct velto_coap_client_linger* lingerFirst;
    struct velto_coap_client_linger* lingerLast;
    struct velto_coap_client_linger* lingerUntimed;
    size_t lingerCount;
};

// VELTO_COAP_ERROR_OUT_OF_MEMORY when the list sentinel cannot be allocated.
int velto_coap_client_init(struct velto_coap_client* client,
                           const struct velto_common_allocator* allocator,
                           velto_coap_client_notify_callback notify, void* userData);
// Frees the sentinel. Requests still linked are detached, not freed: their
// owners free them later.
void velto_coap_client_deinit(struct velto_coap_client* client);

void velto_coap_client_set_max_response_size(struct velto_coap_client* client, uint64_t bytes);
// At most this many requests are in flight at once (sent and not yet done:
// a peer holds each of them until its exchange ends), counted over all
// connections of the engine, which suits an engine per peer. Executed
// requests go out in the order they were executed; one beyond the limit
// waits unsent until a place comes free. An answer frees its place at once.
// A request that ends before its last answer (a cancel, a free, a stop, a
// timeout, an answer refused) leaves an exchange the peer may still hold,
// waiting for the client's next message: its place stays taken until the
// peer can have let it go, one ACK timeout (the engine's own, taken for the
// peer's) after the last the client heard of it, or until an answer to it
// shows the exchange over. A request in flight sends its next message (a
// retransmission, a next block) before any waiting one, in the order those
// messages became due. A peer that refuses requests beyond its own limit
// then refuses none of a client that pipelines more. No limit until set
// (SIZE_MAX); without one nothing is kept of an ended exchange. However many
// wait, finding the next one costs the same.
void velto_coap_client_set_max_in_flight(struct velto_coap_client* client, size_t requests);

int velto_coap_client_get_next_event(struct velto_coap_client* client, uint32_t now);
uint32_t velto_coap_client_get_next_timeout(struct velto_coap_client* client, uint32_t now);
// Delivers the oldest due completion; the callback may free its request.
void velto_coap_client_handle_callback(struct velto_coap_client* client);
// Writes the next datagram: the empty acknowledgments and resets owed, in the
// order they became owed, then the next request's message. Returns its end,
// or null when there is nothing to send or it did not fit (an owed message
// that did not fit is dropped, a request that did not fit ends with
// ENCODE_ERROR).
uint8_t* velto_coap_client_create_packet(struct velto_coap_client* client, uint32_t now,
                                         uint8_t* buffer, uint8_t* end, void** connectionOut);
// 0 when the datagram was taken, 1 when it was rejected or could not be stored.
int velto_coap_client_handle_packet(struct velto_coap_client* client, uint32_t now,
                                    const uint8_t* data, size_t length, void* connection);
void velto_coap_client_handle_timeout(struct velto_coap_client* client, uint32_t now);
// Ends every request not yet done with STOPPED; does not notify.
void velto_coap_client_stop(struct velto_coap_client* client);
void velto_coap_client_remove_connection(struct velto_coap_client* client, void* connection);

// Segments are borrowed and must outlive the request. Null when out of memory.
struct velto_coap_client_request* velto_coap_client_request_new(
    struct velto_coap_client* client, uint8_t method, size_t segmentCount,
    const char* const* segments, velto_coap_client_request_callback callback, void* userData,
    void* connection);
void velto_coap_client_request_free(struct velto_coap_client_request* request);
void velto_coap_client_request_execute(struct velto_coap_client_request* request);
void velto_coap_client_request_cancel(struct velto_coap_client_request* request);
int velto_coap_client_request_set_payload(struct velto_coap_client_request* request,
                                          const void* data, size_t length);
void velto_coap_client_request_set_content_format(struct velto_coap_client_request* request,
                                                  uint16_t format);
void velto_coap_client_request_set_nonconfirmable(struct velto_coap_client_request* request);
void velto_coap_client_request_set_observe(struct velto_coap_client_request* request);
void velto_coap_client_request_cancel_observe(struct velto_coap_client_request* request);
// Capped at 0x40000000; 0 waits without limit.
void velto_coap_client_request_set_response_timeout(struct velto_coap_client_request* request,
                                                    uint32_t milliseconds);
int velto_coap_client_request_get_status(struct velto_coap_client_request* request);
struct velto_coap_client_response* velto_coap_client_request_get_response(
    struct velto_coap_client_request* request);

// Decimal form (class * 100 + detail); 0 for a null response.
uint16_t velto_coap_client_response_get_code(const struct velto_coap_client_response* response);
bool velto_coap_client_response_get_content_format(const struct velto_coap_client_response* response,
                                                   uint16_t* out);
bool velto_coap_client_response_get_observe(const struct velto_coap_client_response* response,
                                            uint32_t* out);
bool velto_coap_client_response_get_payload(const struct velto_coap_client_response* response,
                                            const uint8_t** outData, size_t* outLength);
