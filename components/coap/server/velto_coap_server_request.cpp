// One request record: how it ends and when its memory goes, what it holds of
// its peer's places and budgets, and the calls a handler makes on it to
// answer.

#include "velto_coap_server.h"

#include "velto_coap_server_internal.h"

#include <cstring>

namespace {

using Peer = struct velto_coap_server_peer;

const char TEXT_UNHANDLED[] = "Request unhandled";

void free_parameters(struct velto_coap_server* server, struct velto_coap_server_request* request)
{
    struct velto_coap_server_parameter* p = request->parameters;
    while (p != nullptr) {
        struct velto_coap_server_parameter* next = p->next;
        velto_coap_server_release(server, p->value);
        velto_coap_server_release(server, p);
        p = next;
    }
    request->parameters = nullptr;
}

// A request leaves its peer's places: a shared place of the same peer, if it
// holds one, moves into the floor, so that the floor is taken before the
// shared table.
void leave_place(struct velto_coap_server_requests* requests, struct velto_coap_server_request* request)
{
    Peer* peer = request->peerEntry;
    if (peer == nullptr || !request->holdsPlace) {
        return;
    }
    request->holdsPlace = false;
    peer->requestCount--;
    if (!request->sharedPlace) {
        struct velto_coap_server_request* r = peer->requests;
        while (r != nullptr && (r == request || !r->sharedPlace)) {
            r = r->peerNext;
        }
        if (r == nullptr) {
            return;
        }
        r->sharedPlace = false;
    }
    request->sharedPlace = false;
    requests->sharedRequests--;
}

void unlink_from_peer(struct velto_coap_server_request* request)
{
    Peer* peer = request->peerEntry;
    if (request->peerPrev != nullptr) {
        request->peerPrev->peerNext = request->peerNext;
    } else {
        peer->requests = request->peerNext;
    }
    if (request->peerNext != nullptr) {
        request->peerNext->peerPrev = request->peerPrev;
    }
    request->peerNext = nullptr;
    request->peerPrev = nullptr;
    request->peerEntry = nullptr;
}

size_t above_floor(const struct velto_coap_server_requests* requests, size_t bytes)
{
    size_t floor = requests->responseBudget.floor;
    return bytes > floor ? bytes - floor : 0;
}

// Files the peer in the heap of peers by answer bytes above the floor. A
// peer that goes in needs room, reserved by whoever added its bytes; without
// it (a recount that found no memory) the peer stays out, which only spares
// it from giving way.
void place_response_peer(struct velto_coap_server_requests* requests, Peer* peer)
{
    struct velto_coap_server_heap* heap = &requests->responsePeers;
    size_t key = above_floor(requests, peer->responseBytes);
    if (key == 0) {
        velto_coap_server_heap_remove(heap, peer);
        velto_coap_server_heap_shrink(heap, requests->server, heap->count);
    } else if (peer->responsePlace.rank != 0 ||
               velto_coap_server_heap_reserve(heap, requests->server, heap->count + 1)) {
        velto_coap_server_heap_set(heap, peer, key);
    }
}

// What the peer's answers now hold, in its record and in all.
void set_response_bytes(struct velto_coap_server_requests* requests, Peer* peer, size_t bytes)
{
    requests->sharedResponseBytes = requests->sharedResponseBytes - above_floor(requests, peer->responseBytes) +
                                    above_floor(requests, bytes);
    requests->responseBytes = requests->responseBytes - peer->responseBytes + bytes;
    peer->responseBytes = bytes;
    place_response_peer(requests, peer);
}

size_t held_response(const struct velto_coap_server_request* request)
{
    return request->responsePayload != nullptr && !request->responsePayloadStatic ? request->responsePayloadLength : 0;
}

// Whether the peer's answers may hold `bytes` in all.
bool response_fits(const struct velto_coap_server_requests* requests, const Peer* peer, size_t bytes)
{
    const struct velto_coap_server_response_budget* budget = &requests->responseBudget;
    if (bytes > budget->perPeer) {
        return false;
    }
    size_t shared =
        requests->sharedResponseBytes - above_floor(requests, peer->responseBytes) + above_floor(requests, bytes);
    return shared <= budget->total;
}

// The answer's payload goes, and what it held of the response budget.
void clear_response_payload(struct velto_coap_server_request* request)
{
    size_t held = held_response(request);
    if (held > 0 && request->peerEntry != nullptr) {
        set_response_bytes(request->requests, request->peerEntry, request->peerEntry->responseBytes - held);
    }
    if (!request->responsePayloadStatic) {
        velto_coap_server_release(request->requests->server, request->responsePayload);
    }
    request->responsePayload = nullptr;
    request->responsePayloadLength = 0;
    request->responsePayloadStatic = false;
}

// Whether the exchange waits for the client's next block: an upload between
// its blocks, or an answer whose block went and that has more.
bool waits_for_block(const struct velto_coap_server_request* request)
{
    if (request->state == VELTO_COAP_SERVER_REQUEST_RECEIVING) {
        return true;  // a request stays here only between Block1 blocks
    }
    if (request->state != VELTO_COAP_SERVER_REQUEST_RESPONDING || request->responsePending || request->awaitingAck) {
        return false;
    }
    uint64_t blockSize = velto_coap_block_size(request->szx);
    return blockSize * ((uint64_t)request->blockNumber + 1) < request->responsePayloadLength;
}

// How long an exchange that waits for its next block has waited: its wait
// timer was set a block wait ahead of the moment the wait began.
int32_t waited(const struct velto_coap_server_request* request)
{
    const struct velto_coap_server_requests* requests = request->requests;
    uint32_t timer = request->state == VELTO_COAP_SERVER_REQUEST_RECEIVING ? request->requestTimer
                                                                           : request->responseTimer;
    uint32_t began = timer - BLOCK_TIMEOUT_FACTOR * requests->server->ackTimeout;
    return (int32_t)(requests->now - began);
}

// The peer's exchange that has waited longest for its next block, of those
// that have waited longer than the ACK timeout: a client that goes on asks
// for its next block as soon as it has the last, and one whose request was
// lost sends it again within that time. For answer bytes an answer the
// application set; else one whose record goes when it ends. NULL when none.
struct velto_coap_server_request* longest_abandoned(const Peer* peer, const struct velto_coap_server_request* except,
                                                    bool forAnswerBytes)
{
    struct velto_coap_server_request* longest = nullptr;
    int32_t longestWait = 0;
    for (struct velto_coap_server_request* r = peer->requests; r != nullptr; r = r->peerNext) {
        bool kind = forAnswerBytes ? r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && held_response(r) > 0
                                   : r->released;
        // Most recent first: of those that waited as long, the oldest.
        if (r == except || !kind || !waits_for_block(r)) {
            continue;
        }
        int32_t wait = waited(r);
        if (wait > (int32_t)r->requests->server->ackTimeout && (longest == nullptr || wait >= longestWait)) {
            longest = r;
            longestWait = wait;
        }
    }
    return longest;
}

// The answer that gives way for `request`'s payload: within the peer's own
// share only its own; for the shared total first one of the peer holding
// the most above its floor, then one of its own.
struct velto_coap_server_request* answer_to_end(struct velto_coap_server_requests* requests, Peer* peer,
                                               const struct velto_coap_server_request* request, size_t bytes)
{
    if (bytes > requests->responseBudget.perPeer) {
        return longest_abandoned(peer, request, true);
    }
    const Peer* most = (const Peer*)velto_coap_server_heap_top(&requests->responsePeers);
    struct velto_coap_server_request* victim = most != nullptr ? longest_abandoned(most, request, true) : nullptr;
    return victim != nullptr || most == peer ? victim : longest_abandoned(peer, request, true);
}

void recount_peer(struct velto_coap_server_requests* requests, Peer* peer)
{
    requests->sharedResponseBytes += above_floor(requests, peer->responseBytes);
    place_response_peer(requests, peer);
}

void set_static_payload(struct velto_coap_server_request* request, const char* text, size_t length)
{
    clear_response_payload(request);
    request->responsePayload = (uint8_t*)text;
    request->responsePayloadLength = length;
    request->responsePayloadStatic = true;
}

}  // namespace

