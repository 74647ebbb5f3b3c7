#pragma once
// Helpers shared by the files of the CoAP client engine; not for the owner.
//
// The split: what each file decides (the calls declared below; everything
// else in a file is its own).
//
//   velto_coap_client.cpp          Set-up and teardown, and the owner's loop:
//                                  next_event (completions first, then what
//                                  send would write, then the waits: the
//                                  sent requests', a kept place's for a
//                                  request that needs it), next_timeout,
//                                  handle_callback (a notification goes on,
//                                  anything else finishes), handle_timeout (a
//                                  confirmable message goes again or its
//                                  request times out), stop and
//                                  remove_connection.
//   velto_coap_client_queues.cpp   The queues by state: a change of state moves
//                                  the request to the back of its new state's
//                                  queue, so each queue keeps the order in
//                                  which its requests entered it.
//   velto_coap_client_request.cpp  The calls on one request and its response
//                                  record: new, free, execute, cancel, the
//                                  setters and the getters.
//   velto_coap_client_owed.cpp     The empty acknowledgments and resets owed
//                                  to the peer: a bounded ring in the order
//                                  they became owed, one per message.
//   velto_coap_client_places.cpp   The places of exchanges that ended here
//                                  before their last answer, which the peer
//                                  may hold still: kept an ACK timeout, timed
//                                  by the next call with the time, ended
//                                  early by an answer that closes the
//                                  exchange.
//   velto_coap_client_send.cpp     Packets out (create_packet): what is owed,
//                                  oldest first, then the request next_ready
//                                  names, written with the Block1 chunk or
//                                  the Block2 block it is at, and the wait
//                                  for its answer armed.
//   velto_coap_client_receive.cpp  Datagrams in (handle_packet): one that
//                                  cannot be read is refused; a reset ends the
//                                  request still waiting on the message it
//                                  names; anything else is matched to its
//                                  request by token and goes to answer, or is
//                                  reset when no request waits for it (and
//                                  may answer an exchange given up here).
//   velto_coap_client_answer.cpp   A piggy-backed or separate answer to a
//                                  request: the empty acknowledgment that
//                                  announces a separate one; the response
//                                  record, its code and options, the size
//                                  limit, and whether the request ends or
//                                  sends its next message.
//   velto_coap_client_block.cpp    The block-wise continuation: whether a
//                                  Block2 block is the one asked for, held
//                                  already, or appended and the next one asked
//                                  for; how an answer carrying Block1 moves the
//                                  upload on or makes its blocks smaller.
//   velto_coap_client_refuse.cpp   The refusal of a bad answer: repeated or
//                                  reserved block options, a code that is no
//                                  response code, and the end of a request
//                                  that got a block it did not ask for.
//   velto_coap_client_payload.cpp  The assembled payload of the response record:
//                                  growing it by a block, freeing the record.
//
// The calls between the files go one way:
//
//   velto_coap_client.cpp -> send (next_ready), queues, owed, places
//   receive -> answer (take_empty_ack, take_response),
//              refuse (refuse_malformed), queues, owed, places
//   answer  -> block, refuse (refuse_code), payload, queues, owed, places
//   block   -> refuse (end_bad_response), payload, queues, owed
//   refuse  -> payload (free_response), queues, owed, places
//   request -> payload (free_response), queues, places
//   send    -> queues, owed, places
//   queues, owed, places and payload call none of the others.
// (owed and places through the inline helpers below as well: end,
// ack_if_confirmable, reset_refused.)

#include "velto_coap_client.h"

#include <cstddef>
#include <cstdint>

// Waits are capped here, so that now plus a wait still reads as ahead of now
// on the signed 32-bit difference.
constexpr uint32_t VELTO_COAP_CLIENT_TIME_CAP = 0x40000000;
// Whether the deadline is now or past, on the wrapping millisecond clock.
inline bool velto_coap_client_time_reached(uint32_t deadline, uint32_t now)
{
    return static_cast<int32_t>(deadline - now) <= 0;
}

// What a step of the response handling decided: the datagram was taken, or
// rejected or not stored (both as handle_packet returns them), or neither yet.
enum velto_coap_client_verdict : int {
    VELTO_COAP_CLIENT_TAKEN = 0,
    VELTO_COAP_CLIENT_REJECTED = 1,
    VELTO_COAP_CLIENT_UNDECIDED = 2,
};

// Memory, through the owner's allocator; blocks come zeroed.
inline void* velto_coap_client_allocate(struct velto_coap_client* client, size_t size)
{
    return velto_common_allocator_calloc(&client->allocator, 1, size);
}
inline void velto_coap_client_release(struct velto_coap_client* client, void* block)
{
    if (block != nullptr) {
        velto_common_allocator_free(&client->allocator, block);
    }
}

