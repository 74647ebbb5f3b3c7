// Incoming packets: a retransmission answered from the kept ACKs, the
// requests' limits, a new request and its path, Block1 uploads within the
// upload budgets, the handler call, a Block2 request for the next block, the
// ACK or RST of a response, and a peer that goes away.

#include "velto_coap_server.h"

#include "velto_coap_server_internal.h"

#include <cstddef>
#include <cstring>

namespace {

const char* LOG_MODULE = "coap_server";

// The largest size_t. As a limit it needs no flag of its own: tests such as `held < limit` or `sum
// > limit` come out right by plain comparison.
const size_t UNLIMITED = (size_t)-1;

const char TEXT_WRONG_LENGTH[] = "Wrong payload length";
const char TEXT_FORMAT_CHANGED[] = "Content-Format changed";
const char TEXT_TOO_LARGE[] = "Request entity too large";
const char TEXT_UNSUPPORTED_OPTION[] = "Unsupported critical option";

const uint16_t OPTION_URI_HOST = 3;
const uint16_t OPTION_URI_PORT = 7;
// Size1 is even, so it is elective and passes has_unsupported_critical_option without being listed
// there. announced_size reads it only as a hint.
const uint16_t OPTION_SIZE1 = 60;

// Codes 0.01 to 0.31; 0.00 is the empty message.
bool is_request_code(int code)
{
    // The upper three bits of a code are its class, the lower five its detail. GET is 0.01, so 1
    // >> 5 is 0 and it passes; 2.05 is 69, and 69 >> 5 is 2, so a response code fails.
    return code > 0 && (code >> 5) == 0;
}

// The options a request may carry; Uri-Host and Uri-Port are accepted and ignored.
bool has_unsupported_critical_option(const struct velto_coap_message* message)
{
    struct velto_coap_option_iterator it;
    velto_coap_option_iterator_init(&it, message->options, message->options + message->optionsLength);
    while (velto_coap_option_iterator_next(&it) != nullptr) {
        uint16_t n = it.option;
        // An odd option number marks a critical option, which must be understood or refused; an
        // even one is elective and may be skipped.
        if ((n & 1) == 0) {
            continue;
        }
        if (n != OPTION_URI_HOST && n != OPTION_URI_PORT && n != VELTO_COAP_OPTION_URI_PATH &&
            n != VELTO_COAP_OPTION_BLOCK2 && n != VELTO_COAP_OPTION_BLOCK1) {
            return true;
        }
    }
    return false;
}

// The error is queued first because it needs the request's peer, which ending the request may take
// away. The request must not be used after this call, so callers return at once.
void end_with_error(struct velto_coap_server_request* request, const struct velto_coap_message* message, uint8_t code,
                    const char* text)
{
    velto_coap_server_queue_error(request->requests, request->peer, message, code, text);
    velto_coap_server_end_request(request);
}

// Reached from request_data once the whole body is in. It settles how a confirmable request is
// acknowledged, then hands the request to the handler. A slot without a handler is answered with
// 4.04, like an unknown path.
void dispatch(struct velto_coap_server_request* request, const struct velto_coap_message* message)
{
    struct velto_coap_server_requests* requests = request->requests;
    if (request->slot == nullptr || request->slot->handler == nullptr) {
        end_with_error(request, message, VELTO_COAP_CODE_NOT_FOUND, nullptr);
        return;
    }
    if (message->type == VELTO_COAP_TYPE_CONFIRMABLE) {
        if (requests->ackHold > 0) {
            // An answer before the deadline goes in the ACK.
            request->ackHeld = true;
            // `now` was stored by velto_coap_server_handle_packet for this datagram. With now =
            // 1000 and a hold of 50, an answer given before 1050 can travel in the ACK. Until then
            // ackHeld also keeps a repeated copy of the request from getting an empty ACK of its
            // own.
            request->ackDeadline = requests->now + requests->ackHold;
        } else {
            // The answer follows as a separate response.
            velto_coap_server_queue_empty(requests, &requests->ack, request->peer, VELTO_COAP_TYPE_ACKNOWLEDGMENT,
                                          message);
        }
    }
    velto_coap_server_count_upload(request, 0);  // whole: the body is the handler's now
    // State and ownership are settled before the call, since the handler may answer or let go of
    // the request while it runs. `released` turns false because the handler holds the request from
    // here on.
    request->state = VELTO_COAP_SERVER_REQUEST_HANDLER;
    request->released = false;
    velto_coap_server_refresh(request);
    // Last statement on purpose: after the handler returns, the request may already be answered or
    // gone, so nothing here may touch it again.
    request->slot->handler(request, request->slot->userData);
}

// What all uploads of the request's peer may hold.
size_t upload_share(const struct velto_coap_server_requests* requests, const struct velto_coap_server_request* request)
{
    // Without a peerTrusted callback each peer gets perPeer. The share is capped by the total, so
    // a peer limit set above the total has no effect.
    const struct velto_coap_server_upload_budget* budget = &requests->uploadBudget;
    bool trusted = requests->peerTrusted == nullptr || requests->peerTrusted(requests->userData, request->peer);
    size_t share = trusted ? budget->perPeer : budget->perUntrustedPeer;
    return share < budget->total ? share : budget->total;
}

// The bytes this peer's uploads may still add, within its share and the total.
size_t upload_room(const struct velto_coap_server_requests* requests, const struct velto_coap_server_request* request)
{
    // Both differences are tested before subtracting: a budget may be lowered while uploads hold
    // more than it allows, and an unsigned difference would wrap to a huge room. With a share of
    // 4096, 3072 held by the peer, a total of 10000 and 9500 held by all, the room is min(1024,
    // 500) = 500.
    const struct velto_coap_server_upload_budget* budget = &requests->uploadBudget;
    size_t share = upload_share(requests, request);
    size_t ofPeer = request->peerEntry->uploadBytes;
    size_t total = requests->uploadBytes;
    size_t peerRoom = ofPeer < share ? share - ofPeer : 0;
    size_t totalRoom = total < budget->total ? budget->total - total : 0;
    return peerRoom < totalRoom ? peerRoom : totalRoom;
}

// The total a Block1 upload announces in Size1 with its first block; 0 without.
size_t announced_size(const struct velto_coap_message* message)
{
    struct velto_coap_option_iterator it;
    velto_coap_option_iterator_init(&it, message->options, message->options + message->optionsLength);
    // A missing option and one that does not read as an integer of up to four bytes both give 0,
    // which make_room treats as no announcement.
    uint32_t size = 0;
    if (velto_coap_option_iterator_find(OPTION_SIZE1, &it) == nullptr ||
        !velto_coap_read_uint(it.valueBegin, it.valueEnd, 4, &size)) {
        return 0;
    }
    return size;
}

// Makes room for `incoming` more bytes of a Block1 body. The body grows to
// the size announced in Size1 or to twice its size, so that an upload of n
// blocks copies O(n) bytes in all, not O(n^2). While the upload stays
// unfinished, what it holds counts against the budgets; a block beyond them
// ends the upload, with 4.13 when it is beyond the peer's share alone, else
// with 5.03. False when the request ended.
bool make_room(struct velto_coap_server_request* request, const struct velto_coap_message* message,
               size_t incoming, bool more)
{
    struct velto_coap_server_requests* requests = request->requests;
    struct velto_coap_server* server = requests->server;
    // The sum cannot wrap, because request_data has already refused a payload that would overflow
    // it or pass maxRequestPayload.
    size_t needed = request->requestPayloadLength + incoming;
    size_t capacity = request->requestPayloadCapacity;
    if (needed <= capacity) {
        return true;
    }
    size_t wanted = needed;
    // Only an unfinished upload grows ahead of need and is held to the budgets. The final block
    // takes exactly what it needs, since dispatch follows and sets the upload's count to 0.
    if (more) {
        size_t announced = request->requestPayloadLength == 0 ? announced_size(message) : 0;
        size_t doubled = capacity <= SIZE_MAX / 2 ? capacity * 2 : SIZE_MAX;
        // With 1024-byte blocks and no Size1, the capacity goes 1024, 2048, 4096: the third block
        // needs 3072 but gets twice 2048, so the fourth fits without a copy. An announced size
        // smaller than what is needed is ignored.
        wanted = announced >= needed ? announced : doubled > needed ? doubled : needed;
        // Neither Size1 nor doubling may reserve more than the largest body accepted, so a large
        // announcement alone cannot claim the memory.
        if (wanted > requests->maxRequestPayload) {
            wanted = requests->maxRequestPayload > needed ? requests->maxRequestPayload : needed;
        }
        size_t room = upload_room(requests, request);
        // The room already excludes this upload's present capacity, so only the growth is compared
        // with it. `needed` exceeds `capacity` here, so the difference cannot wrap.
        if (needed - capacity > room) {
            // Too large for any room this peer can have, or only for the
            // room that other uploads leave now, which they give back.
            if (needed > upload_share(requests, request)) {
                end_with_error(request, message, VELTO_COAP_CODE_REQUEST_ENTITY_TOO_LARGE, TEXT_TOO_LARGE);
            } else {
                end_with_error(request, message, VELTO_COAP_CODE_SERVICE_UNAVAILABLE, TEXT_OUT_OF_RESOURCES);
            }
            return false;
        }
        // Growing ahead is optional, so it shrinks to the room instead of failing. With capacity
        // 2048, needed 3072, wanted 4096 and room 1500, the result is 3548. It never falls below
        // `needed`, because the test above made sure that this much fits.
        if (wanted - capacity > room) {
            wanted = capacity + room;
        }
    }
    // The old buffer stays with the request until its bytes are copied, so both exist for a
    // moment. If the allocation fails, the request still owns the old one when it ends.
    uint8_t* grown = (uint8_t*)velto_coap_server_alloc(server, wanted);
    if (grown == nullptr) {
        end_with_error(request, message, VELTO_COAP_CODE_SERVICE_UNAVAILABLE, TEXT_OUT_OF_RESOURCES);
        return false;
    }
    if (request->requestPayloadLength > 0) {
        memcpy(grown, request->requestPayload, request->requestPayloadLength);
    }
    velto_coap_server_release(server, request->requestPayload);
    request->requestPayload = grown;
    request->requestPayloadCapacity = wanted;
    if (more) {
        // Takes the upload's whole new capacity, not the growth; a call with 0 gives everything
        // back.
        velto_coap_server_count_upload(request, wanted);
    }
    return true;
}

// Takes in one message of a request: the first, from new_request, or a later one while the request
// is still receiving. It ends the request with an error, waits for the next block, or dispatches.
// In the first and last case the request may be gone on return, so callers do nothing more with
// it.
void request_data(struct velto_coap_server_request* request, const struct velto_coap_message* message, uint32_t now)
{
    struct velto_coap_server_requests* requests = request->requests;
    struct velto_coap_server* server = requests->server;
    // The reserved size exponent is refused before any block size or offset is computed from it.
    if ((message->hasBlock1 && velto_coap_block_decode(message->block1).szx == VELTO_COAP_BLOCK_SZX_RESERVED) ||
        (message->hasBlock2 && velto_coap_block_decode(message->block2).szx == VELTO_COAP_BLOCK_SZX_RESERVED)) {
        end_with_error(request, message, VELTO_COAP_CODE_BAD_REQUEST, TEXT_BAD_BLOCK);
        return;
    }
    // The first message that carries a Content-Format fixes it for the body. A later block may
    // leave it out, but a different one ends the upload with 4.08, since the pieces would not
    // belong to one representation.
    if (message->hasContentFormat) {
        if (request->hasRequestContentFormat && request->requestContentFormat != message->contentFormat) {
            end_with_error(request, message, VELTO_COAP_CODE_REQUEST_ENTITY_INCOMPLETE, TEXT_FORMAT_CHANGED);
            return;
        }
        request->hasRequestContentFormat = true;
        request->requestContentFormat = message->contentFormat;
    }
    if (message->hasBlock2) {
        request->hasBlock2Asked = true;
        request->block2Asked = message->block2;
    }
    size_t incoming = message->payloadLength;
    // The second test catches a sum that wraps. It is needed because with the default limit, the
    // largest size_t, the first test can never be true.
    if (request->requestPayloadLength + incoming > requests->maxRequestPayload ||
        request->requestPayloadLength + incoming < request->requestPayloadLength) {
        end_with_error(request, message, VELTO_COAP_CODE_REQUEST_ENTITY_TOO_LARGE, TEXT_TOO_LARGE);
        return;
    }
    if (message->hasBlock1) {
        struct velto_coap_block block = velto_coap_block_decode(message->block1);
        uint64_t blockSize = velto_coap_block_size(block.szx);
        // A block must start exactly where the body so far ends; a gap or an overlap gives 4.08.
        // Comparing bytes instead of block numbers lets the client change the block size midway:
        // after 2048 bytes, block 2 of size 1024 and block 4 of size 512 both fit.
        if (velto_coap_block_offset(block.num, block.szx) != request->requestPayloadLength) {
            end_with_error(request, message, VELTO_COAP_CODE_REQUEST_ENTITY_INCOMPLETE, nullptr);
            return;
        }
        bool more = block.more;
        // Only the last block may be short. A short one in the middle would put the next block's
        // offset out of step with the bytes held.
        if (more && incoming != blockSize) {
            end_with_error(request, message, VELTO_COAP_CODE_BAD_REQUEST, TEXT_WRONG_LENGTH);
            return;
        }
        if (!make_room(request, message, incoming, more)) {
            return;
        }
        // An empty last block may arrive while there is no buffer at all, so memcpy is left out
        // for it.
        if (incoming > 0) {
            memcpy(request->requestPayload + request->requestPayloadLength, message->payload, incoming);
            request->requestPayloadLength += incoming;
        }
        // Set only after the block has been stored, so that a repeat of this message is recognised
        // in velto_coap_server_handle_packet and not appended twice.
        request->lastMessageId = message->messageId;
        request->block1Used = true;
        request->block1More = more;
        request->block1Value = message->block1;
        if (more) {
            request->continuePending = true;
            // Restarted with each block, so it limits the wait for the next block, not the length
            // of the whole upload.
            request->requestTimer = now + BLOCK_TIMEOUT_FACTOR * server->ackTimeout;
            velto_coap_server_refresh(request);
            // Comes after the flag, the timer and the refresh, so that whoever is notified finds
            // the request's new state complete.
            requests->notify(requests->userData);
            return;
        }
    } else {
        // A message without Block1 carries the whole body, so whatever earlier blocks collected
        // under this token is dropped and its share of the budget given back.
        velto_coap_server_count_upload(request, 0);
        velto_coap_server_release(server, request->requestPayload);
        // Cleared before the new allocation: if that fails, the request ends without a pointer to
        // the buffer just released.
        request->requestPayload = nullptr;
        request->requestPayloadLength = 0;
        request->requestPayloadCapacity = 0;
        if (incoming > 0) {
            request->requestPayload = (uint8_t*)velto_coap_server_alloc(server, incoming);
            if (request->requestPayload == nullptr) {
                end_with_error(request, message, VELTO_COAP_CODE_SERVICE_UNAVAILABLE, TEXT_OUT_OF_RESOURCES);
                return;
            }
            memcpy(request->requestPayload, message->payload, incoming);
            request->requestPayloadLength = incoming;
            request->requestPayloadCapacity = incoming;
        }
    }
    dispatch(request, message);
}

// Whether the peer may open one more request now: within its floor, or
// within its limit with a place free in the shared table.
bool has_place(const struct velto_coap_server_requests* requests, const struct velto_coap_server_peer* entry)
{
    // With a floor of 2 and a peer limit of 8, a peer holding 1 request gets a place even when the
    // shared table is full, one holding 2 needs a free shared place, and one holding 8 is refused
    // in either case. The peer limit therefore also caps the floor.
    size_t held = entry->requestCount;
    return held < requests->maxRequestsPerPeer &&
           (held < requests->requestFloor || requests->sharedRequests < requests->maxRequests);
}

// `entry` is the peer's record, NULL when it has none yet.
void new_request(struct velto_coap_server_requests* requests, void* peer, struct velto_coap_server_peer* entry,
                 const struct velto_coap_message* message, uint32_t now)
{
    struct velto_coap_server* server = requests->server;
    struct velto_coap_server_handler_slot* slot = nullptr;
    bool outOfMemory = false;
    // A first pass without a request only finds the slot. An unknown path is thus refused before a
    // peer record or a request exists that would have to be undone.
    if (!velto_coap_server_match_path(server, message, nullptr, &slot, &outOfMemory)) {
        velto_coap_server_queue_error(requests, peer, message, VELTO_COAP_CODE_NOT_FOUND, nullptr);
        return;
    }
    if (entry == nullptr) {
        entry = velto_coap_server_add_peer(requests, peer);
    }
    if (entry != nullptr && !has_place(requests, entry) && velto_coap_server_give_way_for_place(entry)) {
        // An exchange the peer abandoned made room; its end may have
        // released the peer's record.
        entry = velto_coap_server_add_peer(requests, peer);
    }
    struct velto_coap_server_request* request = nullptr;
    // Tested in this order, so memory for the request is taken last. A failure of one of these
    // steps leaves `request` NULL and ends in the same 5.03 below.
    if (entry != nullptr && has_place(requests, entry) && velto_coap_server_reserve_due(requests)) {
        request = (struct velto_coap_server_request*)velto_coap_server_alloc(server,
                                                                             sizeof(struct velto_coap_server_request));
    }
    if (request == nullptr) {
        velto_coap_server_queue_error(requests, peer, message, VELTO_COAP_CODE_SERVICE_UNAVAILABLE,
                                      TEXT_OUT_OF_RESOURCES);
        // The record may have been added above for this request alone, so it is offered for
        // release. `entry` must not be used afterwards.
        if (entry != nullptr) {
            velto_coap_server_release_peer(requests, entry);
        }
        return;
    }
    // Within its floor a peer takes no place of the shared table; beyond it,
    // a free one.
    bool shared = entry->requestCount >= requests->requestFloor;
    request->requests = requests;
    request->responseMessageId = ++requests->messageIdCounter;
    // A size exponent of 5 means blocks of 512 bytes, 2 to the power of 5 + 4. A later Block2
    // request replaces it in next_block_request.
    request->szx = 5;
    request->released = true;  // until a handler holds it
    // Kept in the request because the peer's count will have changed by the time the place is
    // given back. With a floor of 2, a peer's first two requests take no shared place and its
    // third does.
    request->sharedPlace = shared;
    request->holdsPlace = true;
    // These three counters and holdsPlace belong together: whatever gives the place back has to
    // undo the same ones, or later requests are refused for places nobody holds.
    requests->activeRequests++;
    requests->sharedRequests += shared ? 1 : 0;
    entry->requestCount++;
    request->peer = peer;
    request->peerEntry = entry;
    // The request goes to the head of two doubly linked lists, one of all requests for teardown
    // and one of its peer, so that tokens and message ids are searched among that peer's requests
    // only.
    request->next = requests->head;
    if (requests->head != nullptr) {
        requests->head->prev = request;
    }
    requests->head = request;
    request->peerNext = entry->requests;
    if (entry->requests != nullptr) {
        entry->requests->peerPrev = request;
    }
    entry->requests = request;
    // The second pass has a request to fill. The path is known to match by now, so a failure is
    // reported as lack of memory, 5.03, not 4.04. The request is linked and counted already and so
    // has to end through end_with_error.
    if (!velto_coap_server_match_path(server, message, request, &slot, &outOfMemory)) {
        end_with_error(request, message, VELTO_COAP_CODE_SERVICE_UNAVAILABLE, TEXT_OUT_OF_RESOURCES);
        return;
    }
    request->slot = slot;
    request->type = message->type;
    request->method = (uint8_t)message->code;
    request->tokenLength = message->tokenLength;
    memcpy(request->token, message->token, message->tokenLength);
    request->lastMessageId = message->messageId;
    request->requestTimer = now + BLOCK_TIMEOUT_FACTOR * server->ackTimeout;
    request_data(request, message, now);
}

// The client asks for another block of a response that is already there. The handler does not run
// again; only the block to send and its delivery state change.
void next_block_request(struct velto_coap_server_request* request, const struct velto_coap_message* message)
{
    struct velto_coap_server_requests* requests = request->requests;
    struct velto_coap_block block = velto_coap_block_decode(message->block2);
    if (block.szx == VELTO_COAP_BLOCK_SZX_RESERVED) {
        end_with_error(request, message, VELTO_COAP_CODE_BAD_REQUEST, TEXT_BAD_BLOCK);
        return;
    }
    uint64_t offset = velto_coap_block_offset(block.num, block.szx);
    // Offset 0 is accepted even for an empty response. Otherwise the block must start inside the
    // payload: for 1500 bytes in blocks of 1024, block 1 starts at 1024 and is sent, block 2 would
    // start at 2048 and gets 4.00.
    if (offset != 0 && offset >= request->responsePayloadLength) {
        end_with_error(request, message, VELTO_COAP_CODE_BAD_REQUEST, TEXT_BAD_BLOCK);
        return;
    }
    request->lastMessageId = message->messageId;
    // The block is ready at once, so with a hold it always fits in the ACK.
    request->piggybacked = message->type == VELTO_COAP_TYPE_CONFIRMABLE && requests->ackHold > 0;
    // Without a hold the request is acknowledged with an empty ACK, and the block follows in a
    // message of its own.
    if (message->type == VELTO_COAP_TYPE_CONFIRMABLE && !request->piggybacked) {
        velto_coap_server_queue_empty(requests, &requests->ack, request->peer, VELTO_COAP_TYPE_ACKNOWLEDGMENT,
                                      message);
    }
    request->blockNumber = block.num;
    request->szx = block.szx;
    // Each block gets a fresh message id, so a late ACK of the block before it finds no match in
    // find_awaiting_ack.
    request->responseMessageId = ++requests->messageIdCounter;
    request->responsePending = true;
    request->awaitingAck = false;
    // The new block starts with its full number of transmissions, whatever the previous one used
    // up.
    request->transmissionCount = 0;
    velto_coap_server_refresh(request);
    requests->notify(requests->userData);
}

struct velto_coap_server_request* find_by_token(struct velto_coap_server_peer* entry,
                                                const struct velto_coap_message* message)
{
    // A peer without a record has no requests, so the loop does not run. Requests that are done
    // may linger as records the application still holds; skipping them lets the client reuse the
    // token. Two empty tokens count as equal.
    for (struct velto_coap_server_request* r = entry != nullptr ? entry->requests : nullptr; r != nullptr;
         r = r->peerNext) {
        if (r->state != VELTO_COAP_SERVER_REQUEST_DONE && r->tokenLength == message->tokenLength &&
            memcmp(r->token, message->token, message->tokenLength) == 0) {
            return r;
        }
    }
    return nullptr;
}

struct velto_coap_server_request* find_awaiting_ack(struct velto_coap_server_peer* entry, uint16_t messageId)
{
    // An empty ACK or RST carries no token, so the message id of the response is all there is to
    // match. A response that is not waiting for an ACK is passed over, which makes a second ACK
    // harmless.
    for (struct velto_coap_server_request* r = entry != nullptr ? entry->requests : nullptr; r != nullptr;
         r = r->peerNext) {
        if (r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && r->awaitingAck && r->responseMessageId == messageId) {
            return r;
        }
    }
    return nullptr;
}

}  // namespace

