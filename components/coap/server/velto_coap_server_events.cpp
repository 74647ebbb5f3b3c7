// The owner's loop: whether a packet is due or a deadline pending, the next
// deadline, and what happens when it passes (a held ACK goes, a stalled upload
// ends, a response block goes out again, kept answers grow old).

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
    velto_coap_server_expire_answers(requests, now);
    struct velto_coap_server_request* r = requests->head;
    while (r != nullptr) {
        struct velto_coap_server_request* next = r->next;
        if (r->ackHeld && deadline_passed(r->ackDeadline, now)) {
            // The handler took longer: the empty ACK goes now, the answer later.
            r->ackHeld = false;
            r->ackDue = true;
        }
        if (r->state == VELTO_COAP_SERVER_REQUEST_RECEIVING && deadline_passed(r->requestTimer, now)) {
            velto_coap_server_end_request(r);
        } else if (r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && !r->responsePending &&
                   deadline_passed(r->responseTimer, now)) {
            if (r->awaitingAck && r->transmissionCount < MAX_TRANSMISSIONS) {
                // Same block, same message id; a late ACK still counts.
                r->responsePending = true;
            } else {
                velto_coap_server_end_request(r);
            }
        }
        r = next;
    }
}

enum velto_coap_server_next_event velto_coap_server_next_event(struct velto_coap_server_requests* requests)
{
    if (requests->errorCount > 0 || requests->ack.used || requests->rst.used ||
        requests->answers.replay != nullptr) {
        return VELTO_COAP_SERVER_NEXT_EVENT_SEND;
    }
    bool waiting = false;
    for (struct velto_coap_server_request* r = requests->head; r != nullptr; r = r->next) {
        if (r->ackDue || r->continuePending ||
            (r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && r->responsePending)) {
            return VELTO_COAP_SERVER_NEXT_EVENT_SEND;
        }
        if (r->ackHeld || r->state == VELTO_COAP_SERVER_REQUEST_RECEIVING ||
            r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING) {
            waiting = true;
        }
    }
    return waiting ? VELTO_COAP_SERVER_NEXT_EVENT_WAIT : VELTO_COAP_SERVER_NEXT_EVENT_NOTHING;
}

bool velto_coap_server_next_timeout(struct velto_coap_server_requests* requests, uint32_t* deadline)
{
    bool found = false;
    uint32_t earliest = 0;
    auto consider = [&found, &earliest](uint32_t candidate) {
        if (!found || (int32_t)(candidate - earliest) < 0) {
            earliest = candidate;
            found = true;
        }
    };
    for (struct velto_coap_server_request* r = requests->head; r != nullptr; r = r->next) {
        if (r->state == VELTO_COAP_SERVER_REQUEST_RECEIVING) {
            consider(r->requestTimer);
        } else if (r->state == VELTO_COAP_SERVER_REQUEST_RESPONDING && !r->responsePending) {
            consider(r->responseTimer);
        }
        if (r->ackHeld) {
            consider(r->ackDeadline);
        }
    }
    if (found) {
        *deadline = earliest;
    }
    return found;
}
