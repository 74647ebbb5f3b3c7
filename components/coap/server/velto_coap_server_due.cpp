// What runs next, found without walking the requests: a queue per kind of
// packet due (oldest first, so that no request's packet waits behind a
// stream of newer ones) and a heap of the requests by their earliest
// deadline. A request's place in them follows from its flags, timers and
// state alone, so refresh after a change is all a caller does.

#include "velto_coap_server.h"

#include "velto_coap_server_internal.h"

namespace {

using Request = struct velto_coap_server_request;

// A request already in the queue keeps its place, so refreshing it again while its packet stays
// due never sends it behind requests that came later.
void link(struct velto_coap_server_due_queue* queue, Request* request, int kind)
{
    struct velto_coap_server_due_link* l = &request->due[kind];
    if (l->linked) {
        return;
    }
    l->linked = true;
    l->next = nullptr;
    l->prev = queue->last;
    if (queue->last != nullptr) {
        queue->last->due[kind].next = request;
    } else {
        queue->first = request;
    }
    queue->last = request;
}

// Does nothing for a request outside the queue, so refresh and unschedule may call it for each
// kind without asking first.
void unlink(struct velto_coap_server_due_queue* queue, Request* request, int kind)
{
    struct velto_coap_server_due_link* l = &request->due[kind];
    if (!l->linked) {
        return;
    }
    // A missing neighbour means the request stood at that end, so the queue's own pointer moves
    // instead; for a sole request both ends become null.
    if (l->prev != nullptr) {
        l->prev->due[kind].next = l->next;
    } else {
        queue->first = l->next;
    }
    if (l->next != nullptr) {
        l->next->due[kind].prev = l->prev;
    } else {
        queue->last = l->prev;
    }
    l->next = nullptr;
    l->prev = nullptr;
    l->linked = false;
}

void file(struct velto_coap_server_requests* requests, Request* request, int kind, bool due)
{
    if (due) {
        link(&requests->due[kind], request, kind);
    } else {
        unlink(&requests->due[kind], request, kind);
    }
}

// The earliest of the request's running timers; false without one.
bool earliest_timer(const Request* r, uint32_t* deadline)
{
    bool found = false;
    auto consider = [&found, deadline](uint32_t candidate) {
        // The signed difference orders times across the wrap: with 0xFFFFFFF0 held, a candidate of
        // 0x10 gives +32 and counts as later. This holds while the two lie less than 2^31 apart.
        if (!found || (int32_t)(candidate - *deadline) < 0) {
            *deadline = candidate;
            found = true;
        }
    };
    // A response block that still waits to be written has no running timer: its request is found
    // through the queue instead.
    if (r->state == VELTO_COAP_SERVER_REQUEST_RECEIVING) {
        consider(r->requestTimer);
    } else if (r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && !r->responsePending) {
        consider(r->responseTimer);
    }
    // A held ACK counts in any state, so a request whose handler is still working can have this as
    // its only deadline.
    if (r->ackHeld) {
        consider(r->ackDeadline);
    }
    return found;
}

}  // namespace

void velto_coap_server_refresh(struct velto_coap_server_request* request)
{
    struct velto_coap_server_requests* requests = request->requests;
    file(requests, request, VELTO_COAP_SERVER_DUE_ACK, request->ackDue);
    file(requests, request, VELTO_COAP_SERVER_DUE_CONTINUE, request->continuePending);
    file(requests, request, VELTO_COAP_SERVER_DUE_RESPONSE,
         request->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && request->responsePending);
    uint32_t deadline = 0;
    if (earliest_timer(request, &deadline)) {
        // Room for every record was reserved when it was made.
        velto_coap_server_heap_set(&requests->deadlines, request, deadline);
    } else {
        // A stale entry must not stay: velto_coap_server_handle_timeout takes the top until no
        // deadline has passed, and would get the same request again and again.
        velto_coap_server_heap_remove(&requests->deadlines, request);
    }
}

void velto_coap_server_unschedule(struct velto_coap_server_request* request)
{
    struct velto_coap_server_requests* requests = request->requests;
    for (int kind = 0; kind < VELTO_COAP_SERVER_DUE_KINDS; kind++) {
        unlink(&requests->due[kind], request, kind);
    }
    velto_coap_server_heap_remove(&requests->deadlines, request);
    // Halving happens only below a quarter of the capacity, so the smaller array still has room
    // for every record counted in activeRequests.
    velto_coap_server_heap_shrink(&requests->deadlines, requests->server, requests->activeRequests);
}

bool velto_coap_server_reserve_due(struct velto_coap_server_requests* requests)
{
    // The count covers all records, in the heap or not, plus the one about to be made, because
    // refresh files a deadline without a check for room.
    return velto_coap_server_heap_reserve(&requests->deadlines, requests->server, requests->activeRequests + 1);
}

struct velto_coap_server_request* velto_coap_server_next_due(const struct velto_coap_server_requests* requests)
{
    // The order of the kinds is their priority. The request is only looked at: it stays first
    // until its flag is cleared and it is refreshed.
    for (int kind = 0; kind < VELTO_COAP_SERVER_DUE_KINDS; kind++) {
        if (requests->due[kind].first != nullptr) {
            return requests->due[kind].first;
        }
    }
    return nullptr;
}

struct velto_coap_server_request* velto_coap_server_passed_deadline(const struct velto_coap_server_requests* requests,
                                                                    uint32_t now)
{
    Request* top = (Request*)velto_coap_server_heap_top(&requests->deadlines);
    // The key is a size_t, so it is cut to 32 bits before the wrapping subtraction. A deadline
    // equal to now gives 0 and has passed.
    return top != nullptr && (int32_t)((uint32_t)top->deadline.key - now) <= 0 ? top : nullptr;
}

bool velto_coap_server_earliest_deadline(const struct velto_coap_server_requests* requests, uint32_t* deadline)
{
    const Request* top = (const Request*)velto_coap_server_heap_top(&requests->deadlines);
    if (top == nullptr) {
        // Without a deadline the caller's variable is left unwritten.
        return false;
    }
    *deadline = (uint32_t)top->deadline.key;
    return true;
}