velto_coap_error velto_coap_server_requests_init(struct velto_coap_server_requests* requests,
                                                 struct velto_coap_server* server, void (*notify)(void*),
                                                 void* userData)
{
    // Zero is the right start for counters, lists, the request floor and the ACK hold. For most
    // limits it would mean that nothing is allowed, so those are raised to UNLIMITED below.
    memset(requests, 0, sizeof(*requests));
    requests->server = server;
    requests->notify = notify;
    requests->userData = userData;
    requests->maxRequests = UNLIMITED;
    requests->maxRequestsPerPeer = UNLIMITED;
    requests->maxRequestPayload = UNLIMITED;
    requests->uploadBudget = {UNLIMITED, UNLIMITED, UNLIMITED};
    requests->responseBudget = {0, UNLIMITED, UNLIMITED};
    requests->answers.perPeer = UNLIMITED;
    requests->answers.total = UNLIMITED;
    // Each heap is given the offset of a field inside its items, so the same heap code serves
    // requests and peers.
    velto_coap_server_heap_init(&requests->deadlines, offsetof(struct velto_coap_server_request, deadline), true);
    velto_coap_server_heap_init(&requests->responsePeers, offsetof(struct velto_coap_server_peer, responsePlace),
                                false);
    velto_coap_server_heap_init(&requests->answers.heap, offsetof(struct velto_coap_server_peer, answerPlace), false);
    return VELTO_COAP_ERROR_OK;
}