// The list of every request; after deinit it is empty.
inline struct velto_coap_client_request* velto_coap_client_first(struct velto_coap_client* client)
{
    return client->sentinel == nullptr ? nullptr : client->sentinel->next;
}
inline bool velto_coap_client_is_end(struct velto_coap_client* client, struct velto_coap_client_request* r)
{
    return r == nullptr || r == client->sentinel;
}
#define VELTO_COAP_CLIENT_FOR_EACH_REQUEST(client, r)                                                  \
    for (struct velto_coap_client_request* r = velto_coap_client_first(client);                        \
         !velto_coap_client_is_end(client, r); r = r->next)
// The requests of one queue, oldest first.
#define VELTO_COAP_CLIENT_FOR_EACH_IN_QUEUE(queue, r)                                                   \
    for (struct velto_coap_client_request* r = (queue).first; r != nullptr; r = r->queueNext)

// The queues by state (velto_coap_client_queues.cpp). Sets the request's
// state and puts it at the back of that state's queue, unless it is in that
// queue already: ready with a place goes to holding, ready without one to
// waiting, waiting for an acknowledgment or a response to sent, done to
// done; created and finished leave every queue. Set holdsPlace first.
void velto_coap_client_set_state(struct velto_coap_client_request* r, uint8_t state);
// Takes the request out of its queue, when it is in one.
void velto_coap_client_unqueue(struct velto_coap_client_request* r);
// The places the peer holds: for the requests in flight, and for exchanges
// that ended here before their last answer.
inline size_t velto_coap_client_places_taken(const struct velto_coap_client* client)
{
    return client->holding.count + client->sent.count + client->lingerCount;
}

// The request whose message goes next, or null: the first ready request
// that holds a place, else, with a place free, the first one waiting for a
// place (velto_coap_client_send.cpp).
struct velto_coap_client_request* velto_coap_client_next_ready(struct velto_coap_client* client);
// Whether the request holds one of the peer's places now.
inline bool velto_coap_client_in_flight(const struct velto_coap_client_request* r)
{
    return r->holdsPlace && r->state >= VELTO_COAP_CLIENT_REQUEST_READY && r->state < VELTO_COAP_CLIENT_REQUEST_DONE;
}

// The places of ended exchanges (velto_coap_client_places.cpp). A request in
// flight that ends before its last answer leaves its place taken, when the
// engine has a limit to keep; without memory for it the place is free at
// once, as it would be without a limit.
void velto_coap_client_keep_place(struct velto_coap_client_request* r);
// Every call that takes the time starts here: the places kept since the last
// such call start their wait now, and those whose wait is over are free.
void velto_coap_client_places_at(struct velto_coap_client* client, uint32_t now);
// A datagram that no request waits for may answer an ended exchange: one
// that closes it frees the place, one after which the peer waits for the
// next block starts the wait again.
void velto_coap_client_place_answered(struct velto_coap_client* client, const struct velto_coap_message& d,
                                      void* connection);
// When the first kept place comes free, for a request waiting for one; false
// when nothing waits on a kept place.
bool velto_coap_client_place_deadline(const struct velto_coap_client* client, uint32_t* deadline);
// The connection's kept places are free at once (it is gone); null frees all
// of the null connection's. free_places frees every one, at deinit.
void velto_coap_client_forget_places(struct velto_coap_client* client, void* connection);
void velto_coap_client_free_places(struct velto_coap_client* client);

// A request ends with a status; its completion is due. Unless the peer
// ended it (a reset), the peer may still hold its exchange.
inline void velto_coap_client_end(struct velto_coap_client_request* r, int status)
{
    if (status != VELTO_COAP_CLIENT_STATUS_RESET && velto_coap_client_in_flight(r)) {
        velto_coap_client_keep_place(r);
    }
    r->status = status;
    velto_coap_client_set_state(r, VELTO_COAP_CLIENT_REQUEST_DONE);
}

// Observe.
inline bool velto_coap_client_is_observing(const struct velto_coap_client_request* r)
{
    return r->observe && !r->deregister;
}
inline bool velto_coap_client_status_ends_observation(int status)
{
    return status == VELTO_COAP_CLIENT_STATUS_TIMEOUT || status == VELTO_COAP_CLIENT_STATUS_STOPPED ||
           status == VELTO_COAP_CLIENT_STATUS_RESET || status == VELTO_COAP_CLIENT_STATUS_BAD_RESPONSE;
}
// An un-cancelled registration whose current response is a notification.
inline bool velto_coap_client_accepts_notification(const struct velto_coap_client_request* r)
{
    return velto_coap_client_is_observing(r) && r->response != nullptr && r->response->hasObserve &&
           !velto_coap_client_status_ends_observation(r->status);
}

inline void velto_coap_client_call_notify(struct velto_coap_client* client)
{
    if (client->notify != nullptr) {
        client->notify(client->notifyUserData);
    }
}

