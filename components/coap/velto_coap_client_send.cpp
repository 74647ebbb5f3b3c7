/*
 * Produces the next outgoing packet, one per call. Owed empty messages go first, then requests
 * that already hold a place at the peer, then waiting ones as long as places are free. The chosen
 * request is encoded and moved to the state in which it waits for the peer, with a deadline to
 * match.
 */
#include "velto_coap_client_internal.h"

#include <cstring>

namespace {

using Request = velto_coap_client_request;

// The zeroed header leaves the code and the token length at 0, so the message is just the four
// header bytes.
uint8_t* writeEmpty(uint8_t type, uint16_t messageId, uint8_t* buffer, uint8_t* end)
{
    velto_coap_header header{};
    header.type = type;
    header.messageId = messageId;
    return velto_coap_encode_header(&header, buffer, end);
}

// Options are written as the difference from the previous number, so they must go out in rising
// order, with `previous` kept up to date. The encoders pass a null position on, so the caller's
// one check of the result catches a lack of room at any step.
uint8_t* encodeRequest(const Request* r, uint8_t* out, uint8_t* end)
{
    velto_coap_header header{};
    header.type = r->type;
    header.code = r->method;
    header.messageId = r->messageId;
    header.tokenLength = r->tokenLength;
    memcpy(header.token, r->token, sizeof(header.token));
    uint8_t* p = velto_coap_encode_header(&header, out, end);

    uint16_t previous = 0;
    if (r->observe) {
        p = velto_coap_encode_uint_option(VELTO_COAP_OPTION_OBSERVE, r->deregister ? 1 : 0, p, end);
        previous = VELTO_COAP_OPTION_OBSERVE;
    }
    // Each segment is an option of its own. The first has delta 11, or 5 after Observe (6); the
    // ones behind it have delta 0.
    for (size_t i = 0; i < r->segmentCount; ++i) {
        const char* segment = r->segments[i];
        p = velto_coap_encode_option(static_cast<uint16_t>(VELTO_COAP_OPTION_URI_PATH - previous),
                                     segment, strlen(segment), p, end);
        previous = VELTO_COAP_OPTION_URI_PATH;
    }
    if (r->hasContentFormat) {
        p = velto_coap_encode_uint_option(
            static_cast<uint16_t>(VELTO_COAP_OPTION_CONTENT_FORMAT - previous), r->contentFormat, p, end);
        previous = VELTO_COAP_OPTION_CONTENT_FORMAT;
    }
    if (r->block2Next) {
        p = velto_coap_encode_uint_option(static_cast<uint16_t>(VELTO_COAP_OPTION_BLOCK2 - previous),
                                          r->block2Value, p, end);
        previous = VELTO_COAP_OPTION_BLOCK2;
        if (velto_coap_block_decode(r->block2Value).num > 0) {
            // A follow-up for a later response block carries no request body.
            return p;
        }
    }

    const uint64_t blockSize = velto_coap_block_size(r->block1Szx);
    uint64_t chunk = r->payloadLength;
    uint64_t offset = 0;
    // A body that fits one block goes whole, without a Block1 option. With 1200 bytes in blocks of
    // 512, offset 1024 gives block 2, 176 bytes remaining, no more to follow and a chunk of 176.
    if (r->payloadLength > blockSize) {
        // An offset past the end is cut to the length, or the subtraction below would wrap.
        offset = r->block1Offset < r->payloadLength ? r->block1Offset : r->payloadLength;
        const uint64_t remaining = r->payloadLength - offset;
        const uint32_t num = static_cast<uint32_t>(offset / blockSize);
        p = velto_coap_encode_uint_option(static_cast<uint16_t>(VELTO_COAP_OPTION_BLOCK1 - previous),
                                          velto_coap_block_encode(num, remaining > blockSize, r->block1Szx),
                                          p, end);
        chunk = remaining < blockSize ? remaining : blockSize;
    }
    return velto_coap_encode_payload(r->payload + offset, static_cast<size_t>(chunk), p, end);
}

} // namespace

// Only looks: the request stays in its queue, and the same one comes back until its state changes.
// One in the holding queue has its place already, so the limit is not asked.
struct velto_coap_client_request* velto_coap_client_next_ready(struct velto_coap_client* client)
{
    if (client->holding.first != nullptr) {
        return client->holding.first;
    }
    if (client->waiting.first != nullptr && velto_coap_client_places_taken(client) < client->maxInFlight) {
        return client->waiting.first;
    }
    return nullptr;
}

uint8_t* velto_coap_client_create_packet(struct velto_coap_client* client, uint32_t now,
                                         uint8_t* buffer, uint8_t* end, void** connectionOut)
{
    velto_coap_client_places_at(client, now);
    // What is owed goes before any request: the peer holds the exchanges it
    // ends, and a request behind it may need their places.
    velto_coap_client_owed owed;
    if (velto_coap_client_take_owed(client, &owed)) {
        if (connectionOut != nullptr) {
            *connectionOut = owed.connection;
        }
        return writeEmpty(owed.type, owed.messageId, buffer, end);
    }
    Request* ready = velto_coap_client_next_ready(client);
    if (ready == nullptr) {
        return nullptr;
    }
    if (connectionOut != nullptr) {
        *connectionOut = ready->connection;
    }
    uint8_t* written = encodeRequest(ready, buffer, end);
    // A buffer that is too small ends the request as well. Null is returned here even if others
    // are ready.
    if (written == nullptr) {
        velto_coap_client_end(ready, VELTO_COAP_CLIENT_STATUS_ENCODE_ERROR);
        return nullptr;
    }
    // If the request becomes ready again, for a retransmission or a further block, this puts it in
    // the holding queue.
    ready->holdsPlace = true;
    // No acknowledgment is due for this type, so the wait for the response begins at once.
    if (ready->type == VELTO_COAP_TYPE_NON_CONFIRMABLE) {
        velto_coap_client_set_state(ready, VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE);
        ready->deadline = now + ready->responseTimeout;
    } else {
        const uint32_t cap = VELTO_COAP_CLIENT_TIME_CAP;
        uint32_t timeout = client->ackTimeout < cap ? client->ackTimeout : cap;
        // Each retransmission doubles the wait: from 2000, a packet sent after two of them waits
        // 8000. Doubling only below half the cap keeps the result under the cap.
        for (uint8_t i = 0; i < ready->retransmissions && timeout < cap / 2; ++i) {
            timeout *= 2;
        }
        velto_coap_client_set_state(ready, VELTO_COAP_CLIENT_REQUEST_WAIT_ACK);
        ready->deadline = now + timeout;
    }
    return written;
}