void velto_coap_server_requests_deinit(struct velto_coap_server_requests* requests)
{
    // Freeing a request has to take it off the list, or this loop would not end. Requests go
    // before the peers because each attached one points to its peer's record, and the heaps that
    // refer to them go last.
    while (requests->head != nullptr) {
        velto_coap_server_free_request(requests, requests->head);
    }
    velto_coap_server_forget_answers(requests, nullptr);
    velto_coap_server_free_peers(requests);
    velto_coap_server_heap_deinit(&requests->deadlines, requests->server);
    velto_coap_server_heap_deinit(&requests->responsePeers, requests->server);
}

struct velto_coap_server_requests* velto_coap_server_requests_new(struct velto_coap_server* server,
                                                                  void (*notify)(void*), void* userData)
{
    struct velto_coap_server_requests* requests = (struct velto_coap_server_requests*)velto_coap_server_alloc(
        server, sizeof(struct velto_coap_server_requests));
    if (requests != nullptr) {
        // The result needs no check, since the init function has no path that returns anything but
        // OK.
        velto_coap_server_requests_init(requests, server, notify, userData);
    }
    return requests;
}

void velto_coap_server_requests_free(struct velto_coap_server_requests* requests)
{
    if (requests == nullptr) {
        return;
    }
    struct velto_coap_server* server = requests->server;
    velto_coap_server_requests_deinit(requests);
    velto_coap_server_release(server, requests);
}