// The request's next message (a block, a restart, a deregistration): a fresh
// message id and a fresh count of retransmissions.
inline void velto_coap_client_make_ready(struct velto_coap_client_request* r)
{
    r->messageId = ++r->client->messageIdCounter;
    r->retransmissions = 0;
    velto_coap_client_set_state(r, VELTO_COAP_CLIENT_REQUEST_READY);
}

// Owed empty messages (velto_coap_client_owed.cpp). Each goes once, in the
// order it became owed: one for a message already owed one is not added
// again, and past VELTO_COAP_CLIENT_MAX_OWED the oldest is dropped.
void velto_coap_client_owe(struct velto_coap_client* client, uint8_t type, uint16_t messageId, void* connection);
// Takes the oldest owed message; false when none is owed.
bool velto_coap_client_take_owed(struct velto_coap_client* client, struct velto_coap_client_owed* out);
// Drops what is owed on the connection (it is gone), keeping the order of the rest.
void velto_coap_client_forget_owed(struct velto_coap_client* client, void* connection);
inline bool velto_coap_client_owes(const struct velto_coap_client* client)
{
    return client->owedCount > 0;
}

inline void velto_coap_client_ack_if_confirmable(struct velto_coap_client* client,
                                                 const struct velto_coap_message& d, void* connection)
{
    if (d.type == VELTO_COAP_TYPE_CONFIRMABLE) {
        velto_coap_client_owe(client, VELTO_COAP_TYPE_ACKNOWLEDGMENT, d.messageId, connection);
    }
}
// A refused datagram that is confirmable or non-confirmable gets a reset, so
// that the peer stops sending it.
inline void velto_coap_client_reset_refused(struct velto_coap_client* client, const struct velto_coap_message& d,
                                            void* connection)
{
    if (d.type == VELTO_COAP_TYPE_CONFIRMABLE || d.type == VELTO_COAP_TYPE_NON_CONFIRMABLE) {
        velto_coap_client_owe(client, VELTO_COAP_TYPE_RESET, d.messageId, connection);
    }
}

// Receiving (velto_coap_client_answer.cpp). An empty acknowledgment: the
// request waiting for it now waits for its separate response.
void velto_coap_client_take_empty_ack(struct velto_coap_client* client, const struct velto_coap_message& d,
                                      void* connection, uint32_t now);
// A response for r, which waits for one or accepts a newer notification.
int velto_coap_client_take_response(struct velto_coap_client* client, struct velto_coap_client_request* r,
                                    const struct velto_coap_message& d, void* connection, uint32_t now);

// Block-wise transfer (velto_coap_client_block.cpp). A first block (or no
// Block2 at all) starts the response over; one with more to follow makes the
// request fetch the next.
bool velto_coap_client_block2_is_first(const struct velto_coap_message& d);
bool velto_coap_client_block2_has_more(const struct velto_coap_message& d);
// The steps below each return a verdict. Before the response record is touched: a block other than the one asked for
// is taken as held or ends the request.
int velto_coap_client_block2_check_asked(struct velto_coap_client* client, struct velto_coap_client_request* r,
                                         const struct velto_coap_message& d, void* connection);
// Once the record has the datagram's code and options: a block below the
// assembled length is held already, or breaks the transfer.
int velto_coap_client_block2_check_held(struct velto_coap_client* client, struct velto_coap_client_request* r,
                                        const struct velto_coap_message& d, void* connection);
// Appends a Block2 block and sets what the next request asks for.
int velto_coap_client_block2_append(struct velto_coap_client* client, struct velto_coap_client_request* r,
                                    const struct velto_coap_message& d, uint32_t now);
// An answer carrying Block1: the upload goes on with its next block, starts
// over with smaller blocks after a 4.13, or is complete (UNDECIDED: the
// answer then ends the request as any other would).
int velto_coap_client_block1_answer(struct velto_coap_client* client, struct velto_coap_client_request* r,
                                    const struct velto_coap_message& d, void* connection);

// Refusal (velto_coap_client_refuse.cpp); the refuse calls are true when
// they refused d.
// A repeated block option or a reserved block size: nothing can be read of it.
bool velto_coap_client_refuse_malformed(struct velto_coap_client* client, const struct velto_coap_message& d,
                                        void* connection);
// A request code or a signalling code where a response belongs; ends r.
bool velto_coap_client_refuse_code(struct velto_coap_client* client, struct velto_coap_client_request* r,
                                   const struct velto_coap_message& d, void* connection);
// Ends r with BAD_RESPONSE, its response record gone.
void velto_coap_client_end_bad_response(struct velto_coap_client_request* r);

// The response record (velto_coap_client_payload.cpp). Appends to the
// assembled payload; false when the buffer cannot grow.
bool velto_coap_client_append_payload(struct velto_coap_client* client, struct velto_coap_client_response* response,
                                      const uint8_t* data, size_t length);
// Frees r's response record and its payload; nothing when it has none.
void velto_coap_client_free_response(struct velto_coap_client_request* r);
