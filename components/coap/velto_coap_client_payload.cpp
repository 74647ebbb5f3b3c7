/*
 * Gathers the body of a response, block after block, in one heap buffer, and frees that buffer
 * together with the response. The buffer has room for one byte more than the body, so a zero can
 * follow the data.
 */
#include "velto_coap_client_internal.h"

#include <cstring>

// The buffer grows geometrically so a large body costs a linear number of
// copied bytes, not quadratic.
bool velto_coap_client_append_payload(struct velto_coap_client* client, struct velto_coap_client_response* response,
                                      const uint8_t* data, size_t length)
{
    const size_t needed = response->payloadLength + length + 1;
    if (needed > response->payloadCapacity) {
        size_t capacity = response->payloadCapacity * 2;
        if (capacity < needed) {
            capacity = needed;
        }
        const uint64_t limit = client->maxResponseSize;
        // Doubling stops at the size limit plus the zero byte, if the data fits there: with a
        // limit of 1000, a capacity of 700 grows to 1001, not 1400. UINT64_MAX is ruled out first
        // because limit + 1 would wrap to 0.
        if (limit < UINT64_MAX && capacity > limit + 1 && needed <= limit + 1) {
            capacity = static_cast<size_t>(limit + 1);
        }
        uint8_t* buffer = static_cast<uint8_t*>(velto_coap_client_allocate(client, capacity));
        // Nothing has changed yet, so after a failure the response still holds its earlier blocks.
        if (buffer == nullptr) {
            return false;
        }
        if (response->payloadLength > 0) {
            memcpy(buffer, response->payload, response->payloadLength);
        }
        velto_coap_client_release(client, response->payload);
        response->payload = buffer;
        response->payloadCapacity = capacity;
    }
    // A block without payload has no data pointer; memcpy must not see it.
    if (length > 0) {
        memcpy(response->payload + response->payloadLength, data, length);
    }
    response->payloadLength += length;
    response->payload[response->payloadLength] = 0;
    return true;
}

void velto_coap_client_free_response(struct velto_coap_client_request* r)
{
    if (r->response == nullptr) {
        return;
    }
    velto_coap_client_release(r->client, r->response->payload);
    velto_coap_client_release(r->client, r->response);
    r->response = nullptr;
}