size_t velto_coap_server_open_requests(const struct velto_coap_server_requests* requests)
{
    return requests->activeRequests;
}

void velto_coap_server_set_max_request_payload(struct velto_coap_server_requests* requests, size_t bytes)
{
    // Read again for each message, so a lower value also applies to an upload already running: its
    // next block beyond it gets 4.13.
    requests->maxRequestPayload = bytes;
}

void velto_coap_server_set_max_requests(struct velto_coap_server_requests* requests, size_t total, size_t perPeer)
{
    // Checked only when a new request arrives. Requests already open stay open, even if they now
    // exceed a lowered limit.
    requests->maxRequests = total;
    requests->maxRequestsPerPeer = perPeer;
}

void velto_coap_server_set_request_floor(struct velto_coap_server_requests* requests, size_t count)
{
    // Applies to requests opened from now on; open ones keep the kind of place they were given.
    requests->requestFloor = count;
}

void velto_coap_server_set_upload_budget(struct velto_coap_server_requests* requests,
                                         const struct velto_coap_server_upload_budget* budget,
                                         bool (*trusted)(void* userData, void* peer))
{
    // Uploads keep what they already hold. If that exceeds the new budget, upload_room gives 0 and
    // they cannot grow while unfinished. The callback is called with the userData given at init.
    requests->uploadBudget = *budget;
    requests->peerTrusted = trusted;
}