void velto_coap_server_count_upload(struct velto_coap_server_request* request, size_t bytes)
{
    struct velto_coap_server_requests* requests = request->requests;
    requests->uploadBytes = requests->uploadBytes - request->uploadCounted + bytes;
    if (request->peerEntry != nullptr) {
        request->peerEntry->uploadBytes = request->peerEntry->uploadBytes - request->uploadCounted + bytes;
    }
    request->uploadCounted = bytes;
}

void velto_coap_server_detach_request(struct velto_coap_server_request* request)
{
    if (request->peerEntry == nullptr) {
        return;
    }
    velto_coap_server_count_upload(request, 0);
    clear_response_payload(request);
    leave_place(request->requests, request);
    unlink_from_peer(request);
    request->peer = nullptr;
}

void velto_coap_server_free_request(struct velto_coap_server_requests* requests,
                                    struct velto_coap_server_request* request)
{
    struct velto_coap_server* server = requests->server;
    if (request->prev != nullptr) {
        request->prev->next = request->next;
    } else {
        requests->head = request->next;
    }
    if (request->next != nullptr) {
        request->next->prev = request->prev;
    }
    Peer* peer = request->peerEntry;
    velto_coap_server_unschedule(request);
    velto_coap_server_detach_request(request);
    velto_coap_server_release(server, request->requestPayload);
    clear_response_payload(request);
    free_parameters(server, request);
    velto_coap_server_release(server, request);
    requests->activeRequests--;
    if (peer != nullptr) {
        velto_coap_server_release_peer(requests, peer);
    }
}

