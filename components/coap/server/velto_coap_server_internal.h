#pragma once
// Helpers shared by the files of the CoAP server engine; not for the owner.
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
//                                   request and no kept answer.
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
//                                   at requests_deinit) and gives its place
//                                   back, detach_request for a peer that goes,
//                                   and give_way, which ends a peer's oldest
//                                   exchange waiting for its next block.
//   velto_coap_server_send.cpp      Packets out (next_peer, write_packet): the
//                                   error queue, the ACK and RST slots, filled
//                                   by queue_error and queue_empty; then a kept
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
//                                   expired oldest first from one queue of all
//                                   of them, the peer that gives way found
//                                   through a heap; and the one due to go again.
//
// A packet is made due where the need arises (requests, request, events set a
// request's ackDue, continuePending or responsePending; queue_* fill a slot;
// replay_answer picks a kept answer) and is cleared in send when written. The
// calls between the files go one way:
//
//   requests -> server (match_path), peers, send (queue_error, queue_empty,
//               forget_packets), request (end_request, free_request,
//               count_upload, detach_request, give_way),
//               answers (replay_answer, expire_answers, forget_answers)
//   send     -> answers (keep_answer, write_replay), request (end_request)
//   events   -> answers (expire_answers), request (end_request)
//   request  -> peers (release_peer)
//   answers  -> peers
//   server and peers call none of the others.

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
const char TEXT_OUT_OF_RESOURCES[] = "Out of resources";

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

// The index by peer (velto_coap_server_peers.cpp).
struct velto_coap_server_peer* velto_coap_server_find_peer(const struct velto_coap_server_requests* requests,
                                                           const void* peer);
// Finds the peer's record or adds an empty one; NULL when out of memory.
struct velto_coap_server_peer* velto_coap_server_add_peer(struct velto_coap_server_requests* requests, void* peer);
// Frees the record once it holds no request and no kept answer.
void velto_coap_server_release_peer(struct velto_coap_server_requests* requests, struct velto_coap_server_peer* peer);
// At requests_deinit: every record and the table go.
void velto_coap_server_free_peers(struct velto_coap_server_requests* requests);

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
// Ends the peer's oldest exchange that waits for its next block, other than
// `except`: for answer bytes an answer, else one whose record then goes (an
// upload, or an answer the application let go), so that its place is free.
// False when there is none.
bool velto_coap_server_give_way(struct velto_coap_server_peer* peer, const struct velto_coap_server_request* except,
                                bool forAnswerBytes);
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