size_t velto_coap_server_upload_bytes(const struct velto_coap_server_requests* requests, const void* peer)
{
    // NULL asks for the sum over all peers; a peer without a record holds nothing. What counts is
    // the reserved capacity of unfinished uploads, so 3072 bytes received into a buffer of 4096
    // count as 4096.
    if (peer == nullptr) {
        return requests->uploadBytes;
    }
    const struct velto_coap_server_peer* entry = velto_coap_server_find_peer(requests, peer);
    return entry != nullptr ? entry->uploadBytes : 0;
}

void velto_coap_server_set_response_budget(struct velto_coap_server_requests* requests,
                                           const struct velto_coap_server_response_budget* budget)
{
    requests->responseBudget = *budget;
    // Responses already held were counted under the old budget, so their figures are brought in
    // line with the new one at once.
    velto_coap_server_recount_responses(requests);
}

size_t velto_coap_server_response_bytes(const struct velto_coap_server_requests* requests, const void* peer)
{
    if (peer == nullptr) {
        return requests->responseBytes;
    }
    const struct velto_coap_server_peer* entry = velto_coap_server_find_peer(requests, peer);
    return entry != nullptr ? entry->responseBytes : 0;
}

void velto_coap_server_set_ack_hold(struct velto_coap_server_requests* requests, uint32_t milliseconds)
{
    // With 0 nothing is held: dispatch queues an empty ACK before it calls the handler, and the
    // answer follows separately.
    requests->ackHold = milliseconds;
}

