// One request record: how it ends and when its memory goes, and the calls a
// handler makes on it to answer.

#include "velto_coap_server.h"

#include "velto_coap_server_internal.h"

#include <cstring>

namespace {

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

// A request leaves its peer's floor: a shared place of the same peer, if it
// holds one, moves into the floor, so that the floor is taken before the
// shared table.
void leave_place(struct velto_coap_server_requests* requests, struct velto_coap_server_request* request)
{
    if (!request->sharedPlace) {
        struct velto_coap_server_request* r = requests->head;
        while (r != nullptr && (r == request || r->peer != request->peer || !r->sharedPlace)) {
            r = r->next;
        }
        if (r == nullptr) {
            return;
        }
        r->sharedPlace = false;
    }
    requests->sharedRequests--;
}

}  // namespace

void velto_coap_server_clear_response_payload(struct velto_coap_server* server,
                                              struct velto_coap_server_request* request)
{
    if (!request->responsePayloadStatic) {
        velto_coap_server_release(server, request->responsePayload);
    }
    request->responsePayload = nullptr;
    request->responsePayloadLength = 0;
    request->responsePayloadStatic = false;
}

void velto_coap_server_free_request(struct velto_coap_server_requests* requests,
                                    struct velto_coap_server_request* request)
{
    struct velto_coap_server* server = requests->server;
    struct velto_coap_server_request** link = &requests->head;
    while (*link != nullptr && *link != request) {
        link = &(*link)->next;
    }
    if (*link == request) {
        *link = request->next;
    }
    leave_place(requests, request);
    velto_coap_server_release(server, request->requestPayload);
    velto_coap_server_clear_response_payload(server, request);
    free_parameters(server, request);
    velto_coap_server_release(server, request);
    requests->activeRequests--;
}

// Ends the exchange; the memory goes once the application let go as well.
void velto_coap_server_end_request(struct velto_coap_server_request* request)
{
    request->state = VELTO_COAP_SERVER_REQUEST_DONE;
    request->continuePending = false;
    request->responsePending = false;
    request->awaitingAck = false;
    request->ackHeld = false;
    request->ackDue = false;
    if (request->released) {
        velto_coap_server_free_request(request->requests, request);
    }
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
    if (request->hasBlock2Asked) {
        struct velto_coap_block asked = velto_coap_block_decode(request->block2Asked);
        if (asked.szx < request->szx) {
            request->szx = asked.szx;
        }
        uint64_t offset = velto_coap_block_offset(asked.num, asked.szx);
        if (offset != 0 && offset >= request->responsePayloadLength) {
            request->responseCode = VELTO_COAP_CODE_BAD_REQUEST;
            request->hasResponseContentFormat = false;
            velto_coap_server_clear_response_payload(requests->server, request);
            request->responsePayload = (uint8_t*)TEXT_BAD_BLOCK;
            request->responsePayloadLength = sizeof(TEXT_BAD_BLOCK) - 1;
            request->responsePayloadStatic = true;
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
    requests->notify(requests->userData);
    return VELTO_COAP_ERROR_OK;
}

velto_coap_error velto_coap_server_response_set_payload(struct velto_coap_server_request* request,
                                                        const void* data, size_t length)
{
    struct velto_coap_server* server = request->requests->server;
    uint8_t* copy = nullptr;
    if (length > 0) {
        copy = (uint8_t*)velto_coap_server_alloc(server, length);
        if (copy == nullptr) {
            return VELTO_COAP_ERROR_OUT_OF_MEMORY;
        }
        memcpy(copy, data, length);
    }
    velto_coap_server_clear_response_payload(server, request);
    request->responsePayload = copy;
    request->responsePayloadLength = length;
    return VELTO_COAP_ERROR_OK;
}

velto_coap_error velto_coap_server_send_error_response(struct velto_coap_server_request* request, uint8_t code,
                                                       const char* text)
{
    request->responseCode = code;
    if (text != nullptr) {
        velto_coap_error ec = velto_coap_server_response_set_payload(request, text, strlen(text));
        if (ec != VELTO_COAP_ERROR_OK) {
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
        struct velto_coap_server* server = request->requests->server;
        request->responseCode = VELTO_COAP_CODE_INTERNAL_SERVER_ERROR;
        request->hasResponseContentFormat = false;
        velto_coap_server_clear_response_payload(server, request);
        request->responsePayload = (uint8_t*)TEXT_UNHANDLED;
        request->responsePayloadLength = sizeof(TEXT_UNHANDLED) - 1;
        request->responsePayloadStatic = true;
        if (request->peer != nullptr) {
            velto_coap_server_send_response(request);
        } else {
            request->state = VELTO_COAP_SERVER_REQUEST_DONE;
        }
    }
    request->released = true;
    if (request->state == VELTO_COAP_SERVER_REQUEST_DONE) {
        velto_coap_server_free_request(request->requests, request);
    }
}
