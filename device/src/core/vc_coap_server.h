#pragma once
// The device's CoAP server: one engine fed with the CoAP records of every
// client connection, one packet in flight and one timer for all requests.
// The client connections are opaque peers here: packets go back to them
// through the sender that the owner installs.

#include "vc_coap_driver.h"
#include "vc_sender.h"

#include <coap/server/velto_coap_server.h>
#include <platform/vp_platform.h>

#include <stdbool.h>
#include <stdint.h>

struct vc_client_connection;
struct velto_common_log;

// Requests of one request handle may carry at most this much payload.
#define VC_COAP_SERVER_MAX_REQUEST_PAYLOAD 1048576
// How long the empty ACK of a confirmable request waits for the answer,
// which then goes in the ACK: two datagrams per request instead of four. An
// application that answers from its listener does so within a thread wake-up,
// a few hundred microseconds even on a busy machine; 5 ms covers that many
// times over and stays far below the client's 2 s ACK timeout, so a held ACK
// never makes a client retransmit. A slower answer still follows the empty ACK
// as a separate response.
#define VC_COAP_SERVER_ACK_HOLD_MS 5
// The ACKs of answered confirmable requests are kept 247 s for
// retransmissions, which get the same ACK and run no handler again. A
// connection's 4 newest, up to 1 KiB, are its own: no other connection
// pushes them out, however many there are. Above that floor a connection
// keeps up to 16 KiB in all (hundreds of small answers: minutes of a busy
// client's requests) and loses its own oldest beyond it; what all
// connections keep above their floors shares 256 KiB, and at that total the
// connection holding the most above its floor gives up its oldest. A
// connection's record (under 0.7 KiB) counts against no total, so a
// connection costs at most about 1.7 KiB beyond the shared 256 KiB. They go
// when the connection closes.
#define VC_COAP_SERVER_ANSWER_FLOOR_ANSWERS 4
#define VC_COAP_SERVER_ANSWER_FLOOR_BYTES 1024
#define VC_COAP_SERVER_ANSWER_BYTES_PER_CONNECTION (16 * 1024)
#define VC_COAP_SERVER_ANSWER_BYTES_TOTAL (256 * 1024)
// Requests open at once (uploading, with the application, or being
// answered). Each client connection may hold 4 of its own, which no other
// connection can take, so a client that holds fewer always gets a place,
// however many others wait for the application; beyond them it draws from
// a table of 256 shared by all connections, and holds at most 32 in all. A
// new request beyond its 32 or with the table full first ends the
// connection's own exchange that has waited longest for the client's next
// block (an upload, or an answer the application let go), once that is
// longer than the 2 s ACK timeout, so that a client that gives up block-wise
// transfers is not locked out until they time out; an exchange whose client
// is still at it is never cut off. Without one the request is answered 5.03
// at once, which the client may retry. A closed connection's places are free at once;
// the requests of it that the application still holds keep only their record
// and body until it lets go.
#define VC_COAP_SERVER_REQUEST_FLOOR_PER_CONNECTION 4
#define VC_COAP_SERVER_DEFAULT_MAX_REQUESTS 256
#define VC_COAP_SERVER_DEFAULT_MAX_REQUESTS_PER_CONNECTION 32
// Bytes that uploads still being received (Block1) may hold. A connection
// that has authenticated with a password may hold one upload of the largest
// size; one that has not gets a smaller share, still many times the largest
// body any resource of the device takes (its IAM, pairing and tunnel requests
// are a few hundred bytes); all connections together hold at most four
// uploads of the largest size. Without these, 32 unfinished uploads of every
// connection could hold 32 MiB each.
#define VC_COAP_SERVER_UPLOAD_BUDGET_PER_CONNECTION (1024 * 1024)
#define VC_COAP_SERVER_UPLOAD_BUDGET_UNAUTHENTICATED (64 * 1024)
#define VC_COAP_SERVER_UPLOAD_BUDGET_TOTAL (4 * 1024 * 1024)
// Bytes that answers hold from the moment the application sets their payload
// until the client has its last block (or leaves it waiting for 64 s): 16 KiB
// of each connection's are its own, which covers the answers of the device's
// own resources to its 4 floor requests; above that a connection draws on
// 4 MiB for all connections, and holds at most 1 MiB in all, the largest
// answer the device sends. Answers whose clients have left them waiting for
// a next block request longer than the 2 s ACK timeout give way to one that
// does not fit, the longest waiting first: for a connection's own 1 MiB its
// own; for the 4 MiB first those of the connection holding the most of it,
// then its own. So vanished sessions hold no other client out of large
// answers for longer than that. A payload that still does not fit is
// refused (the application gets an error) and the answer goes as 5.03 "Out
// of resources". Without these, 400 connections that each asked 4 times for
// an answer of 200 kB and took its first block held 320 MB for 64 s.
#define VC_COAP_SERVER_RESPONSE_FLOOR_PER_CONNECTION (16 * 1024)
#define VC_COAP_SERVER_RESPONSE_BYTES_PER_CONNECTION (1024 * 1024)
#define VC_COAP_SERVER_RESPONSE_BYTES_TOTAL (4 * 1024 * 1024)
// So what the CoAP server holds for its clients stays within, per connection
// that has an open request or a kept answer: 4 request records (0.3 KiB each,
// with the path parameters and the payload of its one datagram, at most about
// 1.7 KiB), 16 KiB of answers, 1 KiB of kept answers and its own record with
// its index and heap entries (under 0.8 KiB), about 24 KiB; and for all connections
// together: 256 more request records (0.4 MiB), 4 MiB of answers, 4 MiB of
// unfinished uploads and 256 KiB of kept answers, about 8.7 MiB; authenticated
// or not. The body of a request that came whole is beside this while the
// application holds the request (each at most
// VC_COAP_SERVER_MAX_REQUEST_PAYLOAD, the bodies of the device's own
// resources a few hundred bytes).