void velto_coap_server_handle_packet(struct velto_coap_server_requests* requests, uint32_t now, void* peer,
                                     const uint8_t* data, size_t length)
{
    // Stored because dispatch computes the ACK deadline from it without getting the time as an
    // argument. Old answers are expired before the replay below, so that one past its time is not
    // sent again, and this happens even for a call without a peer.
    requests->now = now;
    velto_coap_server_expire_answers(requests, now);
    if (peer == nullptr) {
        return;
    }
    struct velto_coap_message message;
    if (!velto_coap_decode_message(data, length, &message)) {
        VELTO_COMMON_LOG_TRACE(requests->server->logger, LOG_MODULE, "Dropped a datagram that is not CoAP");
        return;
    }
    // The peer's record, found once for the datagram: nothing before
    // new_request adds or frees one.
    struct velto_coap_server_peer* entry = velto_coap_server_find_peer(requests, peer);
    // A request message seen before, the same message id and token, gets the
    // ACK it got then, and runs nothing.
    if (message.type == VELTO_COAP_TYPE_CONFIRMABLE && is_request_code(message.code) &&
        velto_coap_server_replay_answer(requests, entry, &message)) {
        return;
    }
    // ACK and RST are left out of this check, since neither may be answered. A confirmable message
    // gets 4.02; a non-confirmable one is rejected with a RST.
    if (message.type == VELTO_COAP_TYPE_CONFIRMABLE || message.type == VELTO_COAP_TYPE_NON_CONFIRMABLE) {
        if (message.repeatedBlock || has_unsupported_critical_option(&message)) {
            if (message.type == VELTO_COAP_TYPE_CONFIRMABLE) {
                velto_coap_server_queue_error(requests, peer, &message, VELTO_COAP_CODE_BAD_OPTION,
                                              TEXT_UNSUPPORTED_OPTION);
            } else {
                velto_coap_server_queue_empty(requests, &requests->rst, peer, VELTO_COAP_TYPE_RESET, &message);
            }
            return;
        }
    }
    if (message.type == VELTO_COAP_TYPE_ACKNOWLEDGMENT || message.type == VELTO_COAP_TYPE_RESET) {
        struct velto_coap_server_request* request = find_awaiting_ack(entry, message.messageId);
        // A late or repeated ACK, or one for a message that is not a waiting response, is ignored.
        if (request == nullptr) {
            return;
        }
        // Either message settles this transmission, so it is not sent again. A RST says that the
        // client does not want the response, which ends the exchange even if blocks remain.
        request->awaitingAck = false;
        request->responsePending = false;
        if (message.type == VELTO_COAP_TYPE_RESET) {
            velto_coap_server_end_request(request);
            return;
        }
        uint64_t blockSize = velto_coap_block_size(request->szx);
        // Compares the end of the acknowledged block with the payload. For 1500 bytes in blocks of
        // 512, block 1 ends at 1024, so more remains; block 2 ends at 1536 and the exchange is
        // over. The 64-bit product keeps a high block number from overflowing.
        if (blockSize * ((uint64_t)request->blockNumber + 1) < request->responsePayloadLength) {
            request->transmissionCount = 0;
            // The next block is not sent unasked. The request stays open until this time for the
            // client to ask for it, which next_block_request then answers.
            request->responseTimer = now + BLOCK_TIMEOUT_FACTOR * requests->server->ackTimeout;
            velto_coap_server_refresh(request);
        } else {
            velto_coap_server_end_request(request);
        }
        return;
    }
    struct velto_coap_server_request* request = find_by_token(entry, &message);
    if (request == nullptr) {
        new_request(requests, peer, entry, &message, now);
        return;
    }
    // The same token and message id mean a repeated copy. It must not store a block or run the
    // handler again; at most the acknowledgment is repeated. A non-confirmable copy expects none.
    if (message.messageId == request->lastMessageId) {
        if (message.type == VELTO_COAP_TYPE_NON_CONFIRMABLE) {
            return;
        }
        // The reply to the last block was probably lost, so it is made due again while the body
        // stays as it is. The client is evidently still there, so the wait for the next block
        // starts afresh.
        if (request->state == VELTO_COAP_SERVER_REQUEST_RECEIVING && request->block1More) {
            request->continuePending = true;
            request->requestTimer = now + BLOCK_TIMEOUT_FACTOR * requests->server->ackTimeout;
            velto_coap_server_refresh(request);
            requests->notify(requests->userData);
        } else if (request->ackHeld || request->ackDue) {
            // The held ACK, or the answer in it, acknowledges this copy as well.
        } else if (request->piggybacked) {
            // The ACK that carried the answer was lost: the same ACK again.
            if (!request->responsePending) {
                request->responsePending = true;
                velto_coap_server_refresh(request);
                requests->notify(requests->userData);
            }
        } else {
            velto_coap_server_queue_empty(requests, &requests->ack, peer, VELTO_COAP_TYPE_ACKNOWLEDGMENT, &message);
        }
        return;
    }
    // A new message id under a known token is either the next part of an upload or a request for
    // another block. While the handler is working, or when a responding request gets no Block2,
    // the message is dropped without a reply.
    if (request->state == VELTO_COAP_SERVER_REQUEST_RECEIVING) {
        request_data(request, &message, now);
    } else if (request->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && message.hasBlock2) {
        next_block_request(request, &message);
    }
}

