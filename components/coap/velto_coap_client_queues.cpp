/*
 * Keeps a request in at most one of four queues, chosen from its state, so that sending and
 * receiving walk just the requests that concern them. A state change goes through
 * velto_coap_client_set_state, which unlinks the request and puts it at the back of its new queue.
 */
#include "velto_coap_client_internal.h"

namespace {

using Request = velto_coap_client_request;
using Queue = velto_coap_client_queue;

Queue* queueOf(velto_coap_client* client, const Request* r, uint8_t state)
{
    if (client->sentinel == nullptr) {
        return nullptr;  // after deinit the queues are gone with the list
    }
    switch (state) {
    case VELTO_COAP_CLIENT_REQUEST_READY:
        return r->holdsPlace ? &client->holding : &client->waiting;
    case VELTO_COAP_CLIENT_REQUEST_WAIT_ACK:
    case VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE:
        return &client->sent;
    case VELTO_COAP_CLIENT_REQUEST_DONE:
        return &client->done;
    default:
        return nullptr;
    }
}

// r must be in no queue: its links are overwritten, not repaired.
void append(Queue* queue, Request* r)
{
    r->queue = queue;
    r->queueNext = nullptr;
    r->queuePrev = queue->last;
    if (queue->last != nullptr) {
        queue->last->queueNext = r;
    } else {
        queue->first = r;
    }
    queue->last = r;
    queue->count++;
}

} // namespace

// Does nothing for a request in no queue, so a second call is harmless.
void velto_coap_client_unqueue(struct velto_coap_client_request* r)
{
    Queue* queue = r->queue;
    if (queue == nullptr) {
        return;
    }
    if (r->queuePrev != nullptr) {
        r->queuePrev->queueNext = r->queueNext;
    } else {
        queue->first = r->queueNext;
    }
    if (r->queueNext != nullptr) {
        r->queueNext->queuePrev = r->queuePrev;
    } else {
        queue->last = r->queuePrev;
    }
    queue->count--;
    r->queue = nullptr;
    r->queueNext = nullptr;
    r->queuePrev = nullptr;
}

void velto_coap_client_set_state(struct velto_coap_client_request* r, uint8_t state)
{
    r->state = state;
    // The choice for READY reads holdsPlace, so a caller that changes that flag must do so before
    // this call.
    Queue* queue = queueOf(r->client, r, state);
    if (queue == r->queue) {
        return;  // a step within the state keeps the request's turn
    }
    velto_coap_client_unqueue(r);
    if (queue != nullptr) {
        append(queue, r);
    }
}