// Ends the exchange: what it held of the budgets goes at once, the record
// once the application let go as well.
void velto_coap_server_end_request(struct velto_coap_server_request* request)
{
    request->state = VELTO_COAP_SERVER_REQUEST_DONE;
    request->continuePending = false;
    request->responsePending = false;
    request->awaitingAck = false;
    request->ackHeld = false;
    request->ackDue = false;
    velto_coap_server_count_upload(request, 0);
    clear_response_payload(request);
    velto_coap_server_refresh(request);
    if (request->released) {
        velto_coap_server_free_request(request->requests, request);
    } else {
        // Its answer has gone and the application lets go of it in a
        // moment: the client's next request may come first, and must not
        // find this one's place taken.
        leave_place(request->requests, request);
    }
}

bool velto_coap_server_give_way_for_place(struct velto_coap_server_peer* peer)
{
    struct velto_coap_server_request* longest = longest_abandoned(peer, nullptr, false);
    if (longest == nullptr) {
        return false;
    }
    velto_coap_server_end_request(longest);
    return true;
}

void velto_coap_server_recount_responses(struct velto_coap_server_requests* requests)
{
    requests->sharedResponseBytes = 0;
    velto_coap_server_each_peer(requests, &recount_peer);
}

velto_coap_error velto_coap_server_send_response(struct velto_coap_server_request* request)
{
    struct velto_coap_server_requests* requests = request->requests;
    if (request->peer == nullptr) {
        velto_coap_server_end_request(request);
        return VELTO_COAP_ERROR_NO_CONNECTION;
    }
    if (request->state != VELTO_COAP_SERVER_REQUEST_RECEIVING && request->state != VELTO_COAP_SERVER_REQUEST_HANDLER) {
        return VELTO_COAP_ERROR_OK;  // already answered
    }
    if (request->responseRefused) {
        request->responseCode = VELTO_COAP_CODE_SERVICE_UNAVAILABLE;
        request->hasResponseContentFormat = false;
        set_static_payload(request, TEXT_OUT_OF_RESOURCES, sizeof(TEXT_OUT_OF_RESOURCES) - 1);
    }
    if (request->hasBlock2Asked) {
        struct velto_coap_block asked = velto_coap_block_decode(request->block2Asked);
        if (asked.szx < request->szx) {
            request->szx = asked.szx;
        }
        uint64_t offset = velto_coap_block_offset(asked.num, asked.szx);
        if (offset != 0 && offset >= request->responsePayloadLength) {
            request->responseCode = VELTO_COAP_CODE_BAD_REQUEST;
            request->hasResponseContentFormat = false;
            set_static_payload(request, TEXT_BAD_BLOCK, sizeof(TEXT_BAD_BLOCK) - 1);
            request->blockNumber = 0;
        } else {
            request->blockNumber = (uint32_t)(offset / velto_coap_block_size(request->szx));
        }
    }
    if (request->ackHeld || request->ackDue) {
        // The empty ACK has not been written yet: the answer takes its place.
        request->ackHeld = false;
        request->ackDue = false;
        request->piggybacked = true;
    }
    request->state = VELTO_COAP_SERVER_REQUEST_RESPONDING;
    request->responsePending = true;
    request->transmissionCount = 0;
    velto_coap_server_refresh(request);
    requests->notify(requests->userData);
    return VELTO_COAP_ERROR_OK;
}