void velto_coap_server_remove_connection(struct velto_coap_server_requests* requests, void* peer)
{
    struct velto_coap_server_peer* entry = velto_coap_server_find_peer(requests, peer);
    if (entry == nullptr) {
        // Errors such as 4.04 are queued without a record for the peer, so packets may wait for it
        // even when none is found.
        velto_coap_server_forget_packets(requests, peer);
        return;
    }
    // Every request of the peer gives its place and bytes back and loses its
    // peer at once, whatever its state; what the application still holds
    // stays only as a record until it lets go.
    while (entry->requests != nullptr) {
        struct velto_coap_server_request* r = entry->requests;
        // Detaching takes the request off entry->requests, which is what lets the loop end. The
        // peer's record has to outlive the last detach, because the loop reads it again and the
        // calls below still use it.
        velto_coap_server_detach_request(r);
        if (r->state == VELTO_COAP_SERVER_REQUEST_RECEIVING || r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING) {
            velto_coap_server_end_request(r);
        } else {
            // There is no peer left to acknowledge, so a held or due ACK is dropped, and the
            // refresh takes its deadline out of account.
            r->ackHeld = false;
            r->ackDue = false;
            velto_coap_server_refresh(r);
        }
    }
    // Follows the loop, so that nothing queued for the peer while its requests ended is left
    // behind. The record goes last, because forgetting the kept answers still needs it.
    velto_coap_server_forget_packets(requests, peer);
    velto_coap_server_forget_answers(requests, entry);
    velto_coap_server_release_peer(requests, entry);
}
