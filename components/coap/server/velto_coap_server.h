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

struct velto_coap_server;
struct velto_coap_server_requests;
struct velto_coap_server_request;

typedef void (*velto_coap_server_handler)(struct velto_coap_server_request* request, void* userData);

// One method's registration on a node, filled by add_resource; an owner
// that withdraws a handler clears both fields, and its requests are then
// answered 4.04.
struct velto_coap_server_handler_slot {
    velto_coap_server_handler handler;
    void* userData;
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

// The resource tree, in a record the engine allocates; NULL when out of
// memory. userData is the owner's and stays with the record.
struct velto_coap_server* velto_coap_server_new(void* userData, const struct velto_common_allocator* allocator);
void velto_coap_server_free(struct velto_coap_server* server);
void velto_coap_server_set_logger(struct velto_coap_server* server, const struct velto_common_log* logger);

// segments is NULL-terminated; a segment "{name}" is a parameter. The filled
// slot is returned through slotOut (NULL when the method is not 1 to 4).
velto_coap_error velto_coap_server_add_resource(struct velto_coap_server* server, uint8_t method,
                                                const char** segments, velto_coap_server_handler handler,
                                                void* userData,
                                                struct velto_coap_server_handler_slot** slotOut);

// The requests of every peer of one resource tree, which must outlive
// them; NULL when out of memory. notify(userData) is called whenever a
// packet becomes due. The free ends every request, also those the
// application still holds.
struct velto_coap_server_requests* velto_coap_server_requests_new(struct velto_coap_server* server,
                                                                  void (*notify)(void*), void* userData);
void velto_coap_server_requests_free(struct velto_coap_server_requests* requests);
void velto_coap_server_set_max_request_payload(struct velto_coap_server_requests* requests, size_t bytes);

// What the engine holds for its peers stays within what the limits below
// set, whatever the number of peers, with P the peers that have an open
// request or a kept answer:
// - request records: P x request floor + the shared table
//   (set_max_requests), and those of exchanges that are over and that the
//   application has not let go of yet (it does once it has answered), each
//   velto_coap_server_request_record_size(), its
//   path parameters and the payload of its message; a Block1 body counts
//   against the upload budget while it is received, and once whole it is the
//   handler's for as long as the handler holds the request;
// - unfinished uploads: the upload budget's total (set_upload_budget);
// - answers that handlers set: P x floor + total (set_response_budget);
// - kept answers: P x (peer record + floor bytes) + total, and one spare
//   block (set_answer_limits, set_answer_floor);
// - for each of P its record (velto_coap_server_peer_record_size()) and up
//   to 12 pointers of the index by peer and of the heaps of peers by answer
//   bytes and by kept answers; for each request record up to 4 pointers of
//   the heap of deadlines;
// - the error answers' queue, the ACK and RST slots, within the
//   requests record.
// The requests of a removed peer that the application still holds take no
// place, hold no answer and keep only their record and body until it lets
// go.

// Open requests (uploading, with the application, or being answered). A
// request whose exchange is over takes no place, though the application may
// still hold its record for a moment after answering: the client's next
// request can arrive before it lets go. Each peer
// has a floor of `count` that no other peer can take (0 until set). Beyond
// its floor a peer draws from a table of `total` places shared by all peers,
// and holds at most `perPeer` in all, its floor included. So a peer holding
// fewer than its floor always gets a place, however many others hold
// theirs, and the records of present peers stay within peers x floor +
// total. When a request in a peer's floor ends while the peer holds shared
// places, one of those moves into the floor. A new request beyond either
// limit first takes the place of the peer's own exchange that has waited
// longest for its next block (a Block1 upload or a Block2 answer the
// application has let go) when that is longer than the ACK timeout (2 s):
// the client has left it, since one that goes on asks for its next block at
// once. That exchange ends without an answer. Without one the new request
// is answered 5.03 "Out of resources", which the client may retry; an
// exchange still going on is never cut off, nor a request already with the
// application. A removed peer's places are free at once. Unlimited until
// set.
void velto_coap_server_set_max_requests(struct velto_coap_server_requests* requests, size_t total, size_t perPeer);
void velto_coap_server_set_request_floor(struct velto_coap_server_requests* requests, size_t count);
// A Block1 block that leaves its upload unfinished and would take the bytes
// held beyond a budget is refused before it is stored, and the upload ends:
// 4.13 "Request entity too large" when the upload alone is beyond the peer's
// share, else 5.03 "Out of resources", since the room the peer's other
// uploads or other peers' take comes back and the client may try again.
// Unlimited until set; without `trusted` every peer gets perPeer.
void velto_coap_server_set_upload_budget(struct velto_coap_server_requests* requests,
                                         const struct velto_coap_server_upload_budget* budget,
                                         bool (*trusted)(void* userData, void* peer));
// Bytes held for the uploads still being received: of one peer, or of all
// peers for a NULL peer.
size_t velto_coap_server_upload_bytes(const struct velto_coap_server_requests* requests, const void* peer);
// The copy of an answer's payload that response_set_payload makes is held
// until its exchange ends. A peer's answers hold at most perPeer bytes; the
// first `floor` bytes of them count against nothing else, what lies above
// counts against `total` for all peers together. Answers left waiting for
// their next block request longer than the ACK timeout give way to a
// payload that does not fit, the longest waiting first: for the peer's own
// share its own; for the total first those of the peer holding the most
// above its floor, then its own. So peers that vanish after a first block
// lock no other peer out of large answers. A payload that still does not
// fit is not stored: response_set_payload fails and the answer goes as 5.03
// "Out of resources" unless a later payload fits. Unlimited until set.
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
// (velto_coap_server_peer_record_size()) counts against its share while it
// keeps an answer and, like its floor, not against the total; so the bytes
// held stay within peers x (record + floor bytes) + total, plus one spare
// block. A peer's answers go with remove_connection. Unlimited until set,
// without a floor until set.
void velto_coap_server_set_answer_limits(struct velto_coap_server_requests* requests, size_t perPeer,
                                         size_t total);
void velto_coap_server_set_answer_floor(struct velto_coap_server_requests* requests, size_t count, size_t bytes);
// The 16-byte key of the hash by which kept answers are found: message ids
// and tokens are the client's to choose, and without the key it cannot make
// them share a bucket. It should come from a random source; kept answers go
// when it changes. Zero until set.
void velto_coap_server_set_hash_key(struct velto_coap_server_requests* requests, const uint8_t* key);
// Bytes held for kept answers: of one peer, or of all peers for a NULL peer.
size_t velto_coap_server_answer_bytes(const struct velto_coap_server_requests* requests, const void* peer);
// Request records held, of present peers and of gone ones the application
// still holds.
size_t velto_coap_server_open_requests(const struct velto_coap_server_requests* requests);
// What the engine holds for each peer that has an open request or a kept
// answer, and for each request record, beside their payloads.
size_t velto_coap_server_peer_record_size(void);
size_t velto_coap_server_request_record_size(void);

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
// The request's body, whole once its handler runs (Block1 blocks
// assembled); false when it has none.
bool velto_coap_server_request_get_payload(const struct velto_coap_server_request* request, const uint8_t** payload,
                                           size_t* length);
// Its Content-Format, -1 without one.
int32_t velto_coap_server_request_get_content_format(const struct velto_coap_server_request* request);
// The peer it came from; NULL once that peer is gone.
void* velto_coap_server_request_get_peer(const struct velto_coap_server_request* request);
