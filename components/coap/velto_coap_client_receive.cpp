#include "velto_coap_client_internal.h"

#include <cstring>

namespace {

// A reset names the message it refuses: the request still waiting on that
// message ends.
void takeReset(velto_coap_client* client, const velto_coap_message& d, void* connection)
{
    VELTO_COAP_CLIENT_FOR_EACH_IN_QUEUE(client->sent, r)
    {
        const bool waiting =
            r->state == VELTO_COAP_CLIENT_REQUEST_WAIT_ACK ||
            (r->type == VELTO_COAP_TYPE_NON_CONFIRMABLE && r->state == VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE);
        if (waiting && r->messageId == d.messageId && r->connection == connection) {
            velto_coap_client_end(r, VELTO_COAP_CLIENT_STATUS_RESET);
            return;
        }
    }
}

bool hasToken(const velto_coap_client_request* r, const velto_coap_message& d, void* connection)
{
    return r->connection == connection && r->tokenLength == d.tokenLength &&
           memcmp(r->token, d.token, d.tokenLength) == 0;
}

bool waitsForResponse(const velto_coap_client_request* r)
{
    return r->state == VELTO_COAP_CLIENT_REQUEST_WAIT_ACK || r->state == VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE ||
           (r->state == VELTO_COAP_CLIENT_REQUEST_DONE && velto_coap_client_accepts_notification(r));
}

// The request that waits for this answer: one the peer holds, or one done
// whose notification is still to be delivered. Every request has a token of
// its own, so the requests that wait for no answer need no look.
velto_coap_client_request* matchToken(velto_coap_client* client, const velto_coap_message& d, void* connection)
{
    VELTO_COAP_CLIENT_FOR_EACH_IN_QUEUE(client->sent, r)
    {
        if (hasToken(r, d, connection)) {
            return r;
        }
    }
    VELTO_COAP_CLIENT_FOR_EACH_IN_QUEUE(client->done, r)
    {
        if (hasToken(r, d, connection)) {
            return waitsForResponse(r) ? r : nullptr;
        }
    }
    return nullptr;
}

} // namespace

int velto_coap_client_handle_packet(struct velto_coap_client* client, uint32_t now,
                                    const uint8_t* data, size_t length, void* connection)
{
    velto_coap_client_places_at(client, now);
    velto_coap_message d;
    if (!velto_coap_decode_message(data, length, &d)) {
        return 1;
    }
    if (velto_coap_client_refuse_malformed(client, d, connection)) {
        return 1;
    }
    if (d.type == VELTO_COAP_TYPE_ACKNOWLEDGMENT && d.code == VELTO_COAP_CODE_EMPTY) {
        velto_coap_client_take_empty_ack(client, d, connection, now);
        return 0;
    }
    if (d.type == VELTO_COAP_TYPE_RESET) {
        takeReset(client, d, connection);
        return 0;
    }

    velto_coap_client_request* match = matchToken(client, d, connection);
    if (match != nullptr) {
        return velto_coap_client_take_response(client, match, d, connection, now);
    }
    // Created but not executed, ready to send, finished, or no request at
    // all: perhaps an exchange given up here, which the answer may close.
    velto_coap_client_place_answered(client, d, connection);
    velto_coap_client_reset_refused(client, d, connection);
    return 0;
}
