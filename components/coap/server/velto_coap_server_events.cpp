// The owner's loop: whether a packet is due or a deadline pending, the next
// deadline, and what happens when it passes (a held ACK goes, a stalled upload
// ends, a response block goes out again, kept answers grow old). Each looks
// only at the queues of packets due and the heap of deadlines, so its work
// does not grow with the requests that wait on nothing.

#include "velto_coap_server.h"

#include "velto_coap_server_internal.h"

namespace {

bool deadline_passed(uint32_t deadline, uint32_t now)
{
    return (int32_t)(deadline - now) <= 0;
}

}  // namespace

void velto_coap_server_handle_timeout(struct velto_coap_server_requests* requests, uint32_t now)
{
    requests->now = now;
    velto_coap_server_expire_answers(requests, now);
    // Each request taken here loses the timer that passed or ends, so the
    // loop takes every passed deadline once.
    struct velto_coap_server_request* r;
    while ((r = velto_coap_server_passed_deadline(requests, now)) != nullptr) {
        if (r->ackHeld && deadline_passed(r->ackDeadline, now)) {
            // The handler took longer: the empty ACK goes now, the answer later.
            r->ackHeld = false;
            r->ackDue = true;
        }
        if (r->state == VELTO_COAP_SERVER_REQUEST_RECEIVING && deadline_passed(r->requestTimer, now)) {
            velto_coap_server_end_request(r);
            continue;
        }
        if (r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && !r->responsePending &&
            deadline_passed(r->responseTimer, now)) {
            if (!r->awaitingAck || r->transmissionCount >= MAX_TRANSMISSIONS) {
                velto_coap_server_end_request(r);
                continue;
            }
            // Same block, same message id; a late ACK still counts.
            r->responsePending = true;
        }
        velto_coap_server_refresh(r);
    }
}

enum velto_coap_server_next_event velto_coap_server_next_event(struct velto_coap_server_requests* requests)
{
    if (requests->errorCount > 0 || requests->ack.used || requests->rst.used ||
        requests->answers.replay != nullptr || velto_coap_server_next_due(requests) != nullptr) {
        return VELTO_COAP_SERVER_NEXT_EVENT_SEND;
    }
    uint32_t deadline;
    return velto_coap_server_earliest_deadline(requests, &deadline) ? VELTO_COAP_SERVER_NEXT_EVENT_WAIT
                                                                      : VELTO_COAP_SERVER_NEXT_EVENT_NOTHING;
}

bool velto_coap_server_next_timeout(struct velto_coap_server_requests* requests, uint32_t* deadline)
{
    return velto_coap_server_earliest_deadline(requests, deadline);
}
