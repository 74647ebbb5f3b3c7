/*
 * Moves a waiting request forward when the peer answers it. An empty acknowledgment only changes
 * what the request waits for; a response passes through a chain of steps that share the request's
 * response record and run while the verdict stays UNDECIDED. The order matters: the code and the
 * expected block are checked before the record changes, and the payload is stored before the
 * upload advances.
 */
#include "velto_coap_client_internal.h"

namespace {

using Request = velto_coap_client_request;
using Response = velto_coap_client_response;

// The response record: made by the first datagram of a response, started over
// by a first block; it keeps the code, message id and options of the latest.
bool recordResponse(velto_coap_client* client, Request* r, const velto_coap_message& d)
{
    Response* p = r->response;
    if (p == nullptr) {
        // The block comes zeroed, so a new record starts with no payload, zero lengths and no
        // options.
        p = static_cast<Response*>(velto_coap_client_allocate(client, sizeof(Response)));
        if (p == nullptr) {
            return false;
        }
        p->request = r;
        r->response = p;
    } else if (velto_coap_client_block2_is_first(d)) {
        // The old body goes, so offset 0 matches the assembled length again and the block is
        // appended instead of counting as held.
        velto_coap_client_release(client, p->payload);
        p->payload = nullptr;
        p->payloadLength = 0;
        p->payloadCapacity = 0;
        p->hasContentFormat = false;
        p->hasObserve = false;
        r->block2Next = false;
        r->block2Value = 0;
    }

    p->code = static_cast<uint8_t>(d.code);
    p->messageId = d.messageId;
    // An absent option leaves the earlier value, so a later block without a content format keeps
    // the first block's.
    if (d.hasContentFormat) {
        p->hasContentFormat = true;
        p->contentFormat = d.contentFormat;
    }
    if (d.hasObserve) {
        p->hasObserve = true;
        p->observe = d.observe;
    }
    return true;
}

// The datagram's payload joins the assembled one, within the client's limit.
int takeBody(velto_coap_client* client, Request* r, const velto_coap_message& d, void* connection, uint32_t now)
{
    Response* p = r->response;
    // The sum is taken in 64 bits so it cannot wrap. With a limit of 2048 and 1024 bytes held,
    // another 1024 fit and 1025 end the request.
    if (static_cast<uint64_t>(p->payloadLength) + d.payloadLength > client->maxResponseSize) {
        velto_coap_client_free_response(r);
        velto_coap_client_ack_if_confirmable(client, d, connection);
        velto_coap_client_end(r, VELTO_COAP_CLIENT_STATUS_TOO_LARGE);
        return VELTO_COAP_CLIENT_REJECTED;
    }
    if (d.hasBlock2) {
        return velto_coap_client_block2_append(client, r, d, now);
    }
    if (d.payloadLength > 0 && !velto_coap_client_append_payload(client, p, d.payload, d.payloadLength)) {
        // No acknowledgment is owed here and the request keeps its state, so a confirmable
        // response can be sent again and start a new record.
        velto_coap_client_free_response(r);
        return VELTO_COAP_CLIENT_REJECTED;
    }
    return VELTO_COAP_CLIENT_UNDECIDED;
}

} // namespace

void velto_coap_client_take_empty_ack(struct velto_coap_client* client, const struct velto_coap_message& d,
                                      void* connection, uint32_t now)
{
    VELTO_COAP_CLIENT_FOR_EACH_IN_QUEUE(client->sent, r)
    {
        if (r->state == VELTO_COAP_CLIENT_REQUEST_WAIT_ACK && r->messageId == d.messageId &&
            r->connection == connection) {
            velto_coap_client_set_state(r, VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE);
            // The response timeout replaces the acknowledgment wait, counted from now.
            r->deadline = now + r->responseTimeout;
            return;
        }
    }
}

int velto_coap_client_take_response(struct velto_coap_client* client, struct velto_coap_client_request* r,
                                    const struct velto_coap_message& d, void* connection, uint32_t now)
{
    if (velto_coap_client_refuse_code(client, r, d, connection)) {
        return VELTO_COAP_CLIENT_REJECTED;
    }
    // This must precede recordResponse, which can drop the payload and block2Next that the check
    // compares against.
    int verdict = velto_coap_client_block2_check_asked(client, r, d, connection);
    if (verdict != VELTO_COAP_CLIENT_UNDECIDED) {
        return verdict;
    }
    if (!recordResponse(client, r, d)) {
        return VELTO_COAP_CLIENT_REJECTED;
    }
    verdict = velto_coap_client_block2_check_held(client, r, d, connection);
    if (verdict == VELTO_COAP_CLIENT_UNDECIDED) {
        verdict = takeBody(client, r, d, connection, now);
    }
    if (verdict == VELTO_COAP_CLIENT_UNDECIDED) {
        verdict = velto_coap_client_block1_answer(client, r, d, connection);
    }
    if (verdict != VELTO_COAP_CLIENT_UNDECIDED) {
        return verdict;
    }

    // The answer is complete: the request ends, unless a block follows.
    velto_coap_client_ack_if_confirmable(client, d, connection);
    // After block 0 of 1024 bytes with more to follow, the request becomes ready under a new
    // message id to ask for block 1.
    if (velto_coap_client_block2_has_more(d)) {
        velto_coap_client_make_ready(r);
        return VELTO_COAP_CLIENT_TAKEN;
    }
    // The state is set directly, leaving the status as it is and keeping no place, because the
    // exchange got its last answer.
    velto_coap_client_set_state(r, VELTO_COAP_CLIENT_REQUEST_DONE);
    return VELTO_COAP_CLIENT_TAKEN;
}
