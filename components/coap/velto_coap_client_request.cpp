/*
 * Creates, configures, starts, stops and frees requests, and gives access to their results. A new
 * request joins the client's list but no queue; executing it makes it ready and notifies the
 * owner, whose loop then fetches the packet with velto_coap_client_create_packet. The request owns
 * its payload copy and its response, and both go when it is freed.
 */
#include "velto_coap_client_internal.h"

#include <cstring>

namespace {

// In milliseconds, so two minutes.
constexpr uint32_t kDefaultResponseTimeout = 120000;
// Blocks of 16 << 5 = 512 bytes.
constexpr uint8_t kDefaultBlock1Szx = 5;

using Request = velto_coap_client_request;

} // namespace

// The segments are kept by pointer and read again for every packet, so the array and its strings
// must outlive the last packet of the request. Returns null once the client has no sentinel, that
// is after deinit, or when memory runs out.
struct velto_coap_client_request* velto_coap_client_request_new(
    struct velto_coap_client* client, uint8_t method, size_t segmentCount,
    const char* const* segments, velto_coap_client_request_callback callback, void* userData,
    void* connection)
{
    if (client->sentinel == nullptr || (segmentCount > 0 && segments == nullptr)) {
        return nullptr;
    }
    Request* r = static_cast<Request*>(velto_coap_client_allocate(client, sizeof(Request)));
    if (r == nullptr) {
        return nullptr;
    }
    r->client = client;
    r->state = VELTO_COAP_CLIENT_REQUEST_CREATED;  // in no queue
    r->type = VELTO_COAP_TYPE_CONFIRMABLE;
    r->method = method;
    r->messageId = ++client->messageIdCounter;
    // The count is stored low byte first: 258 becomes 02 01 followed by zeros. Answers are matched
    // to requests by this token, so two live requests must not share one.
    const uint64_t token = ++client->tokenCounter;
    for (size_t i = 0; i < sizeof(r->token); ++i) {
        r->token[i] = static_cast<uint8_t>(token >> (8 * i));
    }
    r->tokenLength = sizeof(r->token);
    r->segmentCount = segmentCount;
    r->segments = segments;
    r->responseTimeout = kDefaultResponseTimeout;
    r->block1Szx = kDefaultBlock1Szx;
    r->callback = callback;
    r->userData = userData;
    r->connection = connection;

    // Inserted right behind the sentinel. Its neighbour links are never null, so neither this nor
    // the unlinking in velto_coap_client_request_free needs a special case for an end of the list.
    Request* sentinel = client->sentinel;
    r->prev = sentinel;
    r->next = sentinel->next;
    sentinel->next->prev = r;
    sentinel->next = r;
    return r;
}

void velto_coap_client_request_free(struct velto_coap_client_request* request)
{
    if (request == nullptr) {
        return;
    }
    // Read out now, because the client is still needed after the request's memory is gone.
    velto_coap_client* client = request->client;
    // The peer may hold its exchange still: the place stays taken until the
    // peer can have let it go, and the owner's loop times that.
    const bool heldPlace =
        client->sentinel != nullptr && client->maxInFlight != SIZE_MAX && velto_coap_client_in_flight(request);
    if (heldPlace) {
        // Copies the token and the connection out of the request, so it has to come before the
        // release.
        velto_coap_client_keep_place(request);
    }
    velto_coap_client_free_response(request);
    velto_coap_client_unqueue(request);
    request->prev->next = request->next;
    request->next->prev = request->prev;
    velto_coap_client_release(client, request->payload);
    velto_coap_client_release(client, request);
    // Comes last, when the request has left both the list and its queue, so an owner that reacts
    // at once no longer meets it.
    if (heldPlace) {
        velto_coap_client_call_notify(client);
    }
}

void velto_coap_client_request_execute(struct velto_coap_client_request* request)
{
    // A request executed again in the middle of an exchange keeps its place and so lands in the
    // holding queue. The flag must be settled before the state is set, since the queue is chosen
    // from it.
    if (request->state == VELTO_COAP_CLIENT_REQUEST_CREATED || request->state >= VELTO_COAP_CLIENT_REQUEST_DONE) {
        request->holdsPlace = false;  // a new exchange takes a place anew
    }
    velto_coap_client_set_state(request, VELTO_COAP_CLIENT_REQUEST_READY);
    velto_coap_client_call_notify(request->client);
}