// Whether a client connection has authenticated (it gets the larger upload share).
typedef bool (*vc_coap_server_peer_check)(struct vc_client_connection* peer);

struct vc_coap_server {
    struct vp_platform* pl;
    struct vc_sender sender;
    vc_coap_server_peer_check peerAuthenticated;  // NULL: no connection counts as authenticated
    struct velto_coap_server* server;
    struct velto_coap_server_requests* requests;
    struct vc_coap_driver driver;
    uint8_t initialised;
};

struct vc_coap_server_request;
typedef void (*vc_coap_server_resource_handler)(struct vc_coap_server_request* request, void* userData);

struct vc_coap_server_resource {
    struct velto_coap_server_handler_slot* slot;
    vc_coap_server_resource_handler handler;
    void* userData;
};

struct vc_coap_server_request {
    struct velto_coap_server_request* request;
};

vc_error vc_coap_server_init(struct vc_coap_server* server, struct vp_platform* pl, struct velto_common_log* logger,
                             const struct vc_sender* sender, struct vp_ref* ownerRef);
void vc_coap_server_deinit(struct vc_coap_server* server);
// Installed by the owner, which knows what the peers are.
void vc_coap_server_set_peer_authenticated(struct vc_coap_server* server, vc_coap_server_peer_check check);
// The 16-byte key of the hash by which answers kept for retransmissions are
// found; it should be random (see velto_coap_server_set_hash_key).
void vc_coap_server_set_hash_key(struct vc_coap_server* server, const uint8_t* key);
void vc_coap_server_handle_packet(struct vc_coap_server* server, struct vc_client_connection* cc,
                                  const uint8_t* buffer, uint16_t bufferSize);
void vc_coap_server_remove_connection(struct vc_coap_server* server, struct vc_client_connection* cc);

// method: 1 GET, 2 POST, 3 PUT, 4 DELETE (anything else GET).
velto_coap_error vc_coap_server_add_resource(struct vc_coap_server* server, uint8_t method, const char** segments,
                                             vc_coap_server_resource_handler handler, void* userData,
                                             struct vc_coap_server_resource** resource);
void vc_coap_server_resource_free(struct vc_coap_server_resource* resource);

void vc_coap_server_request_free(struct vc_coap_server_request* request);
// The connection a request came on: vc_coap_server_connection.h.
int32_t vc_coap_server_request_get_content_format(struct vc_coap_server_request* request);
const char* vc_coap_server_request_get_parameter(struct vc_coap_server_request* request, const char* name);
bool vc_coap_server_request_get_payload(struct vc_coap_server_request* request, void** payload, size_t* length);
void vc_coap_server_response_set_code(struct vc_coap_server_request* request, uint8_t code);
void vc_coap_server_response_set_code_human(struct vc_coap_server_request* request, uint16_t code);
void vc_coap_server_response_set_content_format(struct vc_coap_server_request* request, uint16_t format);
// A copy of the payload; see velto_coap_server_response_set_payload for what
// a payload beyond the answer bytes above gets (INVALID_PARAMETER above
// VC_COAP_SERVER_RESPONSE_BYTES_PER_CONNECTION, OUT_OF_MEMORY without room
// now; the answer then goes as 5.03).
velto_coap_error vc_coap_server_response_set_payload(struct vc_coap_server_request* request, const void* data,
                                                     size_t length);
velto_coap_error vc_coap_server_response_ready(struct vc_coap_server_request* request);
velto_coap_error vc_coap_server_send_error_response(struct vc_coap_server_request* request, uint8_t code,
                                                    const char* text);