velto_coap_error velto_coap_server_response_set_payload(struct velto_coap_server_request* request,
                                                        const void* data, size_t length)
{
    struct velto_coap_server_requests* requests = request->requests;
    Peer* peer = request->peerEntry;
    if (peer == nullptr) {
        return VELTO_COAP_ERROR_NO_CONNECTION;
    }
    if (request->state != VELTO_COAP_SERVER_REQUEST_RECEIVING && request->state != VELTO_COAP_SERVER_REQUEST_HANDLER) {
        return VELTO_COAP_ERROR_OK;  // already answered
    }
    size_t others = peer->responseBytes - held_response(request);
    velto_coap_error refusal = VELTO_COAP_ERROR_OK;
    if (length > requests->responseBudget.perPeer) {
        refusal = VELTO_COAP_ERROR_INVALID_PARAMETER;
    }
    // Answers whose clients have left them waiting for a next block give
    // way, the longest waiting first; one that a client is still fetching
    // keeps its bytes.
    while (refusal == VELTO_COAP_ERROR_OK && !response_fits(requests, peer, others + length)) {
        struct velto_coap_server_request* victim = answer_to_end(requests, peer, request, others + length);
        if (victim == nullptr) {
            refusal = VELTO_COAP_ERROR_OUT_OF_MEMORY;
        } else {
            velto_coap_server_end_request(victim);
        }
        others = peer->responseBytes - held_response(request);
    }
    if (refusal == VELTO_COAP_ERROR_OK && above_floor(requests, others + length) > 0 &&
        peer->responsePlace.rank == 0 &&
        !velto_coap_server_heap_reserve(&requests->responsePeers, requests->server, requests->responsePeers.count + 1)) {
        refusal = VELTO_COAP_ERROR_OUT_OF_MEMORY;
    }
    if (refusal != VELTO_COAP_ERROR_OK) {
        clear_response_payload(request);
        request->responseRefused = true;
        return refusal;
    }
    uint8_t* copy = nullptr;
    if (length > 0) {
        copy = (uint8_t*)velto_coap_server_alloc(requests->server, length);
        if (copy == nullptr) {
            return VELTO_COAP_ERROR_OUT_OF_MEMORY;
        }
        memcpy(copy, data, length);
    }
    clear_response_payload(request);
    request->responsePayload = copy;
    request->responsePayloadLength = length;
    request->responseRefused = false;
    set_response_bytes(requests, peer, peer->responseBytes + length);
    return VELTO_COAP_ERROR_OK;
}

velto_coap_error velto_coap_server_send_error_response(struct velto_coap_server_request* request, uint8_t code,
                                                       const char* text)
{
    request->responseCode = code;
    if (text != nullptr) {
        velto_coap_error ec = velto_coap_server_response_set_payload(request, text, strlen(text));
        // A text beyond the budget makes the answer 5.03, which still goes.
        if (ec != VELTO_COAP_ERROR_OK && !request->responseRefused) {
            return ec;
        }
    }
    return velto_coap_server_send_response(request);
}

void velto_coap_server_response_set_code(struct velto_coap_server_request* request, uint8_t code)
{
    request->responseCode = code;
}

void velto_coap_server_response_set_content_format(struct velto_coap_server_request* request, uint16_t format)
{
    request->hasResponseContentFormat = true;
    request->responseContentFormat = format;
}

const char* velto_coap_server_request_get_parameter(struct velto_coap_server_request* request, const char* name)
{
    for (struct velto_coap_server_parameter* p = request->parameters; p != nullptr; p = p->next) {
        if (strcmp(p->name, name) == 0) {
            return p->value;
        }
    }
    return nullptr;
}

void velto_coap_server_request_free(struct velto_coap_server_request* request)
{
    if (request->state == VELTO_COAP_SERVER_REQUEST_RECEIVING || request->state == VELTO_COAP_SERVER_REQUEST_HANDLER) {
        request->responseCode = VELTO_COAP_CODE_INTERNAL_SERVER_ERROR;
        request->hasResponseContentFormat = false;
        request->responseRefused = false;
        set_static_payload(request, TEXT_UNHANDLED, sizeof(TEXT_UNHANDLED) - 1);
        if (request->peer != nullptr) {
            velto_coap_server_send_response(request);
        } else {
            request->state = VELTO_COAP_SERVER_REQUEST_DONE;
            velto_coap_server_refresh(request);
        }
    }
    request->released = true;
    if (request->state == VELTO_COAP_SERVER_REQUEST_DONE) {
        velto_coap_server_free_request(request->requests, request);
    }
}

bool velto_coap_server_request_get_payload(const struct velto_coap_server_request* request, const uint8_t** payload,
                                           size_t* length)
{
    *payload = request->requestPayload;
    *length = request->requestPayloadLength;
    return request->requestPayloadLength > 0;
}

int32_t velto_coap_server_request_get_content_format(const struct velto_coap_server_request* request)
{
    return request->hasRequestContentFormat ? (int32_t)request->requestContentFormat : -1;
}

void* velto_coap_server_request_get_peer(const struct velto_coap_server_request* request)
{
    return request->peer;
}