void velto_coap_client_request_cancel(struct velto_coap_client_request* request)
{
    // A request in another state is left as it is, and the owner is not notified.
    if (request->state == VELTO_COAP_CLIENT_REQUEST_READY ||
        request->state == VELTO_COAP_CLIENT_REQUEST_WAIT_ACK ||
        request->state == VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE) {
        velto_coap_client_end(request, VELTO_COAP_CLIENT_STATUS_STOPPED);
        velto_coap_client_call_notify(request->client);
    }
}

// Copies the data, so the caller may drop its own at once. A payload can be set only once; a
// length of 0 succeeds without setting one, and a later call still can.
int velto_coap_client_request_set_payload(struct velto_coap_client_request* request,
                                          const void* data, size_t length)
{
    if (request->payloadLength > 0) {
        return VELTO_COAP_ERROR_INVALID_PARAMETER;
    }
    if (length == 0) {
        return VELTO_COAP_ERROR_OK;
    }
    if (data == nullptr) {
        return VELTO_COAP_ERROR_INVALID_PARAMETER;
    }
    uint8_t* copy = static_cast<uint8_t*>(velto_coap_client_allocate(request->client, length));
    if (copy == nullptr) {
        return VELTO_COAP_ERROR_OUT_OF_MEMORY;
    }
    memcpy(copy, data, length);
    request->payload = copy;
    request->payloadLength = length;
    return VELTO_COAP_ERROR_OK;
}

void velto_coap_client_request_set_content_format(struct velto_coap_client_request* request,
                                                  uint16_t format)
{
    request->hasContentFormat = true;
    request->contentFormat = format;
}

void velto_coap_client_request_set_nonconfirmable(struct velto_coap_client_request* request)
{
    request->type = VELTO_COAP_TYPE_NON_CONFIRMABLE;
}

void velto_coap_client_request_set_observe(struct velto_coap_client_request* request)
{
    request->observe = true;
}

void velto_coap_client_request_cancel_observe(struct velto_coap_client_request* request)
{
    // From now on the request is encoded with Observe 1 in place of 0. If it is waiting for a
    // response, it is made ready again to carry that to the peer; in another state the flag waits
    // for the next packet.
    request->deregister = true;
    if (request->observe && request->state == VELTO_COAP_CLIENT_REQUEST_WAIT_RESPONSE) {
        velto_coap_client_make_ready(request);
        velto_coap_client_call_notify(request->client);
    }
}

void velto_coap_client_request_set_response_timeout(struct velto_coap_client_request* request,
                                                    uint32_t milliseconds)
{
    request->responseTimeout = milliseconds < VELTO_COAP_CLIENT_TIME_CAP ? milliseconds : VELTO_COAP_CLIENT_TIME_CAP;
}

// The stored status counts once the request has finished. Before that only a notification is
// reported as such, and any other value reads as in progress.
int velto_coap_client_request_get_status(struct velto_coap_client_request* request)
{
    if (request->state == VELTO_COAP_CLIENT_REQUEST_FINISHED) {
        return request->status;
    }
    if (request->status == VELTO_COAP_CLIENT_STATUS_NOTIFICATION) {
        return VELTO_COAP_CLIENT_STATUS_NOTIFICATION;
    }
    return VELTO_COAP_CLIENT_STATUS_IN_PROGRESS;
}

// The response stays the property of the request, so the pointer must not be used after the
// request is freed.
struct velto_coap_client_response* velto_coap_client_request_get_response(
    struct velto_coap_client_request* request)
{
    return request->response;
}

uint16_t velto_coap_client_response_get_code(const struct velto_coap_client_response* response)
{
    if (response == nullptr) {
        return 0;
    }
    // The class is the top three bits and the detail the low five: 69 (0x45) gives 2 * 100 + 5 =
    // 205.
    return static_cast<uint16_t>((response->code / 32) * 100 + (response->code & 0x1F));
}

// Writes to out only when it returns true; the two getters below keep the same rule.
bool velto_coap_client_response_get_content_format(const struct velto_coap_client_response* response,
                                                   uint16_t* out)
{
    if (response == nullptr || !response->hasContentFormat) {
        return false;
    }
    *out = response->contentFormat;
    return true;
}

bool velto_coap_client_response_get_observe(const struct velto_coap_client_response* response,
                                            uint32_t* out)
{
    if (response == nullptr || !response->hasObserve) {
        return false;
    }
    *out = response->observe;
    return true;
}

bool velto_coap_client_response_get_payload(const struct velto_coap_client_response* response,
                                            const uint8_t** outData, size_t* outLength)
{
    // An empty body counts as none. Otherwise the data points into the response's own buffer, and
    // the zero byte behind it is not part of the length.
    if (response == nullptr || response->payloadLength == 0) {
        return false;
    }
    *outData = response->payload;
    *outLength = response->payloadLength;
    return true;
}
