#pragma once
// Helpers shared by the files of the CoAP server engine; not for the owner.
//
// The split: what each file keeps and does, and the calls between them (the
// helpers declared below; everything else in a file is its own).
//
//   velto_coap_server.cpp           The resource tree (server->root): built by
//                                   add_resource; match_path finds a request's
//                                   handler slot and captures its parameters.
//   velto_coap_server_requests.cpp  Datagrams in (handle_packet), the limits
//                                   and budgets, and remove_connection. A
//                                   request message seen before gets its kept
//                                   answer. A new request is linked at
//                                   requests->head and counted in
//                                   activeRequests, and in sharedRequests
//                                   beyond its peer's floor; its Block1 blocks are
//                                   stored; its handler is called (state
//                                   HANDLER, the empty ACK held or queued).
//                                   Also the requests for a next Block2 block
//                                   and the ACK or RST of a response.
//   velto_coap_server_request.cpp   One request record: the calls a handler
//                                   makes to answer (send_response: state
//                                   RESPONDING), end_request (state DONE), and
//                                   free_request, which unlinks and frees the
//                                   record once it is DONE and the application
//                                   released it (or at requests_deinit), and
//                                   gives its place back.
//   velto_coap_server_send.cpp      Packets out (next_peer, write_packet): the
//                                   error, ACK and RST slots, filled by
//                                   queue_error and queue_empty; then a kept
//                                   answer due again; then, per request, a due
//                                   empty ACK, a Continue or a response block.
//                                   Writing a block arms its retransmission.
//   velto_coap_server_events.cpp    The owner's loop: next_event, next_timeout
//                                   and handle_timeout (a held ACK becomes due,
//                                   a stalled upload ends, a block goes again or
//                                   its request ends, old kept answers go).
//   velto_coap_server_answers.cpp   requests->answers: the ACKs kept per peer
//                                   for the exchange lifetime (each peer's
//                                   floor, the rest within the shared total),
//                                   and the one due to go again.
//
// A packet is made due where the need arises (requests, request, events set a
// request's ackDue, continuePending or responsePending; queue_* fill a slot;
// replay_answer picks a kept answer) and is cleared in send when written. The
// calls between the files go one way:
//
//   requests -> server (match_path), send (queue_error, queue_empty),
//               request (end_request, free_request),
//               answers (replay_answer, expire_answers, forget_answers)
//   send     -> answers (keep_answer, write_replay), request (end_request)
//   events   -> answers (expire_answers), request (end_request)
//   server, request and answers call none of the others.

#include "velto_coap_server.h"

#include <cstddef>
#include <cstdint>

const uint32_t BLOCK_TIMEOUT_FACTOR = 32;  // request and block waits: 32 x the ACK timeout
const uint8_t MAX_TRANSMISSIONS = 5;       // a confirmable block goes out at most this often
// How long a retransmission of a confirmable message may still come: the
// longest span of its retransmissions (45 s), twice the longest latency of
// the network (2 x 100 s) and the time to process it (2 s).
const uint32_t EXCHANGE_LIFETIME = 247000;

const char TEXT_BAD_BLOCK[] = "Bad block option";

inline void* velto_coap_server_alloc(struct velto_coap_server* server, size_t size)
{
    return velto_common_allocator_calloc(&server->allocator, 1, size);
}

inline void velto_coap_server_release(struct velto_coap_server* server, void* block)
{
    velto_common_allocator_free(&server->allocator, block);
}

// The resource tree (velto_coap_server.cpp).
bool velto_coap_server_match_path(struct velto_coap_server* server, const struct velto_coap_message* message,
                                  struct velto_coap_server_request* capture,
                                  struct velto_coap_server_handler_slot** slotOut, bool* outOfMemory);

// A request's end and its memory (velto_coap_server_request.cpp).
void velto_coap_server_clear_response_payload(struct velto_coap_server* server,
                                              struct velto_coap_server_request* request);
void velto_coap_server_free_request(struct velto_coap_server_requests* requests,
                                    struct velto_coap_server_request* request);
void velto_coap_server_end_request(struct velto_coap_server_request* request);

// The error, ACK and RST slots (velto_coap_server_send.cpp); a slot in use
// keeps its packet.
void velto_coap_server_queue_error(struct velto_coap_server_requests* requests, void* peer,
                                   const struct velto_coap_message* message, uint8_t code, const char* text);
void velto_coap_server_queue_empty(struct velto_coap_server_requests* requests,
                                   struct velto_coap_server_slot_packet* slot, void* peer, uint8_t type,
                                   uint16_t messageId);

// The ACKs kept for retransmissions (velto_coap_server_answers.cpp).
void velto_coap_server_keep_answer(struct velto_coap_server_requests* requests, void* peer, uint16_t messageId,
                                   const uint8_t* bytes, size_t length, uint32_t now);
// Queues the kept answer to a retransmitted message; false when none is kept.
bool velto_coap_server_replay_answer(struct velto_coap_server_requests* requests, void* peer, uint16_t messageId);
uint8_t* velto_coap_server_write_replay(struct velto_coap_server_requests* requests, uint8_t* buffer,
                                        const uint8_t* end);
void velto_coap_server_expire_answers(struct velto_coap_server_requests* requests, uint32_t now);
// The answers of one peer, or of all peers for a NULL peer, go.
void velto_coap_server_forget_answers(struct velto_coap_server_requests* requests, const void* peer);
